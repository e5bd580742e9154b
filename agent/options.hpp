#pragma once
// The agent's command line and the address it connects to.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AgentOptions {
  std::string host = "localhost";
  std::uint16_t port = 5912;
  bool tls = false;
  std::string caFile;                // empty: the system's certificate store
  bool skipVerify = false;           // -dangerously-skip-tls-verify
  std::string devid;                 // empty until fillDefaults: the host name
  std::string description;           // empty until fillDefaults: system, release, machine
  std::vector<std::string> program;  // empty: the agent's own login prompt
  std::string pamService = "login";
};

struct AgentParse {
  AgentOptions options;
  std::string error;  // empty on success
  bool help = false;  // -h / -help was given
};

// `args` without the program name. Options take "-name value", "-name=value",
// or the same with two dashes.
AgentParse parseAgentOptions(const std::vector<std::string>& args);
std::string agentUsage(std::string_view program);

// Host name as device id, and a description naming the system.
void fillDefaults(AgentOptions& options);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percentEncode(std::string_view text);

// "/ws?devid=...&device=1&description=...", values percent-encoded.
std::string connectTarget(const AgentOptions& options);
// "ws://host:port" + connectTarget, or wss://.
std::string connectUrl(const AgentOptions& options);
