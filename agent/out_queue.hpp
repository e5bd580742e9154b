#pragma once
// The messages waiting for one connection's writer. Two lanes, so that file
// data never queues in front of a keystroke's echo; each lane keeps its own
// order. Everything runs on the agent's one io_context thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <optional>
#include <string>

class OutQueue {
 public:
  enum class Lane { interactive, bulk };

  explicit OutQueue(boost::asio::any_io_executor ex);

  // Waits while the lane holds its limit, which paces terminal output and
  // downloads by what the connection really sends. False once closed: the
  // message is dropped.
  boost::asio::awaitable<bool> push(std::string msg, Lane lane);
  // Waits while the lane holds its limit; false once closed. For a sender
  // that decides only then whether its message still goes.
  boost::asio::awaitable<bool> waitRoom(Lane lane);
  // Never waits: for the few messages that end or answer something.
  void post(std::string msg, Lane lane = Lane::interactive);
  // The writer's next message, interactive first; nullopt once closed.
  boost::asio::awaitable<std::optional<std::string>> pop();
  void close();
  bool isClosed() const { return closed_; }

 private:
  boost::asio::awaitable<void> waitChange();
  void changed() { signal_.cancel(); }

  static constexpr size_t limits[2] = {64, 4};
  std::deque<std::string> lanes_[2];
  boost::asio::steady_timer signal_;  // never expires; cancelled on every change
  bool closed_ = false;
};
