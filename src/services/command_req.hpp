#pragma once
// The JSON request and result of "/cmd".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A command for one device, as an HTTP client asks for it.
struct CommandReq {
  std::string Username;
  std::string Password;
  std::string Devid;
  std::string Cmd;
  std::vector<std::string> Params;
  std::map<std::string, std::string> Env;

  bool operator==(const CommandReq&) const = default;
};

// The outcome of one command.
struct CommandResult {
  uint32_t ID = 0;  // written only when not zero
  int32_t Err = 0;  // a VakuMessage_CommandErr value, or whatever the device sent
  std::string Msg;
  int32_t Code = 0;
  std::string Stdout;
  std::string Stderr;
};

// Lenient: a body that is not a well-formed JSON object gives an empty request;
// keys match without regard to case (exact match first), the last repeat wins,
// and a value of the wrong type leaves its field, element or entry empty.
// Strings are made valid UTF-8 (U+FFFD for stray bytes).
CommandReq decodeCommandReq(std::string_view body);

// Compact JSON with the keys in order.
std::string encodeCommandResult(const CommandResult& result);
