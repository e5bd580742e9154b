// The real binary: command line, start-up lines, listening and routing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>

#include "net/usable_cpus.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/usage_text.hpp"

namespace {

// The usage text names the program by the path it was started with, so every test that compares
// against this must pass DIDIR_BIN as argv[0].
const std::string usage = std::string("Usage of ") + DIDIR_BIN + ":\n" + usageOptions;

// A regex fragment, not literal text. It matches the date and time that open a log line, such as
// "2024/01/31 09:05:07 ", and includes the trailing space, so a pattern for the message is
// appended directly.
const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST(CommandLine, ValidFormsSelectThePort) {
  // One port serves all the forms. The hex and octal spellings are derived from it: 8080 would
  // become 0x1f90 and 017620, and both must be read back as the same number.
  int port = freePort();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", port);
  char octal[16];
  std::snprintf(octal, sizeof octal, "0%o", port);
  // The forms with "-nonsense" pass only if flag parsing stops at "--" or at the first argument
  // that is not a flag. Otherwise the server would complain of an unknown flag and never become
  // ready.
  const std::vector<std::vector<std::string>> forms = {
      {"-port=" + std::to_string(port)},
      {"--port", std::to_string(port)},
      {"-port", hex},
      {"--port=" + std::string(octal)},
      {"-port", std::to_string(port), "--", "-nonsense"},
      {"-port", std::to_string(port), "stray", "-nonsense"},
      {"-cert", "/nonexistent", "-port", std::to_string(port)},  // a certificate alone is not TLS
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    // Declared inside the loop so that each server is destroyed before the next form starts on the
    // same port.
    ServerProcess server(args);
    ASSERT_TRUE(server.waitReady()) << testing::PrintToString(server.lines());
    EXPECT_EQ(server.linesWith("Listen on:  " + std::to_string(port) + " SSL off").size(), 1u);
  }
}

TEST(CommandLine, ComplaintsGetTheUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;  // empty: the usage alone
  };
  // The complaints tell three kinds of bad input apart: text that is no number, a number too large
  // to hold, and a malformed or unknown flag. A flag is reported with one dash even when it was
  // typed with two, as "--port" shows. Asking for help also ends with status 2, but with no
  // complaint before the usage.
  const std::vector<Case> cases = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range\n"},
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-threads", "two"}, "invalid value \"two\" for flag -threads: parse error\n"},
      {{"--port"}, "flag needs an argument: -port\n"},
      {{"---port=1"}, "bad flag syntax: ---port=1\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{DIDIR_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto [status, err] = runWithPty(argv);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, c.complaint + usage);  // and no log line at all
  }
}

TEST(StartUp, LogsToolchainVersionAndListenLines) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  auto lines = server.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"((g\+\+|clang\+\+) version: \S+ linux/[a-z0-9]+)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "didir version: 2\\.1\\.1"))) << lines[1];
  // The line count stands for "not found", so the ASSERT_LT after the loop fails when no listen
  // line was logged. The position is searched for rather than fixed because other start-up lines,
  // such as the event loops line, may come before it.
  size_t listenAt = lines.size();
  for (size_t i = 2; i < lines.size(); ++i)
    if (lines[i].find("Listen on:") != std::string::npos) listenAt = i;
  ASSERT_LT(listenAt, lines.size());
  EXPECT_TRUE(std::regex_match(lines[listenAt],
                               std::regex(stamp + "Listen on:  " + std::to_string(server.port()) + " SSL off")))
      << lines[listenAt];
}

