#pragma once
// The load generator's two sides, each on threads of its own: users that dial
// a relay (or the endpoint directly), and devices that either dial didir or
// listen as the endpoint behind nginx and for the direct runs. No Asio here:
// only the orchestrator includes this.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "histogram.hpp"

// What a device does with its session.
enum class Behaviour {
  echo,     // sends every TTY back unchanged
  flood,    // streams TTY messages of `messageBytes` to its user
  sink,     // reads and counts, answers nothing (uploads)
  command,  // answers every COMMAND at once
};

// The path between user and device.
enum class Hop { didir, nginx, direct };

const char* hopName(Hop hop);
const char* behaviourName(Behaviour b);

struct PairSpec {
  Hop hop = Hop::didir;
  Behaviour behaviour = Behaviour::echo;
  int pairs = 1;
  uint16_t userPort = 0;    // didir, nginx or the endpoint
  uint16_t devicePort = 0;  // didir's port, for the devices that dial it
  std::string tag;          // unique per round; device ids are tag-N
  double warmupSeconds = 0.5;
  double seconds = 3;
  size_t messageBytes = 8;  // TTY payload (echo, flood) or upload chunk
  std::string cookie;       // "sid=…" of a didir login session, sent by users with a matching Origin
  bool tls = false;         // users, and devices dialling didir, speak wss
  // Sessions beside `pairs` whose users time round trips (echo), one per
  // `echoGapSeconds`, while the others run `behaviour`.
  int echoPairs = 0;
  double echoGapSeconds = 0;
  size_t echoBytes = 8;  // their TTY payload
  // Flood: the most bytes per second each user reads, as a browser that
  // renders what it gets (0: as fast as it can); the devices that dial didir
  // then announce `flow` and pause a session's output when told.
  double readBytesPerSecond = 0;
};

struct PairResult {
  Histogram rtt;             // echo: user -> device -> user, ns
  uint64_t roundTrips = 0;   // echo
  uint64_t userRxBytes = 0;  // payload bytes of messages users received
  uint64_t userRxMessages = 0;
  uint64_t deviceRxBytes = 0;  // payload bytes of messages devices received
  uint64_t deviceRxMessages = 0;
  uint64_t notices = 0;     // RATELIMIT notices that users received
  uint64_t pauses = 0;      // 100 ms pauses that users took
  uint64_t flowPauses = 0;  // FLOW PAUSE messages that devices received
  double window = 0;        // seconds measured
  std::string error;        // empty when the round ran cleanly
};

struct CmdSpec {
  uint16_t port = 0;  // didir
  std::string tag;
  int clients = 16;
  double warmupSeconds = 0.5;
  double seconds = 3;
};

struct CmdResult {
  Histogram latency;  // one request to its response, ns
  uint64_t requests = 0;
  uint64_t failures = 0;  // responses without "err":0
  double window = 0;
  std::string error;
};

// Called from the thread that runs a round, at its fixed points.
struct RoundHooks {
  // didir only: wait until this many devices of the round are registered
  // (false: they were not within the bound).
  std::function<bool(int)> devicesJoined = [](int) { return true; };
  // ... and until this many have left again.
  std::function<bool(int)> devicesLeft = [](int) { return true; };
  std::function<void()> windowStart = [] {};
  std::function<void()> windowEnd = [] {};
};

class LoadEngine {
 public:
  LoadEngine(int userThreads, int deviceThreads);
  ~LoadEngine();
  LoadEngine(const LoadEngine&) = delete;
  LoadEngine& operator=(const LoadEngine&) = delete;

  // Starts the device endpoint on a free loopback port, once; returns the port.
  uint16_t startEndpoint();
  // Kernel thread ids of the device side (the endpoint's CPU is theirs).
  std::vector<pid_t> deviceThreadIds() const;

  PairResult runPairs(const PairSpec& plan, const RoundHooks& hooks);
  CmdResult runCommands(const CmdSpec& plan, const RoundHooks& hooks);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One GET over a fresh connection; {status, body}, status 0 on failure.
std::pair<int, std::string> httpGet(uint16_t port, const std::string& target);

// The idle-device client process: `relaybench idle ...`.
int idleMain(int argc, char** argv);
