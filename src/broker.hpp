#pragma once
// The relay's owner of devices and terminal sessions.

#include "http/message.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Client;

// A copy of one device-table entry.
struct DeviceEntry {
  std::string devid;
  std::string description;
  int64_t timestamp = 0;  // connection time, Unix seconds
};

class Broker {
 public:
  // Registered device connection under `devid`, or null. Callable from any task.
  std::shared_ptr<Client> findDevice(const std::string& devid);
  // Snapshot of the device table in no defined order. Callable from any task.
  std::vector<DeviceEntry> listDevices();

  // The relay adds its members here.
};

// Makes the one broker and starts its event loop on `ex`.
std::shared_ptr<Broker> newBroker(boost::asio::any_io_executor ex);

// Handler of "/ws".
boost::asio::awaitable<void> serveWs(std::shared_ptr<Broker> br, http::Response& res, http::Request& req);
