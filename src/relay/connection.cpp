#include "relay/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <exception>

#include "common/metrics.hpp"
#include "common/rlog.hpp"
#include "relay/relay.hpp"

namespace asio = boost::asio;
using namespace relay;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

void reportPump(std::exception_ptr e) {
  if (e) reportEscaped("relay: pump", e);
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

}  // namespace

std::shared_ptr<const std::string> serverMessage(VakuMessage_Type type, const std::string& sid, int32_t code) {
  VakuMessage msg;
  msg.Version = 2;
  msg.Type = type;
  msg.Sid = sid;
  msg.Code = code;
  return std::make_shared<const std::string>(VakuMessageInit(msg));
}

Connection::Connection(std::shared_ptr<Broker> b, std::unique_ptr<WsStream> stream, ConnectionInfo i)
    : info(std::move(i)),
      br(std::move(b)),
      conn(std::move(stream)),
      strand(ownStrand(conn->executor())),
      loop(oneThreadLoop(strand)),
      outMessage(strand, queueCapacity),
      keepAlive(strand) {
  conn->countBuffers(&account);
}

asio::any_io_executor Connection::executor() const { return conn->executor(); }

std::string Connection::peerName() const {
  return (info.isDev ? "device('" : "user of device('") + info.devid + "'), remote " + info.remote;
}

void Connection::countBuffers() {
  account.open([weak = weak_from_this(), strand = strand](int64_t held) {
    asio::post(strand, [weak, held] {
      auto c = weak.lock();
      if (!c || c->closed) return;
      rlog.println("Buffer budget: " + c->peerName() + " closed, holding " + std::to_string(held) + " of " +
                   std::to_string(bufferedBytes()) + " bytes buffered, budget " + std::to_string(bufferBudget()));
      c->closeWith(overBudgetClose, "server buffers full", stuckCloseWait);
    });
  });
}

bool Connection::markJoined() {
  std::lock_guard lock(mutex);
  if (closed) return false;
  joined = true;
  return true;
}

void Connection::unmarkJoined() {
  std::lock_guard lock(mutex);
  joined = false;
}

bool Connection::isJoined() {
  std::lock_guard lock(mutex);
  return joined;
}

void Connection::setSid(const std::string& sid) {
  std::lock_guard lock(mutex);
  sessionId = sid;
}

std::string Connection::sid() {
  std::lock_guard lock(mutex);
  return sessionId;
}

// Over limits::connectionBytes: the peer does not take what it is sent. On
// its strand, since the sender may hold locks that closing takes.
void Connection::closeOverBound() {
  asio::post(strand, [c = shared_from_this()] {
    if (c->closed) return;
    rlog.println("Slow peer: " + c->peerName() + " closed, more than " + std::to_string(limits::connectionBytes) +
                 " bytes buffered for it");
    c->closeWith(slowReaderClose, "too slow: buffered bytes over the bound", stuckCloseWait);
  });
}

// Bytes queued for the writer, or written or dropped, in the session's
// count and in the buffer budget.
void Connection::countQueued(int64_t n) {
  queuedBytes.fetch_add(n);
  if (!account.charge(n)) closeOverBound();
}

void Connection::countUnqueued(int64_t n) {
  queuedBytes.fetch_sub(n);
  account.release(n);
}

// Puts `msg` on outMessage, waiting for room; fails with channel_closed or
// channel_cancelled once the connection is closed.
template <class Token>
auto Connection::asyncSendOut(wsMessage msg, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [this](auto handler, wsMessage m) {
        // Under `mutex`, so no send can slip between close's cancel() and
        // close(): a sender blocked after close() would never complete.
        std::lock_guard lock(mutex);
        outMessage.async_send(error_code(), std::move(m), std::move(handler));
      },
      token, std::move(msg));
}

// Starts the writer unless one runs. Callable from any task, after the
// message is queued.
void Connection::ensureWriter() {
  if (!writerOn.exchange(true)) asio::co_spawn(strand, writePump(shared_from_this()), reportPump);
}

// A direct send that the socket took only in part: the writer sends the
// rest before anything else.
void Connection::finishInWriter() {
  flushDue = true;
  ensureWriter();
}

// On the connection's own loop, a message that finds its writer idle with
// nothing queued goes straight into the socket: no queue, no wake-up.
bool Connection::sendNow(const std::shared_ptr<const std::string>& data) {
  if (!loop || !loop->get_executor().running_in_this_thread()) return false;
  if (writerOn || waiting.load() != 0 || closed) return false;
  switch (conn->trySend(false, data)) {
    case TrySend::sent:
      return true;
    case TrySend::partly:
      finishInWriter();
      return true;
    case TrySend::refused:
      break;
  }
  return false;
}

