/*
 * Exercises the login path in two stages: first by direct calls to form parsing, cookie lookup,
 * users file parsing, password checking and the session table, then over HTTP, HTTPS and WebSocket
 * against a running server process. In the second stage a password hashed by the openssl command
 * goes into a temporary users file, the server starts with that file, a form posted to /login
 * yields a session id, and the id goes back as a sid cookie on /devs. Replies are judged by two
 * shared checks, one for a successful login and one for a refusal. The session tests move time
 * through a shared fake clock instead of sleeping. The openssl and curl commands must be installed
 * for the tests that run them.
 */
#include <crypt.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "net/form.hpp"
#include "services/sessions.hpp"
#include "services/users.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

using namespace std::chrono_literals;

namespace {

// ---- form fields and cookies

http::Request formRequest(std::string method, std::string contentType, std::string body, std::string query = {}) {
  http::Request req;
  req.method = std::move(method);
  // An empty type leaves the header out altogether, which is how the cases without a content type
  // are built.
  if (!contentType.empty()) req.headers.add("Content-Type", std::move(contentType));
  req.body = std::move(body);
  req.rawQuery = std::move(query);
  // Reads req.rawQuery, not query, because query has been moved from by now.
  req.target = "/login" + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
  return req;
}

// multipart/form-data with boundary "XyZ"; each part is (disposition parameters, content).
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts, std::string nl = "\r\n") {
  // The text before the first boundary line belongs to no part, so a parser has to skip it. The nl
  // after each content belongs to the boundary line that follows, not to the value: "alice" is
  // sent as alice, nl, --XyZ and must come back without a line break. Passing "\n" for nl builds
  // the same body with bare line feeds.
  std::string body = "preamble" + nl;
  for (const auto& [params, content] : parts)
    body += "--XyZ" + nl + "Content-Disposition: form-data; " + params + nl + "Content-Type: text/plain" + nl + nl +
            content + nl;
  return body + "--XyZ--" + nl;
}