TEST(StartUp, ListenFailuresAreFatal) {
  // A port in use.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Turning V6ONLY off makes the socket hold the port for IPv4 as well as IPv6, so the server
  // collides with it whichever family it binds.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The port stays zero, so the kernel picks a free one; getsockname reads it back for the cases
  // below.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy = ntohs(addr.sin6_port);

  struct Case {
    std::vector<std::string> args;
    std::string listenLine;
    std::string fatal;
  };
  // The listen line is logged before the attempt, so even a failing start shows it. 70000 is above
  // 65535, the highest TCP port, and is refused as an invalid port. The certificate case uses port
  // 0 so that a busy port cannot be the cause of the failure.
  const std::vector<Case> cases = {
      {{"-port", std::to_string(busy)},
       "Listen on:  " + std::to_string(busy) + " SSL off",
       "listen tcp :" + std::to_string(busy) + ": bind: address already in use"},
      {{"-port", "70000"}, "Listen on:  70000 SSL off", "listen tcp: address 70000: invalid port"},
      {{"-port", "0", "-cert", "/nonexistent/cert.pem", "-key", "/nonexistent/key.pem"},
       "Listen on:  0 SSL on",
       "open /nonexistent/cert.pem: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatal);
    std::vector<std::string> argv{DIDIR_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto [status, err] = runWithPty(argv);
    EXPECT_EQ(status, 1);
    // The fatal text goes into a regex, so its dots and plus signs are escaped first: "cert.pem"
    // becomes "cert\.pem". The pattern requires the fatal line to follow the listen line directly
    // and to be the last output.
    EXPECT_TRUE(
        std::regex_search(err, std::regex(stamp + c.listenLine + "\n" + stamp +
                                          std::regex_replace(c.fatal, std::regex(R"([.+])"), R"(\$&)") + "\n$")))
        << err;
  }
  ::close(fd);
}

// The event loops: as many as -threads asks, else one per CPU the process
// may use (pinned here with taskset), told in one line before listening.
TEST(StartUp, ThreadsOptionSetsTheLoopsAndTheLineTellsThem) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  // Takes the first two CPUs this process may really use, not simply 0 and 1, since taskset fails
  // on a CPU outside the allowed set.
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i)
    if (CPU_ISSET(i, &mine)) cpus.push_back(i);
  ASSERT_EQ(cpus.size(), 2u) << "the test needs two CPUs";
  // A quota on this test's own cgroup holds for the server too.
  std::optional<double> quota = http::usableCpus().quota;
  // Builds the expected line with the same count() that the http code offers, so this test checks
  // the wording and the inputs, not the arithmetic of the quota. With a quota of 1.5 the line ends
  // in ", a cpu.max quota of 1.50".
  auto fromCpus = [&](unsigned pinned) {
    http::UsableCpus u{.allowed = pinned, .quota = quota};
    std::string line = "Event loops: " + std::to_string(u.count()) + ", from " + std::to_string(pinned) +
                       (pinned == 1 ? " CPU" : " CPUs") + " in the affinity mask";
    if (!quota) return line;
    char q[32];
    std::snprintf(q, sizeof q, "%.2f", *quota);
    return line + ", a cpu.max quota of " + q;
  };
  struct Case {
    std::vector<std::string> args;
    std::string pin;  // taskset's CPU list; empty: not pinned
    std::string line;
  };
  const std::string both = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  const std::vector<Case> cases = {
      {{"-threads", "3"}, both, "Event loops: 3, as -threads asks"},
      {{"-threads", "0"}, both, fromCpus(2)},
      {{}, std::to_string(cpus[1]), fromCpus(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // taskset sets the affinity mask and then executes the server in its own place, so the server
    // starts with the mask already narrowed. The server's own options must come after its path, or
    // taskset would read them.
    std::vector<std::string> args{"-c", c.pin, serverBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerProcess server(args, "/usr/bin/taskset");
    ASSERT_TRUE(server.waitReady()) << testing::PrintToString(server.lines());
    // The two counts work together: there is exactly one event loops line, and it is the expected
    // one.
    EXPECT_EQ(server.linesWith("Event loops:").size(), 1u);
    EXPECT_EQ(server.linesWith(c.line).size(), 1u) << testing::PrintToString(server.lines());
  }
  // The nearest values outside the range at each end. They parse as numbers, so the result is a
  // logged error and status 1, not the usage and status 2.
  for (std::string value : {"-1", "1025"}) {
    auto [status, err] = runWithPty({DIDIR_BIN, "-port", "0", "-threads", value});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(std::regex_search(err, std::regex(stamp + "-threads " + value + ": not between 0 and 1024\n$"))) << err;
  }
}

TEST(StartUp, ServesHttpsWithCertificateAndKey) {
  // The process id in the name keeps test runs that overlap from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("didir-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // Makes a self-signed certificate; -nodes leaves the key unencrypted, so the server needs no
  // passphrase to load it.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + key + " -out " +
                    cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    ServerProcess server({"-cert", cert, "-key", key});
    ASSERT_TRUE(server.waitReady());
    EXPECT_EQ(server.linesWith(" SSL on").size(), 1u);
    // A redirect is enough to show that a whole request and answer pass over TLS, with the path
    // cleaned and the query kept.
    auto res = httpRequest(server.port(), {.target = "//ws?x=1", .tls = true});
    EXPECT_EQ(res.status, 301) << res.error;
    EXPECT_EQ(res.header("Location"), "/ws?x=1");
    auto plain = httpGet(server.port(), "/");
    EXPECT_EQ(plain.status, 0);  // plain HTTP on a TLS port gets no HTTP answer

    // A key that is not the certificate's.
    std::string other = (dir / "other.pem").string();
    ASSERT_EQ(std::system(("openssl genrsa -out " + other + " 2048 2>/dev/null").c_str()), 0);
    // Both files are valid by themselves, so only the comparison of the pair can fail. Port 0
    // keeps this second server off the port of the one still running.
    auto [status, err] = runWithPty({DIDIR_BIN, "-port", "0", "-cert", cert, "-key", other});
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("tls: private key does not match public key"), std::string::npos) << err;
  }
  std::filesystem::remove_all(dir);
}

TEST(Routing, CanonicalPathsAreRedirected) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  struct Case {
    std::string method, target, location;
  };
  // Dot segments and repeated slashes are removed while a trailing slash stays: "/x/./y//z/"
  // becomes "/x/y/z/". A ".." at the root stays at the root, the query is carried over unchanged,
  // and the method makes no difference. An escaped "?" must stay %3F, or the rest of the path
  // would turn into a query.
  const std::vector<Case> cases = {
      {"GET", "//ws", "/ws"},
      {"GET", "/a/../ws", "/ws"},
      {"POST", "/x/./y//z/", "/x/y/z/"},
      {"GET", "/cmd/..?devid=a&b", "/?devid=a&b"},
      {"DELETE", "/../login", "/login"},
      // The decoded path is escaped again: no byte of it can split the header.
      {"GET", "//a%0D%0ASet-Cookie:%20x=1/%1F%3F%25/b", "/a%0D%0ASet-Cookie:%20x=1/%1F%3F%25/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = httpRequest(server.port(), {.method = c.method, .target = c.target});
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header("Location"), c.location);
  }
  // "/cmd/" is not "/cmd": it reaches the root handler.
  auto res = httpGet(server.port(), "/cmd/");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

TEST(Routing, MalformedRequestsGet400AndTheServerCarriesOn) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  for (std::string bad : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n",
                          "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    auto out = rawExchange(server.port(), bad);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
  }
  // Only the header is sent, with no body byte after it, so the 413 must come from the declared
  // length alone.
  auto big = rawExchange(server.port(), "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413 ")) << big;
  EXPECT_EQ(httpGet(server.port(), "/cmd/").status, 404);
}

