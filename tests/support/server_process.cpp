/*
 * Starts programs under test as child processes and lets a test follow their stderr, exit status
 * and port. spawn gives the child a pty for stdout and a pipe for stderr; one thread splits stderr
 * into lines_ and another discards the pty output. waitForLine and waitReady sleep or poll on that
 * shared state, which mutex_ guards, while stop and restart must end the child before they can
 * join the readers. runWithPty does the same for a single run without a ServerProcess, and the
 * remaining helpers supply ports, certificates and timed waiting.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/web_login.hpp"

namespace {

bool portAccepts(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Forks `argv` with stdout on a new pty and stderr on a pipe.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& stderrFd, int& ptyFd) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  int errPipe[2];
  // O_CLOEXEC closes both original pipe ends at execv, while the copy that dup2 puts on descriptor
  // 2 does not inherit the flag and stays open as the child's stderr.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(slave, 1);
    ::dup2(errPipe[1], 2);
    ::close(master);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(errPipe[1]);
  // The parent's copies of slave and of the pipe's write end are closed by now; if they stayed
  // open, the readers would never see the end of the output.
  stderrFd = errPipe[0];
  ptyFd = master;
  return pid;
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Outside the ephemeral range, so that no client's own port can take it
// between this check and the server's bind.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const TestCertificate& testCertificate() {
  static const TestCertificate made = [] {
    char dir[] = "/tmp/didir-cert-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    // Static so that the captureless atexit handler can reach it. The handler is registered after
    // folder is built, so it runs before folder is destroyed.
    static std::string folder = dir;
    std::atexit([] { std::system(("rm -rf " + folder).c_str()); });
    TestCertificate c{folder + "/cert.pem", folder + "/key.pem"};
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-days 2 -keyout " +
        c.key + " -out " + c.cert + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return c;
  }();
  return made;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it is tried at least once even with a zero
  // timeout, and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int freePort() {
  static std::mt19937 random(std::random_device{}());
  for (;;) {
    int port = std::uniform_int_distribution<int>(10000, 30000)(random);
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // With IPV6_V6ONLY off the bind covers IPv4 as well, so a port taken on either is rejected.
    // The probe is closed before returning, so the port is found but not reserved.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

std::string serverBinary() {
  const char* bin = std::getenv("DIDIR_BIN");
  return bin && *bin ? bin : DIDIR_BIN;
}

ServerProcess::ServerProcess(std::vector<std::string> args, std::string binary, std::vector<std::string> env)
    : args_(std::move(args)), binary_(std::move(binary)), env_(std::move(env)) {
  // Any argument containing "port" counts, in whatever spelling. No port is chosen then, and
  // waitReady takes it from the "Listen on:" line when port_ is 0.
  bool hasPort =
      std::any_of(args_.begin(), args_.end(), [](const std::string& a) { return a.find("port") != std::string::npos; });
  if (!hasPort) {
    port_ = freePort();
    args_.push_back("-port");
    args_.push_back(std::to_string(port_));
  }
  // A user's "/ws" needs a login: every test server knows the test user.
  bool hasUsers = std::any_of(args_.begin(), args_.end(), [](const std::string& a) {
    return a == "-users" || a == "--users" || a.starts_with("-users=") || a.starts_with("--users=");
  });
  if (!hasUsers && (binary_ == serverBinary() || binary_ == DIDIR_BIN)) {
    args_.push_back("-users");
    args_.push_back(testUsersFile());
  }
  start();
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::start() {
  std::vector<std::string> argv{binary_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  int errFd = -1, ptyFd = -1;
  {
    // Reset before the new readers exist, because readStderr sets stderrClosed_ at its end. lines_
    // is kept, so output from before a restart stays available.
    std::lock_guard lock(mutex_);
    status_.reset();
    stderrClosed_ = false;
    partial_.clear();
  }
  pid_ = spawn(argv, env_, errFd, ptyFd);
  stderrReader_ = std::thread([this, errFd] { readStderr(errFd); });
  ptyReader_ = std::thread([this, ptyFd] { drainPty(ptyFd); });
}

void ServerProcess::stop() {
  if (pid_ > 0) {
    // A status already stored by waitExit means the child was reaped and its pid may belong to
    // another process, so it must not be signalled. The joins come after the kill because the
    // readers finish only when the child's ends close.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = decodeStatus(st);
    }
  }
  if (stderrReader_.joinable()) stderrReader_.join();
  if (ptyReader_.joinable()) ptyReader_.join();
  pid_ = -1;
}

void ServerProcess::restart() {
  stop();
  {
    std::lock_guard lock(mutex_);
    // stop has joined the reader, so lines_ is complete here. Skipping all of it keeps waitReady
    // from matching the previous run's "Listen on:".
    consumed_ = lines_.size();
  }
  start();
}

void ServerProcess::readStderr(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read can end in mid-line: "Lis" followed by "ten on: 1\nab" yields the line "Listen on: 1"
    // and leaves "ab" in partial_ for the next read.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // A last line without a newline is still kept, and is stored under the same lock as
  // stderrClosed_, so a waiter that sees the end also sees this line.
  if (!partial_.empty()) lines_.push_back(partial_);
  partial_.clear();
  stderrClosed_ = true;
  changed_.notify_all();
}

// The output is thrown away, but it has to be read: once the pty's buffer filled up, the child
// would block writing to stdout.
void ServerProcess::drainPty(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the last holder of the slave side is gone
  }
  ::close(fd);
}

bool ServerProcess::waitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto listen = waitForLine("Listen on:", timeout);
  if (!listen) return false;
  if (port_ == 0) {  // the port came with the test's own arguments
    // "Listen on:" is 10 characters long, and atoi skips the blanks after it, so "Listen on:
    // 12345" gives 12345.
    size_t at = listen->find("Listen on:") + 10;
    port_ = std::atoi(listen->c_str() + at);
  }
  while (std::chrono::steady_clock::now() < deadline) {
    if (portAccepts(port_)) return true;
    {
      std::lock_guard lock(mutex_);
      if (stderrClosed_) return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::optional<std::string> ServerProcess::waitForLine(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t scanned = consumed_;
  for (;;) {
    for (; scanned < lines_.size(); ++scanned) {
      if (lines_[scanned].find(text) != std::string::npos) {
        // A hit uses up every line through the match: finding the second of three lines sets
        // consumed_ to 2, and later calls start at the third. A miss leaves consumed_ alone, so
        // the same lines can be searched for another text.
        consumed_ = scanned + 1;
        return lines_[scanned];
      }
    }
    if (stderrClosed_) return std::nullopt;
    // If lines arrived just as the deadline passed, scanned is behind lines_.size() and the loop
    // scans them once more before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && scanned == lines_.size()) return std::nullopt;
  }
}

std::vector<std::string> ServerProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> ServerProcess::linesWith(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(st);
      // Joining here means the last stderr lines are in lines_ when the caller gets the status. It
      // is cached in status_ because a child can be reaped only once.
      if (stderrReader_.joinable()) stderrReader_.join();
      return status_;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void ServerProcess::signal(int sig) { ::kill(pid_, sig); }

std::pair<int, std::string> runWithPty(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int errFd = -1, ptyFd = -1;
  pid_t pid = spawn(argv, {}, errFd, ptyFd);
  std::thread pty([ptyFd] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(ptyFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::close(ptyFd);
  });
  std::string err;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{errFd, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the deadline check, which kills the
    // child when no time is left; the result then carries 137.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(errFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  ::close(errFd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  pty.join();
  return {decodeStatus(st), err};
}
