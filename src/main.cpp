// didir: start-up, command line and routes; wiring only.

#include <unistd.h>
#include <malloc.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "common/buffer_budget.hpp"
#include "common/flags.hpp"
#include "common/read_file.hpp"
#include "common/rlog.hpp"
#include "common/version.hpp"
#include "net/event_loops.hpp"
#include "net/listener.hpp"
#include "net/router.hpp"
#include "net/usable_cpus.hpp"
#include "relay/broker.hpp"
#include "relay/registry.hpp"
#include "relay/serve_ws.hpp"
#include "relay/session_id.hpp"
#include "services/command.hpp"
#include "services/devices.hpp"
#include "services/diag.hpp"
#include "services/lifecycle.hpp"
#include "services/login.hpp"
#include "services/reload.hpp"
#include "web/root.hpp"
#include "web/webassets_blob.hpp"
#include "web/zipfs.hpp"

namespace {

// SIGHUP: rereads every file the command line names. A file that cannot be
// read leaves what was read from it before in force.
void reload(const Options& options) {
  if (std::string error = loadUsers(options.users); !error.empty())
    rlog.println(error + "; the users read before stay in force");
}

// "HOST:PORT", "[V6]:PORT" or ":PORT" (every address). False when malformed.
bool splitHostPort(const std::string& text, std::string& host, int64_t& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  port = 0;
  for (char ch : text.substr(colon + 1)) {
    if (ch < '0' || ch > '9' || port > 65535) return false;
    port = port * 10 + (ch - '0');
  }
  return port <= 65535;
}

// -redis: joins the nodes that share the registry. Each of the three other
// options is needed then, and fatal when missing.
void startCluster(const Options& options, boost::asio::io_context& ioc, const std::shared_ptr<Broker>& broker) {
  std::string node = options.node;
  if (node.empty()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) node = name;
  }
  if (options.clusterSecret.empty())
    rlog.fatal("-cluster-secret is needed with -redis: the nodes must know each other");
  std::string secret, error;
  if (!readFileText(options.clusterSecret, secret, error)) rlog.fatal(error);
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.size() < 16) rlog.fatal("-cluster-secret " + options.clusterSecret + ": fewer than 16 characters");
  if (error = registry.start(ioc.get_executor(), broker, options.redis, node, options.advertise, std::move(secret));
      !error.empty())
    rlog.fatal(error);
  rlog.println("Node " + node + " at " + options.advertise + ", registry " + options.redis.substr(0, 8) + "…");
}

// Measured on 15 cores: 8 loops serve 1.7x the static files and /cmd
// requests of 4 at about the same CPU per relayed message; 15 add little
// throughput and cost a third more CPU per message. Fewer CPUs than loops
// (a pinned process, a container's quota) leave loops waiting behind each
// other: a message's round trip grows by the time slices in between.
unsigned loopCount(int64_t threads) {
  constexpr int64_t most = 1024;
  if (threads < 0 || threads > most)
    rlog.fatal("-threads " + std::to_string(threads) + ": not between 0 and " + std::to_string(most));
  if (threads > 0) {
    rlog.println("Event loops: " + std::to_string(threads) + ", as -threads asks");
    return static_cast<unsigned>(threads);
  }
  http::UsableCpus cpus = http::usableCpus();
  unsigned count = std::min(cpus.count(), 8u);
  std::string why = std::to_string(cpus.allowed) + (cpus.allowed == 1 ? " CPU" : " CPUs") + " in the affinity mask";
  if (cpus.quota) {
    char quota[32];
    std::snprintf(quota, sizeof quota, "%.2f", *cpus.quota);
    why += ", a cpu.max quota of " + std::string(quota);
  }
  rlog.println("Event loops: " + std::to_string(count) + ", from " + why);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseCommandLine(argc, argv);
  // A vanished reader of standard error must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  seedSessionIds(static_cast<uint64_t>(std::time(nullptr)));
  rlog.println(toolchainLine());
  rlog.println("didir version:", didir_version());

  // Buffers from 128 KiB up get pages of their own, given back when freed.
  // Left to itself glibc raises this threshold after the first large free,
  // and a burst of large messages would leave its heap behind.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  setBufferBudget(options.bufferBudget > 0 ? options.bufferBudget << 20 : defaultBufferBudget());
  rlog.println("Buffer budget:", std::to_string(bufferBudget() >> 20) + " MiB");

  if (std::string error = loadUsers(options.users); !error.empty()) rlog.fatal(error);
  if (std::string error = loadTrust(options.devices, options.audit); !error.empty()) rlog.fatal(error);

  http::EventLoops loops(loopCount(options.threads));
  boost::asio::io_context& ioc = loops.first();
  std::shared_ptr<Broker> broker = newBroker(ioc.get_executor());
  broker->resumeGrace = std::chrono::seconds(std::max<int64_t>(options.resumeGrace, 0));
  LifecycleConfig lifecycle{.drainTimeout = std::chrono::seconds(std::max<int64_t>(options.drainTimeout, 0)),
                            .broker = broker,
                            .reload = [&options] { reload(options); }};

  if (!options.redis.empty()) startCluster(options, ioc, broker);

  boost::asio::signal_set hangup(ioc, SIGHUP);
  std::function<void()> onHangup = [&] {
    hangup.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      reload(*broker);
      onHangup();
    });
  };
  onHangup();

  std::string error;
  std::shared_ptr<const ZipFs> assets = openZipFs(webAssetsArchive(), error);
  if (!assets) rlog.fatal(error);
  http::Handler staticfs = makeStaticFs(assets);

  auto router = std::make_shared<http::Router>();
  router->handle("/ws",
                 [broker](http::Response& res, http::Request& req) { return serveWs(broker, res, req, loginUser); });
  router->handle("/cmd", [broker](http::Response& res, http::Request& req) {
    allowOrigin(res);
    return serveCmd(broker, res, req);
  });
  router->handle("/login", [](http::Response& res, http::Request& req) { return serveLogin(res, req); });
  router->handle("/devs", [broker](http::Response& res, http::Request& req) { return serveDevs(broker, res, req); });
  router->handle("/", [staticfs](http::Response& res, http::Request& req) { return serveRoot(staticfs, res, req); });

  http::ServerConfig config;
  config.port = options.port;
  config.certFile = options.cert;
  config.keyFile = options.key;
  config.pendingPerAddress = options.connsPerAddr;
  config.connectionContext = [&loops]() -> boost::asio::io_context& { return loops.next(); };
  bool tls = !options.cert.empty() && !options.key.empty();
  rlog.println("Listen on: ", options.port, tls ? "SSL on" : "SSL off");
  if (std::string listenError = http::listen(ioc, router, config, &lifecycle.stopAccepting); !listenError.empty())
    rlog.fatal(listenError);
  if (!options.diagAddr.empty()) {
    http::ServerConfig diag;
    if (!splitHostPort(options.diagAddr, diag.host, diag.port))
      rlog.fatal("-diag-addr " + options.diagAddr + ": not HOST:PORT");
    rlog.println("Diagnostics on:", options.diagAddr);
    if (std::string diagError = http::listen(ioc, makeDiagRouter(loops.size()), diag); !diagError.empty())
      rlog.fatal(diagError);
  }
  handleSignals(ioc, std::move(lifecycle));

  loops.run();
}
