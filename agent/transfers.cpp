/*
 * Moves uploads, downloads and directory listings through pipes to and from child processes that
 * do the file work under the user's identity. Each start function makes a pipe, forks a worker on
 * one end, closes that end in the parent and spawns a coroutine for the other. The coroutine
 * passes bytes on, closes the pipe, waits a limited time for the child and takes exit code 0 as
 * success. Uploads and downloads answer with END or CANCELED, or stay silent when canceled from
 * outside; a failed listing is answered with an empty one.
 */
#include "transfers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "file_ops.hpp"
#include "log.hpp"
#include "vaku/vaku.hpp"
#include "worker.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr size_t downloadPiece = 32 * 1024;
// Uploaded bytes held for a child that writes more slowly than the network
// brings them; beyond this the upload is given up rather than memory filled.
constexpr size_t uploadBacklog = 32 * 1024 * 1024;
// Keeps a listing well inside any message limit of the server.
constexpr size_t listingLimit = 1024 * 1024;

std::string fileMessage(VakuMessage_Type type, const std::string& sid, VakuMessage_FileCode code,
                        std::string data = {}) {
  VakuMessage m;
  m.Type = type;
  m.Sid = sid;
  m.Code = code;
  m.Data = std::move(data);
  return encodeMessage(m);
}

// Close-on-exec keeps the ends out of programs the agent starts; a stray copy of a write end would
// hold back the end of file.
bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

}  // namespace

// --- upload

Upload::Upload(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid, std::string base, std::uint32_t size)
    : ctx_(ctx),
      out_(std::move(out)),
      sid_(std::move(sid)),
      base_(std::move(base)),
      size_(size),
      pipe_(ctx.io),
      wake_(ctx.io) {
  // Never due by itself: data() and stop() cancel it to wake run().
  wake_.expires_at(asio::steady_timer::time_point::max());
}

std::shared_ptr<Upload> Upload::start(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid,
                                      const Identity& user, std::string base, std::uint32_t size) {
  int fds[2];
  if (!makePipe(fds)) {
    out->post(fileMessage(VakuMessage_UPFILE, sid, VakuMessage_CANCELED));
    return nullptr;
  }
  auto up = std::make_shared<Upload>(ctx, out, sid, base, size);
  // The worker reads the file from descriptor 0, its end of the pipe. The parent's copy is closed
  // next, so writing to a dead child fails instead of filling the pipe.
  up->child_ = forkWorker(ctx, user, fds[0], -1, [&] { return receiveFile(0, base, size); });
  ::close(fds[0]);
  if (!up->child_) {
    ::close(fds[1]);
    agentLog("session", sid, "upload: fork failed:", std::strerror(errno));
    out->post(fileMessage(VakuMessage_UPFILE, sid, VakuMessage_CANCELED));
    return nullptr;
  }
  up->pipe_.assign(fds[1]);
  asio::co_spawn(ctx.io, up->run(), asio::detached);
  return up;
}

// Keeps received_ at or below size_: with 10 bytes announced and 6 received, a piece of 5 gives
// the upload up. pendingBytes_ covers the queue and also the chunk being written, as run()
// subtracts it only after the write.
void Upload::data(std::string bytes) {
  if (stopped_ || received_ == size_) return;
  if (received_ + bytes.size() > size_) {
    agentLog("session", sid_, "upload of", base_, "given up: more data than the", size_, "bytes announced");
    stop(true);
    return;
  }
  if (pendingBytes_ + bytes.size() > uploadBacklog) {
    agentLog("session", sid_, "upload of", base_, "given up: the file is not written fast enough");
    stop(true);
    return;
  }
  received_ += bytes.size();
  pendingBytes_ += bytes.size();
  pending_.push_back(std::move(bytes));
  // Wakes run() if it waits for data; during a write this has no effect, and run() finds the piece
  // on its next round.
  wake_.cancel();
}

void Upload::cancel() {
  if (received_ == size_ && !stopped_) return;  // complete: let the child store it
  stop(false);
}

// The first call decides the outcome: with `tellUser` run() later posts CANCELED, without it run()
// only logs. Closing the pipe also breaks off a write in progress.
void Upload::stop(bool tellUser) {
  if (stopped_) return;
  stopped_ = true;
  failed_ = tellUser;
  pending_.clear();
  boost::system::error_code ec;
  pipe_.close(ec);  // the child sees the early end and removes its temporary file
  wake_.cancel();
}

