// didir: start-up, command line and routes.

#include "broker.hpp"
#include "command.hpp"
#include "flags.hpp"
#include "http/login.hpp"
#include "http/root.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/zipfs.hpp"
#include "rlog.hpp"
#include "version.hpp"
#include "webassets_blob.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  Options options = parseCommandLine(argc, argv);
  // A vanished reader of standard error must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  seedSessionIds(static_cast<uint64_t>(std::time(nullptr)));
  rlog.println(toolchainLine());
  rlog.println("didir version:", didir_version());

  if (std::string error = loadUsers(options.users); !error.empty()) rlog.fatal(error);

  // One event loop per thread, each connection on one of them: work handed
  // from one connection to another on the same loop wakes no other thread.
  // Measured on 15 cores: 8 loops serve 1.7x the static files and /cmd
  // requests of 4 at about the same CPU per relayed message; 15 add little
  // throughput and cost a third more CPU per message.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    keepRunning.push_back(boost::asio::make_work_guard(*loops.back()));
    // Opens the loop's reactor now rather than with its first connection,
    // so that the server's descriptors are all there from the start.
    boost::asio::steady_timer(*loops.back());
  }
  boost::asio::io_context& ioc = *loops.front();
  std::shared_ptr<Broker> broker = newBroker(ioc.get_executor());

  std::string error;
  std::shared_ptr<const ZipFs> assets = openZipFs(webAssetsArchive(), error);
  if (!assets) rlog.fatal(error);
  http::Handler staticfs = makeStaticFs(assets);

  auto router = std::make_shared<http::Router>();
  router->handle("/ws", [broker](http::Response& res, http::Request& req) { return serveWs(broker, res, req); });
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
  config.connectionContext = [&loops, next = std::make_shared<std::atomic<unsigned>>(0)]() -> boost::asio::io_context& {
    return *loops[next->fetch_add(1) % loops.size()];
  };
  bool tls = !options.cert.empty() && !options.key.empty();
  rlog.println("Listen on: ", options.port, tls ? "SSL on" : "SSL off");
  if (std::string listenError = http::listen(ioc, router, config); !listenError.empty()) rlog.fatal(listenError);

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&loop = *loops[i]] { loop.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
