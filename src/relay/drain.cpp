// The broker's part of a graceful stop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/broker.hpp"
#include "relay/relay.hpp"

namespace asio = boost::asio;

namespace {

constexpr uint16_t goingAway = 1001;  // RFC 6455 §7.4.1

}  // namespace

void Broker::goAway() {
  asio::post(state->strand, [this] {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(devMutex);
      for (const auto& [id, c] : devices) all.push_back(c);
    }
    for (const auto& [sid, session] : state->sessions.all()) {
      if (session->user) all.push_back(session->user);
      // The broker alone changes the viewers: it reads them without the lock.
      all.insert(all.end(), session->viewers.begin(), session->viewers.end());
    }
    for (const auto& c : all) c->closeGoingAway(goingAway);
  });
}

asio::awaitable<bool> Broker::isEmpty() {
  // On the strand, which alone reads the sessions; the answer comes back to the caller's executor.
  co_return co_await asio::co_spawn(
      state->strand,
      [this]() -> asio::awaitable<bool> {
        std::lock_guard lock(devMutex);
        co_return devices.empty() && state->sessions.all().empty();
      },
      asio::use_awaitable);
}
