#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.hpp"

// The server's command-line options, holding their defaults until parsed.
struct Options {
  std::int64_t port = 5912;
  std::string cert;
  std::string key;
  std::string users;
  std::string diagAddr;           // empty: no diagnostic listener
  std::int64_t drainTimeout = 8;  // seconds
  std::string devices;
  std::string audit;
  std::int64_t resumeGrace = 300;  // seconds
  std::string redis;          // empty: one node alone, no shared registry
  std::string node;           // this node's name among the others; the host name when empty
  std::string advertise;      // HOST:PORT where the other nodes reach this one
  std::string clusterSecret;  // file of the secret that node-to-node requests carry
  std::int64_t threads = 0;  // event loops; 0: from the CPUs the process may use
  std::int64_t bufferBudget = 0;  // MiB; 0: defaultBufferBudget()
  std::int64_t connsPerAddr = limits::pendingPerAddress;
};

struct ParseResult {
  Options options;
  std::string output;  // for standard error: complaint and usage, or usage alone; empty on success

  bool ok() const { return output.empty(); }
};

// `args` without the program name; `program` as invoked, for the usage text.
// Parsing stops after "--" or at the first argument that is not an option.
ParseResult parseFlags(const std::vector<std::string>& args, std::string_view program);

std::string usageText(std::string_view program);

// Prints the complaint or usage and ends the process with status 2 when
// parsing does not succeed.
Options parseCommandLine(int argc, char** argv);
