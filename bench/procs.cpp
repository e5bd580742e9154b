/*
 * Starts and supervises the processes of a bench run, and reads their CPU time, memory and
 * descriptors from /proc. Child forks and execs one program, wires its standard streams and reaps
 * it; its exit status is kept after the first successful wait. DidirProcess builds on Child with
 * two threads: one copies the server's standard error to a log file and counts watched texts under
 * a mutex, the other drains its terminal. Waiters sleep on a condition variable that the log
 * thread signals. Wait for waitReady before loginCookie, which needs a listening server.
 */
#include "procs.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A file that cannot be opened gives an empty string, which the /proc readers below treat as a
// process that has gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime of a stat line; the command name may hold blanks and parentheses.
double statCpu(const std::string& text) {
  // The last parenthesis is the one that ends the command name, whatever the name contains; the
  // state begins two characters after it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // fields after the name start with the state (field 3); utime is field 14
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: with 100 ticks a second, utime 150 and stime 50 give 2.0
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Follows the shell's convention of 128 plus the signal number, so a child ended by SIGKILL (9)
// gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Never negative, because poll takes a negative timeout as "wait for ever".
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Tries candidates by binding them and returns 0 when 4000 in a row are taken. The probe socket is
// closed again, so the port is not reserved for the caller.
uint16_t freePort() {
  // Below the ephemeral range, so that no client socket of the run (nor one
  // of its TIME_WAIT leftovers) can hold it; free on every address, as the
  // servers bind it.
  static std::atomic<unsigned> next{20000 + static_cast<unsigned>(::getpid()) % 8000};
  for (int tries = 0; tries < 4000; ++tries) {
    // Stays within 20000 to 31999. The start depends on the pid, so that runs side by side tend to
    // begin at different ports: pid 4000 starts the counter at 24000, and 24000 % 12000 = 0 gives
    // port 20000. The atomic counter gives concurrent callers different candidates.
    uint16_t port = static_cast<uint16_t>(20000 + next.fetch_add(1) % 12000);
    bool ok;
    if (int fd = ::socket(AF_INET6, SOCK_STREAM, 0); fd >= 0) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_any;
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
    } else {  // no IPv6
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = loopback(port);
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
    }
    if (ok) return port;
  }
  return 0;
}

// Tries at least once, even when the bound is zero or already past. Each try takes a new socket,
// because the state of a socket after a failed connect is not portable to build on.
bool waitPort(uint16_t port, Ms bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
    // nothing announces a listening socket: probe again shortly
    std::this_thread::sleep_for(Ms(10));
  }
}

double processCpuSeconds(pid_t pid) { return statCpu(readFile("/proc/" + std::to_string(pid) + "/stat")); }

