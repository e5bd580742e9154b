/*
 * Runs each requested command in a coroutine, from credential check to reply. command() asks PAM,
 * forks a child that becomes the user and executes the program, and then collects both output
 * streams and a status pipe through three drain() coroutines while a fourth awaits the exit. They
 * share one Collect and wake the main loop by cancelling its timer. A single deadline covers the
 * whole path, and on time-out the program's group or keeper is told to end. Each way out of
 * command() posts one reply.
 */
#include "command.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "containment.hpp"
#include "file_ops.hpp"
#include "log.hpp"
#include "pam_pool.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The server gives up after 5 s; the reply must be there before that.
constexpr auto commandDeadline = 4500ms;
// How long output may still come after the program itself has exited (a
// background child may hold the pipes open).
constexpr auto outputGrace = 200ms;
constexpr size_t outputLimit = 1024 * 1024;

// Reports a failure before the program runs as one int32 CommandErr on fd 3,
// which is closed on exec, so that silence there means the program runs.
[[noreturn]] void fail(int32_t err) {
  writeAll(3, {reinterpret_cast<const char*>(&err), sizeof err});
  ::_exit(127);
}

// Runs in the forked child, once PAM has accepted the credentials: become
// the user, execute.
[[noreturn]] void commandChild(const VakuMessage& req) {
  const passwd* pw = ::getpwnam(req.Username.c_str());
  if (!pw) fail(VakuMessage_PERMISSION);
  // Copied at once, because getpwnam() returns static storage that later user lookups may
  // overwrite.
  const std::string name = pw->pw_name, home = pw->pw_dir ? pw->pw_dir : "/";
  const std::string shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  if (::geteuid() == 0) {
    // Groups come first: once setuid() has given up root, the other two calls would no longer be
    // permitted.
    if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) fail(VakuMessage_SYSCALL);
    if (::getuid() != uid || ::geteuid() != uid) fail(VakuMessage_SYSCALL);
  } else if (uid != ::getuid()) {
    fail(VakuMessage_PERMISSION);  // only root can act as someone else
  }
  if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) fail(VakuMessage_SYSCALL);
  ::clearenv();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USER", name.c_str(), 1);
  ::setenv("LOGNAME", name.c_str(), 1);
  ::setenv("SHELL", shell.c_str(), 1);
  ::setenv("PATH",
           uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" : "/usr/local/bin:/usr/bin:/bin",
           1);
  // Applied after the defaults, so a request may replace PATH or HOME; the PATH left here is the
  // one execvp() searches when the name has no slash.
  for (const auto& [key, value] : req.Env)
    if (!key.empty() && key.find('=') == std::string::npos && key.find('\0') == std::string::npos)
      ::setenv(key.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(req.Name.c_str()));
  for (const auto& p : req.Params) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // set after setuid, which clears it
  ::execvp(argv[0], argv.data());
  fail(errno == ENOENT || errno == ENOTDIR ? VakuMessage_NOTFOUND
       : errno == EACCES                   ? VakuMessage_PERMISSION
                                           : VakuMessage_SYSCALL);
}

struct Pipes {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  bool open() {
    return ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0 && ::pipe2(status, O_CLOEXEC) == 0;
  }
  void closeAll() {
    for (int* p : {out, err, status})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]), p[i] = -1;
  }
};

// What the parent collects while the command runs.
struct Collect {
  explicit Collect(asio::any_io_executor ex) : changed(ex) {}
  std::string out, err, status;
  int open = 3;  // pipes not yet at their end
  bool exited = false;
  asio::steady_timer changed;  // woken on every change
};

// Holding a share of Collect keeps `into` valid even if command() has already replied and gone.
// With 1,048,000 bytes stored under a limit of 1,048,576, a read of 1,000 adds 576 and drops 424.
// End of file and read errors both count the pipe as finished.
asio::awaitable<void> drain(std::shared_ptr<Collect> c, asio::posix::stream_descriptor pipe, std::string* into,
                            size_t limit) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Read on past the limit, so that the program never blocks on a full pipe.
    if (into->size() < limit) into->append(buf, 0, std::min(n, limit - into->size()));
  }
  --c->open;
  c->changed.cancel();
}

std::string errText(int32_t err) {
  auto it = VakuMessage_CommandErr_name.find(err);
  return it != VakuMessage_CommandErr_name.end() ? it->second : std::to_string(err);
}

