#include "services/devices.hpp"

#include <ctime>

#include "common/json_text.hpp"
#include "relay/broker.hpp"
#include "relay/registry.hpp"
#include "services/command.hpp"
#include "services/lifecycle.hpp"
#include "services/login.hpp"

boost::asio::awaitable<void> serveDevs(std::shared_ptr<Broker> br, http::Response& res, http::Request& req) {
  bool allowed = co_await httpAuth(res, req);
  if (!allowed) co_return;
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
  auto put = [&](std::string_view devid, std::string_view description, int64_t timestamp) {
    if (body.size() > 1) body.push_back(',');
    body.append("{\"id\":");
    appendJsonString(body, devid);
    body.append(",\"uptime\":");
    body.append(std::to_string(now - timestamp));
    body.append(",\"description\":");
    appendJsonString(body, description);
    body.push_back('}');
  };
  // From the registry when there is one: every node's devices. While Redis
  // cannot answer, this node's own.
  std::optional<std::vector<RegistryEntry>> shared;
  if (registry.enabled()) shared = co_await registry.list();
  if (shared) {
    for (const RegistryEntry& e : *shared) put(e.devid, e.description, e.timestamp);
  } else {
    br->visitDevices([&](const DeviceView& dev) { put(dev.devid, dev.description, dev.timestamp); });
  }
  body.push_back(']');
  allowOrigin(res);
}
