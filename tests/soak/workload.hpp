#pragma once
// The soak's scripted peers: devices, browser sessions, "/cmd" callers and
// silent peers, all coroutines on one loop, checking every message they get.
// No Asio here: only workload.cpp includes it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct WorkloadConfig {
  int port = 0;
  std::string cookie;         // "sid=…": users' "/ws" needs a login session
  int devices = 1000;         // each with one browser session at a time
  int churningDevices = 100;  // of them: leave and come back every few seconds
  int silentPeers = 40;       // half devices, half browsers: never read, never answer a ping
  double commandsPerSecond = 5;
};

// What the peers saw. Counters only grow; the sampler reads them at any time.
struct WorkloadStats {
  std::atomic<uint64_t> sessions{0};     // browser sessions that ran to their end and were checked
  std::atomic<uint64_t> sessionsCut{0};  // ended early because their device left on purpose
  std::atomic<uint64_t> messages{0};     // relayed messages checked in order
  std::atomic<uint64_t> uploads{0}, downloads{0}, slowReads{0};
  std::atomic<uint64_t> rateLimits{0};  // RATELIMIT notices honoured
  std::atomic<uint64_t> commands{0};
  std::atomic<uint64_t> deviceReturns{0};  // a churning device connected again
  std::atomic<uint64_t> silentClosed{0};
  std::atomic<int> connections{0};  // open on the client side
  std::atomic<uint64_t> errors{0};
  // The longest a silent peer stayed open, and the shortest, in ms.
  std::atomic<int64_t> silentLongest{0}, silentShortest{INT64_MAX};

  void error(std::string text);
  std::vector<std::string> firstErrors();

 private:
  std::mutex mutex_;
  std::vector<std::string> errors_;  // the first few
};

class Workload {
 public:
  Workload(WorkloadConfig config, WorkloadStats& stats);
  ~Workload();
  // Connects every device and starts the sessions, on threads of its own.
  void start();
  // Stops starting sessions, lets the running ones finish, then closes every
  // connection. False when that did not end within `timeout`.
  bool stop(std::chrono::seconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
