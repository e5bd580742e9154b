#pragma once
// The handler of the route "/": a bare visit of the site root is sent to a
// fresh address, everything else goes to the static file server.

#include "net/message.hpp"
#include "web/static_files.hpp"

// Path exactly "/" with empty first "t" and "id" query values: 302 to
// "/?t=" and the current Unix time. Otherwise `staticfs` answers.
boost::asio::awaitable<void> serveRoot(http::Handler staticfs, http::Response& res, http::Request& req);
