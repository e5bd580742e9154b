/*
 * Sums what the threads have counted and writes it as Prometheus text. A thread's first count
 * reaches registerThread(), which puts new Slots in the process-wide registry and points
 * threadSlots at them; later counts go straight there. Readers go through eachThread(), whose
 * mutex keeps the list from growing under them, and load the counts with relaxed order while the
 * owners go on counting. Counters find their names by the id in their table row, histograms by
 * their position in the table.
 */
#include "common/metrics.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/exposition.hpp"
#include "common/process_stats.hpp"
#include "common/version.hpp"

namespace metrics {

namespace {

// One written sample: the counter to read, its family, and its labels already in exposition form,
// empty when the family has a single sample. Counter::deviceLeft and Counter::sessionClosed have
// no row, since scrape() uses them just to work out gauges.
struct CounterInfo {
  Counter id;
  std::string_view family;
  std::string_view labels;
};

// Grouped by family, in the order they are written.
constexpr CounterInfo counterTable[] = {
    {Counter::deviceConnectAccepted, "didir_device_connects_total", R"(result="accepted")"},
    {Counter::deviceConnectConflict, "didir_device_connects_total", R"(result="conflict")"},
    {Counter::sessionOpened, "didir_sessions_total", R"(result="opened")"},
    {Counter::sessionRefusedOffline, "didir_sessions_total", R"(result="offline")"},
    {Counter::sessionDetached, "didir_session_detaches_total", ""},
    {Counter::sessionResumed, "didir_session_resumes_total", R"(result="resumed")"},
    {Counter::resumeRefused, "didir_session_resumes_total", R"(result="refused")"},
    {Counter::viewerJoined, "didir_viewers_total", R"(event="joined")"},
    {Counter::viewerRefused, "didir_viewers_total", R"(event="refused")"},
    {Counter::viewerLeft, "didir_viewers_total", R"(event="left")"},
    {Counter::invitationMade, "didir_invitations_total", R"(event="made")"},
    {Counter::invitationRevoked, "didir_invitations_total", R"(event="revoked")"},
    {Counter::bytesToDevice, "didir_relayed_bytes_total", R"(direction="to_device")"},
    {Counter::bytesToUser, "didir_relayed_bytes_total", R"(direction="to_user")"},
    {Counter::messagesToDevice, "didir_relayed_messages_total", R"(direction="to_device")"},
    {Counter::messagesToUser, "didir_relayed_messages_total", R"(direction="to_user")"},
    {Counter::peerClosedPongTimeout, "didir_peers_closed_total", R"(reason="pong_timeout")"},
    {Counter::peerClosedWriteTimeout, "didir_peers_closed_total", R"(reason="write_timeout")"},
    {Counter::peerClosedWriteError, "didir_peers_closed_total", R"(reason="write_error")"},
    {Counter::rateLimitNotice, "didir_ratelimit_notices_total", ""},
    {Counter::commandOk, "didir_commands_total", R"(outcome="ok")"},
    {Counter::commandTimeout, "didir_commands_total", R"(outcome="timeout")"},
    {Counter::commandDeviceOffline, "didir_commands_total", R"(outcome="device_offline")"},
    {Counter::commandRefused, "didir_commands_total", R"(outcome="device_error")"},
    {Counter::commandInvalid, "didir_commands_total", R"(outcome="invalid")"},
    {Counter::loginAccepted, "didir_logins_total", R"(result="accepted")"},
    {Counter::loginRefused, "didir_logins_total", R"(result="refused")"},
    {Counter::http1xx, "didir_http_requests_total", R"(code="1xx")"},
    {Counter::http2xx, "didir_http_requests_total", R"(code="2xx")"},
    {Counter::http3xx, "didir_http_requests_total", R"(code="3xx")"},
    {Counter::http4xx, "didir_http_requests_total", R"(code="4xx")"},
    {Counter::http5xx, "didir_http_requests_total", R"(code="5xx")"},
    {Counter::tlsHandshakeOk, "didir_tls_handshakes_total", R"(result="ok")"},
    {Counter::tlsHandshakeFailed, "didir_tls_handshakes_total", R"(result="failed")"},
};

// Matches the family by its text, so a family new to counterTable needs a line here too; without
// one its help text is empty.
constexpr std::string_view counterHelp(std::string_view family) {
  if (family == "didir_device_connects_total") return "Device connections the broker took or refused (id in use).";
  if (family == "didir_sessions_total")
    return "User terminal connections paired with their device, or refused as offline.";
  if (family == "didir_session_detaches_total")
    return "Sessions kept for their user to resume after its connection ended without LOGOUT.";
  if (family == "didir_session_resumes_total") return "Resume attempts, taken or refused.";
  if (family == "didir_viewers_total") return "Read-only viewers that joined, were refused or left.";
  if (family == "didir_invitations_total") return "Invitations to watch a session, made or revoked.";
  if (family == "didir_relayed_bytes_total") return "Bytes of WebSocket messages relayed, by direction.";
  if (family == "didir_relayed_messages_total") return "WebSocket messages relayed, by direction.";
  if (family == "didir_peers_closed_total")
    return "Connections closed as dead (no pong) or slow (stuck or failed write).";
  if (family == "didir_ratelimit_notices_total") return "RATELIMIT notices sent to pace uploads.";
  if (family == "didir_commands_total") return "/cmd requests answered, by outcome.";
  if (family == "didir_logins_total") return "/login attempts, by result.";
  if (family == "didir_http_requests_total") return "HTTP requests answered on the public port, by status class.";
  if (family == "didir_tls_handshakes_total") return "TLS handshakes on the public port, by result.";
  return "";
}

// `bounds` has room for maxBuckets values and `size` says how many are in use. The two must agree:
// a larger `size` would take the trailing zeros for bounds. Bounds must ascend, because observe()
// stops at the first one that the value does not pass.
struct HistogramInfo {
  std::string_view name;
  std::string_view help;
  std::array<double, maxBuckets> bounds;
  unsigned size;
};

// Indexed by the value of Histogram, so the rows must stay in the order of that enum: session
// duration, command duration, loop lag.
constexpr HistogramInfo histogramTable[] = {
    {"didir_session_duration_seconds",
     "How long terminal sessions lasted.",
     {1, 10, 60, 300, 900, 1800, 3600, 4 * 3600, 12 * 3600, 24 * 3600},
     10},
    {"didir_command_duration_seconds",
     "Time from a /cmd request's arrival to its answer.",
     {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10},
     11},
    {"didir_event_loop_lag_seconds",
     "How late each event loop ran a timer due every 500 ms.",
     {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1},
     11},
};

// The mutex guards the list, not the counts inside the slots, which are atomics that their threads
// write without it.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Slots>> threads;  // kept after a thread ends: its counts stay counted
};

// The static is made once, at the first call, even when several threads arrive together.
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may count during exit
  return *r;
}