asio::awaitable<void> command(AgentContext& ctx, std::shared_ptr<OutQueue> out, CommandBounds bounds, VakuMessage req) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = asio::steady_timer::clock_type::now() + commandDeadline;
  VakuMessage reply;
  reply.Type = VakuMessage_COMMAND;
  reply.Id = req.Id;

  // The deadline is fixed before this check, so a check taking 1.5 s leaves the program 3 s.
  PamVerdict verdict = co_await bounds.pam->check(req.Username, req.Password, deadline);
  if (verdict != PamVerdict::accepted) {
    reply.Err = verdict == PamVerdict::refused ? VakuMessage_PERMISSION : VakuMessage_TIMEOUT;
    agentLog("command", req.Id, req.Name, "as", req.Username + ":", errText(reply.Err),
             verdict == PamVerdict::busy ? "(too many credential checks waiting)" : "");
    out->post(encodeMessage(reply));
    co_return;
  }

  const std::string group = bounds.containment->newGroup();
  Pipes p;
  pid_t pid = -1;
  if (p.open()) pid = ::fork();
  if (pid == 0) {
    resetChildSignals();
    ::setsid();  // its own process group, killed as one on time-out
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(p.out[1], 1);
    ::dup2(p.err[1], 2);
    ::dup2(p.status[1], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    closeFdsFrom(4);
    // With a group, this process joins it and then becomes the program itself, so whatever it
    // starts is in the group too. Without one it stays as the keeper and the program runs in a
    // child of it. Neither branch returns.
    if (!group.empty()) {
      if (!joinGroup(group)) fail(VakuMessage_SYSCALL);
      commandChild(req);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    keepCommand([&] { commandChild(req); });
  }
  // Reached when a pipe could not be made as well as when fork() failed, as pid starts at -1.
  if (pid < 0) {
    bounds.containment->releaseGroup(group, false);
    p.closeAll();
    agentLog("command", req.Id, req.Name, "cannot start:", std::strerror(errno));
    reply.Err = VakuMessage_SYSCALL;
    out->post(encodeMessage(reply));
    co_return;
  }
  // The write ends are closed next because a pipe reaches its end only when no process holds one;
  // with the parent's copy open, drain() would wait for ever.
  auto child = ctx.children.watch(pid);
  ::close(p.out[1]);
  ::close(p.err[1]);
  ::close(p.status[1]);
  auto c = std::make_shared<Collect>(ex);
  asio::co_spawn(ex, drain(c, asio::posix::stream_descriptor(ex, p.out[0]), &c->out, outputLimit), asio::detached);
  asio::co_spawn(ex, drain(c, asio::posix::stream_descriptor(ex, p.err[0]), &c->err, outputLimit), asio::detached);
  asio::co_spawn(ex, drain(c, asio::posix::stream_descriptor(ex, p.status[0]), &c->status, sizeof(int32_t)),
                 asio::detached);
  asio::co_spawn(
      ex,
      [c, child]() -> asio::awaitable<void> {
        co_await child->wait();
        c->exited = true;
        c->changed.cancel();
      },
      asio::detached);

  auto until = deadline;
  bool timedOut = false;
  // Each change wakes the wait and the conditions are tested again. An exit at 1.0 s moves `until`
  // to 1.2 s, and min() stops later rounds from pushing it back; an exit at 4.4 s keeps the 4.5 s
  // deadline.
  while (!(c->exited && c->open == 0)) {
    auto now = asio::steady_timer::clock_type::now();
    if (now >= until) {
      // A program that exited while something else holds its pipes has not timed out; its exit
      // code is still reported.
      timedOut = !c->exited;
      break;
    }
    if (c->exited) until = std::min(until, now + outputGrace);
    c->changed.expires_at(until);
    co_await c->changed.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (timedOut) {
    // Everything the command started ends with it: the whole group, or the
    // whole tree its keeper adopted.
    if (!group.empty()) {
      child->killGroup(SIGKILL);
    } else {
      // Here the child is the keeper, which ends the tree on SIGTERM; SIGKILL first would stop it
      // from doing so.
      child->kill(SIGTERM);
      asio::co_spawn(
          ex,
          [child]() -> asio::awaitable<void> {
            if (!co_await child->waitFor(2s)) child->killGroup(SIGKILL);
          },
          asio::detached);
    }
    reply.Err = VakuMessage_TIMEOUT;
  } else if (c->status.size() == sizeof(int32_t)) {
    std::memcpy(&reply.Err, c->status.data(), sizeof(int32_t));
  } else {
    reply.Code = exitCode(child->status());
  }
  // A time-out still returns what was printed so far; other errors return no output.
  if (reply.Err == VakuMessage_NONE || reply.Err == VakuMessage_TIMEOUT) {
    reply.StdOut = std::move(c->out);
    reply.StdErr = std::move(c->err);
  }
  // After a normal exit, background processes in the group are left running and its directory is
  // removed later, once empty.
  bounds.containment->releaseGroup(group, timedOut);
  agentLog("command", req.Id, req.Name, "as", req.Username + ":",
           reply.Err ? errText(reply.Err) : "exit " + std::to_string(reply.Code));
  out->post(encodeMessage(reply));
}

}  // namespace

// The coroutine owns its queue, bounds and request, but holds ctx by reference, so ctx must
// outlive it.
void runCommand(AgentContext& ctx, std::shared_ptr<OutQueue> out, CommandBounds bounds, VakuMessage request) {
  asio::co_spawn(ctx.io, command(ctx, std::move(out), std::move(bounds), std::move(request)), asio::detached);
}
