// "/login": the form readers (URL-encoded and multipart), the cookie reader,
// the users file and the credential check. The input is a request in four
// parts: the method on the first line, the Content-Type on the second, the
// Cookie header on the third, and the body after it. Only "admin" with
// "secret" may log in.

#include <crypt.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "net/form.hpp"
#include "net/query.hpp"
#include "services/login.hpp"
#include "services/users.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) { failFuzz("login", what); }

// The zeroed crypt_data is working space that crypt_r needs prepared before its first use, and the
// hash it returns lies inside that space, so the result is copied into a string before the
// function ends.
std::string adminHash() {
  crypt_data data{};
  const char* hash = crypt_r("secret", "$1$fuzzsalt$", &data);  // cheap on purpose
  // Depending on the crypt library, failure shows as null or as a string starting with '*', which
  // no usable hash starts with.
  if (!hash || hash[0] == '*') fail("crypt_r");
  return hash;
}

const std::string& users() {
  // The initializer runs once, on the first call, so the file is written and loaded a single time
  // per process however many inputs follow.
  static const std::string line = [] {
    std::string text = "admin:" + adminHash() + "\n";
    char path[] = "/tmp/didir-fuzz-users.XXXXXX";
    int fd = ::mkstemp(path);
    // mkstemp replaces the X's in place, hence the writable array; a short write counts as a
    // failure too.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("users file");
    ::close(fd);
    // An empty result means success. The file is loaded before it is unlinked, since the path is
    // gone afterwards.
    if (!loadUsers(path).empty()) fail("loadUsers");
    ::unlink(path);
    return text;
  }();
  return line;
}

// Cuts the first line off `in` and returns it without its newline. With "POST\nabc" it returns
// "POST" and leaves "abc"; without a newline it returns everything and leaves `in` empty, so short
// inputs simply yield empty later parts.
std::string takeLine(std::string_view& in) {
  size_t end = in.find('\n');
  std::string line(in.substr(0, end));
  in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
  return line;
}

// RFC 9110 quoted-string for a parameter value.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // A quote or backslash gets a backslash before it, so a"b becomes "a\"b" and the quote inside
    // does not end the value early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// What was read, written out again in the plainest form, reads the same.
void checkRoundTrips(const http::Request& req, const http::Values& values) {
  // The dereference relies on the caller having added a Content-Type header, even an empty one.
  auto media = http::parseMediaType(*req.headers.get("Content-Type"));
  if (!media) return;
  if (media->type == "application/x-www-form-urlencoded") {
    std::string body;
    for (const auto& [name, value] : values)
      body += (body.empty() ? "" : "&") + http::escapeQuery(name) + "=" + http::escapeQuery(value);
    if (http::parseQuery(body) != values) fail("URL-encoded form does not read back");
  } else if (media->type == "multipart/form-data") {
    std::string boundary = http::firstValue(media->params, "boundary");
    // Without values the rebuilt body would be a lone closing delimiter, with no part to read
    // back.
    if (values.empty() || boundary.empty()) return;
    std::string body;
    for (const auto& [name, value] : values)
      body +=
          "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(name) + "\r\n\r\n" + value + "\r\n";
    body += "--" + boundary + "--\r\n";
    auto again = http::parseMultipart(body, boundary);
    if (!again || *again != values) fail("multipart form does not read back");
  }
}

void checkCookie(const http::Request& req) {
  auto sid = http::firstCookie(req.headers, "sid");
  if (!sid) return;
  if (sid->find(';') != std::string::npos) fail("a cookie value holds ';'");
  // Blanks at the ends and a surrounding pair of quotes are left out, because a cookie reader may
  // strip them and the value would then differ without being wrong. A single '"' still counts as
  // plain, hence the size test.
  bool plain = !sid->empty() && sid->front() != ' ' && sid->back() != ' ' && sid->front() != '\t' &&
               sid->back() != '\t' && !(sid->size() >= 2 && sid->front() == '"' && sid->back() == '"');
  if (!plain) return;
  http::Headers h;
  // The value sits between another cookie and a second "sid", so reading it back also shows that
  // other names are skipped and the first match wins.
  h.add("Cookie", "other=1; sid=" + *sid + "; sid=second");
  if (http::firstCookie(h, "sid") != sid) fail("a cookie value does not read back");
}

void checkUsersFile(std::string_view text) {
  UsersFile file = parseUsers(text, "fuzz");
  for (const auto& [name, hash] : file.users)
    if (name.empty() || name.find(':') != std::string::npos || name.find('\n') != std::string::npos || hash.empty() ||
        hash.find(':') != std::string::npos)
      fail("a users file entry that is not name:hash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Must come before serveLogin runs, which checks against the users loaded here.
  users();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Request req;
  req.method = takeLine(in);
  req.headers.add("Content-Type", takeLine(in));
  std::string cookie = takeLine(in);
  req.headers.add("Cookie", cookie);
  req.body = std::string(in);

  http::Values form = http::formValues(req);
  checkRoundTrips(req, form);
  checkCookie(req);
  checkUsersFile(req.body);

  std::string name = http::firstValue(form, "username"), password = http::firstValue(form, "password");
  // The expected verdict comes from plain comparison, independent of the hashing in checkPassword
  // and of the request's method.
  bool valid = name == "admin" && password == "secret";
  // Static, so the hash for the table is computed once and not for each input.
  static const UserTable table{{"admin", adminHash()}};
  if (checkPassword(table, name, password) != valid) fail("the credential check is wrong for " + name);

  // The handler itself, against the users file loaded at start.
  http::Response res;
  boost::asio::io_context ioc;
  // An exception leaving the coroutine arrives here as a non-null pointer; run() below returns
  // once the handler has finished.
  boost::asio::co_spawn(ioc, serveLogin(res, req), [](std::exception_ptr e) {
    if (e) fail("serveLogin threw");
  });
  ioc.run();
  const std::string* retry = res.headers.get("Retry-After");
  // Tested ahead of `valid` because the count of failures outlives a single input. One or two
  // characters of Retry-After allow a wait of at most 99 seconds.
  if (res.status == 429) {
    // Failures before this one closed the door for a while, valid or not.
    if (!retry || retry->empty() || retry->size() > 2 || res.headers.get("Set-Cookie"))
      fail("a throttled login was not answered 429 with Retry-After alone");
  } else if (valid) {
    const std::string* cookieSet = res.headers.get("Set-Cookie");
    // The body is the 32-character session id, and the cookie must carry that same id.
    if (res.status != 200 || res.body.size() != 32 || !cookieSet || *cookieSet != "sid=" + res.body + "; HttpOnly")
      fail("a valid login was not answered with its cookie");
  } else if (res.status != 403 || res.body != "Forbidden\n" || res.headers.get("Set-Cookie")) {
    fail("a refused login was not answered 403");
  }
  return 0;
}