asio::awaitable<void> Upload::run() {
  auto self = shared_from_this();
  while (!stopped_) {
    if (pending_.empty()) {
      // Tested only with the queue empty, so what has arrived is written first. An upload of size
      // 0 leaves here at once, and the child sees an empty file.
      if (received_ == size_) break;
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::string chunk = std::move(pending_.front());
    pending_.pop_front();
    auto [ec, n] = co_await asio::async_write(pipe_, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    pendingBytes_ -= chunk.size();
    // A failed write without a stop means the child no longer reads; the user is told.
    if (ec) {
      if (!stopped_) stop(true);
      break;
    }
  }
  boost::system::error_code ignored;
  // This is the child's end of file, so it must come before the wait below, or both sides would
  // wait for each other.
  pipe_.close(ignored);
  if (!co_await child_->waitFor(30s)) child_->kill(SIGKILL);
  int status = co_await child_->wait();
  // A cancel() after the last byte leaves stopped_ unset, so such an upload still gets its END or
  // CANCELED.
  if (stopped_ && !failed_) {
    agentLog("session", sid_, "upload of", base_, "canceled");
    co_return;
  }
  bool stored = !stopped_ && exitCode(status) == 0;
  if (stored)
    agentLog("session", sid_, "upload stored as", std::string(uploadDir) + "/" + base_,
             "(" + std::to_string(size_) + " bytes)");
  else
    agentLog("session", sid_, "upload of", base_, "failed");
  out_->post(fileMessage(VakuMessage_UPFILE, sid_, stored ? VakuMessage_END : VakuMessage_CANCELED));
}

// --- download

Download::Download(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid, std::string path)
    : ctx_(ctx), out_(std::move(out)), sid_(std::move(sid)), path_(std::move(path)), pipe_(ctx.io) {}

std::shared_ptr<Download> Download::start(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid,
                                          const Identity& user, std::string path) {
  int fds[2];
  if (!makePipe(fds)) {
    out->post(fileMessage(VakuMessage_DOWNFILE, sid, VakuMessage_CANCELED), OutQueue::Lane::bulk);
    return nullptr;
  }
  auto down = std::make_shared<Download>(ctx, out, sid, path);
  // The worker writes to descriptor 1. The parent's copy of that end is closed next; otherwise
  // run() would never see the end of the file.
  down->child_ = forkWorker(ctx, user, -1, fds[1], [&] { return sendFile(path, 1); });
  ::close(fds[1]);
  if (!down->child_) {
    ::close(fds[0]);
    agentLog("session", sid, "download: fork failed:", std::strerror(errno));
    out->post(fileMessage(VakuMessage_DOWNFILE, sid, VakuMessage_CANCELED), OutQueue::Lane::bulk);
    return nullptr;
  }
  down->pipe_.assign(fds[0]);
  asio::co_spawn(ctx.io, down->run(), asio::detached);
  return down;
}

// Sends the page nothing. run() still holds the object, wakes from the closed pipe and logs the
// end.
void Download::cancel() {
  if (stopped_) return;
  stopped_ = true;
  if (child_) child_->kill(SIGKILL);
  boost::system::error_code ec;
  pipe_.close(ec);
}

asio::awaitable<void> Download::run() {
  auto self = shared_from_this();
  std::string buf(downloadPiece, '\0');
  std::uint64_t sent = 0;
  while (!stopped_) {
    // One piece at a time, each only once the connection's bulk lane has
    // room: the child blocks on its full pipe meanwhile, so a large file is
    // never held in memory.
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // End of file and a read error both leave here; the child's exit code tells a whole file from
    // a broken one.
    if (ec || stopped_) break;
    sent += n;
    if (!co_await out_->push(fileMessage(VakuMessage_DOWNFILE, sid_, VakuMessage_FILEDATA, buf.substr(0, n)),
                             OutQueue::Lane::bulk))
      stopped_ = true;
  }
  boost::system::error_code ignored;
  pipe_.close(ignored);
  // Also reached when push() refused a piece, which counts as a cancel. Pieces already queued are
  // not followed by an END.
  if (stopped_) {
    child_->kill(SIGKILL);
    agentLog("session", sid_, "download of", path_, "canceled");
    co_return;
  }
  if (!co_await child_->waitFor(5s)) child_->kill(SIGKILL);
  bool ok = exitCode(co_await child_->wait()) == 0;
  if (ok)
    agentLog("session", sid_, "download of", path_, "sent", "(" + std::to_string(sent) + " bytes)");
  else
    agentLog("session", sid_, "download of", path_, "failed: cannot read it as this user");
  // Sent on the lane that carried the data, so it does not overtake the last pieces. A read that
  // failed midway ends in CANCELED after the pieces already sent.
  out_->post(fileMessage(VakuMessage_DOWNFILE, sid_, ok ? VakuMessage_END : VakuMessage_CANCELED),
             OutQueue::Lane::bulk);
}

// --- listing

namespace {

// The parameters are values because the coroutine outlives startListing(). The child writes a
// finished message, which is gathered whole and posted unchanged.
asio::awaitable<void> runListing(std::shared_ptr<OutQueue> out, std::string sid, std::shared_ptr<ChildExit> child,
                                 asio::posix::stream_descriptor pipe, std::function<bool()> wanted) {
  std::string bytes;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    bytes.append(buf, 0, n);
    // Past 2 MiB the bytes are cleared, which makes `ok` false below whatever the exit code, so a
    // cut-off message is never sent.
    if (bytes.size() > 2 * listingLimit) {
      bytes.clear();
      break;
    }
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  if (!co_await child->waitFor(10s)) child->kill(SIGKILL);
  bool ok = exitCode(co_await child->wait()) == 0 && !bytes.empty();
  // Asked only now, since the session may have ended during the waits.
  if (wanted()) out->post(ok ? std::move(bytes) : emptyListing(sid), OutQueue::Lane::bulk);
}

}  // namespace

// Returns no handle: a listing cannot be stopped, only its answer withheld through `wanted`.
// Failures before the coroutine starts are answered without asking it.
void startListing(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid, const Identity& user,
                  std::string dir, bool withParent, std::function<bool()> wanted) {
  int fds[2];
  if (!makePipe(fds)) {
    out->post(emptyListing(sid), OutQueue::Lane::bulk);
    return;
  }
  auto child = forkWorker(ctx, user, -1, fds[1], [&] { return sendListing(dir, withParent, sid, 1, listingLimit); });
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    out->post(emptyListing(sid), OutQueue::Lane::bulk);
    return;
  }
  // Takes over fds[0] and moves into the coroutine, which closes it.
  asio::posix::stream_descriptor pipe(ctx.io, fds[0]);
  asio::co_spawn(ctx.io, runListing(out, sid, child, std::move(pipe), std::move(wanted)), asio::detached);
}
