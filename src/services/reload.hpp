#pragma once
// What SIGHUP does: rereads -devices (closing devices it no longer lists)
// and reopens -audit. One call, so that main only has to route the signal.

#include <memory>
#include <string>

class Broker;

// Reads -devices and opens -audit at start-up, and logs the start-up line on
// device trust. Returns the text of a fatal line, else empty.
std::string loadTrust(const std::string& devicesFile, const std::string& auditFile);

void reload(Broker& broker);
