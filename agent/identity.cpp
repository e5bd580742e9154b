/*
 * Looks up a user's ids, groups, home and shell, and prepares a forked child to run as that user.
 * Both identityOf overloads go through fromPasswd, which copies the strings because the next
 * password lookup may overwrite them.
 */
#include "identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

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
  // When the array is too small the call fails and sets n to the count needed: with 40 groups the
  // second call gets room for 40. If that fails too, the list stays empty.
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(n));
  id.groups = std::move(groups);
  return id;
}

}  // namespace

Identity ownIdentity() {
  if (auto id = identityOf(::geteuid())) return *id;
  // Reached when the password database has no entry for this uid; the number then serves as the
  // name.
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

bool becomeUser(const Identity& id) {
  if (::geteuid() != 0) return ::getuid() == id.uid && ::geteuid() == id.uid;
  // Groups and gid must change before the uid, since setuid gives up the root rights both need.
  if (::setgroups(id.groups.size(), id.groups.data()) != 0) return false;
  if (::setgid(id.gid) != 0 || ::setuid(id.uid) != 0) return false;
  return ::getuid() == id.uid && ::geteuid() == id.uid && ::getegid() == id.gid;
}

void resetChildSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The calls for SIGKILL and SIGSTOP fail harmlessly. Handlers go before the mask opens, so a
  // pending signal cannot reach one.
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
