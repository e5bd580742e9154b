// What an operator sees and does: the metrics and health on the diagnostic
// listener, a drain on SIGTERM with every kind of peer connected, a second
// signal, and a reload on SIGHUP.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "agent/agent_harness.hpp"
#include "support/http_client.hpp"
#include "support/metrics_text.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

using Clock = std::chrono::steady_clock;

namespace {


// A server with its diagnostic listener on a port of its own.
struct Server {
  // Starts the process but doesn't wait for it, so a test calls proc->waitReady() before its first
  // request. The extra arguments go after -diag-addr.
  explicit Server(std::vector<std::string> extra = {}) : diagPort(freePort()) {
    std::vector<std::string> args{"-diag-addr", "127.0.0.1:" + std::to_string(diagPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<ServerProcess>(args);
  }
  int diagPort;
  std::unique_ptr<ServerProcess> proc;

  // A status other than 200 is recorded as a failure and the body is still returned. Inside a
  // waitUntil poll, one bad scrape therefore fails the test even if a later one brings the
  // expected figure.
  std::string scrape() {
    HttpResult r = httpGet(diagPort, "/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    return r.body;
  }
  int readyz() { return httpGet(diagPort, "/readyz").status; }
};


// Returns the whole encoded message, header included. The byte counters in the metrics test are
// compared with the size of this string, not with the size of `data`.
std::string enc(VakuMessage_Type type, const std::string& sid, std::string data = {}, uint32_t id = 0) {
  VakuMessage m;
  m.Version = 2;
  m.Type = type;
  m.Sid = sid;
  m.Data = std::move(data);
  m.Id = id;
  return VakuMessageInit(m);
}

// The next message of `type`, skipping others.
std::optional<VakuMessage> nextOf(WsClient& ws, VakuMessage_Type type, std::chrono::milliseconds timeout = 3s) {
  // One deadline covers the whole search: with 3 s, an unrelated message arriving after 1 s leaves
  // 2 s for the rest.
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto in = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!in) return std::nullopt;
    VakuMessage m;
    // Messages that don't decode or have another type are consumed and lost. Waiting for a TTY
    // message, for instance, drops a COMMAND that came before it, so tests must wait in the order
    // in which the messages arrive.
    if (VakuMessageDecode(in->data, m) && m.Type == type) return m;
  }
  return std::nullopt;
}

// A device played by the test, and a user in session with it.
struct Pair {
  // Either pointer may be null and `sid` empty when openPair gave up early, so callers check the
  // parts they use.
  std::unique_ptr<WsClient> dev, user;
  std::string sid;
};

// Uses EXPECT with early returns because gtest's ASSERT macros need a function that returns void.
// A failure here doesn't stop the calling test, which has to check the pair itself.
Pair openPair(Server& s, const std::string& devid) {
  Pair p;
  p.dev = WsClient::connect(s.proc->port(), "devid=" + devid + "&device=1&description=test");
  EXPECT_TRUE(p.dev);
  if (!p.dev) return p;
  // The broker takes the device in on its own time.
  EXPECT_TRUE(waitUntil([&] { return metricSample(s.scrape(), "didir_devices_connected") >= 1; }, 5s));
  p.user = WsClient::connect(s.proc->port(), "devid=" + devid);
  EXPECT_TRUE(p.user);
  if (!p.user) return p;
  // The user gets a LOGINACK and the device a LOGIN for the same session. They arrive on separate
  // connections, so the order of these two waits doesn't matter. Taking both off here leaves later
  // nextOf calls with the traffic that follows.
  auto ack = nextOf(*p.user, VakuMessage_LOGINACK);
  auto login = nextOf(*p.dev, VakuMessage_LOGIN);
  EXPECT_TRUE(ack && login);
  if (login) p.sid = login->Sid;
  return p;
}

// Runs on a thread of its own because the answer may depend on a device that the test plays on the
// calling thread; a direct call would block before the device could reply. The arguments are
// captured by value, as the task can outlive them. `devid` is pasted into the JSON unescaped, so
// it must hold no quotes or backslashes. The future comes from std::async, so destroying it waits
// for the request to finish.
std::future<HttpResult> postCmd(int port, const std::string& devid) {
  return std::async(std::launch::async, [port, devid] {
    return httpRequest(port, {.method = "POST",
                              .target = "/cmd",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"devid":")" + devid + R"(","cmd":"uptime"})"});
  });
}

// The device answers the COMMAND it was sent.
bool answerCommand(WsClient& dev, int32_t code) {
  // Returns false when no COMMAND comes within nextOf's default 3 s. The reply repeats the Id of
  // the command it answers and carries `code` as its result.
  auto cmd = nextOf(dev, VakuMessage_COMMAND);
  if (!cmd) return false;
  VakuMessage reply;
  reply.Version = 2;
  reply.Type = VakuMessage_COMMAND;
  reply.Id = cmd->Id;
  reply.Code = code;
  return dev.send(VakuMessageInit(reply));
}

// The server is freshly started, so its counters begin at zero and most can be checked for exact
// values.
TEST(Metrics, FiguresFollowTheTraffic) {
  Server s;
  ASSERT_TRUE(s.proc->waitReady());
  // Never on the public port.
  EXPECT_EQ(httpGet(s.proc->port(), "/metrics").body.find("didir_"), std::string::npos);
  EXPECT_EQ(httpGet(s.diagPort, "/healthz").status, 200);
  EXPECT_EQ(s.readyz(), 200);

  Pair p = openPair(s, "m1");
  ASSERT_TRUE(p.dev && p.user && !p.sid.empty());
  // The two sizes differ so that byte counters with their directions swapped would fail the checks
  // below.
  const std::string keys(1000, 'k'), output(3000, 'o');
  std::string toDevice = enc(VakuMessage_TTY, p.sid, keys), toUser = enc(VakuMessage_TTY, p.sid, output);
  ASSERT_TRUE(p.user->send(toDevice));
  ASSERT_TRUE(nextOf(*p.dev, VakuMessage_TTY));
  ASSERT_TRUE(p.dev->send(toUser));
  ASSERT_TRUE(nextOf(*p.user, VakuMessage_TTY));
  // One command answered while the session relays, one for a device that is not there.
  auto answered = postCmd(s.proc->port(), "m1");
  // The device must answer before answered.get(), which would otherwise block this thread while
  // the command still waits for its reply.
  ASSERT_TRUE(answerCommand(*p.dev, 0));
  EXPECT_NE(answered.get().body.find(R"("err":0)"), std::string::npos);
  EXPECT_NE(postCmd(s.proc->port(), "absent").get().body.find(R"("err":6)"), std::string::npos);
  EXPECT_EQ(httpRequest(s.proc->port(), {.method = "POST",
                                         .target = "/login",
                                         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                         .body = "username=a&password=b"})
                .status,
            403);

  // One scrape serves all the checks that follow, so a failure prints the very text the figures
  // were read from.
  std::string m = s.scrape();
  SCOPED_TRACE(m);
  EXPECT_EQ(metricSample(m, "didir_devices_connected"), 1);
  EXPECT_EQ(metricSample(m, R"(didir_device_connects_total{result="accepted"})"), 1);
  EXPECT_EQ(metricSample(m, "didir_sessions_active"), 1);
  EXPECT_EQ(metricSample(m, R"(didir_sessions_total{result="opened"})"), 1);
  EXPECT_EQ(metricSample(m, R"(didir_relayed_messages_total{direction="to_device"})"), 1);
  EXPECT_EQ(metricSample(m, R"(didir_relayed_messages_total{direction="to_user"})"), 1);
  EXPECT_EQ(metricSample(m, R"(didir_relayed_bytes_total{direction="to_device"})"), toDevice.size());
  EXPECT_EQ(metricSample(m, R"(didir_relayed_bytes_total{direction="to_user"})"), toUser.size());
  EXPECT_EQ(metricSample(m, R"(didir_commands_total{outcome="ok"})"), 1);
  EXPECT_EQ(metricSample(m, R"(didir_commands_total{outcome="device_offline"})"), 1);
  // Two commands were timed: the one m1 answered and the one for the absent device. Histogram
  // buckets are cumulative, so the +Inf bucket must equal this count.
  EXPECT_EQ(metricSample(m, "didir_command_duration_seconds_count"), 2);
  EXPECT_EQ(metricSample(m, R"(didir_command_duration_seconds_bucket{le="+Inf"})"), 2);
  EXPECT_EQ(metricSample(m, R"(didir_logins_total{result="refused"})"), 1);
  EXPECT_GE(metricSample(m, R"(didir_http_requests_total{code="2xx"})"), 2);
  EXPECT_GE(metricSample(m, R"(didir_http_requests_total{code="4xx"})"), 2);  // /metrics there, the login
  EXPECT_GE(metricSample(m, "didir_event_loops"), 1);
  EXPECT_EQ(metricSample(m, R"(didir_build_info{version="2.1.1"})"), 1);
  EXPECT_GT(metricSample(m, "process_resident_memory_bytes"), 0);
  EXPECT_GT(metricSample(m, "process_open_fds"), 3);
  // The metric is in seconds since the Unix epoch; a time counted from boot would fall far below
  // this bound.
  EXPECT_GT(metricSample(m, "process_start_time_seconds"), 1.7e9);
  EXPECT_GE(metricSample(m, "process_cpu_seconds_total"), 0);
  // The per-loop timer has fired on every loop within its first second or so.
  EXPECT_TRUE(waitUntil([&] { return metricSample(s.scrape(), "didir_event_loop_lag_seconds_count") >= 1; }, 3s));

  // The session's end: its length is counted, the device leaves.
  p.user->close(1000);
  // The device is still connected here, so the user's leaving alone must end the session and
  // record its length. Closes are handled on the server's own time, hence the polling.
  EXPECT_TRUE(waitUntil([&] { return metricSample(s.scrape(), "didir_session_duration_seconds_count") == 1; }, 5s));
  p.dev->close(1000);
  EXPECT_TRUE(waitUntil([&] { return metricSample(s.scrape(), "didir_devices_connected") == 0; }, 5s));
  EXPECT_EQ(metricSample(s.scrape(), "didir_sessions_active"), 0);
}

TEST(Metrics, ExpositionPassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool not installed (Debian package prometheus): the exposition is not checked";
  Server s;
  ASSERT_TRUE(s.proc->waitReady());
  Pair p = openPair(s, "p1");
  ASSERT_TRUE(p.user && p.user->send(enc(VakuMessage_TTY, p.sid, "x")));
  ASSERT_TRUE(nextOf(*p.dev, VakuMessage_TTY));
  std::string path = ::testing::TempDir() + "/didir-metrics-" + std::to_string(::getpid()) + ".txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << s.scrape();
  std::string command = "promtool check metrics < " + path + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_TRUE(out);
  std::string said;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) said.append(buf, n);
  int status = ::pclose(out);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << said;
  // Standard error is folded into the output, so any remark from promtool fails the test, even
  // with exit status 0.
  EXPECT_EQ(said, "");
}

// A device, a user in session with it and a "/cmd" waiting on it; and a real
// agent that comes back once the server does.
TEST(Drain, SigtermClosesWith1001AfterWaitingCommands) {
  Server s({"-drain-timeout", "8"});
  ASSERT_TRUE(s.proc->waitReady());
  AgentProcess agent(s.proc->port(), "drain-agent");
  ASSERT_TRUE(agent.waitConnected());
  Pair p = openPair(s, "d1");
  ASSERT_TRUE(p.dev && p.user && !p.sid.empty());
  auto waiting = postCmd(s.proc->port(), "d1");
  // The command must have reached the device before the signal is sent; only then is it known to
  // be waiting when the drain begins.
  auto cmd = nextOf(*p.dev, VakuMessage_COMMAND);
  ASSERT_TRUE(cmd);

  auto signalled = Clock::now();
  s.proc->signal(SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return s.readyz() == 503; }, 3s));
  EXPECT_TRUE(s.proc->waitForLine("Draining on SIGTERM"));
  // No new connection is taken, while the device still answers its command.
  EXPECT_TRUE(waitUntil([&] { return connectLoopback(s.proc->port()) < 0; }, 3s));
  // Built by hand because the COMMAND was already taken off the connection above; answerCommand
  // would wait for another one. The code 7 is looked for in the HTTP answer, which shows that the
  // device's own reply got through during the drain.
  VakuMessage reply;
  reply.Version = 2;
  reply.Type = VakuMessage_COMMAND;
  reply.Id = cmd->Id;
  reply.Code = 7;
  ASSERT_TRUE(p.dev->send(VakuMessageInit(reply)));
  HttpResult answer = waiting.get();
  EXPECT_NE(answer.body.find(R"("code":7)"), std::string::npos) << answer.body << answer.error;

  // Close code 1001 is "going away" in RFC 6455. Both ends of the session must receive it.
  for (WsClient* peer : {p.user.get(), p.dev.get()}) {
    EXPECT_TRUE(peer->waitClosed(5s));
    EXPECT_EQ(peer->closeCode(), std::optional<uint16_t>(1001));
  }
  EXPECT_EQ(s.proc->waitExit(10s), std::optional<int>(0));
  // The limit is the 8 s drain timeout plus one second, counted from the signal.
  EXPECT_LT(Clock::now() - signalled, 9s);
  EXPECT_TRUE(s.proc->waitForLine("Drained: exit"));

  s.proc->restart();
  ASSERT_TRUE(s.proc->waitReady());
  // The agent was given its port when it was created, so it can return only if the restarted
  // server listens on that port again.
  EXPECT_TRUE(agent.waitConnected(20s));
}

