#pragma once
// The server's counters and histograms. Each thread counts into slots of
// its own, written only by that thread with plain loads and stores (relaxed
// atomics: no lock, no shared cache line), and a scrape sums every thread's
// slots. A relayed message thus costs two additions in memory its loop
// already owns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace metrics {

// Counted events; the catalogue in metrics.cpp gives each its family and labels.
enum class Counter : unsigned {
  deviceConnectAccepted,
  deviceConnectConflict,
  deviceLeft,
  sessionOpened,
  sessionRefusedOffline,
  sessionClosed,
  sessionDetached,
  sessionResumed,
  resumeRefused,
  viewerJoined,
  viewerRefused,
  viewerLeft,
  invitationMade,
  invitationRevoked,
  bytesToDevice,
  bytesToUser,
  messagesToDevice,
  messagesToUser,
  peerClosedPongTimeout,
  peerClosedWriteTimeout,
  peerClosedWriteError,
  rateLimitNotice,
  commandOk,
  commandTimeout,
  commandDeviceOffline,
  commandRefused,  // the device's own failure: not found, permission, ...
  commandInvalid,  // no device id or no command
  loginAccepted,
  loginRefused,
  http1xx,
  http2xx,
  http3xx,
  http4xx,
  http5xx,
  tlsHandshakeOk,
  tlsHandshakeFailed,
  count
};

enum class Histogram : unsigned { sessionDuration, commandDuration, loopLag, count };

inline constexpr unsigned maxBuckets = 12;  // bounds per histogram, +Inf apart

struct Slots {
  std::atomic<uint64_t> counters[static_cast<unsigned>(Counter::count)]{};
  struct Buckets {
    std::atomic<uint64_t> counts[maxBuckets + 1]{};
    std::atomic<uint64_t> sumNanos{0};
  } histograms[static_cast<unsigned>(Histogram::count)];
};

// This thread's slots, made and registered at its first count.
Slots& registerThread();
inline thread_local Slots* threadSlots = nullptr;

inline Slots& mine() {
  Slots* s = threadSlots;
  return s ? *s : registerThread();
}

// Only this thread writes its slot: a load and a store, not a locked add.
inline void bump(std::atomic<uint64_t>& slot, uint64_t n) {
  slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline void add(Counter c, uint64_t n = 1) { bump(mine().counters[static_cast<unsigned>(c)], n); }

void observe(Histogram h, std::chrono::nanoseconds value);

// Sum over every thread, for a scrape or a drain.
uint64_t total(Counter c);

// Gauges that the owner of a figure adds at scrape time.
struct Extra {
  unsigned eventLoops = 0;
  bool draining = false;
  bool registry = false;  // -redis given: the two below are shown
  bool registryUp = false;
  uint64_t registryCommands = 0;
};

// The whole exposition: the server's families, build info and process figures.
std::string scrape(const Extra& extra);

}  // namespace metrics
