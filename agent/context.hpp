#pragma once
// What every part of the agent shares: the loop, the options, the terminal
// program and the reaper of child processes.

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "children.hpp"
#include "identity.hpp"
#include "options.hpp"

struct VakuMessage;

struct AgentContext {
  boost::asio::io_context& io;
  AgentOptions options;
  std::vector<std::string> program;  // the terminal program and its arguments
  bool programIsLogin = false;       // it asks for credentials before it starts a shell
  Identity own;                      // the agent's own user
  Children& children;
};

// The message's bytes, with version 2 set as every sender does.
std::string encodeMessage(VakuMessage& msg);
