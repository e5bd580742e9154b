#include "relay/client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <exception>
#include <string>

#include "common/metrics.hpp"
#include "common/rlog.hpp"
#include "relay/pending_command.hpp"
#include "relay/relay.hpp"
#include "relay/viewers.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using namespace relay;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr int rateLimitThreshold = 10;  // more waiting for the device: pace the upload

const std::shared_ptr<const std::string>& rateLimitNotice() {
  static const auto notice = serverMessage(VakuMessage_UPFILE, "", VakuMessage_FileCode_value.at("RATELIMIT"));
  return notice;
}

void ensureWriter(const std::shared_ptr<Client>& c);

// How the log names a connection.
std::string peerName(const Client& c) {
  return (c.isDev ? "device('" : "user of device('") + c.devid + "'), remote " + c.remote;
}

// Over limits::connectionBytes: the peer does not take what it is sent. On
// its strand, since the sender may hold locks that closing takes.
void closeOverBound(const std::shared_ptr<Client>& c) {
  asio::post(c->strand, [c] {
    if (c->closed) return;
    rlog.println("Slow peer: " + peerName(*c) + " closed, more than " + std::to_string(limits::connectionBytes) +
                 " bytes buffered for it");
    wsCloseWith(c, slowReaderClose, "too slow: buffered bytes over the bound", stuckCloseWait);
  });
}

// Bytes queued for `c`'s writer, or written or dropped, in its session's
// count and in the buffer budget.
void countQueued(const std::shared_ptr<Client>& c, int64_t n) {
  c->queuedBytes.fetch_add(n);
  if (!c->account.charge(n)) closeOverBound(c);
}
void countUnqueued(Client& c, int64_t n) {
  c.queuedBytes.fetch_sub(n);
  c.account.release(n);
}

// The device side of back-pressure (relay.hpp): called after a device's
// message for `user` in `session` was queued.
void holdBack(const std::shared_ptr<Client>& dev, const std::shared_ptr<Client>& user, Session& session,
              const std::string& sid) {
  int64_t queued = user->queuedBytes.load();
  // Only a stalled user's output piles up: for the others the device's reader waits.
  if (queued > limits::sessionBacklog && user->stalled) {
    if (user->closed) return;
    rlog.println("Slow user:session('" + sid + "') closed, more than " + std::to_string(limits::sessionBacklog) +
                 " bytes waiting for it");
    wsCloseWith(user, slowReaderClose, "too slow: output waiting over the bound");
    return;
  }
  if (!dev->flowControl || queued <= flowPauseAbove || user->flowPaused) return;
  // Under the session's lock, as resumeFlow: a PAUSE and its RESUME never cross.
  std::lock_guard lock(session.mutex);
  if (!user->flowPaused.exchange(true)) relaySend(dev, serverMessage(VakuMessage_FLOW, sid, VakuMessage_PAUSE));
}

// Writer only: the user caught up, so its device may go on.
void resumeFlow(const std::shared_ptr<Client>& user) {
  if (!user->flowPaused || user->queuedBytes.load() >= flowResumeBelow) return;
  std::string sid;
  {
    std::lock_guard lock(user->mutex);
    sid = user->sid;
  }
  std::shared_ptr<Session> session = user->br->state->sessions.find(sid);
  if (!session) return;
  std::lock_guard lock(session->mutex);
  if (session->ended || session->user != user || session->userLoggedOut) return;
  if (user->flowPaused.exchange(false))
    relaySend(session->dev, serverMessage(VakuMessage_FLOW, sid, VakuMessage_RESUME));
}

// A direct send that the socket took only in part: the writer sends the
// rest before anything else.
void finishInWriter(const std::shared_ptr<Client>& c) {
  c->flushDue = true;
  ensureWriter(c);
}

// Wakes a reader that back-pressure paused.
void resumeReader(const std::shared_ptr<Client>& c) {
  c->paused = false;
  asio::post(c->strand, [c] {
    if (c->resume) c->resume->cancel();
  });
}

