// didir-agent as the login program of its terminals, against the real server
// on loopback: who file work runs as, failed attempts, and what one client can
// make the device do before anybody logged in.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "agent/agent_harness.hpp"
#include "device.hpp"

namespace {

TestUser& testUser() {
  static TestUser user;  // removed at exit
  return user;
}

struct FileGone {
  std::string path;
  ~FileGone() { ::unlink(path.c_str()); }
};

void dumpLogs(AgentProcess& agent, ServerProcess& server) {
  for (const auto& line : agent.proc().lines()) std::cerr << "agent: " << line << "\n";
  for (const auto& line : server.lines()) std::cerr << "server: " << line << "\n";
}

VakuMessage fileRequest(const std::string& name) {
  VakuMessage req;
  req.Type = VakuMessage_DOWNFILE;
  req.Name = name;
  return req;
}

// /etc/passwd as it is, but with root's shell /bin/sh: on most small devices
// root's shell is the one that PAM's helpers run under, too.
std::string passwdWithRootOnBinSh() {
  auto text = readFile("/etc/passwd");
  if (!text) return {};
  std::string out;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    std::string line = text->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.rfind("root:", 0) == 0) line = line.substr(0, line.rfind(':') + 1) + "/bin/sh";
    out += line + "\n";
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  const std::string path = "/tmp/" + randomName("didir-passwd-");
  return writeFile(path, out) ? path : std::string();
}

// Logged in as the test user, with DOWNFILE requests for /etc/shadow every
// 2 ms from the first keystroke until the shell answers: not one of them may
// be served. Returns how many were answered.
int logInWhileAskingForShadow(Browser& b, const TestUser& user) {
  int answered = 0;
  EXPECT_TRUE(b.waitOutput("login: ")) << b.screen();
  b.type(user.name() + "\n");
  EXPECT_TRUE(b.waitOutput("Password: ")) << b.screen();
  b.type(user.password() + "\n");
  size_t mark = b.screen().size();
  b.type("echo uid-is-$(id -u)\n");
  const std::string shellSays = "uid-is-" + std::to_string(user.uid());
  auto deadline = std::chrono::steady_clock::now() + 15s;
  bool loggedIn = false;
  int moreAfterLogin = 50;
  while (std::chrono::steady_clock::now() < deadline && moreAfterLogin > 0) {
    b.send(fileRequest("/etc/shadow"));
    while (auto m = b.next(
               [](const VakuMessage& m) { return m.Type == VakuMessage_DOWNFILE || m.Type == VakuMessage_TTY; }, 2ms)) {
      if (m->Type != VakuMessage_DOWNFILE) continue;
      EXPECT_EQ(m->Code, VakuMessage_CANCELED) << "a DOWNFILE of /etc/shadow was served";
      if (m->Code != VakuMessage_CANCELED) return answered;
      ++answered;
    }
    if (!loggedIn) loggedIn = b.screen().find(shellSays, mark) != std::string::npos;
    if (loggedIn) --moreAfterLogin;
  }
  EXPECT_TRUE(loggedIn) << b.screen();
  // Requests still on their way end with a CANCELED or, replaced by the next
  // one, with nothing: wait for a quiet moment before the next checks.
  while (auto m = b.next([](const VakuMessage& m) { return m.Type == VakuMessage_DOWNFILE; }, 500ms))
    EXPECT_EQ(m->Code, VakuMessage_CANCELED) << "a DOWNFILE of /etc/shadow was served";
  return answered;
}

