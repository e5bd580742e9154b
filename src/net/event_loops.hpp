#pragma once
// The server's threads: one event loop per thread, each connection on one of
// them, so that work handed from one connection to another on the same loop
// wakes no other thread.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace http {

class EventLoops {
 public:
  explicit EventLoops(unsigned count);
  // The loop of the main thread, which run() runs last.
  boost::asio::io_context& first() { return *loops.front(); }
  // The loops in turn, for each new connection.
  boost::asio::io_context& next() { return *loops[turn.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  size_t size() const { return loops.size(); }
  // Runs every loop, each on a thread of its own, with a timer on each that
  // measures how late the loop runs it (metrics: event-loop lag); never
  // returns while they have work.
  void run();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
  std::atomic<unsigned> turn{0};
};

}  // namespace http
