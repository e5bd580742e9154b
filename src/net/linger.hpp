#pragma once
// The end of a connection whose peer may still be sending: closing with
// unread input sends a reset, which can destroy the last answer (a 413, a
// close frame) before the peer has read it. Sending is shut down, what still
// comes is read and dropped for a bounded time and amount, then the socket
// closes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace http {

boost::asio::awaitable<void> lingeringClose(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

// Closes under way; a drain waits for them so that its last close frames arrive.
int lingeringCloses();

}  // namespace http
