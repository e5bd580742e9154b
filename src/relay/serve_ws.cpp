#include "relay/serve_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "common/rlog.hpp"
#include "net/query.hpp"
#include "net/upgrade.hpp"
#include "relay/relay.hpp"
#include "ws/accept.hpp"

namespace asio = boost::asio;
using namespace relay;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<void> serveWs(std::shared_ptr<Broker> br, http::Response& res, http::Request& req) {
  http::Values query = http::parseQuery(req.rawQuery);
  std::string devid = http::firstValue(query, "devid");
  if (devid.empty()) {
    rlog.println("devid required");
    co_return;
  }
  if (!req.upgrade) {  // HTTP/2
    std::string text = wsNotHttp11Text();
    http::plainError(res, 400, text);
    rlog.println(text);
    co_return;
  }
  std::string error;
  // A user's connection is served next to its device's: their messages then
  // pass from one to the other without waking another thread.
  bool isDev = http::firstValue(query, "device") == "1";
  std::shared_ptr<Client> dev = isDev ? nullptr : br->findDevice(devid);
  std::optional<asio::any_io_executor> near;
  if (dev) near = dev->conn->executor();
  dev.reset();
  std::unique_ptr<WsStream> conn = co_await acceptWebSocket(req.upgrade(near ? &*near : nullptr), error);
  if (!conn) {
    rlog.println(error);
    co_return;
  }
  auto c = std::make_shared<Client>(br, std::move(conn));
  c->devid = std::move(devid);
  c->isDev = isDev;
  if (c->isDev) c->description = http::firstValue(query, "description");
  Broker::State& s = *br->state;
  co_await s.join.async_send(error_code(), c, useTuple);
  s.ring();
  startPumps(c);
}
