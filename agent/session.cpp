#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_ops.hpp"
#include "log.hpp"
#include "transfers.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr size_t outputPiece = 16 * 1024;
// Typed input that the program does not read is not held without bound.
constexpr size_t inputBacklog = 1024 * 1024;

std::string sessionMessage(VakuMessage_Type type, const std::string& sid, VakuMessage_FileCode code = VakuMessage_START) {
  VakuMessage m;
  m.Type = type;
  m.Sid = sid;
  m.Code = code;
  return encodeMessage(m);
}

}  // namespace

Session::Session(AgentContext& ctx, std::string sid, std::shared_ptr<OutQueue> out,
                 std::function<void(const std::string&)> onEnded)
    : ctx_(ctx), sid_(std::move(sid)), out_(std::move(out)), onEnded_(std::move(onEnded)), master_(ctx.io),
      grace_(ctx.io) {}

bool Session::start() {
  std::vector<char*> argv;
  for (auto& a : ctx_.program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    agentLog("session", sid_, "cannot open a terminal:", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    resetChildSignals();
    closeFdsFrom(3);
    ::setenv("TERM", "xterm-256color", 1);
    ::execvp(argv[0], argv.data());
    std::string why = std::string("didir-agent: cannot run ") + argv[0] + ": " + std::strerror(errno) + "\r\n";
    writeAll(2, why);
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  program_ = ctx_.children.watch(pid);
  master_.assign(master);
  // A program that is not a login program runs as the agent's own user from
  // the start, so file work is that user's at once.
  if (!ctx_.programIsLogin) user_ = ctx_.own;
  agentLog("session", sid_, "terminal started:", ctx_.program[0], "pid", pid);
  asio::co_spawn(ctx_.io, pumpOutput(), asio::detached);
  asio::co_spawn(ctx_.io, watchProgram(), asio::detached);
  return true;
}

asio::awaitable<void> Session::pumpOutput() {
  auto self = shared_from_this();
  std::string buf(outputPiece, '\0');
  for (;;) {
    // Sent as it comes: a keystroke's echo goes out in its own message.
    auto [ec, n] = co_await master_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || ended_) break;  // EIO: nothing holds the terminal open any more
    VakuMessage m;
    m.Type = VakuMessage_TTY;
    m.Sid = sid_;
    m.Data.assign(buf, 0, n);
    if (!co_await out_->push(encodeMessage(m), OutQueue::Lane::interactive)) break;
  }
  if (!ended_) agentLog("session", sid_, "terminal program ended");
  end(true);
}

asio::awaitable<void> Session::watchProgram() {
  auto self = shared_from_this();
  int status = co_await program_->wait();
  if (ended_) co_return;
  agentLog("session", sid_, "terminal program exited with", exitCode(status));
  // A background job may keep the terminal open; the session still ends,
  // after a moment for the last output.
  grace_.expires_after(200ms);
  co_await grace_.async_wait(asio::as_tuple(asio::use_awaitable));
  end(true);
}

void Session::input(std::string data) {
  if (ended_) return;
  if (pendingInput_.size() + data.size() > inputBacklog) return;
  pendingInput_ += data;
  if (writing_) return;
  writing_ = true;  // set before the writer starts, so that only one ever runs
  asio::co_spawn(ctx_.io, writeInput(), asio::detached);
}

asio::awaitable<void> Session::writeInput() {
  auto self = shared_from_this();
  while (!ended_ && !pendingInput_.empty()) {
    std::string chunk = std::move(pendingInput_);
    pendingInput_.clear();
    auto [ec, n] = co_await asio::async_write(master_, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  writing_ = false;
}

void Session::resize(std::uint32_t cols, std::uint32_t rows) {
  if (ended_ || cols == 0 || rows == 0 || cols > 0xffff || rows > 0xffff) return;
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_.native_handle(), TIOCSWINSZ, &size);  // the kernel sends SIGWINCH
}

// How a terminal's login is known to have succeeded: a login program (login
// as root, su otherwise) forks the user's shell only after PAM accepted the
// password, and that child drops root before it executes the shell. So the
// login counts once a direct child of the terminal program runs, with all
// its user ids settled, the very executable that the password database names
// as that user's shell; the user is that child's uid. A process still
// between fork and exec, or a PAM helper, does not match. The result is kept
// for the rest of the session; file work then runs in a child that has
// dropped to exactly that user (setgroups/setgid/setuid), never as the agent.
std::optional<Identity> Session::fileUser() {
  if (user_ || ended_) return user_;
  if (auto uid = loggedInUser(program_->pid())) {
    if (::geteuid() != 0 && *uid != ctx_.own.uid) return std::nullopt;  // cannot act as another user
    user_ = identityOf(*uid);
    if (user_) agentLog("session", sid_, "login as", user_->name, "seen: file transfers allowed");
  }
  return user_;
}

void Session::upfile(VakuMessage& msg) {
  if (ended_) return;
  switch (msg.Code) {
    case VakuMessage_START: {
      if (upload_) upload_->cancel();
      upload_.reset();
      auto user = fileUser();
      auto base = uploadBaseName(msg.Name);
      if (!user || !base) {
        agentLog("session", sid_, "upload refused:", !user ? "nobody has logged in at its terminal yet" : "bad file name");
        out_->post(sessionMessage(VakuMessage_UPFILE, sid_, VakuMessage_CANCELED));
        return;
      }
      upload_ = Upload::start(ctx_, out_, sid_, *user, *base, msg.Size);
      return;
    }
    case VakuMessage_FILEDATA:
      if (upload_) upload_->data(std::move(msg.Data));
      return;
    case VakuMessage_CANCELED:
      if (upload_) upload_->cancel();
      upload_.reset();
      return;
    default:
      return;
  }
}

void Session::downfile(VakuMessage& msg) {
  if (ended_) return;
  if (msg.Code == VakuMessage_CANCELED) {
    if (download_) download_->cancel();
    download_.reset();
    return;
  }
  if (msg.Code != VakuMessage_START) return;
  const std::string& name = msg.Name;
  bool isDir = name.empty() || name.back() == '/';
  auto user = fileUser();
  if (!user || name.find('\0') != std::string::npos) {
    agentLog("session", sid_, "file request refused:", !user ? "nobody has logged in at its terminal yet" : "bad name");
    out_->post(isDir ? emptyListing(sid_) : sessionMessage(VakuMessage_DOWNFILE, sid_, VakuMessage_CANCELED),
               OutQueue::Lane::bulk);
    return;
  }
  if (isDir) {
    std::weak_ptr<Session> weak = shared_from_this();
    auto wanted = [weak] {
      auto s = weak.lock();
      return s && !s->ended_;
    };
    startListing(ctx_, out_, sid_, *user, name.empty() ? "/" : name, !name.empty(), wanted);
    return;
  }
  if (download_) download_->cancel();
  download_ = Download::start(ctx_, out_, sid_, *user, name);
}

void Session::end(bool tellServer) {
  if (ended_) return;
  ended_ = true;
  if (tellServer) out_->post(sessionMessage(VakuMessage_LOGOUT, sid_));
  if (upload_) upload_->cancel();
  if (download_) download_->cancel();
  upload_.reset();
  download_.reset();
  grace_.cancel();
  boost::system::error_code ec;
  master_.close(ec);  // hangs the terminal up: SIGHUP to its session
  if (program_ && !program_->exited()) {
    program_->killGroup(SIGHUP);
    auto program = program_;
    asio::co_spawn(
        ctx_.io,
        [program]() -> asio::awaitable<void> {
          if (!co_await program->waitFor(2s)) program->killGroup(SIGKILL);
        },
        asio::detached);
  }
  agentLog("session", sid_, "ended");
  if (auto done = std::move(onEnded_)) done(sid_);
}
