// Peers that fail at the worst moment, against the real server: a restart
// under a thousand agents, a device that drops in the middle of a transfer, a
// browser that stops reading, and clients that trickle their request heads.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent_harness.hpp"
#include "children.hpp"
#include "context.hpp"
#include "device.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/vaku_bytes.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The soft limit on open files raised to `want` where the hard one allows;
// the server inherits it. False when it cannot reach `want`.
bool raiseFileLimit(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  r.rlim_cur = std::min(want, r.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= want;
}

std::optional<VakuMessage> dec(const std::optional<WsIncoming>& in) {
  VakuMessage m;
  if (!in || !VakuMessageDecode(in->data, m)) return std::nullopt;
  return m;
}

// ---- the agent's own code, many times over in this process

// `count` agents on one loop of their own, each with the real back-off.
class AgentFleet {
 public:
  AgentFleet(int port, int count, const std::string& prefix) {
    Identity own = ownIdentity();
    for (int i = 0; i < count; ++i) {
      AgentOptions o;
      o.host = "127.0.0.1";
      o.port = static_cast<uint16_t>(port);
      o.devid = prefix + std::to_string(i);
      o.description = "fleet";
      contexts_.push_back(std::make_unique<AgentContext>(AgentContext{io_, o, {"/bin/sh"}, false, own, children_}));
      agents_.push_back(std::make_unique<Agent>(*contexts_.back(), nullptr));
      ++running_;
      asio::co_spawn(
          io_,
          [this, agent = agents_.back().get()]() -> asio::awaitable<void> {
            co_await agent->run();
            --running_;
          },
          asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }

  ~AgentFleet() {
    asio::post(io_, [this] {
      for (auto& a : agents_) a->shutdown();
    });
    waitUntil([this] { return running_ == 0; }, 10s);
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_{1};
  Children children_{io_.get_executor()};
  std::vector<std::unique_ptr<AgentContext>> contexts_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::atomic<int> running_{0};
  std::thread thread_;
};

// Standard error sent elsewhere for a while: a thousand agents log three
// thousand lines that tell nothing here.
class StderrTo {
 public:
  explicit StderrTo(const char* path) : saved_(::dup(2)) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::dup2(fd, 2), ::close(fd);
  }
  ~StderrTo() { ::dup2(saved_, 2), ::close(saved_); }

 private:
  int saved_;
};

// The ids of the next `count` devices the server registers, as its log
// tells, or fewer when `timeout` passes first.
std::set<std::string> registrations(ServerProcess& server, const std::string& prefix, size_t count,
                                    std::chrono::milliseconds timeout) {
  std::set<std::string> ids;
  auto deadline = Clock::now() + timeout;
  const std::string mark = "New device:id('" + prefix;
  while (ids.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto line = server.waitForLine(mark, left);
    if (!line) break;
    size_t at = line->find(mark) + 15;
    ids.insert(line->substr(at, line->find('\'', at) - at));
  }
  return ids;
}

TEST(Faults, ServerRestartedUnderAThousandAgentsGetsThemAllBack) {
  const int agents = 1000;
  // Both ends of every connection are on this host, plus the spare ones.
  if (!raiseFileLimit(2 * agents + 512)) GTEST_SKIP() << "the open-file limit is below " << 2 * agents + 512;
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  StderrTo quiet("/dev/null");
  AgentFleet fleet(server.port(), agents, "fleet-");
  ASSERT_EQ(registrations(server, "fleet-", agents, 30s).size(), static_cast<size_t>(agents));

  server.restart();
  auto restarted = Clock::now();
  ASSERT_TRUE(server.waitReady());
  auto back = registrations(server, "fleet-", agents, 30s);
  auto took = Clock::now() - restarted;
  EXPECT_EQ(back.size(), static_cast<size_t>(agents)) << "registered again within 30 s";
  EXPECT_TRUE(server.linesWith("ID conflicting").empty());
  std::printf("%zu of %d agents registered again %.1f s after the restart\n", back.size(), agents, seconds(took));
}

// ---- a device that drops in the middle of a transfer

// Forwards TCP connections to `target` until told to cut them all.
class TcpProxy {
 public:
  explicit TcpProxy(int target) : target_(static_cast<unsigned short>(target)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpProxy() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // Closes every connection, both ways, as a network that fails would.
  void cutAll() {
    std::promise<void> done;
    asio::post(io_, [&] {
      for (auto& pair : pairs_)
        for (auto* s : {&pair.first, &pair.second}) {
          boost::system::error_code ec;
          s->close(ec);
        }
      pairs_.clear();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using Pair = std::pair<tcp::socket, tcp::socket>;

  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket in = co_await acceptor_.async_accept(asio::use_awaitable);
      tcp::socket out(io_);
      boost::system::error_code ec;
      out.connect({asio::ip::make_address_v4("127.0.0.1"), target_}, ec);
      if (ec) continue;
      pairs_.emplace_back(std::move(in), std::move(out));
      auto& pair = pairs_.back();
      asio::co_spawn(io_, pump(pair.first, pair.second), asio::detached);
      asio::co_spawn(io_, pump(pair.second, pair.first), asio::detached);
    }
  }

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char buf[64 * 1024];
    try {
      for (;;) {
        size_t n = co_await from.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(to, asio::buffer(buf, n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      boost::system::error_code ec;
      to.shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  unsigned short target_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::list<Pair> pairs_;  // the io thread's alone
  std::thread thread_;
};

// The agent's children: the processes of its executable whose parent is
// `agent`, or this test once `agent` is gone (a subreaper takes orphans).
std::vector<pid_t> agentChildren(pid_t agent) {
  std::vector<pid_t> out;
  char self[4096];
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
    if ((ppid != agent && ppid != ::getpid()) || state == 'Z') continue;
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), self, sizeof self - 1);
    if (n > 0 && std::string(self, static_cast<size_t>(n)) == DIDIR_AGENT_BIN && pid != agent) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Temporary upload files in /tmp that begin with `prefix`.
std::vector<std::string> partialUploads(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& name : tmpEntries(".didir-upload.")) {
    auto bytes = readFile("/tmp/" + name);
    if (bytes && !bytes->empty() &&
        bytes->compare(0, std::min(bytes->size(), prefix.size()), prefix, 0, std::min(bytes->size(), prefix.size())) ==
            0)
      found.push_back(name);
  }
  return found;
}

enum class Transfer { upload, download };
enum class Drop { connectionCut, agentKilled };

TEST(Faults, DeviceDroppingMidTransferLeavesNoPartialFileAndEndsTheSession) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  TcpProxy network(server.port());
  const std::string big = "/tmp/" + randomName("didir-faults-big-");
  ASSERT_TRUE(writeFile(big, randomBytes(16 << 20)));
  struct Gone {
    std::string path;
    ~Gone() { ::unlink(path.c_str()); }
  } bigGone{big};

  const struct Case {
    Transfer transfer;
    Drop drop;
  } cases[] = {{Transfer::upload, Drop::connectionCut},
               {Transfer::upload, Drop::agentKilled},
               {Transfer::download, Drop::connectionCut},
               {Transfer::download, Drop::agentKilled}};
  for (const Case& c : cases) {
    SCOPED_TRACE((c.transfer == Transfer::upload ? "upload, " : "download, ") +
                 std::string(c.drop == Drop::connectionCut ? "connection cut" : "agent killed"));
    const std::string devid = randomName("drop-");
    AgentProcess agent(network.port(), devid, {"-program", "/bin/sh"});
    ASSERT_TRUE(agent.waitConnected());
    pid_t agentPid = agent.proc().pid();
    auto b = Browser::open(server.port(), devid);
    ASSERT_TRUE(b);

    const std::string name = randomName("didir-faults-up-");
    const std::string data = randomBytes(64 * 8192);
    struct FileGone {
      std::string path;
      ~FileGone() { ::unlink(path.c_str()); }
    } upGone{"/tmp/" + name};
    if (c.transfer == Transfer::upload) {
      VakuMessage start;
      start.Type = VakuMessage_UPFILE;
      start.Name = name;
      start.Size = 8 * data.size();  // never all sent
      b->send(start);
      for (size_t pos = 0; pos < data.size(); pos += 8192) {
        VakuMessage chunk;
        chunk.Type = VakuMessage_UPFILE;
        chunk.Code = VakuMessage_FILEDATA;
        chunk.Data = data.substr(pos, 8192);
        b->send(chunk);
      }
      // In the middle: the device has written part of it.
      ASSERT_TRUE(waitUntil([&] { return !partialUploads(data.substr(0, 8192)).empty(); }, 10s));
    } else {
      VakuMessage req;
      req.Type = VakuMessage_DOWNFILE;
      req.Name = big;
      b->send(req);
      for (int pieces = 0; pieces < 8;) {
        auto m = b->nextFile(VakuMessage_DOWNFILE, 10s);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->Code, VakuMessage_FILEDATA);
        ++pieces;
      }
    }

    if (c.drop == Drop::connectionCut) {
      network.cutAll();
    } else {
      agent.proc().signal(SIGKILL);
    }
    EXPECT_TRUE(b->waitClosed(5s)) << "the browser's session did not end";
    EXPECT_TRUE(server.waitForLine("Dead device:id('" + devid + "')", 5s));
    // The device's file work stops and leaves nothing behind.
    EXPECT_TRUE(waitUntil([&] { return agentChildren(agentPid).empty(); }, 10s))
        << agentChildren(agentPid).size() << " children still running";
    EXPECT_TRUE(partialUploads(data.substr(0, 8192)).empty());
    EXPECT_FALSE(readFile("/tmp/" + name));

    // A device that only lost its connection comes back and serves again.
    if (c.drop == Drop::connectionCut) {
      ASSERT_TRUE(agent.waitConnected(10s));
      auto again = Browser::open(server.port(), devid);
      ASSERT_TRUE(again);
      again->type("echo back-$((40+2))\n");
      EXPECT_TRUE(again->waitOutput("back-42"));
    }
  }
}

// ---- a browser that stops reading

TEST(Faults, BrowserThatStopsReadingIsClosedWithinTheBoundOthersLoseNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  const int port = server.port();
  WsClient::Options narrow;  // the flood is held up sooner
  narrow.sendBuffer = 16384;
  auto dev = WsClient::connect(port, "devid=stall-dev&device=1", narrow);
  auto other = WsClient::connect(port, "devid=stall-other&device=1");
  ASSERT_TRUE(dev && other);
  ASSERT_TRUE(server.waitForLine("New device:id('stall-other')"));
  auto pair = [&](const std::string& devid, WsClient::Options o) {
    auto u = WsClient::connect(port, "devid=" + devid, o);
    auto ack = u ? dec(u->next(3s)) : std::nullopt;
    EXPECT_TRUE(ack && ack->Type == VakuMessage_LOGINACK && ack->Code == 0);
    return std::make_pair(std::move(u), ack ? ack->Sid : "");
  };
  WsClient::Options small;
  small.receiveBuffer = 16384;
  auto [stalled, stalledSid] = pair("stall-dev", small);
  auto [sibling, siblingSid] = pair("stall-dev", {});
  auto [bystander, bystanderSid] = pair("stall-other", {});
  ASSERT_TRUE(stalled && sibling && bystander);
  for (auto* ws : {dev.get(), dev.get(), other.get()}) {  // the LOGINs
    auto login = dec(ws->next(3s));
    ASSERT_TRUE(login && login->Type == VakuMessage_LOGIN);
  }

  // The stalled browser reads nothing while its device floods it.
  stalled->pauseReading();
  const std::string piece(16384, '.');
  for (int i = 0; i < 3000; ++i) dev->post(enc(VakuMessage_TTY, stalledSid, piece));
  for (int i = 0; i < 10; ++i) dev->post(enc(VakuMessage_TTY, siblingSid, "after " + std::to_string(i)));
  auto stallStart = Clock::now();

  // While it is stalled the other device's session relays both ways at once.
  // The stalled device's other browser goes on sending; its device, held up
  // by the flood, may hear it only afterwards.
  double worst = 0;
  int round = 0;
  // The server's end of it shows in its log: the data it still holds keeps
  // its close from reaching a peer that reads nothing.
  auto ended = [&] { return !server.linesWith("Delete session:  " + stalledSid).empty(); };
  while (!ended() && Clock::now() - stallStart < 45s) {
    auto sent = Clock::now();
    const std::string ping = enc(VakuMessage_TTY, bystanderSid, "ping " + std::to_string(round));
    ASSERT_TRUE(bystander->send(ping));
    auto echoed = other->next(2s);
    ASSERT_TRUE(echoed && echoed->data == ping) << "round " << round;
    ASSERT_TRUE(other->send(enc(VakuMessage_TTY, bystanderSid, "pong " + std::to_string(round))));
    auto pong = bystander->next(2s);
    ASSERT_TRUE(pong && pong->data == enc(VakuMessage_TTY, bystanderSid, "pong " + std::to_string(round)));
    worst = std::max(worst, seconds(Clock::now() - sent));
    sibling->post(enc(VakuMessage_TTY, siblingSid, "up " + std::to_string(round)));
    ++round;
    std::this_thread::sleep_for(200ms);
  }
  auto closedAfter = Clock::now() - stallStart;
  ASSERT_TRUE(ended()) << "still open after " << seconds(closedAfter) << " s";
  // The write deadline (30 s), checked at the next keep-alive tick, and slack.
  EXPECT_LT(closedAfter, 40s);
  std::printf("stalled browser closed %.1f s after it stopped reading; the other session's worst round trip %.0f ms\n",
              seconds(closedAfter), worst * 1000);

  // Its device goes on: the messages for its other browser, queued behind the
  // flood, all arrive in order.
  for (int i = 0; i < 10; ++i) {
    std::optional<WsIncoming> m;
    do m = sibling->next(10s);
    while (m && dec(m)->Type != VakuMessage_TTY);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->data, enc(VakuMessage_TTY, siblingSid, "after " + std::to_string(i)));
  }
  // ... and hears every message its other browser sent meanwhile.
  for (int i = 0; i < round; ++i) {
    std::optional<WsIncoming> m;
    do m = dev->next(10s);
    while (m && dec(m)->Type != VakuMessage_TTY);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->data, enc(VakuMessage_TTY, siblingSid, "up " + std::to_string(i)));
  }
  EXPECT_FALSE(dev->waitHangUp(0ms));
  EXPECT_TRUE(server.linesWith("Dead device").empty());
}

// ---- clients that trickle their request heads

// A raw connection that sends its bytes one small piece at a time.
struct Trickler {
  int fd = -1;
  std::string bytes;
  std::chrono::milliseconds every{1000};
  size_t sent = 0;
  Clock::time_point first, next, closed;
  bool isClosed = false;
  std::string answer;
};

TEST(Faults, TricklingRequestHeadsAreCutAtTheHeaderLimitOthersAreServed) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  const std::string endless = "GET /?t=1 HTTP/1.1\r\nHost: a\r\n" + std::string(4096, 'X');
  const std::string lines = [] {
    std::string s = "GET /?t=1 HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 100; ++i) s += "X-Line-" + std::to_string(i) + ": slow\r\n";
    return s;
  }();
  struct Kind {
    const char* what;
    std::string bytes;
    size_t piece;
    std::chrono::milliseconds every;
  };
  const Kind kinds[] = {
      {"a byte a second", endless, 1, 1000ms},
      {"a header line every 2 s", lines, 0, 2000ms},  // 0: up to the next line end
      {"a second request after a whole first", "GET /?t=1 HTTP/1.1\r\nHost: a\r\n\r\n" + endless, 0, 1000ms},
  };
  std::vector<Trickler> ts;
  std::vector<size_t> kindOf;
  for (size_t k = 0; k < std::size(kinds); ++k)
    for (int i = 0; i < 20; ++i) {
      Trickler t;
      t.fd = connectLoopback(server.port());
      ASSERT_GE(t.fd, 0);
      t.bytes = kinds[k].bytes;
      t.every = kinds[k].every;
      t.next = Clock::now() + std::chrono::milliseconds(i * 37);
      ts.push_back(std::move(t));
      kindOf.push_back(k);
    }
  auto pieceOf = [&](size_t i) -> size_t {
    const Kind& k = kinds[kindOf[i]];
    Trickler& t = ts[i];
    if (t.sent == 0 && kindOf[i] == 2) return t.bytes.find("\r\n\r\n") + 5;  // the whole first, one byte more
    if (k.piece > 0) return k.piece;
    size_t end = t.bytes.find("\r\n", t.sent);
    return end == std::string::npos ? 1 : end + 2 - t.sent;
  };

  auto start = Clock::now();
  double slowestOther = 0;
  auto nextOther = start;
  for (;;) {
    auto now = Clock::now();
    size_t open = 0;
    for (size_t i = 0; i < ts.size(); ++i) {
      Trickler& t = ts[i];
      if (t.isClosed) continue;
      ++open;
      char buf[4096];
      ssize_t n = ::recv(t.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) t.answer.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        t.isClosed = true;
        t.closed = now;
        continue;
      }
      if (now >= t.next && t.sent < t.bytes.size()) {
        // The limit counts from the first byte of the head it cuts, which
        // goes in the first piece of every kind.
        if (t.sent == 0) t.first = now;
        size_t piece = std::min(pieceOf(i), t.bytes.size() - t.sent);
        ssize_t w = ::send(t.fd, t.bytes.data() + t.sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) t.sent += static_cast<size_t>(w);
        t.next = now + t.every;
      }
    }
    if (open == 0 || now - start > 45s) break;
    if (now >= nextOther) {  // an ordinary client meanwhile
      auto asked = Clock::now();
      HttpResult r = httpRequest(server.port(), {.target = "/?t=1", .timeout = 3s});
      EXPECT_EQ(r.status, 200) << r.error;
      slowestOther = std::max(slowestOther, seconds(Clock::now() - asked));
      nextOther = now + 2s;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (size_t i = 0; i < ts.size(); ++i) {
    Trickler& t = ts[i];
    SCOPED_TRACE(std::string(kinds[kindOf[i]].what) + " #" + std::to_string(i));
    ASSERT_TRUE(t.isClosed) << "still open after 45 s";
    double after = seconds(t.closed - t.first);
    EXPECT_GT(after, 29.0);
    EXPECT_LT(after, 32.5);
    // Only the whole first request got an answer.
    EXPECT_EQ(t.answer.starts_with("HTTP/1.1 200"), kindOf[i] == 2) << t.answer.substr(0, 80);
    EXPECT_EQ(t.answer.find("HTTP/1.1", 1), std::string::npos);
    ::close(t.fd);
  }
  EXPECT_LT(slowestOther, 1.0) << "an ordinary request waited behind the trickling ones";
}

}  // namespace