double threadCpuSeconds(pid_t pid, pid_t tid) {
  return statCpu(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"));
}

uint64_t rssKiB(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  // A line such as "VmRSS:   5120 kB" gives 5120: stoull skips the leading blanks and stops at the
  // unit. A process that has gone, or has no such line, gives 0.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// The names "." and ".." are not descriptors and are skipped. -1 means the directory could not be
// opened, which keeps it apart from a count of 0.
int openFiles(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

// Finds direct children only, by comparing the parent pid of every process in /proc. A process
// that ends during the scan has no readable stat text and is passed over.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> kids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return kids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string text = readFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) kids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(dir);
  return kids;
}

// An unprivileged process may raise its soft limit up to the hard one. The limit is read back at
// the end, so the result is what is really in force.
uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// ---- Child

Child::Child(const std::vector<std::string>& argv, const ChildIo& io) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int ptyMaster = -1, ptySlave = -1;
  if (io.in == ChildIo::pipe && ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (io.out == ChildIo::pipe && ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (io.err == ChildIo::pipe && ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (io.out == ChildIo::pty) {
    if (::openpty(&ptyMaster, &ptySlave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(ptyMaster, F_SETFD, FD_CLOEXEC);
    ::fcntl(ptySlave, F_SETFD, FD_CLOEXEC);
  }
  std::vector<char*> cargv;
  // execvp wants char* but does not change the strings; the pointers stay valid because argv
  // outlives the fork.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // Taken before the fork, so the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  // Linux ties the death signal requested in the child to the thread that forked, so that thread
  // has to live as long as the child is meant to.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // However the run ends, what it started ends with it (nginx takes its
    // workers along on SIGTERM).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before the prctl took effect, no signal would ever come; a changed parent
    // pid shows this and the child leaves at once.
    if (::getppid() != parent) ::_exit(1);
    // Puts one standard stream in place. dup2 gives the target without the close-on-exec flag, so
    // the stream survives the exec although the pipe and terminal descriptors carry it.
    auto wire = [](ChildIo::Kind kind, int target, int pipeEnd, const std::string& file, int pty) {
      int fd = -1;
      switch (kind) {
        case ChildIo::inherit:
          return;
        case ChildIo::pipe:
          fd = pipeEnd;
          break;
        case ChildIo::pty:
          fd = pty;
          break;
        case ChildIo::file:
          fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
          break;
        case ChildIo::null:
          fd = ::open("/dev/null", O_RDWR);
          break;
      }
      ::dup2(fd, target);
    };
    wire(io.in, 0, inPipe[0], "", -1);
    wire(io.out, 1, outPipe[1], io.outFile, ptySlave);
    wire(io.err, 2, errPipe[1], io.errFile, -1);
    // Set before the exec, so the program and every thread or process it starts inherit the CPU
    // set.
    if (!io.cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : io.cpus) CPU_SET(c, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    ::close_range(3, ~0U, 0);  // no socket of the generator leaks into the child
    ::execvp(cargv[0], cargv.data());
    // Reached only when execvp failed. The text goes to the child's own standard error, wherever
    // that was wired, and the parent sees status 127.
    std::fprintf(stderr, "cannot run %s: %s\n", cargv[0], std::strerror(errno));
    ::_exit(127);
  }
  // Gives -1 on a kernel without pidfds; wait then sleeps in short steps.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (inPipe[0] >= 0) {
    ::close(inPipe[0]);
    in_ = inPipe[1];
  }
  // The parent must drop its copy of the write end, or reads from out_ would never see the end of
  // the output. The same holds for the error pipe.
  if (outPipe[1] >= 0) {
    ::close(outPipe[1]);
    out_ = outPipe[0];
  }
  if (errPipe[1] >= 0) {
    ::close(errPipe[1]);
    err_ = errPipe[0];
  }
  // With the parent's slave closed, reads from the master fail once the child side has closed its
  // own, which ends the loops that read it.
  if (ptySlave >= 0) {
    ::close(ptySlave);
    out_ = ptyMaster;
  }
}

// The kill comes first and the child is reaped, so no zombie remains when the descriptors are
// closed.
Child::~Child() {
  stop(SIGKILL, Ms(5000));
  for (int fd : {in_, out_, err_, pidfd_})
    if (fd >= 0) ::close(fd);
}

// True only if the whole line went out in a single write; false as well when standard input is not
// a pipe.
bool Child::writeLine(const std::string& line) {
  std::string data = line + "\n";
  return in_ >= 0 && ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// Bytes after the newline stay in pending_ for the next call: "ab\ncd" returns "ab" and keeps
// "cd". On a timeout or the end of output the unfinished line stays there too, where readAll can
// still fetch it.
std::optional<std::string> Child::readLine(Ms bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Begins with what readLine left over, then collects until the end of output or the bound. The
// caller cannot tell the two apart from the result.
std::string Child::readAll(Ms bound) {
  auto deadline = Clock::now() + bound;
  std::string all = std::exchange(pending_, {});
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// waitpid can reap a child only once, so the status is cached for later calls. A bound of 0 is a
// single check without blocking. No value means that the child still runs or that waitpid failed.
std::optional<int> Child::wait(Ms bound) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + bound;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(st);
      return status_;
    }
    if (r < 0) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    // The pidfd becomes readable when the child exits, so this wakes at once; the loop then calls
    // waitpid again before it looks at the deadline.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, msLeft(deadline));
    } else {
      std::this_thread::sleep_for(Ms(5));  // no pidfd: a short bounded re-check
    }
  }
}

int Child::stop(int sig, Ms bound) {
  // A reaped child gets no signal, since its pid may by now belong to another process.
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  // A child that outlasts the bound is killed outright. The result is the decoded status, for
  // instance 143 after SIGTERM, or -1 when none could be had.
  if (auto st = wait(bound)) return *st;
  ::kill(pid_, SIGKILL);
  return wait(Ms(5000)).value_or(-1);
}

// ---- DidirProcess

DidirProcess::DidirProcess(const std::string& binary, uint16_t port, const std::string& logFile,
                           std::vector<std::string> watched, std::vector<int> cpus, std::vector<std::string> extraArgs)
    : port_(port),
      tls_(std::find(extraArgs.begin(), extraArgs.end(), "-cert") != extraArgs.end()),
      watched_(std::move(watched)),
      logFile_(logFile) {
  // Added before the log thread starts, since that thread counts only the texts in this list and
  // waitReady depends on this one.
  watched_.push_back("Listen on:");
  // A user's "/ws" needs a login: the bench logs in as a user of its own.
  std::string users = logFile_ + ".users";
  // openssl prints the hash with its newline, so "bench:" in front makes a complete line. Name and
  // password must match the form that loginCookie posts.
  if (FILE* p = ::popen("openssl passwd -6 -salt benchsalt bench-pass", "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, p)) std::ofstream(users) << "bench:" << line;
    ::pclose(p);
  }
  std::vector<std::string> argv{binary, "-port", std::to_string(port), "-users", users};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  child_ = std::make_unique<Child>(
      std::move(argv),
      ChildIo{.in = ChildIo::null, .out = ChildIo::pty, .err = ChildIo::pipe, .cpus = std::move(cpus)});
  int errFd = child_->takeErr(), ptyFd = child_->takeOut();
  // The threads start last, when the members they use are set. Each closes the descriptor it was
  // given.
  reader_ = std::thread([this, errFd] { readLog(errFd); });
  // Output is read only to be thrown away, so the server cannot block on a full terminal buffer.
  ptyDrain_ = std::thread([ptyFd] {
    char buf[4096];
    while (::read(ptyFd, buf, sizeof buf) > 0) {
    }
    ::close(ptyFd);
  });
}

DidirProcess::~DidirProcess() { stop(); }

// The child has to end first: both threads leave their loops only when its output closes. A second
// call is harmless, because the status is cached and joined threads are no longer joinable, so the
// destructor may call it again.
void DidirProcess::stop() {
  if (child_) child_->stop(SIGTERM, Ms(5000));
  if (reader_.joinable()) reader_.join();
  if (ptyDrain_.joinable()) ptyDrain_.join();
}

bool DidirProcess::alive() { return child_ && !child_->wait(Ms(0)); }

void DidirProcess::readLog(int fd) {
  FILE* log = std::fopen(logFile_.c_str(), "a");
  std::string partial;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (log) std::fwrite(buf, 1, static_cast<size_t>(n), log);
    partial.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mutex_);
    size_t start = 0, nl;
    // Only complete lines are counted; a line cut by the end of a read stays in `partial` until
    // its rest arrives. A line counts once per watched text, however often it holds it, and counts
    // for each text it holds.
    while ((nl = partial.find('\n', start)) != std::string::npos) {
      std::string_view line(partial.data() + start, nl - start);
      for (const auto& w : watched_)
        if (line.find(w) != std::string_view::npos) ++counts_[w];
      start = nl + 1;
    }
    partial.erase(0, start);
    changed_.notify_all();
  }
  if (log) std::fclose(log);
  ::close(fd);
  // Tells waiters that no more lines will come, so waitCount returns without using up its bound.
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

// Waits for the total since the start, not for n new lines. The count is checked again after the
// wait, because the wait also ends when the log does. A text that is not watched stays at 0.
bool DidirProcess::waitCount(const std::string& text, uint64_t n, Ms bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return ended_ || counts_[text] >= n; }) && counts_[text] >= n;
}

uint64_t DidirProcess::count(const std::string& text) {
  std::lock_guard lock(mutex_);
  return counts_[text];
}

// The two steps share one bound: the port gets the time that the log line left over, and at least
// one try.
bool DidirProcess::waitReady(Ms bound) {
  auto deadline = Clock::now() + bound;
  return waitCount("Listen on:", 1, bound) && waitPort(port_, std::chrono::duration_cast<Ms>(deadline - Clock::now()));
}

// Logs in over a plain or TLS connection and returns the cookie text, or an empty string when any
// step fails. The request asks the server to close the connection, which is what ends the read
// loop.
std::string DidirProcess::loginCookie() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string body = "username=bench&password=bench-pass";
  std::string request =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply;
  // Limits each single read to five seconds, so a silent server cannot hold the run up for ever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Both pointers stay null without TLS, and the code below uses that to choose between the SSL
  // calls and the plain socket calls.
  SSL_CTX* ctx = tls_ ? SSL_CTX_new(TLS_client_method()) : nullptr;
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (open && ssl) {
    SSL_set_fd(ssl, fd);
    open = SSL_connect(ssl) == 1;
  }
  int size = static_cast<int>(request.size());
  if (open &&
      (ssl ? SSL_write(ssl, request.data(), size) : ::send(fd, request.data(), request.size(), MSG_NOSIGNAL)) == size) {
    char buf[4096];
    for (int n; (n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0))) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and the close
  // below is still needed.
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 200")) return {};
  // The body starts four characters after the start of the blank line, and its first 32 characters
  // become the session id. A shorter body counts as a failed login.
  std::size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos || reply.size() - at - 4 < 32) return {};
  return "sid=" + reply.substr(at + 4, 32);
}
