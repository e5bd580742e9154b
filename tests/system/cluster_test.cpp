// Several nodes sharing one Redis behind HAProxy, all real processes on
// loopback: logins, listings, terminals and "/cmd" from every node, a node
// killed or drained, Redis stopped and started again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/device_fleet.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/web_login.hpp"
#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

namespace {

// Runs the whole cluster from outside and judges it by HTTP answers, WebSocket echoes and the
// nodes' log lines. The Cluster fixture brings up Redis, three nodes, the balancer, one login and
// 300 devices, in that order, because each step needs the ports, files or cookie of an earlier
// one. The tests ask the logs which node holds a device, then aim requests at that node or at
// another on purpose. The last test does without the fixture and starts one node for each Redis
// URL.
constexpr int devices = 300;
const std::string fleet = "fleet";
const char* const redisServer = "/usr/bin/redis-server";
const char* const haproxy = "/usr/sbin/haproxy";

// A program other than didir, its output dropped; killed and reaped at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) : argv_(std::move(argv)) { start(); }
  ~Child() { stop(SIGKILL); }
  // Returns right after the fork, so the program may not be listening yet, and a failed exec shows
  // only as exit code 127 in the child. Callers therefore poll the port before they go on.
  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      // execv wants a null-terminated array of mutable pointers; these point into the child's own
      // copy of argv_.
      std::vector<char*> args;
      for (auto& a : argv_) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  // Waits until the process is really gone, so its port can be bound again afterwards.
  void stop(int sig) {
    // Makes a second stop harmless, as when the destructor follows an explicit one. It also
    // catches a failed fork: kill with pid -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
};

// The pid in the name keeps test processes that run side by side apart. The temporary stream
// closes at the end of its statement, so the text is on disk before a program is given the path.
std::string writeFile(const std::string& name, const std::string& text) {
  std::string path = "/tmp/didir-cluster-" + std::to_string(::getpid()) + "-" + name;
  std::ofstream(path) << text;
  return path;
}

// An empty devid is left out, for requests that name the device in the address: cmdBody("",
// "uname") gives {"cmd":"uname"}. A param becomes an array of one string, so "7000" is sent as
// ["7000"].
std::string cmdBody(const std::string& devid, const std::string& cmd, const std::string& param = {}) {
  boost::json::object o{{"cmd", cmd}};
  if (!devid.empty()) o["devid"] = devid;
  if (!param.empty()) o["params"] = boost::json::array{boost::json::string(param)};
  return boost::json::serialize(o);
}

struct CmdAnswer {
  int64_t err = -1;
  std::string out;
};

// Any status but 200 leaves err at -1, so a refused request cannot pass for a command that
// returned 0. A 200 body that is not JSON throws, which fails the test.
CmdAnswer command(int port, const std::string& target, const std::string& body) {
  HttpResult r = httpRequest(port, {.method = "POST", .target = target, .body = body});
  CmdAnswer a;
  if (r.status != 200) return a;
  boost::json::object o = boost::json::parse(r.body).as_object();
  a.err = o.at("err").as_int64();
  a.out = std::string(o.at("stdout").as_string());
  return a;
}

// The listing without the uptimes, which move with the clock.
std::string withoutUptime(const std::string& listing) {
  // "uptime":42 becomes "uptime":_, which is no longer JSON. The result is good for comparing
  // only; entries() has to be given the raw listing.
  return std::regex_replace(listing, std::regex("\"uptime\":[0-9]+"), "\"uptime\":_");
}

// Text that is not a JSON array counts as 0 entries, such as the "status 403" that listing()
// returns for a refusal, so a poll on the count simply tries again.
size_t entries(const std::string& listing) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(listing, ec);
  return ec || !v.is_array() ? 0 : v.as_array().size();
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which is why that copes with null pointers and empty file
    // names.
    if (::access(redisServer, X_OK) != 0 || ::access(haproxy, X_OK) != 0)
      GTEST_SKIP() << "redis-server or haproxy is not installed (scripts/setup installs both)";
    redisPort = freePort();
    startRedis();
    ASSERT_TRUE(waitUntil([&] { return redisAnswers(); }, 5s)) << "redis-server did not start";
    secret = writeFile("secret", "a-secret-the-nodes-share-0123456789\n");
    for (int i = 0; i < 3; ++i) startNode(i);
    startBalancer();
    // Any HTTP status will do, even the balancer's own 503 while it has no healthy node; this only
    // waits for it to listen.
    ASSERT_TRUE(waitUntil([&] { return httpGet(balancerPort, "/readyz").status != 0; }, 5s));
    // Made on node 0 but sent to every node by listing() and openTerminal(), so each use elsewhere
    // also checks that logins are shared.
    cookie = testLoginCookie(nodes[0]->port());
    ASSERT_FALSE(cookie.empty());
    devicesOn = std::make_unique<DeviceFleet>(balancerPort, fleet, devices);
    // The devices came in through the balancer, so node 2 can count all 300 only if it also sees
    // those that the other nodes hold.
    ASSERT_TRUE(waitUntil([&] { return listed(nodes[2]->port()) == devices; }, 20s))
        << "listed " << listed(nodes[2]->port()) << " of " << devices;
  }

  // Takes things down in the reverse of SetUp, so nothing disappears while something started later
  // still uses it.
  void TearDown() override {
    devicesOn.reset();
    balancer.reset();
    nodes.clear();
    redis.reset();
    for (const std::string& f : {secret, balancerConfig})
      if (!f.empty()) ::unlink(f.c_str());
  }

  // Persistence is off, so a Redis started again on the same port comes up empty and the nodes
  // must fill it anew. Stop the old process before calling this again, or both would want the
  // port.
  void startRedis() {
    redis = std::make_unique<Child>(std::vector<std::string>{redisServer, "--port", std::to_string(redisPort), "--bind",
                                                             "127.0.0.1", "--save", "", "--appendonly", "no"});
  }

  // Redis takes plain text lines as commands. QUIT makes it close the connection after the answer
  // instead of holding it open.
  bool redisAnswers() { return rawExchange(redisPort, "PING\r\nQUIT\r\n", 1s).starts_with("+PONG"); }

  // Call with 0, 1, 2 in turn: the node is appended, and the tests rely on nodes[i], diagPorts[i]
  // and the name "n" + i meaning the same node.
  void startNode(int i) {
    int port = freePort();
    diagPorts[i] = freePort();
    nodes.push_back(std::make_unique<ServerProcess>(std::vector<std::string>{
        "-port", std::to_string(port), "-redis", "redis://127.0.0.1:" + std::to_string(redisPort), "-node",
        "n" + std::to_string(i), "-advertise", "127.0.0.1:" + std::to_string(port), "-cluster-secret", secret,
        "-diag-addr", "127.0.0.1:" + std::to_string(diagPorts[i]), "-drain-timeout", "3"}));
    ASSERT_TRUE(nodes.back()->waitReady());
    ASSERT_TRUE(nodes.back()->waitForLine("Redis: connected"));
  }

  // As deploy/haproxy.cfg: "/ws" hashed on devid, health from /readyz.
  void startBalancer() {
    balancerPort = freePort();
    // With a consistent hash, losing one node moves only the devices that hashed to it. One failed
    // probe, sent every 300 ms, takes a node out; two good ones bring it back.
    std::string config =
        "global\n  maxconn 4000\n"
        "defaults\n  mode http\n  timeout connect 2s\n  timeout client 1h\n  timeout server 1h\n"
        "  timeout tunnel 1h\n"
        "frontend public\n  bind 127.0.0.1:" +
        std::to_string(balancerPort) +
        "\n  default_backend nodes\n"
        "backend nodes\n  balance url_param devid\n  hash-type consistent\n  option httpchk GET /readyz\n"
        "  default-server inter 300ms fall 1 rise 2\n";
    // Traffic goes to the node's main port, but the health probe goes to its diagnostics port.
    for (int i = 0; i < 3; ++i)
      config += "  server n" + std::to_string(i) + " 127.0.0.1:" + std::to_string(nodes[i]->port()) + " check port " +
                std::to_string(diagPorts[i]) + "\n";
    balancerConfig = writeFile("haproxy.cfg", config);
    // -db keeps HAProxy in the foreground; if it went to the background, the pid that Child kills
    // would not be the balancer's.
    balancer = std::make_unique<Child>(std::vector<std::string>{haproxy, "-db", "-f", balancerConfig});
  }

  std::string listing(int port) {
    HttpResult r = httpRequest(port, {.target = "/devs", .headers = {{"Cookie", cookie}}});
    return r.status == 200 ? r.body : "status " + std::to_string(r.status);
  }
  size_t listed(int port) { return entries(listing(port)); }

  // Which node took device `n` in, while every node runs.
  int ownerOf(int n) {
    // Searches the whole log from node 0 up, so a device that has moved is still reported on the
    // lowest node that ever took it in. Ask before a node is killed and keep the answer.
    std::string line = "New device:id('" + DeviceFleet::id(fleet, n) + "')";
    for (int i = 0; i < 3; ++i)
      if (!nodes[i]->linesWith(line).empty()) return i;
    return -1;
  }

  // A terminal session on device `n` through `port`; its sid, empty when refused.
  std::string openTerminal(int port, int n, std::unique_ptr<WsClient>& user) {
    // The sid is valid only with its connection, so the caller must keep `user` alive as long as
    // it uses the sid.
    WsClient::Options options;
    options.cookie = cookie;
    user = WsClient::connect(port, "devid=" + DeviceFleet::id(fleet, n), options);
    if (!user) return {};
    auto ack = user->next(5s);
    VakuMessage m;
    if (!ack || !VakuMessageDecode(ack->data, m) || m.Type != VakuMessage_LOGINACK || m.Code != 0) return {};
    return m.Sid;
  }

  // The very next message must be the echo; any other message arriving first makes this false.
  static bool echoes(WsClient& user, const std::string& sid, const std::string& text) {
    VakuMessage tty;
    tty.Version = 2;
    tty.Type = VakuMessage_TTY;
    tty.Sid = sid;
    tty.Data = text;
    if (!user.send(VakuMessageInit(tty))) return false;
    auto back = user.next(5s);
    VakuMessage m;
    return back && VakuMessageDecode(back->data, m) && m.Type == VakuMessage_TTY && m.Data == text;
  }

  int redisPort = 0, balancerPort = 0;
  int diagPorts[3] = {};
  std::string secret, balancerConfig, cookie;
  std::unique_ptr<Child> redis, balancer;
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  std::unique_ptr<DeviceFleet> devicesOn;
};

