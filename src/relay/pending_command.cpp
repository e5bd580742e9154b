#include "relay/pending_command.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>

namespace asio = boost::asio;

namespace {

// Capacity 1: a wake-up sent before the waiter starts waiting is kept.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

// One command waiting for its device's reply. All fields are guarded by cmdMutex.
struct PendingCommand {
  std::shared_ptr<Connection> dev;
  std::optional<VakuMessage> reply;  // room for the one reply
  bool isAnswered = false;           // a reply came (it may have been taken since)
  std::shared_ptr<Wakeup> wakeup;    // made by the waiter when it has to wait
};

namespace {

std::mutex cmdMutex;
std::unordered_map<uint32_t, std::shared_ptr<PendingCommand>> command;
uint32_t commandID = 0;  // wraps at 2^32; an id still waiting is skipped

std::optional<VakuMessage> takeReply(PendingCommand& entry) {
  std::optional<VakuMessage> reply = std::move(entry.reply);
  entry.reply.reset();
  return reply;
}

}  // namespace

std::pair<uint32_t, std::shared_ptr<PendingCommand>> registerCommand(std::shared_ptr<Connection> dev) {
  auto entry = std::make_shared<PendingCommand>();
  entry->dev = std::move(dev);
  std::lock_guard lock(cmdMutex);
  // An id is never shared: a reply under it would reach the wrong caller.
  uint32_t id = commandID;
  while (command.contains(id)) ++id;
  command.emplace(id, entry);
  commandID = id + 1;
  return {id, entry};
}

void removeCommand(uint32_t id, const std::shared_ptr<PendingCommand>& entry) {
  std::lock_guard lock(cmdMutex);
  auto it = command.find(id);
  if (it != command.end() && it->second == entry) command.erase(it);
}

void deliverReply(VakuMessage&& msg, const std::shared_ptr<Connection>& sender) {
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard lock(cmdMutex);
    auto it = command.find(msg.Id);
    if (it == command.end()) return;
    const auto& entry = it->second;
    if (entry->dev != sender || entry->isAnswered) return;
    entry->reply = std::move(msg);
    entry->isAnswered = true;
    wakeup = entry->wakeup;
  }
  // Never blocks: the channel has room for the one wake-up it will ever carry.
  if (wakeup) wakeup->try_send(boost::system::error_code());
}

asio::awaitable<std::optional<VakuMessage>> waitReply(std::shared_ptr<PendingCommand> entry,
                                                      std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard lock(cmdMutex);
    if (entry->reply) co_return takeReply(*entry);
    if (!entry->wakeup) entry->wakeup = std::make_shared<Wakeup>(ex, 1);
    wakeup = entry->wakeup;
  }
  asio::steady_timer timer(ex, deadline);
  // Both branches have finished when this resumes. Whichever won, the room is
  // the truth: a reply that landed while the timer fired is still taken.
  co_await asio::experimental::make_parallel_group(wakeup->async_receive(asio::deferred),
                                                   timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::lock_guard lock(cmdMutex);
  // The channel belongs to this wait's executor; it must not outlive the wait in the entry.
  entry->wakeup.reset();
  co_return takeReply(*entry);
}

bool isCommandPending(uint32_t id) {
  std::lock_guard lock(cmdMutex);
  return command.contains(id);
}

void setNextCommandId(uint32_t id) {
  std::lock_guard lock(cmdMutex);
  commandID = id;
}
