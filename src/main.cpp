// didir: start-up, command line and routes; wiring only.

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <ctime>
#include <memory>
#include <thread>

#include "common/flags.hpp"
#include "common/rlog.hpp"
#include "common/version.hpp"
#include "net/event_loops.hpp"
#include "net/listener.hpp"
#include "net/router.hpp"
#include "relay/broker.hpp"
#include "relay/serve_ws.hpp"
#include "relay/session_id.hpp"
#include "services/command.hpp"
#include "services/devices.hpp"
#include "services/login.hpp"
#include "services/reload.hpp"
#include "web/root.hpp"
#include "web/webassets_blob.hpp"
#include "web/zipfs.hpp"

int main(int argc, char** argv) {
  Options options = parseCommandLine(argc, argv);
  // A vanished reader of standard error must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  seedSessionIds(static_cast<uint64_t>(std::time(nullptr)));
  rlog.println(toolchainLine());
  rlog.println("didir version:", didir_version());

  if (std::string error = loadUsers(options.users); !error.empty()) rlog.fatal(error);
  if (std::string error = loadTrust(options.devices, options.audit); !error.empty()) rlog.fatal(error);

  // Measured on 15 cores: 8 loops serve 1.7x the static files and /cmd
  // requests of 4 at about the same CPU per relayed message; 15 add little
  // throughput and cost a third more CPU per message.
  http::EventLoops loops(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  boost::asio::io_context& ioc = loops.first();
  std::shared_ptr<Broker> broker = newBroker(ioc.get_executor());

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
  config.connectionContext = [&loops]() -> boost::asio::io_context& { return loops.next(); };
  bool tls = !options.cert.empty() && !options.key.empty();
  rlog.println("Listen on: ", options.port, tls ? "SSL on" : "SSL off");
  if (std::string listenError = http::listen(ioc, router, config); !listenError.empty()) rlog.fatal(listenError);

  loops.run();
}