TEST_F(Cluster, OneLoginOneListingAndTerminalsFromEveryNode) {
  // The devices spread over the nodes, as the balancer hashed them.
  std::set<int> owners;
  // A device that no node logged would add -1 to the set, so the comparison also proves that each
  // one was taken in.
  for (int n = 0; n < devices; ++n) owners.insert(ownerOf(n));
  EXPECT_EQ(owners, (std::set<int>{0, 1, 2}));

  std::string raw = listing(nodes[0]->port());
  EXPECT_EQ(entries(raw), devices) << raw.substr(0, 300);
  std::string first = withoutUptime(raw);
  for (int port : {nodes[1]->port(), nodes[2]->port(), balancerPort})
    EXPECT_EQ(withoutUptime(listing(port)), first) << "the cookie of node 0 and the same list on port " << port;

  // Guesses count on every node: five free wherever they land, then each node closes the door.
  std::vector<int> statuses;
  // Node 0 gets guesses 0, 3 and 6, node 1 gets 1 and 4, node 2 gets 2 and 5. The seventh is only
  // node 0's third, so its 429 must come from a count the nodes share.
  for (int k = 0; k < 7; ++k) {
    HttpResult r =
        httpRequest(nodes[k % 3]->port(), {.method = "POST",
                                           .target = "/login",
                                           .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                           .body = "username=" + testWebUser + "&password=wrong"});
    statuses.push_back(r.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{403, 403, 403, 403, 403, 403, 429}));
  // Node 2 itself saw just two guesses, yet it refuses as well.
  EXPECT_EQ(httpRequest(nodes[2]->port(), {.method = "POST",
                                           .target = "/login",
                                           .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                           .body = "username=" + testWebUser + "&password=" + testWebPassword})
                .status,
            429)
      << "the right password too, while the door is closed";

  // A terminal through the balancer reaches each of a few devices, on whichever node.
  for (int n : {0, 1, 2, 97, 299}) {
    std::unique_ptr<WsClient> user;
    std::string sid = openTerminal(balancerPort, n, user);
    ASSERT_FALSE(sid.empty()) << "device " << n;
    EXPECT_TRUE(echoes(*user, sid, "echo " + std::to_string(n) + "\n"));
  }

  // A browser on a node that does not hold the device, as after the node set
  // changed under the hash, is passed through to the device's node.
  for (int n : {3, 4, 5}) {
    // The next node round, never the owner: owner 2 gives 0.
    int wrong = (ownerOf(n) + 1) % 3;
    std::unique_ptr<WsClient> user;
    std::string sid = openTerminal(nodes[wrong]->port(), n, user);
    ASSERT_FALSE(sid.empty()) << "device " << n << " from node " << wrong;
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(echoes(*user, sid, "line " + std::to_string(k) + "\n"));
    EXPECT_TRUE(nodes[wrong]->waitForLine("forwarded to node n" + std::to_string(ownerOf(n))));
  }
}

