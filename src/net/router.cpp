/*
 * Serves each request by exact path and counts the answer by status class. Control enters at
 * serve, which awaits route; route answers a path that is not canonical with a redirect, then
 * looks the path up, falls back to the "/" entry and last to a 404. The table has no lock, so
 * handle must not run while another thread is routing.
 */
#include "net/router.hpp"

#include <vector>

#include "common/metrics.hpp"
#include "net/query.hpp"

namespace http {

// "/a/./b//../c/" becomes "/a/c/": the empty and "." segments vanish, ".." takes off b, and the
// last slash is put back.
std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailingSlash = path.back() == '/';
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (trailingSlash) out.push_back('/');
  return out;
}

void Router::handle(std::string path, Handler handler) { routes[std::move(path)] = std::move(handler); }

boost::asio::awaitable<void> Router::route(Response& res, Request& req) const {
  // A CONNECT target is an authority or has its own meaning, not a plain path to tidy, so it is
  // looked up as it came.
  if (req.method != "CONNECT") {
    std::string canonical = canonicalPath(req.path);
    if (canonical != req.path) {
      // The path was decoded: escaped again, none of its bytes can end the
      // header line or change what the address names.
      std::string location = escapePath(canonical);
      if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
      redirect(res, req, location, 301);
      co_return;
    }
  }
  auto it = routes.find(req.path);
  if (it == routes.end()) it = routes.find("/");
  if (it == routes.end()) {
    plainError(res, 404, "404 page not found");
    co_return;
  }
  co_await it->second(res, req);
}

boost::asio::awaitable<void> Router::serve(Response& res, Request& req) const {
  try {
    co_await route(res, req);
  } catch (...) {
    // The rethrow skips the counting below, so a failed request is counted once.
    if (isCounted) metrics::add(metrics::Counter::http5xx);  // the connection answers 500
    throw;
  }
  if (!isCounted) co_return;
  // An upgraded connection answered 101 and left HTTP.
  int status = res.upgraded ? 101 : res.status;
  using metrics::Counter;
  static constexpr Counter byClass[] = {Counter::http1xx, Counter::http2xx, Counter::http3xx, Counter::http4xx,
                                        Counter::http5xx};
  // Status 404 gives 404 / 100 - 1 = 3, http4xx; the range check keeps the index within 0 to 4.
  if (status >= 100 && status < 600) metrics::add(byClass[status / 100 - 1]);
}

}  // namespace http
