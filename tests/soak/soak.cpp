// The soak: a thousand devices and their browser sessions with churn,
// uploads, downloads, "/cmd" calls, slow readers and silent peers against
// one server, whose memory and descriptors are sampled all along.
//   soak [--seconds N] [--devices N] [--out DIR]
// Fails on any message lost or out of order for a live reader, a crash,
// memory growth beyond 5 % after the warm-up, or a descriptor the server
// keeps after every connection has ended. DIR gets soak.dat (the samples)
// and summary.txt.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak/workload.hpp"
#include "support/server_process.hpp"
#include "support/web_login.hpp"

using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double t;         // seconds since the load started
  long rssKb;       // the server's resident set
  int fds;          // the server's open descriptors
  int connections;  // open on the client side
  uint64_t sessions, messages;
};

long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

int openFds(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

double mean(const std::vector<Sample>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(s[i].rssKb);
  return to > from ? sum / static_cast<double>(to - from) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 600;
  WorkloadConfig config;
  std::string out = "soak-out";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (flag == "--devices")
      config.devices = std::atoi(argv[i + 1]);
    else if (flag == "--out")
      out = argv[i + 1];
    else {
      std::cerr << "usage: soak [--seconds N] [--devices N] [--out DIR]\n";
      return 2;
    }
  }
  config.churningDevices = std::max(1, config.devices / 10);
  config.silentPeers = std::min(40, config.devices / 10);
  std::filesystem::create_directories(out);

  // Both ends of every connection are here and in the server, which inherits the limit.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlim_t want = static_cast<rlim_t>(4 * config.devices + 1024);
  if (limit.rlim_cur < want) {
    limit.rlim_cur = std::min(want, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < want) {
    std::cerr << "soak: the open-file limit " << limit.rlim_cur << " is below the " << want << " needed\n";
    return 1;
  }

  ServerProcess server;
  if (!server.waitReady()) {
    std::cerr << "soak: the server did not start\n";
    return 1;
  }
  const pid_t pid = server.pid();
  // Idle once the readiness probe's connection is gone: the same count twice.
  int idleFds = openFds(pid);
  for (int settled = 0; settled < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int now = openFds(pid);
    settled = now == idleFds ? settled + 1 : 0;
    idleFds = now;
  }
  const long idleRss = rssKb(pid);
  config.port = server.port();
  config.cookie = testLoginCookie(server.port());

  WorkloadStats stats;
  Workload load(config, stats);
  const double warmup = std::max(10.0, seconds / 5);
  const auto interval = std::chrono::milliseconds(seconds <= 120 ? 1000 : 5000);
  std::vector<Sample> samples;
  std::vector<std::string> failures;
  auto fail = [&](std::string why) { failures.push_back(std::move(why)); };

  auto start = Clock::now();
  load.start();
  int worstExcess = 0;  // descriptors beyond one per connection and the idle ones
  auto next = start;
  double lastReport = 0;
  for (;;) {
    next += interval;
    std::this_thread::sleep_until(next);
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (server.waitExit(0ms)) {
      fail("the server ended during the run");
      break;
    }
    Sample s{t, rssKb(pid), openFds(pid), stats.connections.load(), stats.sessions.load(), stats.messages.load()};
    samples.push_back(s);
    worstExcess = std::max(worstExcess, s.fds - idleFds - s.connections);
    if (t - lastReport >= 10 || t >= seconds) {
      lastReport = t;
      std::printf("%5.0f s  rss %6.1f MiB  fds %5d  connections %5d  sessions %7llu  messages %9llu  errors %llu\n", t,
                  static_cast<double>(s.rssKb) / 1024, s.fds, s.connections,
                  static_cast<unsigned long long>(s.sessions), static_cast<unsigned long long>(s.messages),
                  static_cast<unsigned long long>(stats.errors.load()));
      std::fflush(stdout);
    }
    if (t >= seconds) break;
  }
  const size_t loaded = samples.size();

  if (!load.stop(std::chrono::seconds(60))) fail("the peers did not finish within 60 s of the end");
  // Every connection has ended: the server holds what it held when idle.
  int finalFds = openFds(pid);
  for (auto until = Clock::now() + std::chrono::seconds(15); finalFds > idleFds && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finalFds = openFds(pid);
  }
  const long finalRss = rssKb(pid);
  if (server.waitExit(0ms)) fail("the server ended");
  if (std::getenv("SOAK_SERVER_LINES"))
    for (const auto& line : server.linesWith(std::getenv("SOAK_SERVER_LINES"))) std::cerr << "server: " << line << "\n";
  samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(), finalRss, finalFds, 0,
                     stats.sessions.load(), stats.messages.load()});

  // Memory after the warm-up: the last quarter of the loaded run against the
  // samples just before the warm-up ended.
  size_t warm = 0;
  while (warm < loaded && samples[warm].t < warmup) ++warm;
  double before = mean(samples, warm >= 3 ? warm - 3 : 0, warm);
  double after = mean(samples, loaded - std::max<size_t>(1, (loaded - warm) / 4), loaded);
  double growth = before > 0 ? after / before - 1 : 0;
  if (warm + 4 > loaded)
    fail("the run is too short to judge memory after a warm-up of " + std::to_string(warmup) + " s");
  else if (growth > 0.05)
    fail("memory grew by " + std::to_string(growth * 100) + " % after the warm-up");
  if (finalFds > idleFds)
    fail("the server holds " + std::to_string(finalFds) + " descriptors after the run, " + std::to_string(idleFds) +
         " when idle");
  if (stats.errors > 0) fail(std::to_string(stats.errors.load()) + " errors");
  // The workload ran in full: every kind of peer did its part.
  struct {
    const char* what;
    uint64_t count;
  } const parts[] = {{"sessions", stats.sessions},
                     {"uploads", stats.uploads},
                     {"downloads", stats.downloads},
                     {"slow reads", stats.slowReads},
                     {"commands", stats.commands},
                     {"device returns", stats.deviceReturns},
                     {"silent peers closed", stats.silentClosed}};
  for (const auto& p : parts)
    if (p.count == 0) fail(std::string("no ") + p.what);

  std::ofstream dat(out + "/soak.dat");
  dat << "# seconds rss_kib fds connections sessions messages\n";
  dat << "0 " << idleRss << ' ' << idleFds << " 0 0 0\n";  // idle, before the load
  for (const auto& s : samples)
    dat << s.t << ' ' << s.rssKb << ' ' << s.fds << ' ' << s.connections << ' ' << s.sessions << ' ' << s.messages
        << '\n';

  std::ostringstream summary;
  summary << "soak: " << seconds << " s, " << config.devices << " devices (" << config.churningDevices << " churning), "
          << config.silentPeers << " silent peers\n"
          << "  sessions checked " << stats.sessions << ", cut by their device " << stats.sessionsCut << ", messages "
          << stats.messages << "\n"
          << "  uploads " << stats.uploads << " (RATELIMIT notices " << stats.rateLimits << "), downloads "
          << stats.downloads << ", slow reads " << stats.slowReads << ", commands " << stats.commands << "\n"
          << "  device returns " << stats.deviceReturns << ", silent peers closed " << stats.silentClosed << " after "
          << stats.silentShortest << " to " << stats.silentLongest << " ms\n"
          << "  server rss: idle " << idleRss / 1024 << " MiB, end of warm-up " << static_cast<long>(before) / 1024
          << " MiB, last quarter " << static_cast<long>(after) / 1024 << " MiB (" << growth * 100 << " %), after "
          << finalRss / 1024 << " MiB\n"
          << "  server descriptors: idle " << idleFds << ", most beyond one per connection " << worstExcess
          << ", after " << finalFds << "\n";
  for (const auto& e : stats.firstErrors()) summary << "  error: " << e << "\n";
  for (const auto& f : failures) summary << "  FAILED: " << f << "\n";
  summary << (failures.empty() ? "soak: passed\n" : "soak: failed\n");
  std::cout << summary.str();
  std::ofstream(out + "/summary.txt") << summary.str();
  return failures.empty() ? 0 : 1;
}
