#pragma once
// Transport-neutral request and response: HTTP/1.1 and HTTP/2 serve the same
// handlers through these.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  const std::string* get(std::string_view name) const;  // first value, or null
  std::vector<std::string_view> all(std::string_view name) const;
  void set(std::string_view name, std::string value);  // replaces every value
  void add(std::string_view name, std::string value);
  void erase(std::string_view name);
  const std::vector<Header>& list() const { return fields; }

 private:
  std::vector<Header> fields;
};

bool iequals(std::string_view a, std::string_view b);

struct Upgraded;  // net/upgrade.hpp

// Takes over an HTTP/1.1 connection: from then on nothing more is written for
// the request, and the caller owns the connection. With `near`, a plain
// connection moves to the thread that runs `near`, so that traffic between
// the two never crosses threads.
using Upgrade = std::function<std::unique_ptr<Upgraded>(const boost::asio::any_io_executor* near)>;

struct Request {
  std::string method;
  std::string target;    // request-target as received
  std::string path;      // path part of the target, percent-decoded
  std::string rawQuery;  // after "?", as received
  Headers headers;
  std::string body;
  bool isTls = false;
  std::string remote;                             // peer address and port, for diagnostics
  std::chrono::steady_clock::time_point arrived;  // headers complete, body not yet read
  Upgrade upgrade;                                // empty when the transport cannot upgrade
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Body bytes that outlive the response (the built-in archive); used instead
  // of `body` when set, so large files are not copied per request.
  std::optional<std::string_view> staticBody;
  bool upgraded = false;  // the connection became a WebSocket; nothing more is written

  std::string_view bodyBytes() const { return staticBody ? *staticBody : std::string_view(body); }
};

// status, "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// and the text followed by a line feed.
void plainError(Response& res, int status, std::string_view text);

// Answers with `status` (a 3xx) and "Location"; GET and HEAD also get an HTML
// link to the location (HEAD only its Content-Length).
void redirect(Response& res, const Request& req, std::string_view location, int status);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(int64_t unixSeconds);

using Handler = std::function<boost::asio::awaitable<void>(Response&, Request&)>;

}  // namespace http