TEST(Drain, SecondSignalEndsAtOnce) {
  // With a 30 s timeout and a command left unanswered, an exit within 3 s can be put down to the
  // second signal.
  Server s({"-drain-timeout", "30"});
  ASSERT_TRUE(s.proc->waitReady());
  Pair p = openPair(s, "d2");
  ASSERT_TRUE(p.dev);
  auto waiting = postCmd(s.proc->port(), "d2");  // never answered: the drain would wait 5 s for it
  ASSERT_TRUE(nextOf(*p.dev, VakuMessage_COMMAND));
  auto signalled = Clock::now();
  s.proc->signal(SIGINT);
  // Waiting for this line makes sure the drain has begun before the second signal goes out. The
  // two signals differ on purpose: SIGTERM must cut short a drain that SIGINT started.
  ASSERT_TRUE(s.proc->waitForLine("Draining on SIGINT"));
  s.proc->signal(SIGTERM);
  // Status 1 tells a drain cut short from a completed one, which exits with 0.
  EXPECT_EQ(s.proc->waitExit(3s), std::optional<int>(1));
  EXPECT_LT(Clock::now() - signalled, 3s);
  waiting.wait();
}

// Makes a SHA-512 crypt hash with a random salt, so two calls with one password give different
// strings. The password stands between single quotes in a shell command and must contain none. If
// openssl prints nothing the result is empty. The trailing newline is stripped because the hash
// becomes part of a line in the users file.
std::string hashOf(const std::string& password) {
  std::string command = "openssl passwd -6 '" + password + "'";
  FILE* out = ::popen(command.c_str(), "r");
  std::string hash;
  char buf[256];
  while (out && std::fgets(buf, sizeof buf, out)) hash += buf;
  if (out) ::pclose(out);
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

TEST(Reload, SighupRereadsTheUsersFile) {
  std::string path = ::testing::TempDir() + "/didir-users-" + std::to_string(::getpid());
  std::ofstream(path) << "alice:" << hashOf("one") << "\n";
  Server s({"-users", path});
  ASSERT_TRUE(s.proc->waitReady());
  // Name and password go into the form body without URL encoding, so they must be plain letters or
  // digits. The check on `error` keeps a failed request from passing as a refused login.
  auto login = [&](const std::string& name, const std::string& password) {
    HttpResult r = httpRequest(s.proc->port(), {.method = "POST",
                                                .target = "/login",
                                                .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                .body = "username=" + name + "&password=" + password});
    EXPECT_EQ(r.error, "");
    return r.status;
  };
  EXPECT_EQ(login("alice", "one"), 200);
  EXPECT_EQ(login("bob", "two"), 403);
  // Opening the file truncates it, so bob replaces alice instead of joining her. The checks below
  // thus cover both a user gained and a user lost.
  std::ofstream(path) << "bob:" << hashOf("two") << "\n";
  s.proc->signal(SIGHUP);
  ASSERT_TRUE(s.proc->waitForLine("SIGHUP: rereading files"));
  // The log line only announces the reread, so the login is polled until the new list is in force.
  // Alice is tried after that, when her refusal can no longer be a matter of timing.
  EXPECT_TRUE(waitUntil([&] { return login("bob", "two") == 200; }, 3s));
  EXPECT_EQ(login("alice", "one"), 403);
  // A file that cannot be read leaves the users before in force.
  std::remove(path.c_str());
  s.proc->signal(SIGHUP);
  ASSERT_TRUE(s.proc->waitForLine("the users read before stay in force"));
  // Bob's login is tried after the log line about the failed read, so it tests the users kept from
  // the reload before.
  EXPECT_EQ(login("bob", "two"), 200);
  EXPECT_EQ(s.readyz(), 200);
}

}  // namespace
