#pragma once
// The process-wide route table: exact paths, with "/" catching the rest.

#include <map>
#include <string>
#include <string_view>

#include "net/message.hpp"

namespace http {

// Adds a missing leading slash, merges runs of slashes, drops "." segments and
// lets ".." remove the segment before it; a trailing slash stays.
std::string canonicalPath(std::string_view path);

class Router {
 public:
  void handle(std::string path, Handler handler);
  // Redirects a non-canonical path (301, query kept), else runs the route.
  // Counts each answer by status class (metrics) unless `isCounted` is off.
  boost::asio::awaitable<void> serve(Response& res, Request& req) const;
  bool isCounted = true;  // off for the diagnostic listener, which is no traffic

 private:
  boost::asio::awaitable<void> route(Response& res, Request& req) const;
  std::map<std::string, Handler, std::less<>> routes;
};

}  // namespace http
