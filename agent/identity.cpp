#include "identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::optional<Identity> fromPasswd(const passwd* pw) {
  if (!pw) return std::nullopt;
  Identity id;
  id.uid = pw->pw_uid;
  id.gid = pw->pw_gid;
  id.name = pw->pw_name;
  id.home = pw->pw_dir ? pw->pw_dir : "/";
  id.shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(n));
  id.groups = std::move(groups);
  return id;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent pid from /proc/<pid>/stat; the command name may hold blanks and
// parentheses, so the fields are counted after its last ')'.
std::optional<pid_t> parentOf(const std::string& pid) {
  std::string stat = readFile("/proc/" + pid + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

// Real, effective, saved and file-system user id, when all four agree.
std::optional<uid_t> settledUid(const std::string& pid) {
  std::istringstream status(readFile("/proc/" + pid + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    long r = -1, e = -1, s = -1, f = -1;
    if (!(ids >> r >> e >> s >> f) || r != e || r != s || r != f) return std::nullopt;
    return static_cast<uid_t>(r);
  }
  return std::nullopt;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Identity ownIdentity() {
  if (auto id = identityOf(::geteuid())) return *id;
  Identity id;
  id.uid = ::geteuid();
  id.gid = ::getegid();
  id.name = std::to_string(id.uid);
  id.home = "/";
  id.shell = "/bin/sh";
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    id.groups.resize(static_cast<size_t>(n));
    n = ::getgroups(n, id.groups.data());
    id.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return id;
}

std::optional<Identity> identityOf(uid_t uid) { return fromPasswd(::getpwuid(uid)); }
std::optional<Identity> identityOf(const std::string& name) { return fromPasswd(::getpwnam(name.c_str())); }

std::optional<uid_t> loggedInUser(pid_t loginPid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<uid_t> found;
  while (dirent* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(pid) != loginPid) continue;
    auto uid = settledUid(pid);
    if (!uid) continue;
    auto user = identityOf(*uid);
    if (user && sameFile("/proc/" + pid + "/exe", user->shell)) {
      found = uid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

bool becomeUser(const Identity& id) {
  if (::geteuid() != 0) return ::getuid() == id.uid && ::geteuid() == id.uid;
  if (::setgroups(id.groups.size(), id.groups.data()) != 0) return false;
  if (::setgid(id.gid) != 0 || ::setuid(id.uid) != 0) return false;
  return ::getuid() == id.uid && ::geteuid() == id.uid && ::getegid() == id.gid;
}

void resetChildSignals() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void closeFdsFrom(int lowest) {
  if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
}
