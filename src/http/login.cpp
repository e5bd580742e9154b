/*
 * Answers the login request, checks the session cookie for other handlers and lists the devices as
 * JSON. loadUsers fills the user table, which serveLogin later reads from the password threads
 * without a lock. A login that passes creates an id in httpSessions and sends it as the sid
 * cookie; httpAuth looks that cookie up again, and serveDevs starts with this check.
 */
#include "http/login.hpp"

#include "broker.hpp"
#include "command.hpp"
#include "http/form.hpp"
#include "http/sessions.hpp"
#include "http/users.hpp"
#include "json_text.hpp"
#include "rlog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Written once at start-up, before any request; read-only afterwards.
UserTable webUsers;

// Hashing costs tens of milliseconds by design; on threads of its own, a burst
// of logins cannot hold up the relay's keep-alive.
boost::asio::thread_pool& passwordPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

void refuse(http::Response& res) { http::plainError(res, 403, "Forbidden"); }

// The whole file, or the errno of the failure.
std::string readFile(const std::string& path, int& error) {
  error = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return {};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before any byte has come; that is no failure, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    // The text read so far is still returned, so the caller must test `error` before using it.
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string loadUsers(const std::string& path) {
  // An empty path is not an error: the table stays empty and the empty return text reports
  // success.
  if (path.empty()) {
    rlog.println("no users file (-users): every login is refused");
    return {};
  }
  int error;
  std::string text = readFile(path, error);
  if (error != 0) return "cannot read users file " + path + ": " + std::strerror(error);
  UsersFile file = parseUsers(text, path);
  for (const auto& problem : file.problems) rlog.println(problem);
  if (file.users.empty()) rlog.println("users file " + path + " names no user: every login is refused");
  webUsers = std::move(file.users);
  return {};
}

boost::asio::awaitable<void> serveLogin(http::Response& res, http::Request& req) {
  http::Values form = http::formValues(req);
  std::string name = http::firstValue(form, "username"), password = http::firstValue(form, "password");
  // The lambda holds name and password by reference; both live in this coroutine's frame, which
  // stays suspended until the check ends. The await resumes on the request's own executor, so
  // `res` is not touched from the pool's threads.
  bool accepted = co_await boost::asio::co_spawn(
      passwordPool(), [&]() -> boost::asio::awaitable<bool> { co_return checkPassword(webUsers, name, password); },
      boost::asio::use_awaitable);
  if (!accepted) {
    refuse(res);
    co_return;
  }
  auto id = httpSessions.create();
  if (!id) {
    http::plainError(res, 500, "Internal Server Error");
    co_return;
  }
  // Secure is added only over TLS, because a browser does not send such a cookie back over plain
  // HTTP.
  res.headers.set("Set-Cookie", "sid=" + *id + "; HttpOnly" + (req.isTls ? "; Secure" : ""));
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = *id;
}

// On false the 403 is already in `res`, and the caller must return without writing an answer of
// its own.
bool httpAuth(http::Response& res, const http::Request& req) {
  auto sid = http::firstCookie(req.headers, "sid");
  if (sid && httpSessions.check(*sid)) return true;
  refuse(res);
  return false;
}

boost::asio::awaitable<void> serveDevs(std::shared_ptr<Broker> br, http::Response& res, http::Request& req) {
  if (!httpAuth(res, req)) co_return;
  int64_t now = std::time(nullptr);
  std::string body = "[";
  for (const DeviceEntry& dev : br->listDevices()) {
    // Before the first device the body is just "[", one character, so a longer body means an entry
    // precedes this one. No devices give "[]".
    if (body.size() > 1) body.push_back(',');
    body.append("{\"id\":");
    appendJsonString(body, dev.devid);
    body.append(",\"uptime\":");
    // Seconds since the entry's timestamp: now 1000 and timestamp 940 give 60.
    body.append(std::to_string(now - dev.timestamp));
    body.append(",\"description\":");
    appendJsonString(body, dev.description);
    body.push_back('}');
  }
  body.push_back(']');
  allowOrigin(res);
  res.body = std::move(body);
}
