#pragma once
// A small blocking HTTP/1.1 client for tests, over plain TCP or TLS.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

struct HttpResult {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // set when the exchange failed

  // First value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;
  std::chrono::milliseconds timeout = 10s;
};

HttpResult httpRequest(int port, const HttpCall& call);
inline HttpResult httpGet(int port, const std::string& target) { return httpRequest(port, {.target = target}); }

// Sends `bytes` as they are and returns what the server wrote until it closed
// the connection or `timeout` passed.
std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout = 5s);