SendResult Connection::send(std::shared_ptr<const std::string> data, const std::shared_ptr<Connection>& feeder) {
  relayedCount.fetch_add(data->size(), std::memory_order_relaxed);
  if (closed) return SendResult::closed;
  if (sendNow(data)) return SendResult::sent;
  waiting.fetch_add(1);
  const auto size = static_cast<int64_t>(data->size());
  countQueued(size);
  std::lock_guard lock(outMutex);
  if (overflow.empty() && outMessage.try_send(error_code(), wsMessage(binaryMessage, data))) {
    ensureWriter();
    return SendResult::queued;
  }
  if (closed) {
    waiting.fetch_sub(1);
    countUnqueued(size);
    return SendResult::closed;
  }
  // No room: the message waits here, in order, until the drain moves it in.
  overflow.push_back(std::move(data));
  if (feeder) holdFeeder(feeder);
  if (!isDraining) {
    isDraining = true;
    asio::co_spawn(strand, drain(shared_from_this()), [](std::exception_ptr e) {
      if (e) reportEscaped("relay: drain", e);
    });
  }
  return SendResult::held;
}

asio::awaitable<SendResult> Connection::sendWhenRoom(int messageType, std::shared_ptr<const std::string> data) {
  if (closed) co_return SendResult::closed;
  waiting.fetch_add(1);
  const auto size = static_cast<int64_t>(data->size());
  countQueued(size);
  auto [ec] = co_await asyncSendOut(wsMessage(messageType, std::move(data)), useTuple);
  if (ec) {
    waiting.fetch_sub(1);
    countUnqueued(size);
    co_return SendResult::closed;
  }
  ensureWriter();
  co_return SendResult::queued;
}

// Moves a peer's overflow into its queue as room appears. The wait ends: the
// writer takes an entry, or the write deadline closes the peer as dead.
asio::awaitable<void> Connection::drain(std::shared_ptr<Connection> to) {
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
        to->overflowDrained();
        co_return;
      }
      next = to->overflow.front();
    }
    auto [ec] = co_await to->asyncSendOut(wsMessage(binaryMessage, std::move(next)), useTuple);
    if (!ec) to->ensureWriter();
    std::lock_guard lock(to->outMutex);
    if (ec) {
      to->waiting.fetch_sub(static_cast<int>(to->overflow.size()));
      for (const auto& lost : to->overflow) to->countUnqueued(static_cast<int64_t>(lost->size()));
      to->overflow.clear();
    } else {
      to->overflow.pop_front();
    }
  }
}

// Writes what the queue holds, and the pings and the rest of a direct send
// that fall due meanwhile, then ends: an idle connection keeps no writer.
// Only a failed write ends the connection.
asio::awaitable<void> Connection::writePump(std::shared_ptr<Connection> c) {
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
        c->pingSent();
        c->writeStarted = Clock::now();
        ec = co_await c->conn->ping();
      } else if (msg) {
        c->waiting.fetch_sub(1);
        c->writeStarted = Clock::now();
        ec = co_await c->conn->write(msg->msgType == textMessage, *msg->data);
        c->countUnqueued(static_cast<int64_t>(msg->data->size()));
        c->afterWrite();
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
    reportEscaped("relay: writer", std::current_exception());
    failed = true;
  }
  if (!failed) co_return;
  // A write fails too when the connection was closed for another reason.
  if (!c->closed) metrics::add(metrics::Counter::peerClosedWriteError);
  c->close();
  c->reportLeave();
}

// Under `mutex`, once closed: what waits in the queue is dropped now, so
// that its memory returns while the connection is still being closed.
// cancel() completes the blocked senders and a waiting writer; close() then
// fails every later send and receive at once.
void Connection::dropQueued() {
  outMessage.cancel();
  while (outMessage.try_receive([&](error_code ec, wsMessage m) {
    if (ec || !m.data) return;
    waiting.fetch_sub(1);
    countUnqueued(static_cast<int64_t>(m.data->size()));
  })) {
  }
  outMessage.close();
  // `overflow` is the drain's: its send fails now, and it drops the rest.
}

// The one place a connection becomes closed; false if it was already.
bool Connection::markClosed() {
  std::lock_guard lock(mutex);
  if (closed) return false;
  closed = true;
  dropQueued();
  return true;
}

void Connection::close() {
  if (!markClosed()) return;
  asio::post(strand, [c = shared_from_this()] {
    c->releaseOnClose();
    c->conn->closeSocket();
    c->keepAlive.cancel();
    if (c->resume) c->resume->cancel();
  });
}

void Connection::closeWith(uint16_t code, std::string reason, std::chrono::milliseconds wait) {
  if (!markClosed()) return;
  asio::post(strand, [c = shared_from_this(), code, reason = std::move(reason), wait]() mutable {
    c->releaseOnClose();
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

void Connection::closeGoingAway(uint16_t code) {
  if (closed) return;
  asio::co_spawn(
      strand,
      [c = shared_from_this(), code]() -> asio::awaitable<void> {
        // After whatever frame is being written; a peer too slow for that is
        // cut off when the drain's time is up.
        co_await c->conn->closeWith(code, {});
        c->close();
      },
      asio::detached);
}