// Runs each request through formValues and compares the first value of both fields. An absent
// field reads as an empty string, so a body that is no form and a form with empty fields look the
// same here.
TEST(FormTest, ReadsUrlEncodedAndMultipartBodiesOnly) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::string formData = "multipart/form-data; boundary=XyZ";
  struct Case {
    const char* name;
    http::Request req;
    std::string username, password;
  };
  // Pairs must be split before escapes are decoded: %26%3D%25 has to give the value &=%, which
  // decoding first would cut at the &. In multipart bodies only the full --XyZ ends a value, so a
  // line reading --Xy stays part of the password. A part that no boundary line follows is dropped,
  // while a closing --XyZ-- with no line break after it still counts. The method matters for
  // url-encoded bodies only, as the multipart GET is read.
  const Case cases[] = {
      {"POST url-encoded", formRequest("POST", urlencoded, "username=alice&password=s3cret"), "alice", "s3cret"},
      {"PUT url-encoded", formRequest("PUT", urlencoded, "username=alice&password=s3cret"), "alice", "s3cret"},
      {"PATCH url-encoded", formRequest("PATCH", urlencoded, "username=alice&password=s3cret"), "alice", "s3cret"},
      {"type in any case, with a charset",
       formRequest("POST", "Application/X-WWW-Form-URLEncoded ; charset=UTF-8", "username=alice&password=x"), "alice",
       "x"},
      {"escapes", formRequest("POST", urlencoded, "username=a%20b+c&password=%26%3D%25"), "a b c", "&=%"},
      {"first value counts", formRequest("POST", urlencoded, "username=first&username=second&password=p"), "first",
       "p"},
      {"missing field", formRequest("POST", urlencoded, "username=alice"), "alice", ""},
      {"GET url-encoded is no form", formRequest("GET", urlencoded, "username=alice&password=x"), "", ""},
      {"DELETE url-encoded is no form", formRequest("DELETE", urlencoded, "username=alice&password=x"), "", ""},
      {"query string never counts", formRequest("POST", urlencoded, "", "username=alice&password=x"), "", ""},
      {"query string of a GET", formRequest("GET", "", "", "username=alice&password=x"), "", ""},
      {"no content type", formRequest("POST", "", "username=alice&password=x"), "", ""},
      {"other content type", formRequest("POST", "text/plain", "username=alice&password=x"), "", ""},
      {"JSON body", formRequest("POST", "application/json", R"({"username":"alice"})"), "", ""},
      {"multipart POST",
       formRequest("POST", formData, multipart({{"name=\"username\"", "alice"}, {"name=\"password\"", "p w"}})),
       "alice", "p w"},
      {"multipart in a GET",
       formRequest("GET", formData, multipart({{"name=username", "alice"}, {"name=password", "x"}})), "alice", "x"},
      {"multipart quoted boundary, LF lines",
       formRequest("POST", "multipart/form-data; boundary=\"XyZ\"",
                   multipart({{"name=\"username\"", "alice"}, {"name=\"password\"", "x"}}, "\n")),
       "alice", "x"},
      {"multipart value with line breaks and dashes",
       formRequest("POST", formData, multipart({{"name=\"password\"", "a\r\n--Xy\r\nb"}, {"name=\"username\"", ""}})),
       "", "a\r\n--Xy\r\nb"},
      {"multipart first value counts, files are not fields",
       formRequest("POST", formData,
                   multipart({{"name=\"username\"; filename=\"u.txt\"", "file"},
                              {"name=\"username\"", "alice"},
                              {"name=\"username\"", "bob"},
                              {"name=\"password\"", "x"}})),
       "alice", "x"},
      {"multipart without its closing line",
       formRequest("POST", formData, "--XyZ\r\nContent-Disposition: form-data; name=username\r\n\r\nalice"), "", ""},
      {"multipart without a boundary",
       formRequest("POST", "multipart/form-data", multipart({{"name=username", "alice"}})), "", ""},
      {"multipart with another boundary",
       formRequest("POST", "multipart/form-data; boundary=Other", multipart({{"name=username", "alice"}})), "", ""},
      {"closing line at the very end of the body",
       formRequest("POST", formData, "--XyZ\r\nContent-Disposition: form-data; name=username\r\n\r\nalice\r\n--XyZ--"),
       "alice", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Values form = http::formValues(c.req);
    EXPECT_EQ(http::firstValue(form, "username"), c.username);
    EXPECT_EQ(http::firstValue(form, "password"), c.password);
  }
}

