#pragma once
// What the agent's tests share: the real server and agent as processes, a
// scripted browser terminal, a test user for the login paths, small files.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.hpp"
#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

using namespace std::chrono_literals;

// The agent binary, run like the server: stderr read line by line. A
// `wrapper` runs before it and ends by executing it (privateMounts), so the
// process is the agent's own.
class AgentProcess {
 public:
  AgentProcess(int serverPort, std::string devid, std::vector<std::string> extra = {},
               std::vector<std::string> wrapper = {});
  ~AgentProcess();  // SIGTERM, then the harder end of ServerProcess
  ServerProcess& proc() { return *proc_; }
  const std::string& devid() const { return devid_; }
  bool waitConnected(std::chrono::milliseconds timeout = 10s);

 private:
  std::string devid_;
  std::unique_ptr<ServerProcess> proc_;
};

// A browser's terminal connection: one session with the agent's device.
class Browser {
 public:
  // Connects until the server pairs it with the device (LOGINACK OK).
  static std::unique_ptr<Browser> open(int port, const std::string& devid, std::chrono::milliseconds timeout = 10s);

  const std::string& sid() const { return sid_; }
  WsClient& ws() { return *ws_; }
  // Sends `m` for this session (version 2, its sid).
  void send(VakuMessage m);
  void type(std::string text);
  // Terminal output seen so far.
  const std::string& screen() const { return screen_; }
  // Reads until the terminal output holds `text` after position `from`.
  bool waitOutput(std::string_view text, std::chrono::milliseconds timeout = 5s, size_t from = 0);
  // The next message that `want` accepts; TTY output met on the way is kept
  // in screen(), and RATELIMIT notices are counted.
  std::optional<VakuMessage> next(const std::function<bool(const VakuMessage&)>& want,
                                  std::chrono::milliseconds timeout = 5s);
  std::optional<VakuMessage> nextFile(VakuMessage_Type type, std::chrono::milliseconds timeout = 5s);
  // The connection was closed by the server.
  bool waitClosed(std::chrono::milliseconds timeout = 5s) { return ws_->waitClosed(timeout); }
  int rateLimits() const { return rateLimits_; }

 private:
  std::unique_ptr<WsClient> ws_;
  std::string sid_;
  std::string screen_;
  int rateLimits_ = 0;
};

// Sends `bytes` as the browser does (START, then chunks of 8192, each after
// its predecessor) and returns the device's answer: UPFILE END or CANCELED.
std::optional<VakuMessage> upload(Browser& b, const std::string& name, const std::string& bytes);
// Requests `name` and collects FILEDATA until END (true) or CANCELED (false).
std::optional<bool> download(Browser& b, const std::string& name, std::string& bytes,
                             std::chrono::milliseconds timeout = 10s);
std::optional<std::vector<VakuMessage_File>> listing(Browser& b, const std::string& name);
const VakuMessage_File* findEntry(const std::vector<VakuMessage_File>& list, std::string_view name);

// A user created for the test, removed at the end.
class TestUser {
 public:
  TestUser();
  ~TestUser();
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  uid_t uid() const { return uid_; }

 private:
  bool ok_ = false;
  std::string name_, password_;
  uid_t uid_ = 0;
};

// A wrapper for AgentProcess: the agent in a private mount namespace after
// the shell commands `setup` ran there. Empty (with the reason in `why`) where
// such a namespace cannot be made: the test then skips.
std::vector<std::string> privateMounts(const std::string& setup, std::string* why);

// Answers the login prompts the way the web page does: of the first three TTY
// messages, one holding "login:" gets the user name and one holding
// "Password:" the password, each with a line feed. True once both were sent.
bool answerLikeThePage(Browser& b, const std::string& user, const std::string& password,
                       std::chrono::milliseconds timeout = 10s);

// The agent's CPU time so far (user and system), from /proc.
std::chrono::milliseconds cpuTime(pid_t pid);

std::string randomBytes(size_t n);
std::string randomName(std::string_view prefix);
std::optional<std::string> readFile(const std::string& path);
bool writeFile(const std::string& path, std::string_view bytes);
// Names in /tmp that start with `prefix`.
std::vector<std::string> tmpEntries(std::string_view prefix);
// Waits until process `pid` (not a child of ours) has ended.
bool waitProcessGone(pid_t pid, std::chrono::milliseconds timeout);
