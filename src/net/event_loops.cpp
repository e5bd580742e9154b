#include "net/event_loops.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "common/metrics.hpp"

namespace http {

namespace {

constexpr auto lagPeriod = std::chrono::milliseconds(500);

// A loop busy with one long piece of work runs this late: the lateness is
// what every connection on that loop waited too.
void probeLag(std::shared_ptr<boost::asio::steady_timer> timer) {
  timer->expires_after(lagPeriod);
  timer->async_wait([timer](boost::system::error_code ec) {
    if (ec) return;
    metrics::observe(metrics::Histogram::loopLag, std::chrono::steady_clock::now() - timer->expiry());
    probeLag(timer);
  });
}

}  // namespace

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
  for (auto& loop : loops) probeLag(std::make_shared<boost::asio::steady_timer>(*loop));
  std::vector<std::thread> pool;
  for (size_t i = 1; i < loops.size(); ++i) pool.emplace_back([&loop = *loops[i]] { loop.run(); });
  loops.front()->run();
  for (auto& t : pool) t.join();
}

}  // namespace http
