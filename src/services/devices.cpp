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
  std::vector<DeviceEntry> devices;
  // From the registry when there is one: every node's devices. While Redis
  // cannot answer, this node's own.
  std::optional<std::vector<RegistryEntry>> shared;
  if (registry.enabled()) shared = co_await registry.list();
  if (shared) {
    for (RegistryEntry& e : *shared) devices.push_back({std::move(e.devid), std::move(e.description), e.timestamp});
  } else {
    devices = br->listDevices();
  }
  int64_t now = std::time(nullptr);
  std::string body = "[";
  for (const DeviceEntry& dev : devices) {
    if (body.size() > 1) body.push_back(',');
    body.append("{\"id\":");
    appendJsonString(body, dev.devid);
    body.append(",\"uptime\":");
    body.append(std::to_string(now - dev.timestamp));
    body.append(",\"description\":");
    appendJsonString(body, dev.description);
    body.push_back('}');
  }
  body.push_back(']');
  allowOrigin(res);
  res.body = std::move(body);
}
