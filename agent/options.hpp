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
  std::string keyFile;    // empty until fillDefaults: device.key in the state directory
  bool printKey = false;  // -print-key: print the public key line and end
  bool hasKey = false;    // a key was loaded: the connection offers the device proof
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

// Host name as device id, a description naming the system, and the key file
// under $STATE_DIRECTORY, /var/lib/didir-agent (root) or ~/.local/state/didir-agent.
void fillDefaults(AgentOptions& options);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percentEncode(std::string_view text);

// "/ws?devid=...&device=1&description=...", values percent-encoded.
std::string connectTarget(const AgentOptions& options);
// "ws://host:port" + connectTarget, or wss://.
std::string connectUrl(const AgentOptions& options);
