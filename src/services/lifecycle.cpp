#include "services/lifecycle.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>

#include "common/rlog.hpp"
#include "net/linger.hpp"
#include "relay/broker.hpp"
#include "services/command.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto pollEvery = std::chrono::milliseconds(10);

std::atomic<bool> draining{false};

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Ends the process: every log line is already written (the sink keeps no
// buffer), and running destructors beside the loops' threads would only risk
// a crash on the way out.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

asio::awaitable<void> drain(LifecycleConfig config, const char* why) {
  auto deadline = Clock::now() + config.drainTimeout;
  rlog.println("Draining on", std::string(why) + ": no new connections, exit within", config.drainTimeout.count(), "s");
  draining = true;
  if (config.stopAccepting) config.stopAccepting();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = [&]() -> asio::awaitable<void> {
    timer.expires_after(pollEvery);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  // Devices stay connected until the commands waiting on them are answered
  // or have timed out (5 s at most).
  while (commandsWaiting() > 0 && Clock::now() < deadline) co_await pause();
  bool isClean = false;
  if (config.broker) config.broker->goAway();
  while (Clock::now() < deadline) {
    // The last close frames are out once their lingering closes are over.
    if ((!config.broker || co_await config.broker->isEmpty()) && http::lingeringCloses() == 0) {
      isClean = true;
      break;
    }
    co_await pause();
  }
  rlog.println(isClean ? "Drained: exit" : "Drain timeout: exit with connections still open");
  exitNow(0);
}

asio::awaitable<void> waitSignals(asio::io_context& ioc, LifecycleConfig config) {
  asio::signal_set signals(ioc, SIGTERM, SIGINT, SIGHUP);
  for (;;) {
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (sig == SIGHUP) {
      if (draining) continue;
      rlog.println("SIGHUP: rereading files");
      if (config.reload) config.reload();
      continue;
    }
    if (draining) {
      rlog.println(std::string(signalName(sig)) + " again: exit now");
      exitNow(1);
    }
    asio::co_spawn(ioc, drain(config, signalName(sig)), [](std::exception_ptr e) {
      reportEscaped("drain", e);
      exitNow(1);
    });
  }
}

}  // namespace

bool isDraining() { return draining.load(std::memory_order_relaxed); }

void handleSignals(asio::io_context& ioc, LifecycleConfig config) {
  asio::co_spawn(ioc, waitSignals(ioc, std::move(config)), [](std::exception_ptr e) { reportEscaped("signals", e); });
}