// Moves a peer's overflow into its queue as room appears. The wait ends: the
// writer takes an entry, or the write deadline closes the peer as dead.
asio::awaitable<void> drain(std::shared_ptr<Client> to) {
  // co_spawn runs a coroutine inline up to its first wait, and the sender
  // that starts this one holds locks that the drain takes.
  co_await asio::post(to->strand, asio::use_awaitable);
  for (;;) {
    std::shared_ptr<const std::string> next;
    {
      std::lock_guard lock(to->outMutex);
      if (to->overflow.empty()) {
        // Ends under the lock that found the overflow empty: a message put
        // there after the last look would otherwise wait for the next one.
        to->isDraining = false;
        to->stalled = false;
        // Under the lock, as the pauses were counted: a pause and its end by
        // the same destination never cross.
        for (const auto& feeder : to->pausedFeeders)
          if (--feeder->pausedBy == 0) resumeReader(feeder);
        to->pausedFeeders.clear();
        co_return;
      }
      next = to->overflow.front();
    }
    auto [ec] = co_await to->asyncSendOut(wsMessage(binaryMessage, std::move(next)), useTuple);
    if (!ec) ensureWriter(to);
    std::lock_guard lock(to->outMutex);
    if (ec) {
      to->waiting.fetch_sub(static_cast<int>(to->overflow.size()));
      for (const auto& lost : to->overflow) countUnqueued(*to, static_cast<int64_t>(lost->size()));
      to->overflow.clear();
    } else {
      to->overflow.pop_front();
    }
  }
}

enum class Routed { handled, toBroker, dropped };

// Session messages go straight to the session's other party and command
// replies to their requests; the broker gets what ends sessions (LOGOUT).
Routed forward(const std::shared_ptr<Client>& c, const std::shared_ptr<const std::string>& data) {
  VakuRoute route = VakuRouteDecode(*data);
  if (route.type == VakuMessage_COMMAND) {
    // A reply goes to its waiting request at once; the table checks the sender.
    if (c->isDev) {
      VakuMessage msg;
      VakuMessageDecode(*data, msg);  // a partial decode is delivered as read
      deliverReply(std::move(msg), c);
    }
    return Routed::dropped;
  }
  // A viewer's own LOGOUT is all the broker takes from it; nothing it sends goes on.
  if (c->isViewer) return route.type == VakuMessage_LOGOUT ? Routed::toBroker : Routed::dropped;
  // A device's end of a session it has no user for (detached, or not
  // found) still goes to the broker.
  const Routed unpaired = c->isDev && route.type == VakuMessage_LOGOUT ? Routed::toBroker : Routed::dropped;
  std::shared_ptr<Session> session = c->br->state->sessions.find(route.sid);
  if (!session) return unpaired;
  std::shared_ptr<Client> to;
  {
    // Held while queueing: once the broker has ended the session, nothing of
    // it can follow the LOGOUT it sends.
    std::lock_guard lock(session->mutex);
    if (session->ended) return unpaired;
    if (c->isDev) {
      if (session->dev != c || session->devLoggedOut) return unpaired;
      if (route.type == VakuMessage_LOGOUT) {
        session->devLoggedOut = true;  // the session ends here, whenever the broker gets to it
        return Routed::toBroker;
      }
      to = session->user;
      if (!to) return Routed::dropped;
    } else {
      if (session->user != c || session->userLoggedOut) return Routed::dropped;
      if (route.type == VakuMessage_LOGOUT) {
        session->userLoggedOut = true;
        return Routed::toBroker;
      }
      // The invitations of a page that speaks `view` are the broker's; no device hears of them.
      if (c->canView && (route.type == VakuMessage_SHARE || route.type == VakuMessage_UNSHARE)) return Routed::toBroker;
      to = session->dev;
    }
    relaySend(to, data, c);
    if (c->isDev ? route.type == VakuMessage_TTY && !session->viewers.empty() : route.type == VakuMessage_WINSIZE)
      noteForViewers(*session, c->isDev, data);
  }
  // This thread's own slots: no lock and no shared line per message.
  metrics::add(c->isDev ? metrics::Counter::messagesToUser : metrics::Counter::messagesToDevice);
  metrics::add(c->isDev ? metrics::Counter::bytesToUser : metrics::Counter::bytesToDevice, data->size());
  if (c->isDev) holdBack(c, to, *session, std::string(route.sid));
  if (route.type == VakuMessage_UPFILE || route.type == VakuMessage_DOWNFILE) auditTransfer(*c, *to, *data);
  if (route.type == VakuMessage_UPFILE) {
    // Either party's UPFILE looks at what waits for the device.
    const std::shared_ptr<Client>& device = c->isDev ? c : to;
    if (device->waiting > rateLimitThreshold) {
      metrics::add(metrics::Counter::rateLimitNotice);
      relaySend(c->isDev ? to : c, rateLimitNotice(), c);
    }
  }
  return Routed::handled;
}

