#pragma once
// A WebSocket connection over plain TCP or TLS behind one interface, so the
// relay is written once for both.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class BufferAccount;

enum class WsControl { ping, pong, close };

// What trySend did: wrote the message, wrote part of it (the rest goes out
// before anything else, with the next write, ping or flush), or nothing.
enum class TrySend { refused, sent, partly };

// Every member but the constructor functions is used from one strand at a
// time, with at most one read and one write (message, ping or flush) in flight.
class WsStream {
 public:
  virtual ~WsStream() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  // Appends the next whole message to `out`; `isText` tells its frame type.
  // A message over limits::messageBytes fails the read and closes the
  // connection with 1009.
  virtual boost::asio::awaitable<boost::system::error_code> read(std::string& out, bool& isText) = 0;
  // One message as one frame; the bytes are written from `data` without a copy.
  virtual boost::asio::awaitable<boost::system::error_code> write(bool isText, std::string_view data) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> ping() = 0;
  // Writes one message now, without waiting, when no write is under way and
  // the socket takes it; keeps `data` while a part of it waits.
  virtual TrySend trySend(bool, const std::shared_ptr<const std::string>&) { return TrySend::refused; }
  // trySend for a ping.
  virtual TrySend tryPing() { return TrySend::refused; }
  // Completes what trySend or tryPing left partly written.
  virtual boost::asio::awaitable<boost::system::error_code> flush() { co_return boost::system::error_code(); }
  // Called during reads for every control frame received.
  virtual void onControl(std::function<void(WsControl)> handler) = 0;
  // The code and reason of the close frame received; code 0 when it had none.
  virtual uint16_t closeCode() = 0;
  virtual std::string closeReason() = 0;
  // Sends a close frame after the frame being written, if any; the caller
  // bounds the wait and drops the connection after it (closeSocket).
  virtual boost::asio::awaitable<boost::system::error_code> closeWith(uint16_t code, std::string_view reason) = 0;
  // Where the message being read counts its bytes; null: nowhere.
  virtual void countBuffers(BufferAccount*) {}
  // When the message being read last got a byte of its payload; none while
  // no message is under way.
  virtual std::optional<std::chrono::steady_clock::time_point> stalledSince() { return std::nullopt; }
  // Bytes of ours that the peer's TCP acknowledged so far; 0 when unknown.
  virtual uint64_t bytesAcked() { return 0; }
  // Drops the connection without a close frame; pending operations fail.
  virtual void closeSocket() = 0;
};