// Keeps two results apart: nullopt when no cookie is named sid, and an empty string when the first
// one has no value. An empty first sid still ends the search, so "sid=; sid=later" gives "" and
// not "later".
TEST(CookieTest, TakesTheFirstSidCookie) {
  struct Case {
    const char* name;
    std::vector<std::string> cookieHeaders;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"alone", {"sid=abc"}, "abc"},
      {"among others", {"theme=dark; sid=abc; lang=en"}, "abc"},
      {"first of two in one header", {"sid=first; sid=second"}, "first"},
      {"first of two headers", {"a=1; sid=first", "sid=second"}, "first"},
      {"name is exact", {"SID=upper; sidx=long; xsid=pre; sid=exact"}, "exact"},
      {"quoted value", {"sid=\"abc\""}, "abc"},
      {"blanks around", {"  sid = abc ;x=1"}, "abc"},
      {"empty value", {"sid=; sid=later"}, ""},
      {"no sid", {"a=1; b=2"}, std::nullopt},
      {"no Cookie header", {}, std::nullopt},
      {"a pair without \"=\" has an empty value", {"sid; sid=later"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    // A header of another name comes first, so the lookup has to pick out the Cookie headers, and
    // it has something to pass over even when there are none.
    headers.add("Accept", "*/*");
    for (const auto& h : c.cookieHeaders) headers.add("Cookie", h);
    EXPECT_EQ(http::firstCookie(headers, "sid"), c.want);
  }
}

// ---- users file and credential check

std::string cryptHash(const std::string& prefix, const std::string& password) {
  // Returns an empty string on failure, which callers must check for. With a null source of random
  // bytes crypt_gensalt_rn draws its own, and a count of 0 selects the method's default cost, so
  // two calls with the same password give different hashes.
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  if (!crypt_gensalt_rn(prefix.c_str(), 0, nullptr, 0, salt.data(), salt.size())) return {};
  // crypt_data is many kilobytes large, so it lives on the heap; make_unique also zeroes it, as
  // crypt_r expects before first use.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), salt.data(), data.get());
  // crypt_r can report failure through a string starting with '*' instead of a null pointer. On
  // success out points into *data, so the returned string is copied from it before data is freed.
  return out && out[0] != '*' ? out : "";
}

// A hash made by a tool we did not write.
std::string opensslHash(const std::string& password) {
  // The single quotes let a space or & reach openssl unchanged, so the password itself must not
  // contain a single quote. Error output is discarded; if openssl cannot run, nothing is read and
  // the result is empty.
  std::string command = "openssl passwd -6 '" + password + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  bool ok = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  std::string hash = ok ? line : "";
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

TEST(UsersTest, ParsesNameHashLinesAndReportsTheRest) {
  std::string sha = cryptHash("$6$", "pw");
  std::string yes = cryptHash("$y$", "pw");
  ASSERT_FALSE(sha.empty());
  ASSERT_FALSE(yes.empty());
  std::string text = "alice:" + sha + "\n" +        // 1
                     "# a comment\n" +              // 2
                     "\n" +                         // 3
                     "bob:" + yes + "\r\n" +        // 4
                     "no colon here\n" +            // 5
                     ":" + sha + "\n" +             // 6
                     "carol:\n" +                   // 7
                     "dave:plaintext-password\n" +  // 8
                     "alice:" + yes + "\n" +        // 9
                     "   \t\n" +                    // 10
                     "erin:" + sha + "\n" +         // 11
                     "frank:ab01234567890\n" +      // 12: traditional DES
                     "gina:$1$salt$hash\n" +        // 13: MD5, legacy but taken
                     "hugo:$apr1$x$y";              // 14: no crypt(3) method, no line feed
  // Comments and blank lines, including one of only spaces and tabs, are skipped without a report
  // but still counted, so the later line numbers match the file. The hash of bob must come out
  // without the carriage return. The second alice line does not replace the first, so she keeps
  // sha. The entry for gina shows that only the method prefix decides, as its salt and hash are
  // mere words.
  UsersFile file = parseUsers(text, "/etc/didir/users");
  EXPECT_EQ(file.users, (UserTable{{"alice", sha}, {"bob", yes}, {"erin", sha}, {"gina", "$1$salt$hash"}}));
  EXPECT_EQ(file.problems, (std::vector<std::string>{
                               "users file /etc/didir/users line 5: not a name:hash line, skipped",
                               "users file /etc/didir/users line 6: not a name:hash line, skipped",
                               "users file /etc/didir/users line 7: not a name:hash line, skipped",
                               "users file /etc/didir/users line 8: not a crypt(3) hash, skipped",
                               "users file /etc/didir/users line 9: user named before, skipped",
                               "users file /etc/didir/users line 12: not a crypt(3) hash, skipped",
                               "users file /etc/didir/users line 14: not a crypt(3) hash, skipped",
                           }));
  for (const auto& p : file.problems) EXPECT_EQ(p.find("plaintext"), std::string::npos) << "line contents echoed";
}

TEST(UsersTest, ChecksPasswordsAgainstCryptHashes) {
  std::string openssl = opensslHash("open sesame");
  // rfind with position 0 can match only at the start, so this is a prefix test. An empty result
  // from a failed openssl run stops the test here instead of showing up later as a refused
  // password.
  ASSERT_EQ(openssl.rfind("$6$", 0), 0u) << "openssl passwd -6 gave: " << openssl;
  const UserTable users = {
      {"sha", cryptHash("$6$", "right")},
      {"yescrypt", cryptHash("$y$", "right")},
      {"bcrypt", cryptHash("$2b$", "right")},
      {"openssl", openssl},
  };
  for (const auto& [name, hash] : users) ASSERT_FALSE(hash.empty()) << name;
  struct Case {
    std::string user, password;
    bool want;
  };
  // The wrong passwords are near misses: another case, one letter short, one trailing space. The
  // one with a NUL is 10 bytes long, five for "right", the NUL and four for "tail". A C string
  // would end at the NUL and match the hash of "right", so the check has to take the whole length
  // into account.
  const Case cases[] = {
      {"sha", "right", true},    {"yescrypt", "right", true},
      {"bcrypt", "right", true}, {"openssl", "open sesame", true},
      {"sha", "wrong", false},   {"yescrypt", "Right", false},
      {"bcrypt", "righ", false}, {"openssl", "open sesame ", false},
      {"sha", "", false},        {"yescrypt", std::string("right\0tail", 10), false},
      {"SHA", "right", false},   {"nobody", "right", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    EXPECT_EQ(checkPassword(users, c.user, c.password), c.want);
  }
  EXPECT_FALSE(checkPassword(UserTable{}, "", "")) << "no users: everything refused";
}

// ---- login sessions

// A clock the test moves by hand.
struct FakeClock {
  // The time point is shared, not copied: clock() hands out a function holding the same pointer,
  // so a later advance() is seen by the session table that was given the function. It is also why
  // advance() can be const, as it changes the time pointed to and not the pointer.
  std::shared_ptr<std::chrono::steady_clock::time_point> t =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  HttpSessions::Clock clock() const {
    return [t = t] { return *t; };
  }
  void advance(std::chrono::nanoseconds d) const { *t += d; }
};

TEST(HttpSessionsTest, IdsAreRandomHex) {
  HttpSessions sessions(30min, 100);
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto id = sessions.create();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
    ids.insert(*id);
  }
  // A set drops repeats, so 50 entries mean that no id was issued twice.
  EXPECT_EQ(ids.size(), 50u);
  for (const auto& id : ids) EXPECT_TRUE(sessions.check(id));
  EXPECT_FALSE(sessions.check("00000000000000000000000000000000"));
  EXPECT_FALSE(sessions.check(""));
}

// The limit is 10 s. The busy session is checked at 9, 18 and 27 s, each time 9 s after its last
// use, and lives on because a check restarts its idle time. The idle one is first checked at 27 s
// and is gone. At 37 s the busy one has been unused for exactly 10 s, which already counts as
// expired.
TEST(HttpSessionsTest, ExpiresAfterIdleTimeAndEachCheckRenews) {
  FakeClock clock;
  HttpSessions sessions(10s, 100, clock.clock());
  auto busy = sessions.create();
  auto idle = sessions.create();
  ASSERT_TRUE(busy && idle);
  for (int i = 0; i < 3; ++i) {
    clock.advance(9s);
    EXPECT_TRUE(sessions.check(*busy)) << "round " << i;
  }
  EXPECT_FALSE(sessions.check(*idle)) << "27 s idle";
  clock.advance(10s);
  EXPECT_FALSE(sessions.check(*busy)) << "10 s idle";
  EXPECT_EQ(sessions.size(), 0u);
}

// The table may hold 100 sessions, so 21 would fit and the size of 1 cannot come from the limit.
// None of the 20 old ids is checked after the clock moves, so they must go without being asked
// for.
TEST(HttpSessionsTest, ExpiredSessionsLeaveTheTable) {
  FakeClock clock;
  HttpSessions sessions(10s, 100, clock.clock());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sessions.create());
  clock.advance(10s);
  auto fresh = sessions.create();
  EXPECT_EQ(sessions.size(), 1u) << "creating drops the expired sessions";
  EXPECT_TRUE(sessions.check(*fresh));
}

// The steps of 1 s give the sessions distinct times of last use: a at 0, b at 1, c at 2, and then
// the check moves a to 3. Creating d in the full table must drop b. Dropping by age of creation
// would remove a instead. With a limit of 30 minutes nothing expires on the way.
TEST(HttpSessionsTest, TableIsBoundedDroppingTheLeastRecentlyUsed) {
  FakeClock clock;
  HttpSessions sessions(30min, 3, clock.clock());
  auto a = sessions.create();
  clock.advance(1s);
  auto b = sessions.create();
  clock.advance(1s);
  auto c = sessions.create();
  clock.advance(1s);
  ASSERT_TRUE(sessions.check(*a));  // b is now the least recently used
  auto d = sessions.create();
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_FALSE(sessions.check(*b));
  EXPECT_TRUE(sessions.check(*a));
  EXPECT_TRUE(sessions.check(*c));
  EXPECT_TRUE(sessions.check(*d));
}

}  // namespace