// The WebSocket layer's text for a received close frame, as peers' logs show it.
std::string closeText(uint16_t code, const std::string& reason) {
  std::string text = "websocket: close " + std::to_string(code);
  switch (code) {
    case 1000:
      text += " (normal)";
      break;
    case 1001:
      text += " (going away)";
      break;
    case 1002:
      text += " (protocol error)";
      break;
    case 1003:
      text += " (unsupported data)";
      break;
    case 1005:
      text += " (no status)";
      break;
    case 1006:
      text += " (abnormal closure)";
      break;
    case 1007:
      text += " (invalid payload data)";
      break;
    case 1008:
      text += " (policy violation)";
      break;
    case 1009:
      text += " (message too big)";
      break;
    case 1010:
      text += " (mandatory extension missing)";
      break;
    case 1011:
      text += " (internal server error)";
      break;
    case 1015:
      text += " (TLS handshake error)";
      break;
    default:
      break;
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

void armKeepAlive(const std::shared_ptr<Client>& c);

// Pings fall on 100 ms slots of the clock: the timers of a loop's
// connections then fire together, and their pongs come back together, so
// that one wake-up of the loop serves many instead of one each.
Clock::time_point pingSlot(Clock::time_point t) {
  constexpr auto slot = std::chrono::milliseconds(100);
  auto since = t.time_since_epoch();
  auto rounded = (since + slot - Clock::duration(1)) / slot * slot;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(rounded));
}

// Strand only: a ping went out (or is going), so a pong is due.
void pingSent(const std::shared_ptr<Client>& c) {
  // The ping itself, in a TLS record too, is not progress.
  constexpr uint64_t pingBytes = 64;
  c->ackedMark = c->conn->bytesAcked() + pingBytes;
  c->pongDue = true;
  if (c->reading) {
    c->readDeadline = Clock::now() + pongWait;
    armKeepAlive(c);
  }
}

// Strand only: the next ping falls due, or a read or write deadline passed.
void onKeepAlive(const std::shared_ptr<Client>& c) {
  if (c->closed) return;
  auto now = Clock::now();
  if (c->readDeadline && now >= *c->readDeadline) {
    // No pong yet, but the peer's TCP took more of what we sent: the pong
    // waits behind data on a slow link, and the peer lives.
    uint64_t acked = c->conn->bytesAcked();
    if (acked > c->ackedMark) {
      c->ackedMark = acked;
      c->readDeadline = now + pongWait;
    }
  }
  if (auto since = c->conn->stalledSince(); since && now - *since >= limits::progressWait) {
    rlog.println("Stalled message: " + peerName(*c) + " closed, no byte of its message for " +
                 std::to_string(limits::progressWait.count()) + " s");
    wsCloseWith(c, stalledClose, "no progress on a message");
    return;
  }
  bool isDead = c->readDeadline && now >= *c->readDeadline;
  if (isDead || (c->writeStarted && now - *c->writeStarted >= writeWait)) {
    metrics::add(isDead ? metrics::Counter::peerClosedPongTimeout : metrics::Counter::peerClosedWriteTimeout);
    // Closing the socket is what makes the pending read or write fail.
    wsClose(c);
    return;
  }
  if (now >= c->nextPing) {
    c->nextPing += pingPeriod;
    if (c->nextPing <= now) c->nextPing = pingSlot(now + pingPeriod);
    TrySend direct = !c->writerOn && c->waiting.load() == 0 ? c->conn->tryPing() : TrySend::refused;
    if (direct != TrySend::refused) {
      // Straight into the socket: no writer is needed, unless for a part of the ping.
      pingSent(c);
      if (direct == TrySend::partly) finishInWriter(c);
    } else {
      c->pingDue = true;  // a running writer pings after its current write
      ensureWriter(c);
    }
  }
  armKeepAlive(c);
}

// Strand only. Re-arming cancels the wait before; its handler then does nothing.
void armKeepAlive(const std::shared_ptr<Client>& c) {
  auto next = c->nextPing;
  if (c->readDeadline && *c->readDeadline < next) next = *c->readDeadline;
  c->keepAlive.expires_at(next);
  c->keepAlive.async_wait(asio::bind_executor(c->strand, [c](error_code ec) {
    if (!ec) onKeepAlive(c);
  }));
}

void leave(const std::shared_ptr<Client>& c) {
  bool joined;
  {
    std::lock_guard lock(c->mutex);
    joined = c->isJoined;
  }
  if (joined) c->br->leave(c);
}

// The reader reads again: a pong still due gets its whole time from now,
// since it may wait unread behind whatever came in meanwhile.
void startReading(const std::shared_ptr<Client>& c) {
  if (c->reading) return;
  c->reading = true;
  if (c->pongDue) {
    c->readDeadline = Clock::now() + pongWait;
    armKeepAlive(c);
  }
}

// The reader stops reading for a while; no pong can be seen until it reads again.
void stopReading(const std::shared_ptr<Client>& c) {
  c->reading = false;
  c->readDeadline.reset();
}

// A device's reader paused longer than devicePauseLimit reads on: the users
// that hold it are stalled, and their output waits for them (holdBack) until
// they have caught up.
void letGo(const std::shared_ptr<Client>& dev) {
  std::vector<std::shared_ptr<Client>> users;
  for (const auto& session : dev->br->state->sessions.ofDevice(dev.get())) {
    std::lock_guard lock(session->mutex);
    if (session->user && !session->devLoggedOut && !session->ended) users.push_back(session->user);
  }
  for (const auto& user : users) {
    std::lock_guard lock(user->outMutex);
    auto it = std::find(user->pausedFeeders.begin(), user->pausedFeeders.end(), dev);
    if (it == user->pausedFeeders.end()) continue;
    user->pausedFeeders.erase(it);
    user->stalled = true;
    if (--dev->pausedBy == 0) dev->paused = false;
  }
}

// False once the connection is closed.
asio::awaitable<bool> waitWhilePaused(const std::shared_ptr<Client>& c) {
  stopReading(c);
  while (c->paused && !c->closed) {
    if (!c->resume) c->resume = std::make_unique<asio::steady_timer>(c->strand, Clock::time_point::max());
    if (c->isDev) c->resume->expires_after(devicePauseLimit);
    auto [ec] = co_await c->resume->async_wait(useTuple);
    if (!ec && c->paused) letGo(c);
  }
  co_return !c->closed;
}

void logUnexpected(const char* pump, std::exception_ptr e) { reportEscaped(std::string("relay: ") + pump, e); }

// The reader's end closes the connection: without it the connection can no
// longer relay, and a closed connection is one the broker will not join. It
// is one coroutine frame, since every idle connection holds one.
asio::awaitable<void> readPump(std::shared_ptr<Client> c) {
  // The stream that calls back is owned by the client: a weak reference.
  c->conn->onControl([weak = std::weak_ptr<Client>(c)](WsControl kind) {
    auto self = weak.lock();
    if (!self) return;
    if (kind == WsControl::pong && self->pongDue) {
      self->pongDue = false;
      self->readDeadline.reset();
      armKeepAlive(self);  // for the next ping now, rather than a wake-up at the passed deadline
    }
    if (kind == WsControl::close) self->closeReceived = true;
  });
  try {
    for (;;) {
      if (c->paused && !co_await waitWhilePaused(c)) break;
      startReading(c);
      std::string data;  // empty while idle: an idle connection holds no read buffer
      bool isText = false;
      if (error_code ec = co_await c->conn->read(data, isText)) {
        // Only a peer's close frame is logged; 1001 is a normal departure, and a
        // dropped connection (1006 to the peer) never got here with a frame.
        uint16_t code = c->conn->closeCode();
        if (code == 0) code = 1005;  // RFC 6455 §7.1.5: a close frame without a status
        // A peer answering our own close is not logged.
        if (c->closeReceived && code != 1001 && !c->closed)
          rlog.println("error: " + closeText(code, c->conn->closeReason()));
        break;
      }
      if (c->closed) break;
      auto bytes = std::make_shared<const std::string>(std::move(data));
      c->bytesRead.fetch_add(bytes->size(), std::memory_order_relaxed);
      if (forward(c, bytes) == Routed::toBroker) {
        stopReading(c);  // waiting for the broker is not reading
        co_await c->br->logout(std::move(bytes), c);
      }
    }
  } catch (...) {
    logUnexpected("reader", std::current_exception());
  }
  wsClose(c);
  leave(c);
}

// Writes what the queue holds, and the pings and the rest of a direct send
// that fall due meanwhile, then ends: an idle connection keeps no writer.
// Only a failed write ends the connection.
asio::awaitable<void> writePump(std::shared_ptr<Client> c) {
  // Never inline in a sender, which may hold locks that a failure takes.
  co_await asio::post(c->strand, asio::use_awaitable);
  bool failed = false;
  try {
    while (!c->closed) {
      error_code ec;
      std::optional<wsMessage> msg;
      // A due ping goes before the next message: a long queue must not hold it back.
      if (!c->pingDue) {
        c->outMessage.try_receive([&](error_code rec, wsMessage m) {
          if (!rec) msg = std::move(m);
        });
      }
      if (c->pingDue) {
        c->pingDue = false;
        pingSent(c);
        c->writeStarted = Clock::now();
        ec = co_await c->conn->ping();
      } else if (msg) {
        c->waiting.fetch_sub(1);
        c->writeStarted = Clock::now();
        ec = co_await c->conn->write(msg->msgType == textMessage, *msg->data);
        countUnqueued(*c, static_cast<int64_t>(msg->data->size()));
        resumeFlow(c);
      } else if (c->flushDue) {
        c->flushDue = false;
        c->writeStarted = Clock::now();
        ec = co_await c->conn->flush();
      } else {
        c->writerOn = false;
        // A sender counts its message before it queues it and starts a
        // writer after: one that came in between is left to this writer.
        if (c->waiting.load() == 0 || c->writerOn.exchange(true)) break;
        co_await asio::post(c->strand, asio::use_awaitable);  // its message is on the way
        continue;
      }
      c->writeStarted.reset();
      if (ec) {
        failed = true;
        break;
      }
    }
  } catch (...) {
    logUnexpected("writer", std::current_exception());
    failed = true;
  }
  if (!failed) co_return;
  // A write fails too when the connection was closed for another reason.
  if (!c->closed) metrics::add(metrics::Counter::peerClosedWriteError);
  wsClose(c);
  leave(c);
}

void reportPump(std::exception_ptr e) {
  if (e) logUnexpected("pump", e);
}

// Starts the writer unless one runs. Callable from any task, after the
// message is queued.
void ensureWriter(const std::shared_ptr<Client>& c) {
  if (!c->writerOn.exchange(true)) asio::co_spawn(c->strand, writePump(c), reportPump);
}

bool runByOneThread(asio::execution_context& ctx) {
  return asio::use_service<asio::detail::scheduler>(ctx).concurrency_hint() == 1;
}

// The HTTP layer runs each connection on a strand of its own: it is reused,
// since the connection is now the relay's alone. On a loop that one thread
// runs, the loop itself keeps the connection's work in order, and a strand
// would only add a hand-off to every completion.
asio::any_io_executor ownStrand(asio::any_io_executor ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    auto inner = s->get_inner_executor();
    return runByOneThread(inner.context()) ? asio::any_io_executor(inner) : ex;
  }
  if (auto* io = ex.target<asio::io_context::executor_type>(); io && runByOneThread(io->context())) return ex;
  return asio::make_strand(ex);
}

