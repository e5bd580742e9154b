// A connection's reader and keep-alive, and where its messages go.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "common/metrics.hpp"
#include "common/rlog.hpp"
#include "relay/connection.hpp"
#include "relay/pending_command.hpp"
#include "relay/relay.hpp"
#include "relay/viewers.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using namespace relay;

namespace {

enum class Routed { handled, toBroker, dropped };

// Session messages go straight to the session's other party and command
// replies to their requests; the broker gets what ends sessions (LOGOUT).
Routed forward(const std::shared_ptr<Connection>& c, const std::shared_ptr<const std::string>& data) {
  const bool isDev = c->info.isDev;
  VakuRoute route = VakuRouteDecode(*data);
  if (route.type == VakuMessage_COMMAND) {
    // A reply goes to its waiting request at once; the table checks the sender.
    if (isDev) {
      VakuMessage msg;
      VakuMessageDecode(*data, msg);  // a partial decode is delivered as read
      deliverReply(std::move(msg), c);
    }
    return Routed::dropped;
  }
  // A viewer's own LOGOUT is all the broker takes from it; nothing it sends goes on.
  if (c->info.isViewer) return route.type == VakuMessage_LOGOUT ? Routed::toBroker : Routed::dropped;
  // A device's end of a session it has no user for (detached, or not
  // found) still goes to the broker.
  const Routed unpaired = isDev && route.type == VakuMessage_LOGOUT ? Routed::toBroker : Routed::dropped;
  std::shared_ptr<Session> session = c->br->state->sessions.find(route.sid);
  if (!session) return unpaired;
  std::shared_ptr<Connection> to;
  {
    // Held while queueing: once the broker has ended the session, nothing of
    // it can follow the LOGOUT it sends.
    std::lock_guard lock(session->mutex);
    if (session->ended) return unpaired;
    if (isDev) {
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
      if (c->info.canView && (route.type == VakuMessage_SHARE || route.type == VakuMessage_UNSHARE)) return Routed::toBroker;
      to = session->dev;
    }
    to->send(data, c);
    if (isDev ? route.type == VakuMessage_TTY && !session->viewers.empty() : route.type == VakuMessage_WINSIZE)
      noteForViewers(*session, isDev, data);
  }
  // This thread's own slots: no lock and no shared line per message.
  metrics::add(isDev ? metrics::Counter::messagesToUser : metrics::Counter::messagesToDevice);
  metrics::add(isDev ? metrics::Counter::bytesToUser : metrics::Counter::bytesToDevice, data->size());
  if (isDev) Connection::paceDevice(c, to, *session, route.sid);
  if (route.type == VakuMessage_UPFILE || route.type == VakuMessage_DOWNFILE) auditTransfer(*c, *to, *data);
  if (route.type == VakuMessage_UPFILE) Connection::paceUpload(c, to);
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

// Pings fall on 100 ms slots of the clock: the timers of a loop's
// connections then fire together, and their pongs come back together, so
// that one wake-up of the loop serves many instead of one each.
Clock::time_point pingSlot(Clock::time_point t) {
  constexpr auto slot = std::chrono::milliseconds(100);
  auto since = t.time_since_epoch();
  auto rounded = (since + slot - Clock::duration(1)) / slot * slot;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(rounded));
}

}  // namespace

// Strand only: a ping went out (or is going), so a pong is due.
void Connection::pingSent() {
  // The ping itself, in a TLS record too, is not progress.
  constexpr uint64_t pingBytes = 64;
  ackedMark = conn->bytesAcked() + pingBytes;
  pongDue = true;
  if (reading) {
    readDeadline = Clock::now() + pongWait;
    armKeepAlive(shared_from_this());
  }
}

// Strand only: the next ping falls due, or a read or write deadline passed.
void Connection::onKeepAlive(const std::shared_ptr<Connection>& c) {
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
    rlog.println("Stalled message: " + c->peerName() + " closed, no byte of its message for " +
                 std::to_string(limits::progressWait.count()) + " s");
    c->closeWith(stalledClose, "no progress on a message");
    return;
  }
  bool isDead = c->readDeadline && now >= *c->readDeadline;
  if (isDead || (c->writeStarted && now - *c->writeStarted >= writeWait)) {
    metrics::add(isDead ? metrics::Counter::peerClosedPongTimeout : metrics::Counter::peerClosedWriteTimeout);
    // Closing the socket is what makes the pending read or write fail.
    c->close();
    return;
  }
  if (now >= c->nextPing) {
    c->nextPing += pingPeriod;
    if (c->nextPing <= now) c->nextPing = pingSlot(now + pingPeriod);
    TrySend direct = !c->writerOn && c->waiting.load() == 0 ? c->conn->tryPing() : TrySend::refused;
    if (direct != TrySend::refused) {
      // Straight into the socket: no writer is needed, unless for a part of the ping.
      c->pingSent();
      if (direct == TrySend::partly) c->finishInWriter();
    } else {
      c->pingDue = true;  // a running writer pings after its current write
      c->ensureWriter();
    }
  }
  armKeepAlive(c);
}

// Strand only. Re-arming cancels the wait before; its handler then does nothing.
void Connection::armKeepAlive(const std::shared_ptr<Connection>& c) {
  auto next = c->nextPing;
  if (c->readDeadline && *c->readDeadline < next) next = *c->readDeadline;
  c->keepAlive.expires_at(next);
  c->keepAlive.async_wait(asio::bind_executor(c->strand, [c](error_code ec) {
    if (!ec) onKeepAlive(c);
  }));
}

// The reader reads again: a pong still due gets its whole time from now,
// since it may wait unread behind whatever came in meanwhile.
void Connection::startReading() {
  if (reading) return;
  reading = true;
  if (pongDue) {
    readDeadline = Clock::now() + pongWait;
    armKeepAlive(shared_from_this());
  }
}

// The reader stops reading for a while; no pong can be seen until it reads again.
void Connection::stopReading() {
  reading = false;
  readDeadline.reset();
}

// The end of a joined connection goes to the broker.
void Connection::reportLeave() {
  if (isJoined()) br->leave(shared_from_this());
}

// The reader's end closes the connection: without it the connection can no
// longer relay, and a closed connection is one the broker will not join. It
// is one coroutine frame, since every idle connection holds one.
asio::awaitable<void> Connection::readPump(std::shared_ptr<Connection> c) {
  // The stream that calls back is owned by the connection: a weak reference.
  c->conn->onControl([weak = std::weak_ptr<Connection>(c)](WsControl kind) {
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
      if (c->paused && !co_await c->waitWhilePaused()) break;
      c->startReading();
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
      c->readCount.fetch_add(bytes->size(), std::memory_order_relaxed);
      if (forward(c, bytes) == Routed::toBroker) {
        c->stopReading();  // waiting for the broker is not reading
        co_await c->br->logout(std::move(bytes), c);
      }
    }
  } catch (...) {
    reportEscaped("relay: reader", std::current_exception());
  }
  c->close();
  c->reportLeave();
}

void Connection::start() {
  auto c = shared_from_this();
  asio::co_spawn(strand, readPump(c), [](std::exception_ptr e) {
    if (e) reportEscaped("relay: pump", e);
  });
  // The writer starts with the first message, or with the first ping that
  // cannot go out at once.
  asio::post(strand, [c] {
    c->nextPing = pingSlot(Clock::now() + pingPeriod);
    armKeepAlive(c);
  });
}
