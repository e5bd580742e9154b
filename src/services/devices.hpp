#pragma once
// "/devs": the device list, as JSON, for logged-in users.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/message.hpp"

class Broker;

boost::asio::awaitable<void> serveDevs(std::shared_ptr<Broker> br, http::Response& res, http::Request& req);