// ---- through the real server

// A directory of its own for the test's files, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "didir-login-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself, so path is taken from it afterwards. On
    // failure path stays empty and the destructor removes nothing.
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is returned and a server opens the file.
    std::ofstream(path / name, std::ios::binary) << text;
    return (path / name).string();
  }
};

const std::string userName = "alice";
// The space and the & make escaping matter: put into a url-encoded body as it stands, this
// password would end at "wonder land".
const std::string userPassword = "wonder land&more";
const std::string urlencoded = "application/x-www-form-urlencoded";

// The name is spelled out here, so it has to change together with userName.
std::string goodForm() { return "username=alice&password=" + http::escapeQuery(userPassword); }

HttpResult login(int port, const std::string& body, std::string method = "POST", std::string contentType = urlencoded,
                 bool tls = false) {
  HttpCall call{.method = std::move(method), .target = "/login", .body = body, .tls = tls};
  if (!contentType.empty()) call.headers.emplace_back("Content-Type", std::move(contentType));
  return httpRequest(port, call);
}

HttpResult devs(int port, std::vector<std::string> cookies, std::string method = "GET") {
  HttpCall call{.method = std::move(method), .target = "/devs"};
  // Each element becomes a Cookie header of its own; several cookies in one header are passed as
  // one element joined with "; ".
  for (auto& c : cookies) call.headers.emplace_back("Cookie", std::move(c));
  return httpRequest(port, call);
}

