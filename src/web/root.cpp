/*
 * Redirects a visit without "t" and "id" to a time-stamped address; the new request carries a
 * non-empty "t", so it reaches the static handler and does not loop.
 */
#include "web/root.hpp"

#include <chrono>
#include <string>

#include "net/query.hpp"

boost::asio::awaitable<void> serveRoot(http::Handler staticfs, http::Response& res, http::Request& req) {
  if (req.path == "/") {
    http::Values query = http::parseQuery(req.rawQuery);
    if (http::firstValue(query, "t").empty() && http::firstValue(query, "id").empty()) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      http::redirect(res, req, "/?t=" + std::to_string(now.count()), 302);
      co_return;
    }
  }
  co_await staticfs(res, req);
}
