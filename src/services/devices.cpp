#include "services/devices.hpp"

#include <ctime>

#include "common/json_text.hpp"
#include "relay/broker.hpp"
#include "services/command.hpp"
#include "services/lifecycle.hpp"
#include "services/login.hpp"

boost::asio::awaitable<void> serveDevs(std::shared_ptr<Broker> br, http::Response& res, http::Request& req) {
  if (!httpAuth(res, req)) co_return;
  // While the server drains, its devices are being sent away: a list
  // without them would say they went offline, when it is the server that goes.
  if (isDraining()) {
    http::plainError(res, 503, "Service Unavailable");
    co_return;
  }
  int64_t now = std::time(nullptr);
  // Straight into the response: the only copy of the list is the answer.
  std::string& body = res.body;
  body = "[";
  br->visitDevices([&](const DeviceView& dev) {
    if (body.size() > 1) body.push_back(',');
    body.append("{\"id\":");
    appendJsonString(body, dev.devid);
    body.append(",\"uptime\":");
    body.append(std::to_string(now - dev.timestamp));
    body.append(",\"description\":");
    appendJsonString(body, dev.description);
    body.push_back('}');
  });
  body.push_back(']');
  allowOrigin(res);
}
