/*
 * Runs a program on a pseudo-terminal and carries bytes between it and the connection's queue,
 * with file transfers alongside. start() forks the child and spawns the coroutines: pumpOutput()
 * feeds what it reads to the virtual screen and, while attached, to the queue, and watchProgram()
 * waits for the exit. input() starts a writer on demand. The coroutines hold a shared_ptr to the
 * session, so it must be owned by one before start(). They share ended_: end() sets it, then
 * closes the descriptors and cancels the timers, so suspended coroutines wake, see it and leave.
 */
#include "session.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "file_ops.hpp"
#include "log.hpp"
#include "login.hpp"
#include "transfers.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr size_t outputPiece = 16 * 1024;
// The virtual screen's memory is bounded by its size: a larger terminal
// is kept only in this part, top left, until its program redraws.
constexpr std::uint32_t maxScreenRows = 100, maxScreenCols = 300;
constexpr int startRows = 24, startCols = 80;  // the terminal's size until the page sends its own
// Typed input that the program does not read is not held without bound.
constexpr size_t inputBacklog = 1024 * 1024;

std::string sessionMessage(VakuMessage_Type type, const std::string& sid,
                           VakuMessage_FileCode code = VakuMessage_START) {
  VakuMessage m;
  m.Type = type;
  m.Sid = sid;
  m.Code = code;
  return encodeMessage(m);
}

}  // namespace

// No child exists until start(). outputResumed_ is set to the latest possible time, so a wait on
// it finishes by cancellation.
Session::Session(AgentContext& ctx, std::string sid, std::shared_ptr<OutQueue> out,
                 std::function<void(const std::string&)> onEnded)
    : ctx_(ctx),
      sid_(std::move(sid)),
      out_(std::move(out)),
      onEnded_(std::move(onEnded)),
      master_(ctx.io),
      grace_(ctx.io),
      screen_(startRows, startCols),
      outputResumed_(ctx.io, boost::asio::steady_timer::time_point::max()),
      reports_(ctx.io) {}

bool Session::start() {
  int report[2] = {-1, -1};
  if (ctx_.agentLogin && ::pipe2(report, O_CLOEXEC) != 0) {
    agentLog("session", sid_, "cannot open a terminal:", std::strerror(errno));
    return false;
  }
  // The pointers refer to strings owned by ctx_.program, and the closing null is what execvp needs
  // to find the end of the list.
  std::vector<char*> argv;
  for (auto& a : ctx_.program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = startRows;
  size.ws_col = startCols;
  int master = -1;
  // Both processes return from here. The child has the new terminal as descriptors 0 to 2 and as
  // its controlling terminal; the parent gets the master side.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    agentLog("session", sid_, "cannot open a terminal:", std::strerror(errno));
    if (report[0] >= 0) ::close(report[0]), ::close(report[1]);
    return false;
  }
  if (pid == 0) {
    resetChildSignals();
    ::setenv("TERM", "xterm-256color", 1);
    // The login child keeps one descriptor beyond its terminal: number 3, on which it reports who
    // logged in.
    if (ctx_.agentLogin) {
      ::dup2(report[1], 3);  // without close-on-exec
      closeFdsFrom(4);
      runLogin(ctx_.options.pamService, 3);
    }
    closeFdsFrom(3);
    ::execvp(argv[0], argv.data());
    // Reached when execvp failed, since it does not return otherwise. Descriptor 2 is the new
    // terminal, so the user reads the reason as ordinary output. _exit skips the exit handlers and
    // stdio buffers copied from the agent.
    std::string why = std::string("didir-agent: cannot run ") + argv[0] + ": " + std::strerror(errno) + "\r\n";
    writeAll(2, why);
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  program_ = ctx_.children.watch(pid);
  master_.assign(master);
  // The parent gives up its copy of the write end; while it stayed open, readReports() would never
  // reach the end of the pipe.
  if (ctx_.agentLogin) {
    ::close(report[1]);
    reports_.assign(report[0]);
    agentLog("session", sid_, "terminal started: login prompt, pid", pid);
    asio::co_spawn(ctx_.io, readReports(), asio::detached);
  } else {
    // A given program runs as the agent's own user, and so does file work.
    user_ = ctx_.own;
    agentLog("session", sid_, "terminal started:", ctx_.program[0], "pid", pid);
  }
  asio::co_spawn(ctx_.io, pumpOutput(), asio::detached);
  asio::co_spawn(ctx_.io, watchProgram(), asio::detached);
  return true;
}

// Reads line-based reports from the login child. A read may stop inside a line: "ab" and then
// "c\nde" give the line "abc" and leave "de" in `pending` for the next read.
asio::awaitable<void> Session::readReports() {
  auto self = shared_from_this();
  std::string pending, buf(512, '\0');
  int failures = 0;
  for (;;) {
    auto [ec, n] = co_await reports_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || ended_) break;
    pending.append(buf, 0, n);
    // The erase is the loop's step expression, so the `continue` statements below also drop the
    // line they have dealt with.
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      auto r = parseLoginReport(std::string_view(pending).substr(0, eol));
      if (!r) continue;
      if (r->kind == LoginReport::failed) {
        agentLog("session", sid_, "login failed for", "'" + r->name + "'", "(attempt",
                 std::to_string(++failures) + " of", std::to_string(loginTries) + ")");
        continue;
      }
      // From here on fileUser() lets file requests through with this identity; a later successful
      // report replaces it.
      user_ = identityOf(r->uid);
      if (!user_) {
        agentLog("session", sid_, "logged in as uid", r->uid, "who is not in the password database: ending it");
        end(true);
        co_return;
      }
      agentLog("session", sid_, "logged in as", user_->name,
               "(uid " + std::to_string(user_->uid) + "): file transfers allowed");
    }
    // Complete lines are already removed, so this measures an unfinished one. Stopping here ends
    // the reports, not the session.
    if (pending.size() > 4096) break;  // not our child's reports
  }
  boost::system::error_code ignored;
  reports_.close(ignored);
}