TEST_F(Cluster, CommandsSentToAnyNodeReachTheDeviceWithinTheCallersDeadline) {
  struct Case {
    int device;
    bool inAddress;  // ?devid= instead of the body
  };
  // Every device is asked for at all three nodes, so each case covers the owner's direct path once
  // and the hop between nodes twice.
  for (const Case& c : std::vector<Case>{{0, false}, {1, false}, {2, true}, {150, true}, {299, false}}) {
    std::string devid = DeviceFleet::id(fleet, c.device);
    for (int i = 0; i < 3; ++i) {
      CmdAnswer a = c.inAddress ? command(nodes[i]->port(), "/cmd?devid=" + devid, cmdBody("", "uname"))
                                : command(nodes[i]->port(), "/cmd", cmdBody(devid, "uname"));
      EXPECT_EQ(a.err, 0) << devid << " from node " << i;
      EXPECT_EQ(a.out, devid + " ran uname\n") << devid << " from node " << i;
    }
  }
  CmdAnswer offline = command(nodes[0]->port(), "/cmd", cmdBody("no-such-device", "uname"));
  EXPECT_EQ(offline.err, VakuMessage_DEV_OFFLINE);

  // A device that answers after 7 s: TIMEOUT at the caller's 5 s, through the hop too.
  int n = 0;
  while (ownerOf(n) != 1) ++n;
  // Device n is on node 1 and the command goes to node 0, so the time measured includes the hop.
  auto start = std::chrono::steady_clock::now();
  CmdAnswer late = command(nodes[0]->port(), "/cmd", cmdBody(DeviceFleet::id(fleet, n), "sleep", "7000"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(late.err, VakuMessage_TIMEOUT);
  // Under 6 s shows that nobody waited for the device's answer at 7 s; over 4 s shows that the
  // command was not refused at once.
  EXPECT_LT(took, 6s);
  EXPECT_GT(took, 4s);
}

TEST_F(Cluster, AKilledNodesDevicesComeBackThroughTheBalancerAndOtherSessionsGoOn) {
  int elsewhere = 0;
  while (ownerOf(elsewhere) != 2) ++elsewhere;
  // Opened straight on node 2, which holds the device, so neither the killed node, the drained one
  // nor the balancer is in its path.
  std::unique_ptr<WsClient> user;
  std::string sid = openTerminal(nodes[2]->port(), elsewhere, user);
  ASSERT_FALSE(sid.empty());

  std::vector<int> onZero, onOne;
  // onOne first collects everything that is not on node 0, then the next line drops node 2's
  // devices. Owners 0, 1, 2, 1 give onZero {0} and onOne {1, 2, 3}, then {1, 3}.
  for (int n = 0; n < devices; ++n) (ownerOf(n) == 0 ? onZero : onOne).push_back(n);
  std::erase_if(onOne, [&](int n) { return ownerOf(n) != 1; });
  ASSERT_FALSE(onZero.empty());
  nodes[0]->signal(SIGKILL);
  ASSERT_TRUE(nodes[0]->waitExit());
  auto killed = std::chrono::steady_clock::now();
  // Taken in by the others once the dead node's key expired (6 s) and the
  // balancer saw it gone.
  auto takenIn = [&](int n) {
    // These devices were on node 0 before, so the line in another node's log means a new
    // registration.
    std::string line = "New device:id('" + DeviceFleet::id(fleet, n) + "')";
    return !nodes[1]->linesWith(line).empty() || !nodes[2]->linesWith(line).empty();
  };
  EXPECT_TRUE(waitUntil([&] { return std::all_of(onZero.begin(), onZero.end(), takenIn); }, 15s));
  std::cout << "the killed node's " << onZero.size() << " devices were taken in after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms\n";
  // Exactly 300: entries left over from the dead node beside the new ones would make the count too
  // high, missing devices too low.
  EXPECT_TRUE(waitUntil([&] { return listed(nodes[1]->port()) == devices; }, 5s))
      << "listed " << listed(nodes[1]->port());
  std::string moved = DeviceFleet::id(fleet, onZero.front());
  EXPECT_EQ(command(nodes[1]->port(), "/cmd", cmdBody(moved, "uname")).out, moved + " ran uname\n");
  EXPECT_EQ(withoutUptime(listing(nodes[1]->port())), withoutUptime(listing(nodes[2]->port())));
  EXPECT_TRUE(echoes(*user, sid, "still here\n")) << "the session on node 2 goes on";

  // A drained node sends its devices away with 1001, and they are listed again.
  ASSERT_FALSE(onOne.empty());
  nodes[1]->signal(SIGTERM);
  ASSERT_TRUE(nodes[1]->waitExit(10s));
  // Checks the devices node 1 held from the start, not those it took over from node 0.
  for (int n : onOne) EXPECT_GE(devicesOn->closedWith(n, 1001), 1) << "device " << n;
  EXPECT_TRUE(waitUntil([&] { return listed(nodes[2]->port()) == devices; }, 15s))
      << "listed " << listed(nodes[2]->port());
}

TEST_F(Cluster, WithRedisStoppedLocalSessionsGoOnAndTheRegistryHealsWhenItIsBack) {
  int n = 0;
  while (ownerOf(n) != 1) ++n;
  std::unique_ptr<WsClient> user;
  std::string sid = openTerminal(nodes[1]->port(), n, user);
  ASSERT_FALSE(sid.empty());

  redis->stop(SIGKILL);
  // Waits until the node has noticed the loss, so that the checks below see its state without
  // Redis.
  ASSERT_TRUE(nodes[1]->waitForLine("Redis: connection lost"));
  EXPECT_TRUE(echoes(*user, sid, "without redis\n"));
  HttpResult ready = httpGet(diagPorts[1], "/readyz");
  // Still 200, so the balancer's health check keeps the node in service while the registry is
  // away.
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready; registry unavailable\n");
  // The newlines on both sides make this match the whole metric line with the value 0.
  EXPECT_NE(httpGet(diagPorts[1], "/metrics").body.find("\ndidir_registry_up 0\n"), std::string::npos);
  // A device on another node cannot be reached, with the usual answer; a local one can.
  int other = 0;
  while (ownerOf(other) != 2) ++other;
  EXPECT_EQ(command(nodes[1]->port(), "/cmd", cmdBody(DeviceFleet::id(fleet, other), "uname")).err,
            VakuMessage_DEV_OFFLINE);
  EXPECT_EQ(command(nodes[1]->port(), "/cmd", cmdBody(DeviceFleet::id(fleet, n), "uname")).err, 0);
  // The login made on node 0 is known there without Redis; the list is node 0's own.
  size_t local = listed(nodes[0]->port());
  // A refused cookie would count as 0 and the full registry as 300; a number between the two is
  // node 0's own share.
  EXPECT_GT(local, 0u);
  EXPECT_LT(local, static_cast<size_t>(devices));

  startRedis();
  ASSERT_TRUE(waitUntil([&] { return redisAnswers(); }, 5s));
  ASSERT_TRUE(nodes[1]->waitForLine("Redis: connected", 10s));
  // Node 0 files its login session again when it is used there.
  EXPECT_TRUE(waitUntil([&] { return listed(nodes[0]->port()) == devices; }, 15s))
      << "listed " << listed(nodes[0]->port());
  // Has to follow the wait above: the new Redis starts empty, so node 2 can know the cookie only
  // after node 0 has filed the session again.
  EXPECT_EQ(withoutUptime(listing(nodes[2]->port())), withoutUptime(listing(nodes[0]->port())));
  EXPECT_TRUE(echoes(*user, sid, "with redis again\n"));
  EXPECT_EQ(command(nodes[1]->port(), "/cmd", cmdBody(DeviceFleet::id(fleet, other), "uname")).err, 0);
}

// TLS to Redis, verified against the authority the URL names, with its password.
TEST(ClusterRedis, TlsAndPassword) {
  if (::access(redisServer, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed (scripts/setup installs it)";
  const TestCertificate& tls = testCertificate();
  int port = freePort();
  // Port 0 turns the plain listener off and leaves only TLS; the nodes need no certificate of
  // their own.
  Child redis({redisServer, "--port", "0", "--tls-port", std::to_string(port), "--bind", "127.0.0.1", "--tls-cert-file",
               tls.cert, "--tls-key-file", tls.key, "--tls-auth-clients", "no", "--requirepass", "redis-pass", "--save",
               ""});
  // Only a TCP connect, because redisAnswers() speaks plain text and this port expects TLS.
  ASSERT_TRUE(waitUntil([&] { return connectLoopback(port) >= 0; }, 5s));
  std::string secret = writeFile("tls-secret", "a-secret-the-nodes-share-0123456789\n");
  struct Case {
    std::string url;
    std::string line;  // the node's log line that tells the outcome
    const char* up;    // the metric
  };
  std::string at = "localhost:" + std::to_string(port);
  // One good URL, then one thing wrong at a time: the password, the missing authority, and plain
  // text sent to the TLS port.
  for (const Case& c : std::vector<Case>{
           {"rediss://:redis-pass@" + at + "?cacert=" + tls.cert, "Redis: connected to " + at, "1"},
           {"rediss://:wrong@" + at + "?cacert=" + tls.cert, "Redis: WRONGPASS", "0"},
           {"rediss://:redis-pass@" + at, "certificate verify failed", "0"},
           {"redis://:redis-pass@" + at, "ended the connection before the handshake", "0"},
       }) {
    int nodePort = freePort(), diagPort = freePort();
    ServerProcess node({"-port", std::to_string(nodePort), "-redis", c.url, "-node", "tls", "-advertise",
                        "127.0.0.1:" + std::to_string(nodePort), "-cluster-secret", secret, "-diag-addr",
                        "127.0.0.1:" + std::to_string(diagPort)});
    // Asserted for the bad URLs too: a node that cannot use its Redis still starts and serves, and
    // tells of it in the log and the metric.
    ASSERT_TRUE(node.waitReady());
    EXPECT_TRUE(node.waitForLine(c.line)) << c.url;
    EXPECT_NE(httpGet(diagPort, "/metrics").body.find(std::string("\ndidir_registry_up ") + c.up + "\n"),
              std::string::npos)
        << c.url;
  }
  ::unlink(secret.c_str());
}

}  // namespace
