#pragma once
// "/ws": a device's or a user's WebSocket, handed to the broker.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/message.hpp"

class Broker;

boost::asio::awaitable<void> serveWs(std::shared_ptr<Broker> br, http::Response& res, http::Request& req);