asio::io_context* oneThreadLoop(const asio::any_io_executor& ex) {
  auto* io = ex.target<asio::io_context::executor_type>();
  return io && runByOneThread(io->context()) ? &io->context() : nullptr;
}

// On the destination's own loop, a message that finds its writer idle with
// nothing queued goes straight into the socket: no queue, no wake-up.
bool sendNow(const std::shared_ptr<Client>& to, const std::shared_ptr<const std::string>& data) {
  if (!to->loop || !to->loop->get_executor().running_in_this_thread()) return false;
  if (to->writerOn || to->waiting.load() != 0 || to->closed) return false;
  switch (to->conn->trySend(false, data)) {
    case TrySend::sent:
      return true;
    case TrySend::partly:
      finishInWriter(to);
      return true;
    case TrySend::refused:
      break;
  }
  return false;
}

}  // namespace

std::shared_ptr<const std::string> serverMessage(VakuMessage_Type type, const std::string& sid, int32_t code) {
  VakuMessage msg;
  msg.Version = 2;
  msg.Type = type;
  msg.Sid = sid;
  msg.Code = code;
  return std::make_shared<const std::string>(VakuMessageInit(msg));
}

Client::Client(std::shared_ptr<Broker> b, std::unique_ptr<WsStream> stream)
    : br(std::move(b)),
      timestamp(std::time(nullptr)),
      conn(std::move(stream)),
      strand(ownStrand(conn->executor())),
      loop(oneThreadLoop(strand)),
      outMessage(strand, queueCapacity),
      keepAlive(strand) {
  conn->countBuffers(&account);
}