// A request whose body's end or whose host is in doubt gets one 400 and the
// connection ends: the bytes after it are never taken for a request.
TEST(Routing, RequestsWithDoubtfulFramingOrHostGet400AndNothingMore) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  // Appended to every doubtful request as bait: if the server read on, this would draw a second
  // answer.
  const std::string next = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  // The final CRLF ends the header, so each field passed in must bring its own CRLF, and whatever
  // is appended to the result is body.
  auto cmdWith = [](const std::string& fields) { return "POST /cmd HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; };
  struct Case {
    const char* name;
    std::string request;
  };
  // With both a length and a coding the two readings disagree: Content-Length 3 ends the body
  // after "0" and its CRLF, while chunked takes all five bytes. The remaining CRLF and the next
  // request would then belong to different messages.
  const Case cases[] = {
      {"unknown coding after chunked", cmdWith("Transfer-Encoding: chunked, xyz\r\n")},
      {"unknown coding alone", cmdWith("Transfer-Encoding: xyz\r\n")},
      {"identity", cmdWith("Transfer-Encoding: identity\r\n")},
      {"a coding before chunked", cmdWith("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n"},
      {"a second field with another coding",
       cmdWith("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + "0\r\n\r\n"},
      {"chunked twice", cmdWith("Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n"},
      {"length and coding", cmdWith("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n"},
      {"no host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"two hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rawExchange(server.port(), c.request + next);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
    // The search starts at 1 to skip the status line at the very start; any further match would be
    // a second answer.
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
  }
  // What stays valid: chunked alone (any case), and no Host before HTTP/1.1.
  auto chunked = rawExchange(server.port(),
                             cmdWith("Transfer-Encoding: Chunked\r\nConnection: close\r\n") + "2\r\n{}\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200 OK\r\n")) << chunked;
  // The error sits in the body of a 200 answer, which shows that the request got past the framing
  // checks to the command handler.
  EXPECT_NE(chunked.find("DEVID_REQUIRED"), std::string::npos) << chunked;
  auto old = rawExchange(server.port(), "GET /cmd HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 OK\r\n")) << old;
}

// HEAD gets the length that GET would have (RFC 9110 §9.3.2).
TEST(Routing, HeadCarriesTheLengthOfGet) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  // The targets cover different kinds of answer, among them a redirect for "//x".
  for (std::string target : {"/", "//x", "/nothing", "/cmd"}) {
    SCOPED_TRACE(target);
    auto get = httpRequest(server.port(), {.method = "GET", .target = target});
    auto head = httpRequest(server.port(), {.method = "HEAD", .target = target});
    // Status 0 means no HTTP answer came; without this check two failed requests would count as
    // equal.
    ASSERT_NE(get.status, 0) << get.error;
    EXPECT_EQ(head.status, get.status) << head.error;
    // An empty GET body would make the length comparison below prove nothing.
    EXPECT_FALSE(get.body.empty());
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  }
}

}  // namespace
