/*
 * Holds messages until the connection's writer takes them. Producers and the writer sleep on one
 * shared timer that each change cancels, so every sleeper wakes and checks its own condition
 * again.
 */
#include "out_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

OutQueue::OutQueue(asio::any_io_executor ex) : signal_(ex) {
  signal_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> OutQueue::waitChange() { co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable)); }

asio::awaitable<bool> OutQueue::waitRoom(Lane lane) {
  auto& q = lanes_[static_cast<int>(lane)];
  while (!closed_ && q.size() >= limits[static_cast<int>(lane)]) co_await waitChange();
  co_return !closed_;
}

asio::awaitable<bool> OutQueue::push(std::string msg, Lane lane) {
  // Not inside the condition: g++ 12 miscompiles that here.
  bool room = co_await waitRoom(lane);
  // Nothing else runs between the check in waitRoom and this push, so the room is still there.
  if (!room) co_return false;
  lanes_[static_cast<int>(lane)].push_back(std::move(msg));
  changed();
  co_return true;
}

// Ignores the limit; an overfull lane then holds back push until it drains below it.
void OutQueue::post(std::string msg, Lane lane) {
  if (closed_) return;
  lanes_[static_cast<int>(lane)].push_back(std::move(msg));
  changed();
}

asio::awaitable<std::optional<std::string>> OutQueue::pop() {
  for (;;) {
    if (closed_) co_return std::nullopt;
    for (auto& q : lanes_) {
      if (q.empty()) continue;
      std::string msg = std::move(q.front());
      q.pop_front();
      // Wakes senders waiting for room.
      changed();
      co_return msg;
    }
    co_await waitChange();
  }
}

void OutQueue::close() {
  closed_ = true;
  for (auto& q : lanes_) q.clear();
  // Sleepers wake, see closed_ and give up.
  changed();
}
