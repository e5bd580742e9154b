// The real agent on the links that real fleets have: a user who types fast at
// the login prompt and never reads, a flood of terminal output to a browser
// that reads slowly, and a device behind a slow link, or stopped altogether.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <list>
#include <thread>

#include "agent/agent_harness.hpp"
#include "support/server_process.hpp"
#include "vaku/vaku.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The peak resident memory of a process, in KiB, from /proc.
long peakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A TCP proxy to 127.0.0.1:target that carries at most `rate` bytes a second
// each way. Toward the target it takes in about 2 MB before passing them on,
// as a slow link with a deep queue does: a ping waits behind them for seconds.
class ThrottledProxy {
 public:
  ThrottledProxy(int target, size_t rate) : target_(target), rate_(rate) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ThrottledProxy() {
    stop_ = true;
    thread_.join();
    for (auto& l : links_) ::close(l.a), ::close(l.b);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  struct Direction {
    std::string pending;  // read, not yet written
    double budget = 0;
  };
  struct Link {
    int a, b;  // the client's side, the target's side
    Direction ab, ba;
  };

  static void buffers(int fd, int receive) {
    int send = 32 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  }

  // Moves what the budget allows from `from` to `to`; false once either ended.
  bool pump(int from, int to, Direction& d) {
    if (d.pending.empty() && d.budget >= 1) {
      char buf[16384];
      size_t want = std::min(sizeof buf, static_cast<size_t>(d.budget));
      ssize_t n = ::recv(from, buf, want, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
      if (n > 0) {
        d.pending.assign(buf, static_cast<size_t>(n));
        d.budget -= static_cast<double>(n);
      }
    }
    if (!d.pending.empty()) {
      ssize_t n = ::send(to, d.pending.data(), d.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) d.pending.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  void run() {
    auto last = Clock::now();
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& l : links_) {
        fds.push_back({l.a, static_cast<short>(POLLIN | (l.ba.pending.empty() ? 0 : POLLOUT)), 0});
        fds.push_back({l.b, static_cast<short>(POLLIN | (l.ab.pending.empty() ? 0 : POLLOUT)), 0});
      }
      ::poll(fds.data(), fds.size(), 5);
      if (fds[0].revents & POLLIN) {
        int a = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        buffers(a, 32 * 1024);
        int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        buffers(b, 1 << 20);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(b, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
          links_.push_back({a, b, {}, {}});
        } else {
          ::close(a), ::close(b);
        }
      }
      auto now = Clock::now();
      double earned = seconds(now - last) * static_cast<double>(rate_);
      last = now;
      for (auto it = links_.begin(); it != links_.end();) {
        // At most a tenth of a second's worth saved up: the rate holds over short spans too.
        it->ab.budget = std::min(it->ab.budget + earned, static_cast<double>(rate_) / 10);
        it->ba.budget = std::min(it->ba.budget + earned, static_cast<double>(rate_) / 10);
        if (pump(it->a, it->b, it->ab) && pump(it->b, it->a, it->ba)) {
          ++it;
        } else {
          ::close(it->a), ::close(it->b);
          it = links_.erase(it);
        }
      }
    }
  }

  int target_;
  size_t rate_;
  int listen_ = -1, port_ = 0;
  std::list<Link> links_;  // the proxy's thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// A client types 60 kB every 10 ms at the login prompt and never reads its
// echo. The device stays connected, and another session on it is served.
TEST(SlowLinks, LoginPromptFloodThatIsNeverReadLeavesTheDeviceOnline) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  AgentProcess agent(server.port(), randomName("typist-"));
  ASSERT_TRUE(agent.waitConnected());
  auto other = Browser::open(server.port(), agent.devid());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->waitOutput("login: "));

  WsClient::Options deaf;
  deaf.readInBackground = false;
  deaf.receiveBuffer = 16384;
  auto typist = WsClient::connect(server.port(), "devid=" + agent.devid(), deaf);
  ASSERT_TRUE(typist);
  auto ack = typist->next(3s);
  VakuMessage m;
  ASSERT_TRUE(ack && VakuMessageDecode(ack->data, m) && m.Code == VakuMessage_OK);
  const std::string sid = m.Sid;

  std::atomic<bool> typing{true};
  std::thread flood([&] {
    VakuMessage keys;
    keys.Version = 2;
    keys.Type = VakuMessage_TTY;
    keys.Sid = sid;
    keys.Data = std::string(60000, 'k');
    const std::string bytes = VakuMessageInit(keys);
    auto next = Clock::now();
    for (int i = 0; i < 1000 && typing; ++i) {
      if (!typist->send(bytes, false, 100ms) && typist->waitHangUp(0ms)) break;
      next += 10ms;
      std::this_thread::sleep_until(next);  // pacing, not synchronisation
    }
  });

  // The other session's keystrokes come back as echo all along.
  double worst = 0;
  auto started = Clock::now();
  for (int i = 0; Clock::now() - started < 12s; ++i) {
    const std::string key(1, static_cast<char>('a' + i % 26));
    size_t mark = other->screen().size();
    auto sent = Clock::now();
    other->type(key);
    if (!other->waitOutput(key, 2s, mark)) {
      ADD_FAILURE() << "no echo within 2 s, " << seconds(sent - started) << " s in";
      break;
    }
    worst = std::max(worst, seconds(Clock::now() - sent));
    std::this_thread::sleep_until(sent + 50ms);  // pacing
  }
  typing = false;
  flood.join();
  std::printf("login prompt flood: the other session's worst echo %.0f ms\n", worst * 1000);
  EXPECT_LT(worst, 1.0);
  EXPECT_TRUE(server.linesWith("Dead device").empty());
  EXPECT_TRUE(agent.proc().linesWith("connection lost").empty());
}

// `cat` of 20 MiB on a real pty to a browser that reads at about 4 MB/s:
// every byte arrives, in order, and the agent's memory stays bounded, since
// the relay pauses the session's output at its source.
TEST(SlowLinks, CatOfManyMegabytesToASlowBrowserArrivesWhole) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  const std::string path = "/tmp/" + randomName("didir-cat-");
  std::string expected;
  for (int i = 0; expected.size() < (20u << 20); ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%09d\n", i);
    expected += line;
  }
  ASSERT_TRUE(writeFile(path, expected));
  struct Gone {
    std::string p;
    ~Gone() { ::unlink(p.c_str()); }
  } gone{path};
  AgentProcess agent(server.port(), randomName("cat-"), {"-program", "/bin/sh"});
  ASSERT_TRUE(agent.waitConnected());
  auto b = Browser::open(server.port(), agent.devid());
  ASSERT_TRUE(b);
  // The shell is quiet while the file comes; a mark after it ends the wait.
  b->type("stty -echo; cat " + path + "; echo END-OF-''CAT\n");

