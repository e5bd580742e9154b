#pragma once
// The device side of the relay: one connection at a time to the server,
// reconnecting with back-off, and the sessions and commands it carries.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "command.hpp"
#include "context.hpp"

class OutQueue;
class Session;
class WsLink;

namespace boost::asio::ssl {
class context;
}

class Agent {
 public:
  // Sessions at a login prompt at once; a LOGIN beyond them is answered with
  // a line saying so and LOGOUT, so that nobody can hold the device's ptys
  // and processes without a password.
  static constexpr size_t maxWaitingLogins = 32;

  Agent(AgentContext& ctx, boost::asio::ssl::context* tls);
  // Connects, serves, reconnects; returns after shutdown().
  boost::asio::awaitable<void> run();
  // Ends every session and closes the connection.
  void shutdown();

 private:
  // Serves one connection until it fails; returns why.
  boost::asio::awaitable<std::string> serve(std::shared_ptr<WsLink> link);
  void dispatch(const std::string& bytes);
  void endSessions();
  void refuseSession(const std::string& sid);

  AgentContext& ctx_;
  boost::asio::ssl::context* tls_;
  boost::asio::steady_timer retry_;
  std::mt19937 random_;
  bool stopping_ = false;
  std::shared_ptr<WsLink> link_;
  boost::asio::awaitable<void> answer(const std::string& text);
  std::shared_ptr<OutQueue> out_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  CommandBounds commands_;
};

// The pause before reconnect attempt `attempt` (0 first): doubling from 1 s
// up to 30 s, each drawn from 80 % to 120 % of that so that many devices
// cut off together do not come back in step. `unit` is in [0, 1).
std::chrono::milliseconds retryDelay(int attempt, double unit);
