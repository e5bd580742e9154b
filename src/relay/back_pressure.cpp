// Back-pressure: who waits for whom when a connection cannot take what it
// is sent. The whole policy is here; its bounds are in relay.hpp and
// common/limits.hpp.
//
// A user's connection carries one session: a device that cannot keep up
// (its queue full) pauses that user's reader until its overflow has drained,
// and an UPFILE then tells the page to pace its upload (RATELIMIT).
// A device's reader carries all its sessions: a user that cannot keep up
// pauses it for at most devicePauseLimit; the user is then stalled, and its
// output waits for it, in bytes, while the reader reads on, until it has
// caught up. Past limits::sessionBacklog the user alone is closed. A device
// that announced flow control is asked to pause the session's output above
// flowPauseAbove bytes waiting and to resume it below flowResumeBelow.
// A read-only viewer never holds anyone back: past limits::sessionBacklog
// waiting it is closed.
// A paused reader reads again once the overflow is empty and the queue is
// down to feederResumeBelow messages.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/metrics.hpp"
#include "common/rlog.hpp"
#include "relay/connection.hpp"
#include "relay/relay.hpp"

namespace asio = boost::asio;
using namespace relay;

namespace {

constexpr int rateLimitThreshold = 10;  // more waiting for the device: pace the upload

const std::shared_ptr<const std::string>& rateLimitNotice() {
  static const auto notice = serverMessage(VakuMessage_UPFILE, "", VakuMessage_FileCode_value.at("RATELIMIT"));
  return notice;
}

}  // namespace

// Under outMutex: a message for this connection waits in its overflow.
// Whoever fed it stops reading until it has caught up, except a device's
// reader once this user is stalled: that one reads on.
void Connection::holdFeeder(const std::shared_ptr<Connection>& feeder) {
  if (feeder->info.isDev && !info.isDev && stalled) return;
  if (std::find(pausedFeeders.begin(), pausedFeeders.end(), feeder) != pausedFeeders.end()) return;
  pausedFeeders.push_back(feeder);
  if (feeder->pausedBy++ == 0) feeder->paused = true;
}

// Under outMutex, as the pauses were counted: a pause and its end by the
// same destination never cross. The overflow is empty.
void Connection::caughtUp() {
  stalled = false;
  for (const auto& feeder : pausedFeeders)
    if (--feeder->pausedBy == 0) feeder->resumeReader();
  pausedFeeders.clear();
}

// Strand only, under outMutex: the drain emptied the overflow. Its feeders
// read again once the queue is down to feederResumeBelow; at once when it
// is already, or when the connection is closed and will write no more.
void Connection::overflowDrained() {
  if (closed || waiting.load() <= feederResumeBelow) {
    releaseDue = false;
    caughtUp();
  } else {
    releaseDue = true;
  }
}

// Writer only, after a write.
void Connection::afterWrite() {
  resumeFlow();
  if (!releaseDue || waiting.load() > feederResumeBelow) return;
  std::lock_guard lock(outMutex);
  // A drain under way decides when it ends.
  if (!releaseDue || !overflow.empty()) return;
  releaseDue = false;
  caughtUp();
}

// Strand only, once closed: the writer stops, and nothing else would let
// the feeders go.
void Connection::releaseOnClose() {
  std::lock_guard lock(outMutex);
  if (!releaseDue) return;
  releaseDue = false;
  caughtUp();
}

// Wakes a reader that back-pressure paused.
void Connection::resumeReader() {
  paused = false;
  asio::post(strand, [c = shared_from_this()] {
    if (c->resume) c->resume->cancel();
  });
}

// A device's reader paused longer than devicePauseLimit reads on: the users
// that hold it are stalled, and their output waits for them (paceDevice)
// until they have caught up.
void Connection::letGo() {
  std::vector<std::shared_ptr<Connection>> users;
  for (const auto& session : br->state->sessions.ofDevice(this)) {
    std::lock_guard lock(session->mutex);
    if (session->user && !session->devLoggedOut && !session->ended) users.push_back(session->user);
  }
  auto self = shared_from_this();
  for (const auto& user : users) {
    std::lock_guard lock(user->outMutex);
    auto it = std::find(user->pausedFeeders.begin(), user->pausedFeeders.end(), self);
    if (it == user->pausedFeeders.end()) continue;
    user->pausedFeeders.erase(it);
    user->stalled = true;
    if (--pausedBy == 0) paused = false;
  }
}

// Strand only, before the reader's next read. False once the connection is closed.
asio::awaitable<bool> Connection::waitWhilePaused() {
  stopReading();
  while (paused && !closed) {
    if (!resume) resume = std::make_unique<asio::steady_timer>(strand, Clock::time_point::max());
    if (info.isDev) resume->expires_after(devicePauseLimit);
    auto [ec] = co_await resume->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && paused) letGo();
  }
  co_return !closed;
}

void Connection::paceDevice(const std::shared_ptr<Connection>& dev, const std::shared_ptr<Connection>& user,
                            Session& session, std::string_view sid) {
  int64_t queued = user->queuedBytes.load();
  // Only a stalled user's output piles up: for the others the device's reader waits.
  if (queued > limits::sessionBacklog && user->stalled) {
    if (user->closed) return;
    rlog.println("Slow user:session('" + std::string(sid) + "') closed, more than " +
                 std::to_string(limits::sessionBacklog) + " bytes waiting for it");
    user->closeWith(slowReaderClose, "too slow: output waiting over the bound");
    return;
  }
  if (!dev->info.flowControl || queued <= flowPauseAbove || user->flowPaused) return;
  // Under the session's lock, as resumeFlow: a PAUSE and its RESUME never cross.
  std::lock_guard lock(session.mutex);
  if (!user->flowPaused.exchange(true)) dev->send(serverMessage(VakuMessage_FLOW, std::string(sid), VakuMessage_PAUSE));
}

// Writer only, after a write: the user caught up, so its device may go on.
void Connection::resumeFlow() {
  if (!flowPaused || queuedBytes.load() >= flowResumeBelow) return;
  std::string id = sid();
  std::shared_ptr<Session> session = br->state->sessions.find(id);
  if (!session) return;
  std::lock_guard lock(session->mutex);
  if (session->ended || session->user.get() != this || session->userLoggedOut) return;
  if (flowPaused.exchange(false)) session->dev->send(serverMessage(VakuMessage_FLOW, id, VakuMessage_RESUME));
}

void Connection::paceViewer(const std::shared_ptr<Connection>& viewer) {
  if (viewer->queuedBytes.load() <= limits::sessionBacklog || viewer->slowNoted.exchange(true)) return;
  // On its strand: closing takes locks that must not be taken under the session's.
  asio::post(viewer->strand, [viewer] {
    if (viewer->closed) return;
    rlog.println("Slow viewer:session('" + viewer->sid() + "') closed, more than " +
                 std::to_string(limits::sessionBacklog) + " bytes waiting for it");
    // It holds megabytes it does not take: its close frame gets little time.
    viewer->closeWith(slowReaderClose, "too slow: output waiting over the bound", stuckCloseWait);
  });
}

void Connection::paceUpload(const std::shared_ptr<Connection>& from, const std::shared_ptr<Connection>& to) {
  // Either party's UPFILE looks at what waits for the device.
  const std::shared_ptr<Connection>& device = from->info.isDev ? from : to;
  if (device->waiting > rateLimitThreshold) {
    metrics::add(metrics::Counter::rateLimitNotice);
    (from->info.isDev ? to : from)->send(rateLimitNotice(), from);
  }
}
