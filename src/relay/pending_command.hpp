#pragma once
// Commands sent to a device and waiting for its reply.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vaku/vaku.hpp"

class Connection;
struct PendingCommand;

// Files a new entry for `dev` under the next id (0, 1, 2, ... wrapping at
// 2^32) that no waiting entry holds.
std::pair<uint32_t, std::shared_ptr<PendingCommand>> registerCommand(std::shared_ptr<Connection> dev);
// Removes the entry under `id` if it is still `entry`.
void removeCommand(uint32_t id, const std::shared_ptr<PendingCommand>& entry);
// Callable from any task; never waits. Puts `msg` into the entry filed under its
// id when `sender` is that entry's device and no reply came before; else drops it.
void deliverReply(VakuMessage&& msg, const std::shared_ptr<Connection>& sender);
// The reply, or none at the deadline. Takes no lock while waiting and does not poll.
// A reply already there wins over a deadline already passed.
boost::asio::awaitable<std::optional<VakuMessage>> waitReply(std::shared_ptr<PendingCommand> entry,
                                                             std::chrono::steady_clock::time_point deadline);
// Whether an entry is filed under `id`; for tests.
bool isCommandPending(uint32_t id);
// Where the next registration starts looking; for tests of the wrap-around.
void setNextCommandId(uint32_t id);
