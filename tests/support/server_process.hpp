#pragma once
// Runs the real didir with standard output on a pseudo-terminal, so that its
// log lines go to standard error, which the test reads line by line.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes; whether it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s);

// A TCP port that was free a moment ago.
int freePort();

// A socket connected to 127.0.0.1:`port`, or -1.
int connectLoopback(int port);

// A self-signed certificate for localhost and its key, made once per test
// process (PEM files in a temporary folder removed at exit).
struct TestCertificate {
  std::string cert, key;
};
const TestCertificate& testCertificate();

// The server to test: $DIDIR_BIN when set (the sanitizer build's), else this build's.
std::string serverBinary();

class ServerProcess {
 public:
  // Starts `binary` with `args`; unless `args` names a port, a free one is added.
  explicit ServerProcess(std::vector<std::string> args = {}, std::string binary = serverBinary(),
                         std::vector<std::string> env = {});
  ~ServerProcess();  // kills and reaps
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Waits for the listen line and for the port to accept connections.
  bool waitReady(std::chrono::milliseconds timeout = 10s);
  // The first line not yet consumed by an earlier wait that contains `text`.
  std::optional<std::string> waitForLine(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // Every line written so far.
  std::vector<std::string> lines();
  // Every line so far that contains `text`.
  std::vector<std::string> linesWith(std::string_view text);
  // Exit status (or 128 + signal), once the process has ended within the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
  void signal(int sig);
  // Ends the process and starts it again with the same arguments and port.
  void restart();

 private:
  void start();
  void stop();
  void readStderr(int fd);
  void drainPty(int fd);

  std::vector<std::string> args_;
  std::string binary_;
  std::vector<std::string> env_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  size_t consumed_ = 0;  // lines before this index were matched by waitForLine
  std::string partial_;
  bool stderrClosed_ = false;
  std::thread stderrReader_, ptyReader_;
};

// Runs a command to its end with standard output on a pseudo-terminal and
// standard error captured. Returns {exit status, stderr text}.
std::pair<int, std::string> runWithPty(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 10s);