// Each piece goes to the screen whether or not a page is attached. A read already waiting when
// holdOutput(true) comes still delivers its piece; the hold takes effect before the next read.
asio::awaitable<void> Session::pumpOutput() {
  auto self = shared_from_this();
  std::string buf(outputPiece, '\0');
  for (;;) {
    while (outputHeld_ && !ended_) co_await outputResumed_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ended_) break;
    // Sent as it comes: a keystroke's echo goes out in its own message.
    auto [ec, n] = co_await master_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || ended_) break;  // EIO: nothing holds the terminal open any more
    // This comes before any suspension, so a snapshot taken while waitRoom() waits already
    // contains the piece.
    screen_.feed(std::string_view(buf.data(), n));
    if (!attached_) continue;
    uint64_t attach = attaches_;
    bool room = co_await out_->waitRoom(OutQueue::Lane::interactive);
    if (!room) break;
    // Example: the piece was read with attaches_ at 3, and a detach and attach during the wait
    // made it 4. The new snapshot shows the piece, and sending it too would print it twice.
    if (ended_ || !attached_ || attach != attaches_) continue;  // the snapshot holds it
    VakuMessage m;
    m.Type = VakuMessage_TTY;
    m.Sid = sid_;
    m.Data.assign(buf, 0, n);
    out_->post(encodeMessage(m), OutQueue::Lane::interactive);
  }
  // end() also brings the loop here by closing master_; then nothing is logged, and the call below
  // has no effect.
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
  // pumpOutput() goes on reading during this pause. If it reaches the terminal's end first, its
  // end() cancels the timer.
  co_await grace_.async_wait(asio::as_tuple(asio::use_awaitable));
  end(true);
}

// A piece that does not fit is dropped whole: with 1,048,570 bytes pending, 6 more are taken and
// 10 are refused. The chunk being written is not counted, so up to twice the limit can be held.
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
    // The write refers to this memory until it completes, while input() may append to
    // pendingInput_ and move its buffer; hence a string of its own.
    std::string chunk = std::move(pendingInput_);
    pendingInput_.clear();
    auto [ec, n] = co_await asio::async_write(master_, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  // Nothing suspends between the loop's last test and this line, so input() either finds the
  // writer still running or starts a new one.
  writing_ = false;
}