// Used for /login and /devs alike, so a wrong password, an unknown user and a dead session must
// all give the same reply. The Access-Control headers that an accepted /devs reply carries must be
// absent.
void expectRefusal(const HttpResult& res) {
  EXPECT_EQ(res.status, 403) << res.error;
  EXPECT_EQ(res.body, "Forbidden\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.count("Set-Cookie"), 0u);
  EXPECT_EQ(res.count("Access-Control-Allow-Origin"), 0u);
  EXPECT_EQ(res.count("Access-Control-Allow-Headers"), 0u);
}

// The id of a successful login, after checking the reply's shape.
std::string expectLogin(const HttpResult& res, const std::string& cookieTail = "; HttpOnly") {
  EXPECT_EQ(res.status, 200) << res.error << " " << res.body;
  EXPECT_EQ(res.count("Set-Cookie"), 1u);
  std::smatch m;
  // A missing header becomes an empty string, which fails the match below and is reported there.
  // The value is kept in a variable because m refers into it.
  std::string cookie = res.header("Set-Cookie").value_or("");
  // The whole header value must match, so an additional or missing attribute is a failure.
  // cookieTail becomes part of the pattern, so characters special to regular expressions would
  // need escaping. After a failure the caller gets an empty id.
  if (!std::regex_match(cookie, m, std::regex("sid=([0-9a-f]{32})" + cookieTail))) {
    ADD_FAILURE() << "cookie: " << cookie;
    return {};
  }
  // The body is the bare id, without a line feed.
  EXPECT_EQ(res.body, m[1].str());
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  return m[1].str();
}

// Gives each test its own users file and its own server process, so sessions and failed logins do
// not carry over from one test to the next. A failed ASSERT in SetUp keeps the test body from
// running.
class LoginServer : public testing::Test {
 protected:
  void SetUp() override {
    std::string hash = opensslHash(userPassword);
    ASSERT_EQ(hash.rfind("$6$", 0), 0u);
    usersFile = dir.write("users", "# web users\n" + userName + ":" + hash + "\nbroken line\n");
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"-users", usersFile});
    ASSERT_TRUE(server->waitReady()) << testing::PrintToString(server->lines());
  }
  int port() const { return server->port(); }

  // Declared before server and so destroyed after it: the directory is removed only once the
  // server object is gone.
  TempDir dir;
  std::string usersFile;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(LoginServer, ReportsSkippedLinesOfTheUsersFile) {
  EXPECT_EQ(server->linesWith("users file " + usersFile + " line 3: not a name:hash line, skipped").size(), 1u)
      << testing::PrintToString(server->lines());
  // One bad line costs only itself; alice is still loaded, so the warning about having no users
  // must not appear.
  EXPECT_TRUE(server->linesWith("every login is refused").empty());
}

