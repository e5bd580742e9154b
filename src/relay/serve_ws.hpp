#pragma once
// "/ws": a device's or a user's WebSocket, handed to the broker.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/message.hpp"

class Broker;

// The user whose live login session the request's cookie names, or none.
// Given by the login service, which sits above the relay.
using UserOfRequest = std::function<boost::asio::awaitable<std::optional<std::string>>(const http::Request&)>;

// Users need a login session and an Origin naming this server; devices must
// prove their key when -devices is in force. `userOf` by value: the coroutine
// outlives the caller's temporaries.
boost::asio::awaitable<void> serveWs(std::shared_ptr<Broker> br, http::Response& res, http::Request& req,
                                     UserOfRequest userOf);

// Whether `origin` ("scheme://host[:port]") names the same host and port as `host`.
bool originMatchesHost(std::string_view origin, std::string_view host);
