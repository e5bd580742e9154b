#pragma once
// The processes a benchmark run starts (didir, nginx, idle clients, wrk) and
// what /proc tells about them.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool waitPort(uint16_t port, std::chrono::milliseconds bound);

// CPU seconds (user + system) from /proc/PID/stat and /proc/PID/task/TID/stat.
double processCpuSeconds(pid_t pid);
double threadCpuSeconds(pid_t pid, pid_t tid);
uint64_t rssKiB(pid_t pid);                // VmRSS of /proc/PID/status
int openFiles(pid_t pid);                  // entries of /proc/PID/fd
std::vector<pid_t> childrenOf(pid_t pid);  // scanned from /proc/*/stat

// Raises this process's open-file limit to its hard limit; returns it.
uint64_t raiseOpenFileLimit();

// How a child's standard streams are wired.
struct ChildIo {
  enum Kind { inherit, pipe, pty, file, null };
  Kind in = null, out = inherit, err = inherit;
  std::string outFile, errFile;  // for `file`
  std::vector<int> cpus;         // the CPUs it may run on; empty: any
};

// A child process; ended and reaped on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildIo& io);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int outFd() const { return out_; }  // pipe or pty master
  int errFd() const { return err_; }
  // Hands the descriptor over: the caller closes it.
  int takeOut() { return std::exchange(out_, -1); }
  int takeErr() { return std::exchange(err_, -1); }

  bool writeLine(const std::string& line);
  // The next line of standard output (pipe), within the bound.
  std::optional<std::string> readLine(std::chrono::milliseconds bound);
  // The rest of standard output until the process closes it, within the bound.
  std::string readAll(std::chrono::milliseconds bound);
  // Waits for the end within the bound; the exit status, or 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds bound);
  // Sends `sig`, waits within the bound, then SIGKILL.
  int stop(int sig, std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// didir with standard output on a pseudo-terminal, so that it logs to
// standard error, whose lines are kept in a file and counted as they come.
class DidirProcess {
 public:
  // `watched`: the texts whose lines are counted.
  // `extraArgs`: options after -port and -users; with "-cert" the server
  // speaks TLS, the login too.
  DidirProcess(const std::string& binary, uint16_t port, const std::string& logFile, std::vector<std::string> watched,
               std::vector<int> cpus = {}, std::vector<std::string> extraArgs = {});
  ~DidirProcess();
  pid_t pid() const { return child_->pid(); }
  uint16_t port() const { return port_; }
  bool waitReady(std::chrono::milliseconds bound);
  // Waits until at least `n` lines containing `text` came since the start.
  bool waitCount(const std::string& text, uint64_t n, std::chrono::milliseconds bound);
  uint64_t count(const std::string& text);
  bool alive();
  void stop();
  // "sid=…" of a fresh login as the bench's own web user; empty on failure.
  std::string loginCookie();

 private:
  void readLog(int fd);
  uint16_t port_;
  bool tls_ = false;
  std::vector<std::string> watched_;
  std::unique_ptr<Child> child_;
  std::thread reader_, ptyDrain_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, uint64_t> counts_;
  bool ended_ = false;
  std::string logFile_;
};