TEST_F(LoginServer, LoginGivesACookieAndTheIdAsBody) {
  // Two logins of the same user must give two ids, and the loop below shows that the second does
  // not end the first.
  std::string first = expectLogin(login(port(), goodForm()));
  std::string second = expectLogin(login(port(), goodForm()));
  EXPECT_NE(first, second);
  for (const auto& id : {first, second}) {
    SCOPED_TRACE(id);
    auto res = devs(port(), {"sid=" + id});
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, "[]");
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type");
  }
  // Comes after the logins and the /devs requests, so that there is output from them to search.
  for (const auto& line : server->lines()) {
    EXPECT_EQ(line.find(userPassword), std::string::npos) << "password logged: " << line;
    EXPECT_EQ(line.find(first), std::string::npos) << "session id logged: " << line;
  }
}

TEST_F(LoginServer, FormsThatCountAndFormsThatDoNot) {
  const std::string boundary = "b0undary";
  // Multipart values are sent raw, while goodForm() escapes the password. Both have to lead to the
  // same login.
  auto multipartBody = [&](const std::string& user, const std::string& password) {
    std::string b;
    for (const auto& [name, value] : {std::pair{"username", user}, std::pair{"password", password}})
      b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return b + "--" + boundary + "--\r\n";
  };
  const std::string formData = "multipart/form-data; boundary=" + boundary;
  struct Case {
    const char* name;
    std::string method, target, contentType, body;
    bool isAccepted;
  };
  // The pair on repeated fields works both ways: wrong values after the good form do no harm, and
  // "password=x&" before it makes the login fail although the right password follows. The query
  // string is refused even where the method and content type would fit.
  const Case cases[] = {
      {"POST url-encoded", "POST", "/login", urlencoded, goodForm(), true},
      {"PATCH url-encoded", "PATCH", "/login", urlencoded, goodForm(), true},
      {"first value counts", "POST", "/login", urlencoded, goodForm() + "&password=other&username=bob", true},
      {"POST multipart", "POST", "/login", formData, multipartBody(userName, userPassword), true},
      {"GET multipart", "GET", "/login", formData, multipartBody(userName, userPassword), true},
      {"wrong password", "POST", "/login", urlencoded, "username=alice&password=wonder", false},
      {"unknown user", "POST", "/login", urlencoded, "username=bob&password=" + http::escapeQuery(userPassword), false},
      {"name in another case", "POST", "/login", urlencoded,
       "username=Alice&password=" + http::escapeQuery(userPassword), false},
      {"a later value does not count", "POST", "/login", urlencoded, "password=x&" + goodForm(), false},
      {"GET reads no url-encoded body", "GET", "/login", urlencoded, goodForm(), false},
      {"the query string does not count", "POST", "/login?" + goodForm(), urlencoded, "", false},
      {"GET with the query string", "GET", "/login?" + goodForm(), "", "", false},
      {"body of another type", "POST", "/login", "text/plain", goodForm(), false},
      {"empty fields", "POST", "/login", urlencoded, "username=&password=", false},
      {"no body", "DELETE", "/login", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCall call{.method = c.method, .target = c.target, .body = c.body};
    if (!c.contentType.empty()) call.headers.emplace_back("Content-Type", c.contentType);
    auto res = httpRequest(port(), call);
    if (c.isAccepted) {
      expectLogin(res);
    } else {
      expectRefusal(res);
      // A success forgets the failures, which would otherwise slow the next case.
      EXPECT_EQ(login(port(), goodForm()).status, 200);
    }
  }
}

// curl builds the multipart body itself.
TEST_F(LoginServer, CurlMultipartLogin) {
  // -i puts the reply headers into the output, where the checks below look for them, and
  // --max-time turns a server that hangs into a nonzero exit status. The quotes keep the shell
  // from acting on the space and the & in the password.
  std::string command = "curl -s -i --max-time 5 -F username=" + userName + " -F 'password=" + userPassword +
                        "' http://127.0.0.1:" + std::to_string(port()) + "/login";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The pipe has been read to its end by now; pclose then waits for curl and gives 0 only if it
  // succeeded.
  ASSERT_EQ(pclose(pipe), 0) << out;
  std::smatch m;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\r\nSet-Cookie: sid=([0-9a-f]{32}); HttpOnly\r\n"))) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n" + m[1].str())) << out;
}

