/*
 * Turns a posted user name and password into a login session, and a request's cookie back into its
 * user. A login passes the throttle, then the password check on its own pool, then reports the
 * result to the throttle before a session is opened. Throttling and session lookup ask Redis first
 * and fall back on this node's tables when it gives no answer. The user table sits behind a shared
 * pointer that `usersMutex` guards, so a reload swaps it while running logins finish on the old
 * one.
 */
#include "services/login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "common/audit.hpp"
#include "common/metrics.hpp"
#include "common/read_file.hpp"
#include "common/rlog.hpp"
#include "net/form.hpp"
#include "services/login_throttle.hpp"
#include "services/sessions.hpp"
#include "services/shared_logins.hpp"
#include "services/users.hpp"

namespace {

// Replaced whole by a reload; a login keeps the table it started with.
std::mutex usersMutex;
// Starts as an empty table, not null, so a login before the first load is refused and needs no
// null check.
std::shared_ptr<const UserTable> webUsers = std::make_shared<const UserTable>();

std::shared_ptr<const UserTable> currentUsers() {
  std::lock_guard lock(usersMutex);
  return webUsers;
}

// Hashing costs tens of milliseconds by design; on threads of its own, a burst
// of logins cannot hold up the relay's keep-alive.
boost::asio::thread_pool& passwordPool() {
  // Two threads bound the hashing to two passwords at a time; further logins queue here.
  static boost::asio::thread_pool pool(2);
  return pool;
}

LoginThrottle throttle;

void refuse(http::Response& res) { http::plainError(res, 403, "Forbidden"); }

void auditLogin(const std::string& user, const std::string& remote, const char* outcome) {
  audit.record(AuditRecord("login").add("user", user).add("remote", remote).add("outcome", outcome));
}

}  // namespace

// A file that reads well but names no user still replaces the table, so an emptied file stops new
// logins on the next reload.
std::string loadUsers(const std::string& path) {
  if (path.empty()) {
    rlog.println("no users file (-users): every login is refused");
    return {};
  }
  std::string text, error;
  if (!readFileText(path, text, error)) return error;
  UsersFile file = parseUsers(text, path);
  for (const auto& problem : file.problems) rlog.println(problem);
  if (file.users.empty()) rlog.println("users file " + path + " names no user: every login is refused");
  auto table = std::make_shared<const UserTable>(std::move(file.users));
  // Taken only for the pointer swap: reading and parsing are done by now, so logins do not wait on
  // the disk.
  std::lock_guard lock(usersMutex);
  webUsers = std::move(table);
  return {};
}

boost::asio::awaitable<void> serveLogin(http::Response& res, http::Request& req) {
  http::Values form = http::formValues(req);
  std::string name = http::firstValue(form, "username"), password = http::firstValue(form, "password");
  // A local, not a capture: g++ 12 releases a coroutine lambda's captured
  // shared_ptr twice.
  std::shared_ptr<const UserTable> users = currentUsers();
  std::string address = remoteHost(req.remote);
  std::chrono::steady_clock::duration wait;
  // No co_await inside a condition: g++ 12 miscompiles one.
  std::optional<std::chrono::milliseconds> shared = co_await shared::throttleWait(address, name);
  if (shared)
    wait = *shared;
  else
    wait = throttle.wait(address, name);
  if (wait.count() > 0) {
    // Rounded up, so that a client obeying Retry-After does not come back too early: 1.2 s is sent
    // as 2.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    rlog.println("Login throttled for user '" + name + "' from " + address + ": retry in " + std::to_string(seconds) +
                 " s");
    // A throttled try returns before the failure is counted, so retrying against a closed door
    // does not lengthen the wait.
    auditLogin(name, address, "throttled");
    http::plainError(res, 429, "Too Many Requests");
    res.headers.set("Retry-After", std::to_string(seconds));
    co_return;
  }
  // The lambda can borrow this frame's locals by reference because the coroutine stays suspended
  // until the check has ended.
  bool accepted = co_await boost::asio::co_spawn(
      passwordPool(), [&]() -> boost::asio::awaitable<bool> { co_return checkPassword(*users, name, password); },
      boost::asio::use_awaitable);
  metrics::add(accepted ? metrics::Counter::loginAccepted : metrics::Counter::loginRefused);
  if (!accepted) {
    bool counted = co_await shared::throttleFailed(address, name);
    // Counted in one place only: here just when Redis did not take the failure.
    if (!counted) throttle.failed(address, name);
    rlog.println("Login refused for user '" + name + "' from " + address);
    auditLogin(name, address, "refused");
    refuse(res);
    co_return;
  }
  // Both counts are cleared, since failures from a time without Redis may sit in this node's
  // table.
  throttle.succeeded(address, name);
  co_await shared::throttleSucceeded(address, name);
  // Kept here as well: while Redis is away this node still knows it.
  auto id = httpSessions.create(name);
  if (!id) {
    http::plainError(res, 500, "Internal Server Error");
    co_return;
  }
  // The result is not needed: if Redis misses the session now, `loginUser` files it at a later
  // request.
  co_await shared::fileSession(*id, name);
  auditLogin(name, address, "ok");
  // Secure is set on TLS only, as browsers normally reject such a cookie over plain HTTP and the
  // login would not stick.
  res.headers.set("Set-Cookie", "sid=" + *id + "; HttpOnly" + (req.isTls ? "; Secure" : ""));
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = *id;
}

boost::asio::awaitable<std::optional<std::string>> loginUser(const http::Request& req) {
  auto sid = http::firstCookie(req.headers, "sid");
  if (!sid) co_return std::nullopt;
  // The outer optional says whether Redis answered, the inner one whether it knows the session.
  std::optional<std::optional<std::string>> shared = co_await shared::sessionUser(*sid);
  if (shared) {
    if (*shared) co_return std::move(*shared);
    // Opened here while Redis was away: filed now, so that every node knows it.
    auto user = httpSessions.userOf(*sid);
    if (user) co_await shared::fileSession(*sid, *user);
    co_return user;
  }
  co_return httpSessions.userOf(*sid);
}

// On false the reply is already written, so the caller must stop there.
boost::asio::awaitable<bool> httpAuth(http::Response& res, const http::Request& req) {
  std::optional<std::string> user = co_await loginUser(req);
  if (user) co_return true;
  refuse(res);
  co_return false;
}
