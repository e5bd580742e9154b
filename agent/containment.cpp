#include "containment.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "children.hpp"
#include "file_ops.hpp"
#include "identity.hpp"

namespace {

constexpr std::string_view groupPrefix = "didir-cmd-";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writeText(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text);
  return ::close(fd) == 0 && ok;
}

// Where cgroup v2 is mounted, from the mount table; empty when it is not.
std::string unifiedMount() {
  std::istringstream mounts(readText("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    // "id parent dev root mountpoint options ... - fstype source options"
    auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (fields >> id >> parent >> dev >> root >> point) return point;
  }
  return {};
}

// The agent's own group, from the "0::" line of /proc/self/cgroup.
std::string ownGroup() {
  std::istringstream groups(readText("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

}  // namespace

Containment Containment::probe() {
  Containment c;
  std::string mount = unifiedMount(), own = ownGroup();
  if (mount.empty() || own.empty() || own.find("/..") != std::string::npos) return c;
  std::string base = mount + (own == "/" ? "" : own);
  std::string test = base + "/" + std::string(groupPrefix) + "probe-" + std::to_string(::getpid());
  if (::mkdir(test.c_str(), 0755) != 0) return c;
  bool usable = ::access((test + "/cgroup.kill").c_str(), W_OK) == 0 &&
                ::access((test + "/cgroup.procs").c_str(), W_OK) == 0 &&
                ::access((base + "/cgroup.procs").c_str(), W_OK) == 0;
  ::rmdir(test.c_str());
  if (!usable) return c;
  c.base_ = base;
  // Groups of an agent that is gone: empty ones go now, the others later.
  if (DIR* d = ::opendir(base.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.substr(0, groupPrefix.size()) != groupPrefix) continue;
      long pid = std::atol(std::string(name.substr(groupPrefix.size())).c_str());
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        c.leftover_.push_back(base + "/" + e->d_name);
    }
    ::closedir(d);
  }
  c.removeLeftovers();
  return c;
}

std::shared_ptr<Containment> Containment::shared() {
  static auto one = std::make_shared<Containment>(probe());
  return one;
}

std::string Containment::describe() const {
  return usesCgroups() ? "each in a cgroup of its own under " + base_
                       : "each under a keeper process (child subreaper); no cgroup v2 group can be made here";
}

std::string Containment::newGroup() {
  if (!usesCgroups()) return {};
  removeLeftovers();
  std::string group =
      base_ + "/" + std::string(groupPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++next_);
  if (::mkdir(group.c_str(), 0755) != 0) return {};
  return group;
}

void Containment::releaseGroup(const std::string& group, bool kill) {
  if (group.empty()) return;
  if (kill) writeText(group + "/cgroup.kill", "1");
  if (::rmdir(group.c_str()) != 0 && errno == EBUSY) leftover_.push_back(group);
}

void Containment::removeLeftovers() {
  std::erase_if(leftover_, [](const std::string& g) { return ::rmdir(g.c_str()) == 0 || errno != EBUSY; });
}

bool joinGroup(const std::string& group) { return writeText(group + "/cgroup.procs", "0"); }

namespace {

// The keeper's children as the kernel lists them; a single-threaded process's
// only task has its own id.
std::vector<pid_t> keeperChildren() {
  std::vector<pid_t> out;
  std::string self = std::to_string(::getpid());
  std::istringstream list(readText("/proc/self/task/" + self + "/children"));
  for (long pid; list >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// Kills the keeper's children round by round: a killed process's own
// children come to the keeper and are in the next round's list.
void endTree() {
  for (;;) {
    auto kids = keeperChildren();
    if (kids.empty()) {
      // Without the children list (an old kernel) at least reap what is left.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return;
    }
    for (pid_t k : kids) ::kill(k, SIGKILL);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  }
}

}  // namespace

void keepCommand(const std::function<void()>& start) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
  pid_t command = ::fork();
  if (command < 0) ::_exit(127);
  if (command == 0) {
    resetChildSignals();
    start();
    ::_exit(127);
  }
  // The command's pipes must end with it, not with the keeper.
  int devnull = ::open("/dev/null", O_RDWR);
  for (int fd = 1; fd <= 3; ++fd) ::dup2(devnull, fd);
  for (;;) {
    int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig == SIGTERM) {
      endTree();
      ::_exit(128 + SIGKILL);
    }
    int status = 0;
    for (pid_t p; (p = ::waitpid(-1, &status, WNOHANG)) > 0;)
      if (p == command) ::_exit(exitCode(status));
  }
}
