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

#include <boost/asio/io_context.hpp>

#include <algorithm>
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

  // More threads than this cost more in wake-ups than they add: on 15 cores, 4
  // relay 2x the messages of 15 at a third of the CPU per message.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  boost::asio::io_context ioc(static_cast<int>(threads));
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
  bool tls = !options.cert.empty() && !options.key.empty();
  rlog.println("Listen on: ", options.port, tls ? "SSL on" : "SSL off");
  if (std::string listenError = http::listen(ioc, router, config); !listenError.empty()) rlog.fatal(listenError);

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