TEST_F(LoginServer, DevsNeedsTheFirstSidCookieOfALiveSession) {
  std::string id = expectLogin(login(port(), goodForm()));
  // It has the length and alphabet of a real id, so a refusal must come from the session being
  // unknown and not from the shape of the value.
  const std::string bogus(32, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> cookies;
    bool isAccepted;
  };
  // Only the first sid decides, within a header and across headers: a live id behind an unknown
  // one is refused, and an unknown one behind a live id does no harm.
  const Case cases[] = {
      {"valid", {"sid=" + id}, true},
      {"valid among others", {"lang=en; sid=" + id + "; theme=dark"}, true},
      {"valid first of two", {"sid=" + id + "; sid=" + bogus}, true},
      {"valid in the first header", {"sid=" + id, "sid=" + bogus}, true},
      {"unknown first of two", {"sid=" + bogus + "; sid=" + id}, false},
      {"unknown in the first header", {"sid=" + bogus, "sid=" + id}, false},
      {"no cookie", {}, false},
      {"other cookies only", {"lang=en; SID=" + id}, false},
      {"unknown", {"sid=" + bogus}, false},
      {"a prefix of the id", {"sid=" + id.substr(0, 31)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      auto res = devs(port(), c.cookies, method);
      if (c.isAccepted) {
        EXPECT_EQ(res.status, 200) << res.error;
        EXPECT_EQ(res.body, "[]");
      } else {
        expectRefusal(res);
      }
    }
  }
}

TEST_F(LoginServer, DevsListsTheConnectedDevices) {
  std::string id = expectLogin(login(port(), goodForm()));
  // Four times bracket the uptimes: before and connected enclose both connections, asked and
  // answered enclose the request. With before 100, connected 101, asked 101 and answered 102, an
  // uptime may be 0 to 2.
  int64_t before = std::time(nullptr);
  // The second device gives no description; its id holds a quote and a byte that is not UTF-8.
  auto plain = WsClient::connect(port(), "devid=dev-a&device=1&description=" + http::escapeQuery("Raspberry Pi 3"));
  ASSERT_TRUE(plain);
  // The server's own line shows that it has registered the device; without this wait the list
  // could be requested too early.
  ASSERT_TRUE(server->waitForLine("New device:id('dev-a')"));
  auto odd = WsClient::connect(port(), "devid=q%22%FF&device=1");
  ASSERT_TRUE(odd);
  // The expected text stops before the byte that is not UTF-8, so the test does not depend on how
  // the log shows it.
  ASSERT_TRUE(server->waitForLine("New device:id('q\""));
  int64_t connected = std::time(nullptr);

  int64_t asked = std::time(nullptr);
  auto res = devs(port(), {"sid=" + id});
  int64_t answered = std::time(nullptr);
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type");
  // Whole seconds between the connection and the request, whichever order the list has.
  std::regex entry(R"(\{"id":("dev-a"|"q\\"\xEF\xBF\xBD"),"uptime":(\d+),"description":("Raspberry Pi 3"|"")\})");
  std::smatch m;
  std::string rest = res.body;
  ASSERT_TRUE(rest.starts_with("[") && rest.ends_with("]")) << rest;
  rest = rest.substr(1, rest.size() - 2);
  std::set<std::string> found;
  // Each match must start at the very beginning of rest. Unexpected text ends the loop and is left
  // over, and the check for an empty rest then reports it.
  while (std::regex_search(rest, m, entry) && m.position(0) == 0) {
    found.insert(m[1].str() + " " + m[3].str());
    int64_t uptime = std::stoll(m[2].str());
    EXPECT_GE(uptime, asked - connected);
    EXPECT_LE(uptime, answered - before);
    // m refers into rest, so its groups must be read before rest is replaced.
    rest = m.suffix().str();
    if (rest.starts_with(",")) rest.erase(0, 1);
  }
  EXPECT_TRUE(rest.empty()) << res.body;
  // The ids are compared in their JSON spelling: the quote has gained a backslash, and the byte FF
  // has become EF BF BD, the UTF-8 form of the replacement character U+FFFD. A set makes the order
  // of the list irrelevant.
  EXPECT_EQ(found, (std::set<std::string>{"\"dev-a\" \"Raspberry Pi 3\"", "\"q\\\"\xEF\xBF\xBD\" \"\""})) << res.body;

  odd->drop();
  // As with connecting, the list is asked for only after the server has reported the device gone.
  ASSERT_TRUE(server->waitForLine("Dead device:id('q\""));
  plain->drop();
  ASSERT_TRUE(server->waitForLine("Dead device:id('dev-a')"));
  res = devs(port(), {"sid=" + id});
  EXPECT_EQ(res.body, "[]");
}

