#pragma once
// Many small devices on one thread, for tests with hundreds of them: each
// dials "/ws" as a device, answers every COMMAND with "<devid> ran <name>"
// (after the milliseconds in its first parameter when the command is
// "sleep"), sends every TTY back to its session, and dials again 200 ms
// after it was dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DeviceFleet {
 public:
  // Devices "<prefix>-0" … "<prefix>-<count-1>", described "fleet device N".
  DeviceFleet(int port, const std::string& prefix, int count);
  ~DeviceFleet();
  DeviceFleet(const DeviceFleet&) = delete;
  DeviceFleet& operator=(const DeviceFleet&) = delete;

  static std::string id(const std::string& prefix, int n) { return prefix + "-" + std::to_string(n); }
  // Devices whose connection is open now.
  int connected() const;
  // Times a connection of device `n` ended with close code `code`.
  int closedWith(int n, uint16_t code) const;
  // Connections that ended, for every device together.
  int drops() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