// The cancel wakes pumpOutput(), which tests the flag again. Without a waiter it does nothing, so
// repeated calls are harmless.
void Session::holdOutput(bool paused) {
  outputHeld_ = paused;
  if (!paused) outputResumed_.cancel();
}

void Session::detach() {
  if (ended_) return;
  attached_ = false;
  holdOutput(false);  // nobody waits for it now
  // The page's transfer dialogs went with its connection.
  if (upload_) upload_->cancel();
  if (download_) download_->cancel();
  upload_.reset();
  download_.reset();
  agentLog("session", sid_, "detached: the program runs on");
}

// The count goes up and the snapshot is taken and posted without a suspension between, so no
// output read later can get ahead of it.
void Session::attach() {
  if (ended_) return;
  attached_ = true;
  ++attaches_;
  holdOutput(false);
  VakuMessage m;
  m.Type = VakuMessage_TTY;
  m.Sid = sid_;
  m.Data = screen_.snapshot();
  out_->post(encodeMessage(m), OutQueue::Lane::interactive);
  agentLog("session", sid_, "attached: screen sent");
}

// The terminal gets the full size, the screen a clipped one: 400 columns by 150 rows reach the
// program unchanged, while screen_ becomes 300 by 100. Values over 0xffff would not fit winsize.
void Session::resize(std::uint32_t cols, std::uint32_t rows) {
  if (ended_ || cols == 0 || rows == 0 || cols > 0xffff || rows > 0xffff) return;
  screen_.resize(static_cast<int>(std::min(rows, maxScreenRows)), static_cast<int>(std::min(cols, maxScreenCols)));
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_.native_handle(), TIOCSWINSZ, &size);  // the kernel sends SIGWINCH
}

std::optional<Identity> Session::fileUser() {
  if (ended_) return std::nullopt;
  if (!user_ && !refusalLogged_) {
    // Said once: before a login every request is refused at once, with no
    // work done and no line logged per request.
    refusalLogged_ = true;
    agentLog("session", sid_, "file requests refused until someone logs in at its terminal");
  }
  return user_;
}

// A START replaces the current upload even if the new one is then refused. upload_ stays null
// after a refusal or a failed start, so the data that follows is ignored.
void Session::upfile(VakuMessage& msg) {
  if (ended_) return;
  switch (msg.Code) {
    case VakuMessage_START: {
      if (upload_) upload_->cancel();
      upload_.reset();
      auto user = fileUser();
      auto base = uploadBaseName(msg.Name);
      if (!user || !base) {
        if (user) agentLog("session", sid_, "upload refused: bad file name", "'" + msg.Name + "'");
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

// The name picks the work: "" lists "/" without a parent entry, "docs/" lists that directory with
// one, "docs/a" downloads a file. A NUL is refused because a C path would end there. A listing
// leaves a running download alone.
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
    if (user) agentLog("session", sid_, "file request refused: bad name");
    out_->post(isDir ? emptyListing(sid_) : sessionMessage(VakuMessage_DOWNFILE, sid_, VakuMessage_CANCELED),
               OutQueue::Lane::bulk);
    return;
  }
  if (isDir) {
    // A weak pointer, so that a slow listing does not keep the session alive.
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

// ended_ is set first, so whatever this wakes or calls finds the session over and a nested call
// returns at once.
void Session::end(bool tellServer) {
  if (ended_) return;
  ended_ = true;
  if (tellServer) out_->post(sessionMessage(VakuMessage_LOGOUT, sid_));
  if (upload_) upload_->cancel();
  if (download_) download_->cancel();
  upload_.reset();
  download_.reset();
  grace_.cancel();
  outputResumed_.cancel();
  boost::system::error_code ec;
  reports_.close(ec);
  master_.close(ec);  // hangs the terminal up: SIGHUP to its session
  // SIGHUP lets the program finish in order; after two seconds SIGKILL follows. The coroutine
  // holds the ChildExit alone, so the session can go meanwhile.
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
  // Moved out before the call, so that it runs once and what it captured is released with `done`.
  if (auto done = std::move(onEnded_)) done(sid_);
}