// Runs `f` on the slots of each registered thread with the mutex held. `f` must not count anything
// itself: if that were this thread's first count, registerThread() would lock the same mutex again
// and hang.
template <class F>
void eachThread(F&& f) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& s : r.threads) f(*s);
}

}  // namespace

// Makes this thread's slots and leaves their ownership with the registry. Each Slots is its own
// heap object, so the pointer kept in threadSlots stays good when the vector moves its elements.
// It must run once per thread, which mine() ensures by calling it while threadSlots is still null.
Slots& registerThread() {
  auto slots = std::make_unique<Slots>();
  Slots* s = slots.get();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.threads.push_back(std::move(slots));
  threadSlots = s;
  return *s;
}

// Adds one duration to a histogram of the calling thread. Exactly one bucket goes up, so the
// stored counts are per bucket and not cumulative.
void observe(Histogram h, std::chrono::nanoseconds value) {
  const HistogramInfo& info = histogramTable[static_cast<unsigned>(h)];
  double seconds = std::chrono::duration<double>(value).count();
  // Finds the first bound that is not below the value; a value equal to a bound belongs to that
  // bound's bucket. A command of 30 ms passes 0.005, 0.01 and 0.025 but not 0.05, so it lands at
  // index 3. One of 12 s passes all 11 bounds and lands at index 11.
  unsigned i = 0;
  while (i < info.size && seconds > info.bounds[i]) ++i;
  Slots::Buckets& b = mine().histograms[static_cast<unsigned>(h)];
  bump(b.counts[i], 1);
  // The sum is unsigned, so a negative duration adds 0; cast as it is, -1 would add almost 2^64.
  // Such a value still counts in the first bucket.
  bump(b.sumNanos, static_cast<uint64_t>(std::max<int64_t>(0, value.count())));
}