void countBuffers(const std::shared_ptr<Client>& c) {
  c->account.open([weak = std::weak_ptr<Client>(c), strand = c->strand](int64_t held) {
    asio::post(strand, [weak, held] {
      auto c = weak.lock();
      if (!c || c->closed) return;
      rlog.println("Buffer budget: " + peerName(*c) + " closed, holding " + std::to_string(held) + " of " +
                   std::to_string(bufferedBytes()) + " bytes buffered, budget " + std::to_string(bufferBudget()));
      wsCloseWith(c, overBudgetClose, "server buffers full", stuckCloseWait);
    });
  });
}

void startPumps(const std::shared_ptr<Client>& c) {
  asio::co_spawn(c->strand, readPump(c), reportPump);
  // The writer starts with the first message, or with the first ping that
  // cannot go out at once.
  asio::post(c->strand, [c] {
    c->nextPing = pingSlot(Clock::now() + pingPeriod);
    armKeepAlive(c);
  });
}

asio::awaitable<bool> wsWrite(std::shared_ptr<Client> client, int messageType,
                              std::shared_ptr<const std::string> data) {
  if (client->closed) co_return false;
  client->waiting.fetch_add(1);
  const auto size = static_cast<int64_t>(data->size());
  countQueued(client, size);
  auto [ec] = co_await client->asyncSendOut(wsMessage(messageType, std::move(data)), useTuple);
  if (ec) {
    client->waiting.fetch_sub(1);
    countUnqueued(*client, size);
    co_return false;
  }
  ensureWriter(client);
  co_return true;
}