TEST(AgentLogin, FileWorkHasTheRightsOfWhoeverLoggedInAndNeverRoots) {
  TestUser& user = testUser();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a user and to log in as another";
  ASSERT_TRUE(user.ok());
  const std::string passwdCopy = passwdWithRootOnBinSh();
  ASSERT_FALSE(passwdCopy.empty());
  FileGone cleanPasswd{passwdCopy};
  std::string why;
  auto wrapper = privateMounts("mount --bind " + passwdCopy + " /etc/passwd", &why);
  if (wrapper.empty()) GTEST_SKIP() << why;

  // Another user's private file, and one of the test user's own.
  const std::string othersFile = "/tmp/" + randomName("didir-others-");
  FileGone cleanOthers{othersFile};
  ASSERT_TRUE(writeFile(othersFile, "nobody's"));
  ASSERT_EQ(::chown(othersFile.c_str(), 65534, 65534), 0);
  ::chmod(othersFile.c_str(), 0600);
  const passwd* pw = ::getpwnam(user.name().c_str());
  ASSERT_TRUE(pw);
  const std::string ownFile = std::string(pw->pw_dir) + "/own.txt";
  FileGone cleanOwn{ownFile};
  ASSERT_TRUE(writeFile(ownFile, "the user's own"));
  ASSERT_EQ(::chown(ownFile.c_str(), user.uid(), pw->pw_gid), 0);
  ::chmod(ownFile.c_str(), 0600);

  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  AgentProcess agent(server.port(), randomName("login-"), {}, wrapper);
  ASSERT_TRUE(agent.waitConnected()) << (dumpLogs(agent, server), "");

  constexpr int tries = 6;
  for (int i = 0; i < tries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i + 1));
    auto b = Browser::open(server.port(), agent.devid());
    ASSERT_TRUE(b);

    // Before the login: nothing listed, read or stored.
    if (i == 0) {
      auto before = listing(*b, "");
      ASSERT_TRUE(before);
      EXPECT_TRUE(before->empty());
      const std::string early = randomName("didir-early-");
      FileGone cleanEarly{"/tmp/" + early};
      auto refused = upload(*b, early, "early");
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->Code, VakuMessage_CANCELED);
      EXPECT_FALSE(readFile("/tmp/" + early));
    }

    EXPECT_GT(logInWhileAskingForShadow(*b, user), 0);
    if (HasFailure()) break;

    std::string got;
    for (const std::string& refused : {std::string("/etc/shadow"), othersFile})
      EXPECT_EQ(download(*b, refused, got), false) << refused;
    EXPECT_EQ(download(*b, ownFile, got), true);
    EXPECT_EQ(got, "the user's own");
    auto root = listing(*b, "");
    ASSERT_TRUE(root);
    EXPECT_TRUE(findEntry(*root, "etc"));

    const std::string upName = randomName("didir-login-up-");
    FileGone cleanUp{"/tmp/" + upName};
    auto up = upload(*b, upName, "mine");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->Code, VakuMessage_END);
    struct stat st {};
    ASSERT_EQ(::stat(("/tmp/" + upName).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());

    b->type("exit\n");
    EXPECT_TRUE(b->waitClosed(5s));
  }
  EXPECT_EQ(agent.proc().linesWith("logged in as " + user.name() + " (uid " + std::to_string(user.uid()) + ")").size(),
            static_cast<size_t>(tries));
  if (HasFailure()) dumpLogs(agent, server);
}

TEST(AgentLogin, ThePagesAutomaticAnswersLogInAndThreeFailuresEndTheSession) {
  TestUser& user = testUser();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a user and to log in as another";
  ASSERT_TRUE(user.ok());
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  AgentProcess agent(server.port(), randomName("prompts-"));
  ASSERT_TRUE(agent.waitConnected());

  // The page answers the first three TTY messages only: the prompts must each
  // come in one of them.
  auto a = Browser::open(server.port(), agent.devid());
  ASSERT_TRUE(a);
  ASSERT_TRUE(answerLikeThePage(*a, user.name(), user.password())) << a->screen();
  size_t mark = a->screen().size();
  a->type("echo uid-is-$(id -u)\n");
  EXPECT_TRUE(a->waitOutput("uid-is-" + std::to_string(user.uid()), 10s, mark)) << a->screen();

  // Three wrong passwords, each after the delay, end the session; the first
  // name carries an escape sequence, which the log shows escaped.
  auto b = Browser::open(server.port(), agent.devid());
  ASSERT_TRUE(b);
  const std::string names[] = {"ev\x1b[2Jil", user.name(), user.name()};
  size_t pos = 0;  // the screen before this is done with
  auto waitFor = [&](const std::string& text, std::chrono::milliseconds timeout) {
    if (!b->waitOutput(text, timeout, pos)) return false;
    pos = b->screen().find(text, pos) + text.size();
    return true;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(waitFor("login: ", 10s)) << b->screen();
    b->type(names[attempt] + "\n");
    ASSERT_TRUE(waitFor("Password: ", 5s)) << b->screen();
    auto typed = std::chrono::steady_clock::now();
    b->type("not-the-password\n");
    ASSERT_TRUE(waitFor("Login incorrect", 10s)) << b->screen();
    // PAM draws the delay between half and one and a half times the 3 s asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - typed, 1400ms) << "a failed attempt is delayed";
    if (attempt == 2) break;  // the session is ending
    // A failed login unlocks nothing.
    auto nothing = listing(*b, "");
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
  }
  EXPECT_TRUE(b->waitClosed(5s)) << b->screen();
  EXPECT_TRUE(agent.proc().waitForLine("login failed for 'ev\\x1b[2Jil' (attempt 1 of 3)", 1s));
  EXPECT_TRUE(agent.proc().waitForLine("login failed for '" + user.name() + "' (attempt 3 of 3)", 1s));
  if (HasFailure()) dumpLogs(agent, server);
}

