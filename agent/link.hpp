#pragma once
// The agent's WebSocket connection to the server, over TCP or TLS; Beast
// stays inside link.cpp.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "options.hpp"

namespace boost::asio::ssl {
class context;
}

class WsLink {
 public:
  virtual ~WsLink() = default;
  // One whole message.
  virtual boost::asio::awaitable<boost::system::error_code> read(std::string& out) = 0;
  // One binary message (text with `text`); one write at a time.
  virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view msg, bool text = false) = 0;
  // A close frame "going away", bounded by the handshake time-out.
  virtual boost::asio::awaitable<void> close() = 0;
  // Drops the connection at once; pending reads and writes fail.
  virtual void abort() = 0;
  // Whether the message read last came in a text frame (an extension message).
  virtual bool lastWasText() const = 0;
  // The RFC 5705 exporter of the device proof over TLS; empty over plain TCP.
  virtual std::string tlsBinding() = 0;
};

struct LinkResult {
  std::shared_ptr<WsLink> link;  // null on failure
  std::string error;             // why it failed
};

// The TLS settings from the options: the system store or the CA file, and
// verification unless it was turned off.
std::unique_ptr<boost::asio::ssl::context> makeTlsContext(const AgentOptions& options);

// Resolves, connects, completes TLS (when `tls` is set) and the WebSocket
// handshake for connectTarget(options).
boost::asio::awaitable<LinkResult> openLink(const AgentOptions& options, boost::asio::ssl::context* tls);
