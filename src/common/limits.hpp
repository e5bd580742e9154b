#pragma once
// Every bound the server holds its peers to, in one place; docs/limits.md is
// the same list for operators. A peer past a bound is closed alone, with a
// close code and a log line that say why.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace limits {

// One incoming WebSocket message; a larger one closes the connection (1009).
inline constexpr std::size_t messageBytes = 16 << 20;
// Buffered for one connection: queued toward it and its message under way.
// Past it the connection is closed (4001): it does not take what it is sent.
inline constexpr int64_t connectionBytes = 4 * static_cast<int64_t>(messageBytes);
// Output waiting for a user's connection that held back its device (relay.hpp).
inline constexpr int64_t sessionBacklog = 4 << 20;
// A message or request body under way that gets no byte for this long is cut.
inline constexpr auto progressWait = std::chrono::seconds(15);

// Request bodies; larger ones are answered 413.
inline constexpr std::size_t bodyBytes = 1 << 20;
// From accept, and from a request's first byte: the whole head.
inline constexpr auto headerWait = std::chrono::seconds(30);
// Between requests, for a whole body and for a response write.
inline constexpr auto idleWait = std::chrono::seconds(120);

// What a device may register under; longer is refused before the upgrade.
inline constexpr std::size_t devidBytes = 256;
inline constexpr std::size_t descriptionBytes = 1024;

// Connections from one address that are not WebSocket sessions yet (default
// of -conns-per-addr).
inline constexpr int64_t pendingPerAddress = 4096;
// Descriptors kept free so that a device can still be accepted: at fewer,
// the newest connection that is no WebSocket session yet is closed.
inline constexpr int descriptorReserve = 16;

}  // namespace limits