// Adds up one counter under the registry's mutex. Ended threads are included, but an increment
// that another thread is just making may be missed.
uint64_t total(Counter c) {
  uint64_t sum = 0;
  eachThread([&](const Slots& s) { sum += s.counters[static_cast<unsigned>(c)].load(std::memory_order_relaxed); });
  return sum;
}

// Works in two steps: first it copies the sums into local arrays under the mutex, then it builds
// the text from those copies with the mutex free, so a new thread does not wait for the
// formatting.
std::string scrape(const Extra& extra) {
  std::array<uint64_t, static_cast<unsigned>(Counter::count)> counts{};
  std::array<std::array<uint64_t, maxBuckets + 1>, static_cast<unsigned>(Histogram::count)> buckets{};
  std::array<uint64_t, static_cast<unsigned>(Histogram::count)> sums{};
  eachThread([&](const Slots& s) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += s.counters[i].load(std::memory_order_relaxed);
    for (size_t h = 0; h < buckets.size(); ++h) {
      // Runs up to and including maxBuckets, since each histogram has one slot more than it can
      // have bounds.
      for (size_t i = 0; i <= maxBuckets; ++i)
        buckets[h][i] += s.histograms[h].counts[i].load(std::memory_order_relaxed);
      sums[h] += s.histograms[h].sumNanos.load(std::memory_order_relaxed);
    }
  });
  auto count = [&](Counter c) { return counts[static_cast<unsigned>(c)]; };
  // Summed one thread after another: a leave may be seen before its join.
  auto difference = [](uint64_t in, uint64_t out) { return in > out ? in - out : 0; };

  Exposition e;
  e.family("didir_build_info", "gauge", "The running server's version; always 1.");
  e.sample("didir_build_info", labelPair("version", didir_version()), uint64_t{1});
  // The gauge is derived from two counters: 5 accepted and 3 left show 2. Should the sums catch 6
  // leaves against 5 accepts, it shows 0 instead of wrapping round.
  e.family("didir_devices_connected", "gauge", "Devices in the device table.");
  e.sample("didir_devices_connected", "",
           difference(count(Counter::deviceConnectAccepted), count(Counter::deviceLeft)));
  e.family("didir_sessions_active", "gauge", "Terminal sessions open now.");
  e.sample("didir_sessions_active", "", difference(count(Counter::sessionOpened), count(Counter::sessionClosed)));
  e.family("didir_event_loops", "gauge", "Event loops (threads) serving connections.");
  e.sample("didir_event_loops", "", uint64_t{extra.eventLoops});
  e.family("didir_draining", "gauge", "1 while the server drains before it exits.");
  e.sample("didir_draining", "", uint64_t{extra.draining ? 1u : 0u});
  // Without a shared registry both families are left out, so a didir_registry_up of 0 tells of a
  // connection that is down, not of one that was never configured.
  if (extra.registry) {
    e.family("didir_registry_up", "gauge", "1 while the connection to the shared registry (Redis) is up.");
    e.sample("didir_registry_up", "", uint64_t{extra.registryUp ? 1u : 0u});
    e.family("didir_registry_commands_total", "counter", "Commands sent to the shared registry.");
    e.sample("didir_registry_commands_total", "", extra.registryCommands);
  }

  std::string_view family;
  for (const CounterInfo& c : counterTable) {
    // The family header goes out when the name changes, which is why rows of one family must be
    // neighbours in counterTable: a split group would get its header twice.
    if (c.family != family) {
      family = c.family;
      e.family(family, "counter", counterHelp(family));
    }
    e.sample(family, c.labels, count(c.id));
  }
  for (size_t h = 0; h < buckets.size(); ++h) {
    const HistogramInfo& info = histogramTable[h];
    e.family(info.name, "histogram", info.help);
    // Just the bounds in use are passed on, not the zeros that fill the rest of the array.
    std::span<const double> bounds(info.bounds.data(), info.size);
    // observe() puts what passes the last bound at index `size`: the +Inf bucket.
    std::span<const uint64_t> counted(buckets[h].data(), info.size + 1);
    // Sums are kept in whole nanoseconds and become seconds here: 1500000000 gives 1.5.
    e.histogram(info.name, "", bounds, counted, static_cast<double>(sums[h]) / 1e9);
  }
  writeProcessStats(e);
  return e.text();
}

}  // namespace metrics