  std::string screen;
  size_t received = 0;
  auto started = Clock::now();
  while (screen.find("END-OF-CAT") == std::string::npos) {
    auto in = b->ws().next(10s);
    ASSERT_TRUE(in) << "stalled after " << received << " bytes";
    VakuMessage m;
    if (!VakuMessageDecode(in->data, m) || m.Type != VakuMessage_TTY) continue;
    screen += m.Data;
    received += m.Data.size();
    // About 4 MB/s: 16 KiB, then a pause of 4 ms.
    if (received % (16 << 10) < m.Data.size()) std::this_thread::sleep_for(4ms);  // pacing
  }
  auto took = Clock::now() - started;
  // The terminal writes each line feed as CR LF.
  std::string text;
  text.reserve(screen.size());
  for (char c : screen)
    if (c != '\r') text += c;
  size_t first = text.find("000000000\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_TRUE(text.compare(first, expected.size(), expected) == 0) << "the output differs from the file";
  long peak = peakRssKiB(agent.proc().pid());
  std::printf("cat of %zu bytes to a slow browser: %.1f s; the agent's peak memory %ld KiB\n", expected.size(),
              seconds(took), peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 48 * 1024);
  EXPECT_TRUE(server.linesWith("Slow user").empty());
  EXPECT_TRUE(server.linesWith("Dead device").empty());
}

// A device behind a link of 1 MB/s each way takes a 16 MiB upload paced
// like the page (a pause after each RATELIMIT) and is never declared dead;
// the same device stopped with SIGSTOP is declared dead within the bound.
TEST(SlowLinks, DeviceOnASlowLinkTakesALargeUploadAStoppedOneIsDeclaredDead) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  ThrottledProxy link(server.port(), 1'000'000);
  AgentProcess agent(link.port(), randomName("slowlink-"), {"-program", "/bin/sh"});
  ASSERT_TRUE(agent.waitConnected(15s));
  auto b = Browser::open(server.port(), agent.devid(), 15s);
  ASSERT_TRUE(b);

  const std::string name = randomName("didir-slow-up-");
  struct Gone {
    std::string p;
    ~Gone() { ::unlink(p.c_str()); }
  } gone{"/tmp/" + name};
  const std::string bytes = randomBytes(16 << 20);
  auto started = Clock::now();
  VakuMessage start;
  start.Type = VakuMessage_UPFILE;
  start.Name = name;
  start.Size = static_cast<uint32_t>(bytes.size());
  b->send(start);
  for (size_t pos = 0; pos < bytes.size(); pos += 8192) {
    VakuMessage chunk;
    chunk.Type = VakuMessage_UPFILE;
    chunk.Code = VakuMessage_FILEDATA;
    chunk.Data = bytes.substr(pos, 8192);
    b->send(chunk);
    int before = b->rateLimits();
    b->next([](const VakuMessage&) { return false; }, 1ms);  // takes in the notices
    if (b->rateLimits() > before) std::this_thread::sleep_for(100ms);  // the page's pause
  }
  auto answer = b->nextFile(VakuMessage_UPFILE, 30s);
  auto took = Clock::now() - started;
  ASSERT_TRUE(answer) << testing::PrintToString(server.lines()) << testing::PrintToString(agent.proc().lines());
  EXPECT_EQ(answer->Code, VakuMessage_END);
  EXPECT_TRUE(readFile("/tmp/" + name) == bytes) << "the stored file differs";
  std::printf("16 MiB upload over 1 MB/s: %.1f s, %d RATELIMIT notices\n", seconds(took), b->rateLimits());
  EXPECT_TRUE(server.linesWith("Dead device").empty()) << testing::PrintToString(server.lines());

  // Stopped, it answers nothing: dead after the next ping's wait, with slack.
  agent.proc().signal(SIGSTOP);
  auto stopped = Clock::now();
  auto dead = server.waitForLine("Dead device:id('" + agent.devid() + "')", 15s);
  auto after = Clock::now() - stopped;
  agent.proc().signal(SIGCONT);
  ASSERT_TRUE(dead);
  std::printf("a stopped device was declared dead after %.1f s\n", seconds(after));
  EXPECT_LT(after, 10s);
  EXPECT_TRUE(b->waitClosed(5s));
}
