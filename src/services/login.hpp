#pragma once
// "/login": login sessions for the browser application, and the check that
// guards what only logged-in users may reach.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "net/message.hpp"

// Reads the users file named by -users, at start-up and again on SIGHUP, and
// logs each skipped line; with no file, logs that every login is refused.
// Returns the error text when the file cannot be read (fatal at start-up),
// and then keeps the table it had; else empty.
std::string loadUsers(const std::string& path);

boost::asio::awaitable<void> serveLogin(http::Response& res, http::Request& req);

// True when the request's first "sid" cookie names a live login session, which
// it refreshes; otherwise writes the refusal reply. With -redis the session
// is looked up in Redis first, in this node's table when Redis cannot answer.
boost::asio::awaitable<bool> httpAuth(http::Response& res, const http::Request& req);

// The user of the live login session the request's first "sid" cookie names,
// which it refreshes; none otherwise.
boost::asio::awaitable<std::optional<std::string>> loginUser(const http::Request& req);
