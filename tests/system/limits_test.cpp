// Resource exhaustion against the real binary, as an attacker without a
// login would try it: memory through peers that never read or never finish
// a message, long identifiers, connections that send nothing, and filling
// the descriptor table. Each case holds the server to a figure read from
// /proc: resident memory, or whether a newcomer still gets in.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/vaku_bytes.hpp"
#include "support/web_login.hpp"
#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr long MiB = 1024;  // in KiB, as /proc counts

class Env : public testing::Environment {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    // A thousand devices need as many descriptors here; the server inherits them.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = std::max<rlim_t>(r.rlim_cur, std::min<rlim_t>(r.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
};
const auto* env = testing::AddGlobalTestEnvironment(new Env);

// The sanitizers' server holds shadow memory and a quarantine of freed
// blocks: its resident memory says nothing of ours, and is only shown.
bool countsMemory() { return serverBinary() == DIDIR_BIN; }

// Resident memory of a process, in KiB.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A listing of /proc/PID/fd is not atomic: while descriptors are closed and
// opened it can see one twice. The least of a few listings.
size_t openDescriptors(pid_t pid) {
  size_t least = SIZE_MAX;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      ++n;
    least = std::min(least, n);
  }
  return least;
}

// Samples a process's resident memory until stopped; the highest seen.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), rssKiB(pid_));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~RssWatch() { stopped(); }
  long stopped() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`.
int connectFrom(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status line of the server's answer to `request`, sent from 127.0.0.1.
std::string statusLine(int port, const std::string& request) {
  int fd = connectFrom(port, "127.0.0.1");
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  timeval slice{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  std::string line;
  char c;
  while (line.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) line += c;
  ::close(fd);
  return line;
}

// One client frame (RFC 6455 §5.2), masked with a zero key.
std::string clientFrame(uint8_t opcode, bool fin, std::string_view payload) {
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(static_cast<uint64_t>(payload.size()) >> shift);
  }
  f.append(4, '\0');
  f += payload;
  return f;
}

// Raw WebSocket connections, many at once, served by one thread that
// answers the server's pings and notes when each connection ended: peers
// that stay alive while doing what the test tells them.
class RawPeers {
 public:
  struct Peer {
    int fd = -1;
    std::mutex writing;  // whole frames only: the thread's pongs go between them
    std::string in;
    std::atomic<bool> ended{false};
    std::atomic<int> closeCode{0};
    Clock::time_point endedAt;
  };

  RawPeers() : thread_([this] { run(); }) {}
  ~RawPeers() {
    stop_ = true;
    thread_.join();
    for (auto& p : peers_) ::close(p.fd);
  }

  // A WebSocket handshake for `target` from `from`; null when it was refused.
  Peer* open(int port, const std::string& target, const char* from = "127.0.0.1") {
    int fd = connectFrom(port, from);
    if (fd < 0) return nullptr;
    std::string request = wsUpgradeRequest(target);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return nullptr;
    }
    timeval slice{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      ::close(fd);
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    peers_.emplace_back();
    peers_.back().fd = fd;
    return &peers_.back();
  }

  static bool send(Peer& p, std::string_view frame) {
    std::lock_guard lock(p.writing);
    while (!frame.empty()) {
      ssize_t n = ::send(p.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      frame.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  size_t endedCount() {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(peers_.begin(), peers_.end(), [](const Peer& p) { return p.ended.load(); }));
  }

 private:
  // Server frames are unmasked; only pings and a close matter here.
  void serve(Peer& p) {
    for (;;) {
      if (p.in.size() < 2) return;
      size_t len = static_cast<uint8_t>(p.in[1]) & 0x7f, at = 2;
      if (len == 126) {
        if (p.in.size() < 4) return;
        len = (static_cast<size_t>(static_cast<uint8_t>(p.in[2])) << 8) | static_cast<uint8_t>(p.in[3]);
        at = 4;
      } else if (len == 127) {
        if (p.in.size() < 10) return;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(p.in[i]);
        at = 10;
      }
      if (p.in.size() < at + len) return;
      int opcode = static_cast<uint8_t>(p.in[0]) & 0x0f;
      std::string payload = p.in.substr(at, len);
      p.in.erase(0, at + len);
      if (opcode == 0x9) send(p, clientFrame(0xA, true, payload));
      if (opcode == 0x8 && payload.size() >= 2)
        p.closeCode = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
    }
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      std::vector<Peer*> who;
      {
        std::lock_guard lock(mutex_);
        for (auto& p : peers_)
          if (!p.ended) fds.push_back({p.fd, POLLIN, 0}), who.push_back(&p);
      }
      ::poll(fds.data(), fds.size(), 10);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Peer& p = *who[i];
        char buf[65536];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          p.in.append(buf, static_cast<size_t>(n));
          serve(p);
        } else if (n == 0 || errno != EAGAIN) {
          p.endedAt = Clock::now();
          p.ended = true;
        }
      }
    }
  }

  std::mutex mutex_;
  std::list<Peer> peers_;  // stable addresses
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<ServerProcess> startServer(std::vector<std::string> args) {
  auto server = std::make_unique<ServerProcess>(std::move(args));
  if (!server->waitReady()) {
    ADD_FAILURE() << "no start: " << testing::PrintToString(server->lines());
    return nullptr;
  }
  return server;
}

// A user's session on a device of its own, as the attacker makes one.
struct Pair {
  std::unique_ptr<WsClient> device, user;
  std::string sid;
};

Pair openPair(int port, const std::string& devid, WsClient::Options deviceOptions) {
  Pair p;
  p.device = WsClient::connect(port, "devid=" + devid + "&device=1", deviceOptions);
  if (!p.device) return p;
  p.user = WsClient::connect(port, "devid=" + devid);
  if (!p.user) return p;
  VakuMessage ack;
  if (auto m = p.user->next(3s); m && VakuMessageDecode(m->data, ack) && ack.Code == VakuMessage_OK) p.sid = ack.Sid;
  return p;
}

}  // namespace

// Three attackers each send 16 MiB messages through their own session to a
// device of their own that has a 4 KiB receive buffer and never reads. The
// server stays within the budget plus 64 MiB (the message being written to
// each closing device, and the allocator's slack) above its resident memory at
// start, closes the devices that hold the most, and an unrelated session
// keeps its round trips well under the relay's 1 s bound (a stall would be
// seconds: the write deadline is 30 s).
TEST(Memory, DevicesThatNeverReadStayWithinTheBudget) {
  constexpr long budgetMiB = 96;
  auto server = startServer({"-buffer-budget", std::to_string(budgetMiB)});
  ASSERT_TRUE(server);
  int port = server->port();
  Pair bystander = openPair(port, "bystander", {});
  ASSERT_FALSE(bystander.sid.empty());
  long atStart = rssKiB(server->pid());
  RssWatch watch(server->pid());

  std::atomic<bool> attacking{true};
  std::atomic<int> sent{0}, rounds{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 3; ++i) {
    attackers.emplace_back([&, i] {
      WsClient::Options deaf;
      deaf.readInBackground = false;
      deaf.receiveBuffer = 4096;
      const std::string big((16 << 20) - 64, 'x');  // with its header, just within the message limit
      while (attacking) {
        Pair p = openPair(port, "attacker-" + std::to_string(i), deaf);
        if (p.sid.empty()) {
          std::this_thread::sleep_for(100ms);  // the last device of this name is still being closed
          continue;
        }
        ++rounds;
        std::string message = enc(VakuMessage_TTY, p.sid, big);
        for (int k = 0; k < 12 && attacking && p.user->send(message, false, 5s); ++k) ++sent;
      }
    });
  }

  double worst = 0;
  int trips = 0;
  for (auto until = Clock::now() + 6s; Clock::now() < until; ++trips) {
    auto began = Clock::now();
    ASSERT_TRUE(bystander.user->send(enc(VakuMessage_TTY, bystander.sid, "ping")));
    auto there = bystander.device->next(2s);
    ASSERT_TRUE(there);
    ASSERT_TRUE(bystander.device->send(there->data));
    ASSERT_TRUE(bystander.user->next(2s));
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    std::this_thread::sleep_for(20ms);
  }
  attacking = false;
  for (auto& t : attackers) t.join();
  long peak = watch.stopped();

  std::printf(
      "[ figure ] RSS at start %ld MiB, peak %ld MiB (budget %ld MiB); %d messages of 16 MiB sent in %d "
      "sessions; bystander worst round trip %.1f ms over %d\n",
      atStart / MiB, peak / MiB, budgetMiB, sent.load(), rounds.load(), worst, trips);
  if (countsMemory()) {
    EXPECT_LT(peak, atStart + (budgetMiB + 64) * MiB);
  }
  if (countsMemory()) {
    EXPECT_LT(worst, 500.0);
  }
  EXPECT_GE(rounds.load(), 4);  // devices were closed and came again
  auto closed = server->linesWith("bytes buffered");
  EXPECT_FALSE(closed.empty()) << "no device closed for what it held";
  if (::testing::Test::HasFailure())
    for (auto& l : server->lines()) std::printf("%s\n", l.substr(0, 300).c_str());
}

// Twenty connections each leave a 15 MiB message unfinished, answering every
// ping. The budget closes the largest at once, the progress deadline the
// rest; afterwards the server's resident memory is back within 24 MiB of
// where it started.
TEST(Memory, UnfinishedMessagesAreCutAndTheMemoryReturns) {
  auto server = startServer({"-buffer-budget", "128"});
  ASSERT_TRUE(server);
  long atStart = rssKiB(server->pid());
  RawPeers peers;
  std::vector<RawPeers::Peer*> open;
  for (int i = 0; i < 20; ++i) {
    auto* p = peers.open(server->port(), "/ws?devid=unfinished-" + std::to_string(i) + "&device=1");
    ASSERT_TRUE(p);
    open.push_back(p);
  }
  const std::string mebibyte(1 << 20, 'u');
  auto sentAt = Clock::now();
  for (int part = 0; part < 15; ++part)
    for (auto* p : open) RawPeers::send(*p, clientFrame(part == 0 ? 0x2 : 0x0, false, mebibyte));
  long held = rssKiB(server->pid());
  ASSERT_TRUE(waitUntil([&] { return peers.endedCount() == open.size(); }, 25s))
      << peers.endedCount() << " of " << open.size() << " closed";
  double last = 0;
  int bySize = 0, byDeadline = 0;
  for (auto* p : open) {
    last = std::max(last, std::chrono::duration<double>(p->endedAt - sentAt).count());
    bySize += p->closeCode == 1013;
    byDeadline += p->closeCode == 1008;
  }
  EXPECT_EQ(bySize + byDeadline, 20);
  EXPECT_GT(bySize, 0);
  EXPECT_GT(byDeadline, 0);
  // The lines reach the test behind the closes that the peers saw.
  waitUntil([&] { return server->linesWith("Stalled message:").size() >= static_cast<size_t>(byDeadline); }, 5s);
  EXPECT_EQ(server->linesWith("Stalled message:").size(), static_cast<size_t>(byDeadline));
  long after = 0;
  waitUntil([&] { return (after = rssKiB(server->pid())) < atStart + 24 * MiB; }, countsMemory() ? 5s : 0s);
  std::printf(
      "[ figure ] RSS at start %ld MiB, while held %ld MiB, after %ld MiB; %d closed by the budget, %d at "
      "the deadline, the last %.1f s after sending\n",
      atStart / MiB, held / MiB, after / MiB, bySize, byDeadline, last);
  if (countsMemory()) {
    EXPECT_LT(after, atStart + 24 * MiB);
  }
  EXPECT_LT(last, 22.0);
}

// A thousand devices with ids over 256 bytes, and some with descriptions over
// 1 KiB, are refused before they are registered; then a thousand devices at
// the bounds are listed by twenty "/devs" polls at once, and the server's
// memory after the burst is within 16 MiB of before it.
TEST(Identifiers, OverlongOnesAreRefusedAndTheListStaysSmall) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  int port = server->port();
  long atStart = rssKiB(server->pid());
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string id = std::to_string(i) + std::string(300, 'i');
    std::string query =
        i % 10 == 0 ? "devid=d" + std::to_string(i) + "&description=" + std::string(1025, 'd') : "devid=" + id;
    refused += statusLine(port, wsUpgradeRequest("/ws?" + query + "&device=1")).rfind("HTTP/1.1 400", 0) == 0;
  }
  EXPECT_EQ(refused, 1000);
  EXPECT_TRUE(waitUntil([&] { return server->linesWith("Device refused:").size() == 1000; }, 5s));
  EXPECT_EQ(server->linesWith("New device:").size(), 0u);
  EXPECT_EQ(server->linesWith("id of 30").size(), 900u);  // the log says why, with the length
  long afterRefusals = rssKiB(server->pid());

  RawPeers devices;
  for (int i = 0; i < 1000; ++i) {
    std::string id = std::to_string(i) + "-" + std::string(250, 'n');
    ASSERT_TRUE(
        devices.open(port, "/ws?devid=" + id.substr(0, 256) + "&device=1&description=" + std::string(1024, 'd')))
        << i;
  }
  std::string cookie = testLoginCookie(port);
  ASSERT_FALSE(cookie.empty());
  auto list = [&] { return httpRequest(port, {.target = "/devs", .headers = {{"Cookie", cookie}}}); };
  ASSERT_TRUE(waitUntil(
      [&] {
        std::string body = list().body;
        return std::count(body.begin(), body.end(), '{') == 1000;
      },
      5s));
  long beforePolls = rssKiB(server->pid());
  RssWatch watch(server->pid());
  std::atomic<int> answered{0};
  size_t listBytes = 0;
  std::vector<std::thread> polls;
  for (int t = 0; t < 20; ++t)
    polls.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        HttpResult r = list();
        if (r.status == 200) ++answered;
        if (t == 0) listBytes = r.body.size();
      }
    });
  for (auto& t : polls) t.join();
  long peak = watch.stopped();
  long afterPolls = rssKiB(server->pid());
  std::printf(
      "[ figure ] RSS at start %ld MiB, after 1000 refusals %ld MiB; with 1000 devices %ld MiB, during 100 "
      "polls of %zu bytes peak %ld MiB, after %ld MiB\n",
      atStart / MiB, afterRefusals / MiB, beforePolls / MiB, listBytes, peak / MiB, afterPolls / MiB);
  EXPECT_EQ(answered.load(), 100);
  if (countsMemory()) {
    EXPECT_LT(afterRefusals, atStart + 4 * MiB);
    EXPECT_LT(afterPolls, beforePolls + 16 * MiB);
  }
}

// A connection that sends nothing, or its head a byte at a time, is closed
// 30 s after accept; a request body that stops is cut at the progress
// deadline, not at the two minutes a whole body may take.
TEST(Deadlines, SilentAndStalledConnectionsAreCut) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  int port = server->port();
  struct Case {
    const char* name;
    std::function<void(int fd, const std::atomic<bool>& open)> act;
    double from, to;  // seconds after connecting
  };
  auto sendText = [](int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
  const std::vector<Case> cases = {
      {"sends nothing", [](int, const std::atomic<bool>&) {}, 29.5, 32},
      {"dribbles its head",
       [&](int fd, const std::atomic<bool>& open) {
         std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
         for (size_t i = 0; open; ++i) {
           sendText(fd, i < head.size() ? head.substr(i, 1) : "y");
           std::this_thread::sleep_for(1s);
         }
       },
       29.5, 32},
      {"stops its body",
       [&](int fd, const std::atomic<bool>&) {
         sendText(fd, "POST /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"devid\":");
       },
       14.5, 17},
  };
  std::vector<std::thread> threads;
  std::vector<double> closedAfter(cases.size(), -1);
  for (size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      int fd = connectFrom(port, "127.0.0.1");
      auto began = Clock::now();
      std::atomic<bool> open{true};
      std::thread actor([&] { cases[i].act(fd, open); });
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      while (::poll(&p, 1, 40000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      closedAfter[i] = std::chrono::duration<double>(Clock::now() - began).count();
      open = false;
      actor.join();
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::printf("[ figure ] a connection that %s: closed after %.1f s\n", cases[i].name, closedAfter[i]);
    EXPECT_GE(closedAfter[i], cases[i].from) << cases[i].name;
    EXPECT_LE(closedAfter[i], cases[i].to) << cases[i].name;
  }
}

// Connections that send nothing, from `from`; how many of them the server
// closed within `wait`.
struct IdleConnections {
  std::vector<int> fds;
  IdleConnections(int port, const char* from, int n) {
    for (int i = 0; i < n; ++i)
      if (int fd = connectFrom(port, from); fd >= 0) fds.push_back(fd);
  }
  ~IdleConnections() {
    for (int fd : fds) ::close(fd);
  }
  int closedWithin(std::chrono::milliseconds wait) {
    auto until = Clock::now() + wait;
    int closed = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      int left = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
      char c;
      if (::poll(&p, 1, left) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    return closed;
  }
};

// One address holds at most -conns-per-addr connections that are no
// sessions yet; past that each is closed at once with a log line, while
// other addresses are served and WebSocket sessions do not count.
TEST(Descriptors, OneAddressHoldsItsShareOnly) {
  auto server = startServer({"-conns-per-addr", "8"});
  ASSERT_TRUE(server);
  int port = server->port();
  IdleConnections idle(port, "127.0.0.2", 12);
  ASSERT_EQ(idle.fds.size(), 12u);
  EXPECT_EQ(idle.closedWithin(1s), 4);
  EXPECT_TRUE(server->waitForLine("Connection from 127.0.0.2 closed: that address holds 8"));
  RawPeers sessions;
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(sessions.open(port, "/ws?devid=shared-" + std::to_string(i) + "&device=1", "127.0.0.3")) << i;
  EXPECT_EQ(httpGet(port, "/?t=1").status, 200);
}

// The server may open 128 descriptors; 300 connections that send nothing
// come from four addresses. The server keeps a reserve: at the last few
// descriptors the newest such connection is closed with a log line, accept
// never fails unseen, and a new device still gets in at once.
TEST(Descriptors, NearTheLimitANewDeviceStillGetsIn) {
  auto server = startServer({"-conns-per-addr", "1000"});
  ASSERT_TRUE(server);
  int port = server->port();
  rlimit small{128, 128};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &small, nullptr), 0);
  size_t atStart = openDescriptors(server->pid());
  std::vector<std::unique_ptr<IdleConnections>> idle;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
    idle.push_back(std::make_unique<IdleConnections>(port, from, 75));
  ASSERT_TRUE(waitUntil([&] { return !server->linesWith("Descriptors:").empty(); }, 5s));
  // Counted again until enough are closed: a loaded server closes them late.
  int closed = 0;
  waitUntil(
      [&] {
        closed = 0;
        for (auto& group : idle) closed += group->closedWithin(0ms);
        return closed >= 300 - 128;
      },
      10s);
  size_t inUse = openDescriptors(server->pid());

  auto began = Clock::now();
  auto device = WsClient::connect(port, "devid=latecomer&device=1");
  ASSERT_TRUE(device);
  EXPECT_TRUE(server->waitForLine("New device:id('latecomer')", 10s));
  double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  std::printf(
      "[ figure ] descriptors at start %zu, limit 128, with 300 idle connections %zu (%d of them closed); a "
      "new device registered in %.0f ms\n[ figure ] %s\n",
      atStart, inUse, closed, took, server->linesWith("Descriptors:").front().c_str());
  EXPECT_LE(inUse, 128u);
  EXPECT_GE(closed, 300 - 128);
  EXPECT_FALSE(server->waitExit(0ms));
}