// The id was just issued and its 32 digits are well formed, so the refusal shows that sessions do
// not outlive the process. The port is asked for again after the restart.
TEST_F(LoginServer, RestartForgetsEverySession) {
  std::string id = expectLogin(login(port(), goodForm()));
  server->restart();
  ASSERT_TRUE(server->waitReady());
  expectRefusal(devs(port(), {"sid=" + id}));
}

TEST(LoginStartUp, WithoutUsersFileEveryLoginIsRefused) {
  ServerProcess server({"-users="});  // an empty value: no file, and the test user not added
  ASSERT_TRUE(server.waitReady());
  EXPECT_EQ(server.linesWith("no users file (-users): every login is refused").size(), 1u)
      << testing::PrintToString(server.lines());
  // Empty fields are tried as well, since with no users at all an empty name must not pass as a
  // match.
  expectRefusal(login(server.port(), "username=&password="));
  expectRefusal(login(server.port(), goodForm()));
}

TEST(LoginStartUp, UnreadableUsersFileIsFatal) {
  TempDir dir;
  const std::string missing = (dir.path / "missing").string();
  struct Case {
    std::string path, line;
  };
  // A directory can be opened for reading on Linux and fails only when it is read, hence "open" in
  // one message and "read" in the other.
  const Case cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir.path.string(), "read " + dir.path.string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [status, err] = runWithPty({DIDIR_BIN, "-port", "0", "-users", c.path});
    EXPECT_EQ(status, 1);
    // The space before and the line feed after pin the message to the end of a line, while
    // whatever the log puts in front of it is left open.
    EXPECT_NE(err.find(" " + c.line + "\n"), std::string::npos) << err;
  }
}

TEST(LoginTls, CookieIsSecure) {
  TempDir dir;
  const std::string& cert = testCertificate().cert;
  const std::string& key = testCertificate().key;
  std::string users = dir.write("users", userName + ":" + opensslHash(userPassword) + "\n");
  ServerProcess server({"-cert", cert, "-key", key, "-users", users});
  ASSERT_TRUE(server.waitReady());
  // Over TLS the cookie must also carry Secure; the logins over plain HTTP expect exactly ";
  // HttpOnly", so the attribute must depend on the connection.
  std::string id = expectLogin(login(server.port(), goodForm(), "POST", urlencoded, true), "; HttpOnly; Secure");
  auto res = httpRequest(server.port(), {.target = "/devs", .headers = {{"Cookie", "sid=" + id}}, .tls = true});
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, "[]");
}
