#pragma once
// "/cmd": runs one command on a device and answers with its outcome as JSON.
// This folder (services/) holds the HTTP endpoints beside the relay: "/cmd"
// and its request decoding, "/login" with the login sessions and the users
// file, and "/devs". It uses relay/ (the device table, the pending-command
// table), net/ and common/, and never includes web/.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/message.hpp"

class Broker;

// The cross-origin and content-type headers of the JSON endpoints.
void allowOrigin(http::Response& res);

// Writes exactly one CommandResult body; waits up to 5 s after the request arrived.
// With -redis, a device on another node is asked through that node; a
// request that carries the cluster secret comes from another node, with what
// was left of its caller's deadline, and is never forwarded again.
// The route applies allowOrigin first.
boost::asio::awaitable<void> serveCmd(std::shared_ptr<Broker> br, http::Response& res, http::Request& req);

// "/cmd" requests being served now; a drain waits for them.
int commandsWaiting();