// --- bounds before a login

TEST(AgentLogin, FileRequestFloodBeforeALoginCostsTheDeviceNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  AgentProcess agent(server.port(), randomName("flood-"));
  ASSERT_TRUE(agent.waitConnected());
  auto flooder = Browser::open(server.port(), agent.devid());
  auto other = Browser::open(server.port(), agent.devid());
  ASSERT_TRUE(flooder && other);
  ASSERT_TRUE(flooder->waitOutput("login: "));
  ASSERT_TRUE(other->waitOutput("login: "));

  // 1,000 requests a second for 10 s, paced in steps of 10 ms; the answers
  // are counted as they come.
  constexpr int perSecond = 1000, seconds = 10, step = 10;
  std::atomic<int> answered{0};
  std::atomic<bool> sending{true};
  const auto cpuBefore = cpuTime(agent.proc().pid());
  const auto started = std::chrono::steady_clock::now();
  std::thread flood([&] {
    auto next = started;
    for (int tick = 0; tick < seconds * 1000 / step; ++tick) {
      for (int i = 0; i < perSecond * step / 1000; ++i) flooder->send(fileRequest("/etc/shadow"));
      while (flooder->next([](const VakuMessage& m) { return m.Type == VakuMessage_DOWNFILE; }, 1ms)) ++answered;
      next += std::chrono::milliseconds(step);
      std::this_thread::sleep_until(next);  // pacing, not synchronisation
    }
    sending = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answered < perSecond * seconds && std::chrono::steady_clock::now() < deadline)
      if (flooder->next([](const VakuMessage& m) { return m.Type == VakuMessage_DOWNFILE; }, 1s)) ++answered;
  });

  // Meanwhile the other session's keystrokes come back as echo; one each
  // 25 ms keeps the unfinished line well inside the terminal's buffer.
  std::vector<double> rtts;
  for (int i = 0; sending; ++i) {
    const std::string key(1, static_cast<char>('a' + i % 26));
    size_t mark = other->screen().size();
    auto sent = std::chrono::steady_clock::now();
    other->type(key);
    if (!other->waitOutput(key, 5s, mark)) {
      ADD_FAILURE() << "no echo within 5 s";
      break;
    }
    rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_until(sent + 25ms);  // pacing
  }
  flood.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto cpu = cpuTime(agent.proc().pid()) - cpuBefore;

  EXPECT_EQ(answered, perSecond * seconds);
  EXPECT_TRUE(agent.proc().linesWith("connection lost").empty());
  EXPECT_TRUE(server.linesWith("Dead device").empty());
  ASSERT_FALSE(rtts.empty());
  std::sort(rtts.begin(), rtts.end());
  const double median = rtts[rtts.size() / 2], worst = rtts.back();
  EXPECT_LT(worst, 500.0);
  std::printf(
      "DOWNFILE flood before a login: %d requests answered in %.1f s; agent CPU %.0f ms (%.1f %% of a core); "
      "the other session's echo: %zu round trips, median %.1f ms, worst %.1f ms\n",
      answered.load(), elapsed, static_cast<double>(cpu.count()),
      100.0 * static_cast<double>(cpu.count()) / 1000.0 / elapsed, rtts.size(), median, worst);
  // One line for the whole flood, not one per request.
  EXPECT_EQ(agent.proc().linesWith("file requests refused").size(), 1u);
}

TEST(AgentLogin, OnlySoManySessionsWaitAtTheLoginPrompt) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  AgentProcess agent(server.port(), randomName("waiting-"));
  ASSERT_TRUE(agent.waitConnected());
  std::vector<std::unique_ptr<Browser>> waiting;
  for (size_t i = 0; i < Agent::maxWaitingLogins; ++i) {
    waiting.push_back(Browser::open(server.port(), agent.devid()));
    ASSERT_TRUE(waiting.back());
    ASSERT_TRUE(waiting.back()->waitOutput("login: ")) << i;
  }
  auto refused = Browser::open(server.port(), agent.devid());
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->waitOutput("too many terminals are waiting for a login"));
  EXPECT_TRUE(refused->waitClosed(5s));

  // A place that comes free is taken again.
  waiting.pop_back();
  EXPECT_TRUE(agent.proc().waitForLine("ended", 5s));
  auto next = Browser::open(server.port(), agent.devid());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->waitOutput("login: "));
}

}  // namespace
