#pragma once
// What every part of the agent shares: the loop, the options, what its
// terminals run and the reaper of child processes.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "children.hpp"
#include "identity.hpp"
#include "options.hpp"

struct VakuMessage;
class KeyHandle;

struct AgentContext {
  boost::asio::io_context& io;
  AgentOptions options;
  std::vector<std::string> program;  // the terminal program and its arguments, when given
  bool agentLogin = false;           // terminals show the agent's own login prompt instead (login.hpp)
  Identity own;                      // the agent's own user
  Children& children;
  std::shared_ptr<KeyHandle> key = nullptr;  // answers the server's challenge; null: no proof offered
};

// The message's bytes, with version 2 set as every sender does.
std::string encodeMessage(VakuMessage& msg);