void relaySend(const std::shared_ptr<Client>& to, std::shared_ptr<const std::string> data,
               const std::shared_ptr<Client>& feeder) {
  to->bytesRelayed.fetch_add(data->size(), std::memory_order_relaxed);
  if (to->closed || sendNow(to, data)) return;
  to->waiting.fetch_add(1);
  const auto size = static_cast<int64_t>(data->size());
  countQueued(to, size);
  std::lock_guard lock(to->outMutex);
  if (to->overflow.empty() && to->outMessage.try_send(error_code(), wsMessage(binaryMessage, data))) {
    ensureWriter(to);
    return;
  }
  if (to->closed) {
    to->waiting.fetch_sub(1);
    countUnqueued(*to, size);
    return;
  }
  // No room: the message waits here, in order, and whoever feeds this peer
  // stops reading until the peer has caught up; a device's reader, which
  // serves other sessions too, for at most devicePauseLimit (letGo).
  to->overflow.push_back(std::move(data));
  bool pauses = feeder && !(feeder->isDev && !to->isDev && to->stalled);
  if (pauses && std::find(to->pausedFeeders.begin(), to->pausedFeeders.end(), feeder) == to->pausedFeeders.end()) {
    to->pausedFeeders.push_back(feeder);
    if (feeder->pausedBy++ == 0) feeder->paused = true;
  }
  if (!to->isDraining) {
    to->isDraining = true;
    asio::co_spawn(to->strand, drain(to), [](std::exception_ptr e) {
      if (e) logUnexpected("drain", e);
    });
  }
}

