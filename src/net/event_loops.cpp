#include "net/event_loops.hpp"

#include <boost/asio/steady_timer.hpp>
#include <thread>

namespace http {

EventLoops::EventLoops(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    keepRunning.push_back(boost::asio::make_work_guard(*loops.back()));
    // Opens the loop's reactor now rather than with its first connection,
    // so that the server's descriptors are all there from the start.
    boost::asio::steady_timer(*loops.back());
  }
}

void EventLoops::run() {
  std::vector<std::thread> pool;
  for (size_t i = 1; i < loops.size(); ++i) pool.emplace_back([&loop = *loops[i]] { loop.run(); });
  loops.front()->run();
  for (auto& t : pool) t.join();
}

}  // namespace http
