#pragma once
// The server's signals. SIGHUP rereads its files; SIGTERM and SIGINT drain:
// the port closes, /readyz answers 503, waiting "/cmd" requests get their
// answer or TIMEOUT, every device and user connection is closed with 1001
// (going away) so that agents reconnect, and the process exits 0 within the
// drain timeout. A second SIGTERM or SIGINT ends it at once.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

class Broker;

struct LifecycleConfig {
  std::chrono::seconds drainTimeout{8};
  std::shared_ptr<Broker> broker;
  std::function<void()> stopAccepting;  // closes the public port
  std::function<void()> reload;         // rereads the files named on the command line
};

// Handles the signals on `ioc` from now on.
void handleSignals(boost::asio::io_context& ioc, LifecycleConfig config);

// A drain has begun.
bool isDraining();