namespace {

// Under the client's mutex, once it is closed: what waits in its queue is
// dropped now, so that its memory returns while the connection is still
// being closed. cancel() completes the blocked senders and a waiting writer;
// close() then fails every later send and receive at once.
void dropQueued(Client& c) {
  c.outMessage.cancel();
  while (c.outMessage.try_receive([&](error_code ec, wsMessage m) {
    if (ec || !m.data) return;
    c.waiting.fetch_sub(1);
    countUnqueued(c, static_cast<int64_t>(m.data->size()));
  })) {
  }
  c.outMessage.close();
  // `overflow` is the drain's: its send fails now, and it drops the rest.
}

}  // namespace

void wsClose(const std::shared_ptr<Client>& client) {
  {
    std::lock_guard lock(client->mutex);
    if (client->isClosed) return;
    client->isClosed = true;
    client->closed = true;
    dropQueued(*client);
  }
  asio::post(client->strand, [c = client] {
    c->conn->closeSocket();
    c->keepAlive.cancel();
    if (c->resume) c->resume->cancel();
  });
}

void wsCloseWith(const std::shared_ptr<Client>& client, uint16_t code, std::string reason,
                 std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(client->mutex);
    if (client->isClosed) return;
    client->isClosed = true;
    client->closed = true;
    dropQueued(*client);
  }
  asio::post(client->strand, [c = client, code, reason = std::move(reason), wait]() mutable {
    c->keepAlive.cancel();
    if (c->resume) c->resume->cancel();
    asio::co_spawn(
        c->strand,
        [c, code, reason = std::move(reason), wait]() -> asio::awaitable<void> {
          asio::steady_timer bound(c->strand, wait);
          bound.async_wait([c](error_code ec) {
            if (!ec) c->conn->closeSocket();
          });
          co_await c->conn->closeWith(code, reason);
          bound.cancel();
          c->conn->closeSocket();
        },
        reportPump);
  });
}
