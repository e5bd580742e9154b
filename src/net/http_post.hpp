#pragma once
// One HTTP/1.1 POST to another node, on a fresh connection, ending by a deadline.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace http {

struct PostResult {
  enum class Outcome { answered, unreachable, timedOut };
  Outcome outcome = Outcome::unreachable;
  int status = 0;
  std::string body;
};

// `address` is "HOST:PORT" or "[V6]:PORT".
boost::asio::awaitable<PostResult> post(const std::string& address, const std::string& target,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        const std::string& body, std::chrono::steady_clock::time_point deadline);

}  // namespace http
