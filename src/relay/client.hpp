#pragma once
// One WebSocket connection, a device's or a user's.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

class Client;

// Queues one message for the client's writer, waiting for room. Returns false
// ("websocket closed") once the connection is closed; the message is then lost.
boost::asio::awaitable<bool> wsWrite(std::shared_ptr<Client> client, int messageType,
                                     std::shared_ptr<const std::string> data);

// Closes the connection; a second call does nothing. Callable from any task.
void wsClose(const std::shared_ptr<Client>& client);
