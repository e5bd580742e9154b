/*
 * Loads the audit file and the device list at start-up and refreshes both on request.
 */
#include "services/reload.hpp"

#include "common/audit.hpp"
#include "common/rlog.hpp"
#include "relay/broker.hpp"
#include "relay/device_keys.hpp"

std::string loadTrust(const std::string& devicesFile, const std::string& auditFile) {
  if (!auditFile.empty())
    if (std::string error = audit.open(auditFile); !error.empty()) return error;
  if (devicesFile.empty()) {
    rlog.println("no devices file (-devices): any client can register any device id");
    return {};
  }
  return deviceKeys.load(devicesFile);
}

void reload(Broker& broker) {
  // Comes first, so that neither return below can skip it.
  audit.reopen();
  if (!deviceKeys.required()) return;
  if (std::string error = deviceKeys.reload(); !error.empty()) {
    rlog.println("devices file not reread, the old list stays: " + error);
    return;
  }
  // Reached only after a successful reread; a broken file therefore disconnects nobody.
  std::size_t removed = broker.dropUnlisted();
  rlog.println("devices file reread;", removed, "device(s) disconnected");
}
