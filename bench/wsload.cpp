// The load generator's user and device sides over Beast, and the idle-device
// client process. Every connection is a coroutine on one of a few threads,
// each thread with an io_context of its own; nothing here blocks a thread.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "load.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

// Names the hop in words; the trailing return covers a value outside the three cases.
const char* hopName(Hop hop) {
  switch (hop) {
    case Hop::didir:
      return "didir";
    case Hop::nginx:
      return "nginx";
    case Hop::direct:
      return "direct";
  }
  return "?";
}

// The word goes into the request target as `description=` and `mode=`, and behaviourFrom reads
// `mode` back, so the two functions must change together.
const char* behaviourName(Behaviour b) {
  switch (b) {
    case Behaviour::echo:
      return "echo";
    case Behaviour::flood:
      return "flood";
    case Behaviour::sink:
      return "sink";
    case Behaviour::command:
      return "command";
  }
  return "?";
}

namespace {

// Makes each awaited operation give back its error code in a tuple instead of throwing, which is
// why the awaits below unpack `[ec, n]`.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// The order matters: running() is `phase < done`. The values do not simply climb, since
// measureWindow steps from measure back to warmup.
enum Phase : int { setup, warmup, measure, done };

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Finds one parameter by trying the text after the '?' and then after each '&'. For
// `/ws?devid=a&mode=flood` and `mode`, "devid=a..." does not match, the next piece does, and
// "flood" comes back. The '=' test keeps `mode` from matching a longer name such as `model`.
// Nothing is percent-decoded, and a missing parameter gives an empty string.
std::string query(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  while (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    if (rest.substr(0, name.size()) == name && rest.size() > name.size() && rest[name.size()] == '=') {
      std::string_view v = rest.substr(name.size() + 1);
      return std::string(v.substr(0, v.find('&')));
    }
    q = target.find('&', q + 1);
  }
  return {};
}

// Anything unknown, a missing mode included, becomes echo.
Behaviour behaviourFrom(const std::string& s) {
  if (s == "flood") return Behaviour::flood;
  if (s == "sink") return Behaviour::sink;
  if (s == "command") return Behaviour::command;
  return Behaviour::echo;
}

// 32 zero-padded hex digits plus the terminator fill the 33 bytes; index 10 gives 31 zeros and an
// "a".
std::string hexSid(int index) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", static_cast<unsigned>(index));
  return buf;
}

// Counts live coroutines; the orchestrator waits for none.
class Tracker {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  void remove() {
    std::lock_guard lock(mutex_);
    if (--live_ == 0) changed_.notify_all();
  }
  // True at once when nothing is live, false when the bound runs out first.
  bool waitZero(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return live_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int live_ = 0;
};

// Counts arrivals up to a target.
class Gate {
 public:
  void reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }
  // Notifies while holding the lock, so a waiter cannot return and destroy a local gate, as in
  // Impl's constructor, before notify_all has finished with it.
  void arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Arrivals made before the call count as well, so the order of arriving and waiting does not
  // matter. False means the bound ran out.
  bool waitFor(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Both sides use the receive counters. The round trips, notices and pauses are filled by users,
// flowPauses by devices. sum() must list every field, or a new one stays zero in the results.
struct SideStats {
  Histogram rtt;
  uint64_t rtts = 0, rxBytes = 0, rxMessages = 0, notices = 0, pauses = 0, flowPauses = 0;
};

// One context run by one thread, so coroutines on the same worker share plain variables without
// locks. `ioc` is declared first because the guard and the timer refer to it and must be destroyed
// before it.
struct Worker {
  asio::io_context ioc{1};
  // Keeps run() from returning between rounds, when the context has no work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  pid_t tid = 0;
  SideStats stats;                         // touched only on this thread during a round
  std::unique_ptr<asio::steady_timer> go;  // a round's start signal: cancelled to release the waiters
};

template <class W>
void tune(W& ws, bool bulk) {
  // Binary frames, and each message in a single frame instead of pieces the size of the write
  // buffer.
  ws.binary(true);
  ws.auto_fragment(false);
  // A client masks into this buffer; one write per message, not per 4 KiB.
  if (bulk) ws.write_buffer_bytes(64 * 1024);
}

}  // namespace

// A round goes through beginRound, spawned connections that report at the gates, measureWindow,
// endRound and then sum(). The calling thread drives those steps while the coroutines run on the
// workers; they meet through `phase`, the gates, `live` and jobs posted to the workers' contexts.
struct LoadEngine::Impl {
  std::vector<std::unique_ptr<Worker>> users, devices;
  // Relaxed reads are enough because the phase publishes no other data; `plan` reaches the workers
  // through the spawn that follows its assignment.
  std::atomic<int> phase{setup};
  PairSpec plan;  // of the running round; read-only while it runs
  Tracker live;
  Gate userReady, deviceReady;
  // Guards `error` and `closers`, which the calling thread and the workers both touch.
  std::mutex mutex;
  std::string error;                                                             // the round's first failure
  std::vector<std::pair<asio::any_io_executor, std::function<void()>>> closers;  // of the round's connections
  std::optional<tcp::acceptor> acceptor;
  // Touched only by acceptLoop, a single coroutine, so it needs no atomic.
  size_t nextDevice = 0;
  asio::ssl::context tlsClient{asio::ssl::context::tls_client};

  // Starts the workers and returns once each has stored its thread id, so deviceThreadIds can read
  // the ids without a lock.
  Impl(int userThreads, int deviceThreads) {
    for (int i = 0; i < userThreads; ++i) users.push_back(std::make_unique<Worker>());
    for (int i = 0; i < deviceThreads; ++i) devices.push_back(std::make_unique<Worker>());
    Gate started;
    int n = 0;
    for (auto* side : {&users, &devices})
      for (auto& w : *side) {
        ++n;
        w->guard.emplace(w->ioc.get_executor());
        Worker* raw = w.get();
        w->thread = std::thread([raw, &started] {
          raw->tid = currentTid();
          started.arrive();
          raw->ioc.run();
        });
      }
    started.waitFor(n, std::chrono::seconds(10));
  }

  // Stops all contexts before joining any thread, and resets the acceptor only after the joins,
  // because acceptLoop may use it until its thread has ended.
  ~Impl() {
    if (acceptor) {
      asio::post(acceptor->get_executor(), [this] { acceptor->close(); });
    }
    for (auto* side : {&users, &devices})
      for (auto& w : *side) {
        w->guard.reset();
        // stop() makes run() return even with operations still pending, which dropping the guard
        // alone would not do.
        w->ioc.stop();
      }
    for (auto* side : {&users, &devices})
      for (auto& w : *side)
        if (w->thread.joinable()) w->thread.join();
    acceptor.reset();
  }

  // True through setup, warmup and measure; only endRound turns it false.
  bool running() const { return phase.load(std::memory_order_relaxed) < done; }
  bool measuring() const { return phase.load(std::memory_order_relaxed) == measure; }
  // Sessions past `pairs` are the round's echo sessions.
  Behaviour behaviourOf(int index) const { return index < plan.pairs ? plan.behaviour : Behaviour::echo; }
  // With 100 pairs and 10 echo pairs there are 110 sessions: 0 to 99 follow the plan's behaviour,
  // 100 to 109 echo.
  int sessions() const { return plan.pairs + plan.echoPairs; }
  // In an echo round the messages have the main size; beside another behaviour the echo sessions
  // use their own.
  size_t echoBytes() const { return plan.behaviour == Behaviour::echo ? plan.messageBytes : plan.echoBytes; }

  // Keeps the first message because later ones are often its consequences. The mutex is not
  // recursive, so a caller must not already hold it.
  void fail(const std::string& what) {
    std::lock_guard lock(mutex);
    if (error.empty()) error = what;
  }

  // A failure while the round runs is one; after it, closing is expected.
  void failIfRunning(const std::string& what, beast::error_code ec) {
    if (running()) fail(what + ": " + ec.message());
  }

  template <class Stream>
  void track(Worker& w, const std::shared_ptr<Stream>& s) {
    // Held weakly, so the list does not keep a finished connection alive. Closing the lowest
    // layer, the TCP socket, makes pending reads and writes complete with an error, which is how
    // endRound gets coroutines out of their loops.
    std::weak_ptr<Stream> weak = s;
    std::lock_guard lock(mutex);
    closers.emplace_back(w.ioc.get_executor(), [weak] {
      if (auto strong = weak.lock()) {
        beast::error_code ignored;
        beast::get_lowest_layer(*strong).close(ignored);
      }
    });
  }

  template <class F>
  void spawn(Worker& w, F&& f) {
    // Counted before the coroutine is handed over, so endRound cannot see zero while one is still
    // on its way to a worker. The completion handler takes it off again, after an exception too.
    live.add();
    asio::co_spawn(w.ioc, std::forward<F>(f), [this](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          fail(std::string("exception: ") + ex.what());
        }
      }
      live.remove();
    });
  }

  // The timer never expires by itself, so this returns when releaseGo cancels it. The resulting
  // error is the signal and is dropped.
  awaitable<void> waitGo(Worker& w) { co_await w.go->async_wait(tok); }

  // ---- device side

  // Serves one session of a device: a didir device connection (sid from
  // LOGIN) or an endpoint connection (sid fixed, no LOGIN).
  template <class W>
  awaitable<void> deviceSession(Worker& w, std::shared_ptr<W> ws, Behaviour b, std::string sid) {
    beast::flat_buffer buf;
    // Allows one flood writer per connection however many LOGINs arrive, since Beast permits only
    // one write in flight on a stream.
    bool flooding = false;
    // FLOW PAUSE holds the flood until RESUME; the timer wakes it, and the
    // reader's end too, so that a paused writer does not outlive its connection.
    struct Flow {
      bool paused = false, ended = false;
      asio::steady_timer wake;
    };
    // Shared, because the writer is a coroutine of its own and may still be running when this one
    // returns.
    auto flow = std::make_shared<Flow>(Flow{.wake = asio::steady_timer(w.ioc, Clock::time_point::max())});
    auto startFlood = [&](const std::string& floodSid) {
      if (flooding) return;
      flooding = true;
      // Encoded once and sent over and over, so building messages does not eat into the load.
      auto msg = std::make_shared<std::string>(VakuMessageInit(
          {.Version = 2, .Type = VakuMessage_TTY, .Sid = floodSid, .Data = std::string(plan.messageBytes, 'f')}));
      // Runs beside the reader on the same thread, so `flow` needs no lock. Beast allows one read
      // and one write at the same time.
      spawn(w, [this, ws, msg, flow]() -> awaitable<void> {
        for (;;) {
          // A loop, not a single wait: if a PAUSE follows a RESUME before this coroutine has run,
          // it must go back to sleep.
          while (flow->paused && !flow->ended) {
            flow->wake.expires_at(Clock::time_point::max());
            co_await flow->wake.async_wait(tok);
          }
          if (flow->ended) co_return;
          // The next write starts only after this one completes, so a peer that reads slowly slows
          // the flood through TCP's own flow control.
          auto [ec, n] = co_await ws->async_write(asio::buffer(*msg), tok);
          if (ec) co_return failIfRunning("device write", ec);
        }
      });
    };
    // A destructor, so the writer is woken and told to stop whichever way the read loop is left,
    // an exception included.
    struct EndFlow {
      std::shared_ptr<Flow> flow;
      ~EndFlow() {
        flow->ended = true;
        flow->wake.cancel();
      }
    } endFlow{flow};
    // Endpoint connections come with a sid and flood at once. deviceDial passes an empty one, and
    // the flood then waits for the LOGIN that names the session.
    if (b == Behaviour::flood && !sid.empty()) startFlood(sid);
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buf, tok);
      if (ec) {
        // A close frame from the peer ends the session without counting as a failure; other errors
        // count while the round runs.
        if (ec != websocket::error::closed) failIfRunning("device read", ec);
        co_return;
      }
      // A view into `buf`: it must not be used after the consume at the end of the loop.
      std::string_view bytes(static_cast<const char*>(buf.data().data()), buf.size());
      if (measuring()) {
        w.stats.rxBytes += n;
        ++w.stats.rxMessages;
      }
      VakuRoute route = VakuRouteDecode(bytes);
      if (route.type == VakuMessage_LOGIN && b == Behaviour::flood) startFlood(std::string(route.sid));
      if (route.type == VakuMessage_FLOW && b == Behaviour::flood) {
        VakuMessage m;
        VakuMessageDecode(bytes, m);
        // Any FLOW code other than PAUSE lets the flood go on.
        flow->paused = m.Code == VakuMessage_PAUSE;
        if (flow->paused && measuring()) ++w.stats.flowPauses;
        if (!flow->paused) flow->wake.cancel();
      }
      if (route.type == VakuMessage_TTY && b == Behaviour::echo) {
        // Sends the received bytes back unchanged. `buf` must stay untouched until the write
        // completes, so no read is started before then.
        auto [wec, wn] = co_await ws->async_write(buf.data(), tok);
        if (wec) co_return failIfRunning("device echo", wec);
      }
      if (route.type == VakuMessage_COMMAND && b == Behaviour::command) {
        // Carries the request's id back, so that the answer can be matched to its command.
        std::string reply =
            VakuMessageInit({.Version = 2, .Type = VakuMessage_COMMAND, .Id = route.id, .StdOut = "ok\n"});
        auto [wec, wn] = co_await ws->async_write(asio::buffer(reply), tok);
        if (wec) co_return failIfRunning("device reply", wec);
      }
      // Without this the next read would append its message to the old one and the decoder would
      // see both.
      buf.consume(buf.size());
    }
  }

  // Connects, and over TLS completes the TLS handshake (no certificate check:
  // the servers are the bench's own).
  template <class W>
  awaitable<beast::error_code> dial(W& ws, uint16_t port) {
    auto& sock = beast::get_lowest_layer(ws);
    auto [ec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, tok);
    if (ec) co_return ec;
    // Turns off Nagle's algorithm, which could hold small messages back and lengthen the measured
    // round trips.
    sock.set_option(tcp::no_delay(true));
    // Decided at compile time because the layer under a plain Ws is a bare socket, which has no
    // handshake to call.
    if constexpr (std::is_same_v<W, TlsWs>) {
      auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, tok);
      co_return hec;
    }
    co_return beast::error_code();
  }

  // Runs `f` with a new connection, over TLS when the round asks.
  template <class F>
  void withConnection(Worker& w, F f) {
    // Both branches are compiled, so callers pass a generic lambda that takes either stream type.
    // `plan` must be set before the call.
    if (plan.tls)
      f(std::make_shared<TlsWs>(w.ioc, tlsClient));
    else
      f(std::make_shared<Ws>(w.ioc));
  }

  // Connects, upgrades, reports at the gate and serves the session. A device that fails never
  // arrives, so the wait in runPairs runs out its bound, but the error kept is the earlier one
  // recorded here.
  template <class W>
  awaitable<void> deviceDial(Worker& w, std::shared_ptr<W> ws, uint16_t port, std::string devid, Behaviour b) {
    if (auto ec = co_await dial(*ws, port)) co_return fail("device connect: " + ec.message());
    tune(*ws, b == Behaviour::flood);
    std::string target = "/ws?devid=" + devid + "&device=1&description=" + behaviourName(b);
    // Asked for only by flood devices in a round whose users read at a limited rate.
    if (b == Behaviour::flood && plan.readBytesPerSecond > 0) target += "&ext=flow";
    auto [hec] = co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), target, tok);
    if (hec) co_return fail("device handshake: " + hec.message());
    deviceReady.arrive();
    co_await deviceSession(w, ws, b, "");
  }

  // Takes connections across rounds and deals them to the device workers in turn. The loop itself
  // stays on the first device thread, while each accepted socket belongs to the chosen worker's
  // context.
  awaitable<void> acceptLoop() {
    for (;;) {
      Worker& w = *devices[nextDevice++ % devices.size()];
      auto [ec, sock] = co_await acceptor->async_accept(w.ioc, tok);
      // A cancelled or closed acceptor ends the loop; after any other error it goes on accepting.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      sock.set_option(tcp::no_delay(true));
      auto ws = std::make_shared<Ws>(std::move(sock));
      track(w, ws);
      spawn(w, [this, &w, ws]() -> awaitable<void> { co_await endpointConn(w, ws); });
    }
  }

  // Reads the upgrade request itself, because the `mode` in its target selects the behaviour, and
  // then passes that request to the WebSocket accept.
  awaitable<void> endpointConn(Worker& w, std::shared_ptr<Ws> ws) {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(ws->next_layer(), buf, req, tok);
    if (ec) co_return failIfRunning("endpoint request", ec);
    Behaviour b = behaviourFrom(query(req.target(), "mode"));
    tune(*ws, false);
    auto [aec] = co_await ws->async_accept(req, tok);
    if (aec) co_return failIfRunning("endpoint accept", aec);
    // Every endpoint session has sid 0, while userPair numbers its own by index. That does no harm
    // because the user side looks at message types and sizes, not at the sid of what it receives.
    co_await deviceSession(w, ws, b, hexSid(0));
  }

  // ---- user side

  template <class W>
  awaitable<void> userPair(Worker& w, std::shared_ptr<W> ws, int index) {
    if (auto ec = co_await dial(*ws, plan.userPort)) co_return fail("user connect: " + ec.message());
    const Behaviour b = behaviourOf(index);
    // Only a sink session's user sends bulk data, so only it gets the large write buffer.
    tune(*ws, b == Behaviour::sink);
    // Must be built exactly as in runPairs, so that user i asks for device i.
    std::string devid = plan.tag + "-" + std::to_string(index);
    std::string target = "/ws?devid=" + devid + "&mode=" + behaviourName(b);
    std::string host = "127.0.0.1:" + std::to_string(plan.userPort);
    // The Origin names the same host and port as the handshake, with the scheme following `tls`.
    if (!plan.cookie.empty())
      ws->set_option(
          websocket::stream_base::decorator([cookie = plan.cookie, host, tls = plan.tls](websocket::request_type& req) {
            req.set(beast::http::field::cookie, cookie);
            req.set(beast::http::field::origin, (tls ? "https://" : "http://") + host);
          }));
    auto [hec] = co_await ws->async_handshake(host, target, tok);
    if (hec) co_return fail("user handshake: " + hec.message());
    beast::flat_buffer buf;
    std::string sid;
    // Through didir the session exists once an OK LOGINACK arrives, and its sid comes from there.
    // On the other hops no such message is awaited and the user makes up a sid.
    if (plan.hop == Hop::didir) {
      auto [rec, rn] = co_await ws->async_read(buf, tok);
      if (rec) co_return fail("user LOGINACK: " + rec.message());
      VakuMessage ack;
      VakuMessageDecode({static_cast<const char*>(buf.data().data()), buf.size()}, ack);
      buf.consume(buf.size());
      if (ack.Type != VakuMessage_LOGINACK || ack.Code != VakuMessage_OK)
        co_return fail("user " + devid + ": no session (LOGINACK code " + std::to_string(ack.Code) + ")");
      sid = ack.Sid;
    } else {
      sid = hexSid(index);
    }
    // Nothing suspends between this arrival and the wait, and releaseGo posts its cancel to this
    // same thread. The cancel therefore finds the wait already pending; one that came earlier
    // would be lost.
    userReady.arrive();
    co_await waitGo(w);
    // endRound releases the waiters too, after a failed setup for example; they then leave without
    // sending anything.
    if (!running()) co_return;
    switch (b) {
      case Behaviour::echo:
        co_await userEcho(w, ws, sid, buf);
        break;
      case Behaviour::flood:
        co_await userCount(w, ws, buf);
        break;
      case Behaviour::sink:
        co_await userUpload(w, ws, sid);
        break;
      case Behaviour::command:
        break;
    }
  }

  template <class W>
  awaitable<void> userEcho(Worker& w, std::shared_ptr<W> ws, const std::string& sid, beast::flat_buffer& buf) {
    const std::string msg =
        VakuMessageInit({.Version = 2, .Type = VakuMessage_TTY, .Sid = sid, .Data = std::string(echoBytes(), 'k')});
    asio::steady_timer gap(w.ioc);
    while (running()) {
      // The clock covers the write and the wait for the answer, with one message under way at a
      // time.
      auto t0 = Clock::now();
      auto [ec, n] = co_await ws->async_write(asio::buffer(msg), tok);
      if (ec) co_return failIfRunning("user write", ec);
      for (;;) {
        auto [rec, rn] = co_await ws->async_read(buf, tok);
        if (rec) co_return failIfRunning("user read", rec);
        VakuRoute route = VakuRouteDecode({static_cast<const char*>(buf.data().data()), buf.size()});
        buf.consume(buf.size());
        // Other message types may come in between; only a TTY message ends the round trip.
        if (route.type == VakuMessage_TTY) break;
      }
      auto t1 = Clock::now();
      // A trip counts by when it ends: one begun in warmup and finished inside the window is
      // recorded.
      if (measuring()) {
        w.stats.rtt.record(static_cast<uint64_t>(std::chrono::nanoseconds(t1 - t0).count()));
        ++w.stats.rtts;
      }
      // The gap starts after the answer, so it adds to the round trip: a 2 ms trip with a 10 ms
      // gap gives a send every 12 ms.
      if (plan.echoGapSeconds > 0) {
        gap.expires_after(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.echoGapSeconds)));
        co_await gap.async_wait(tok);
      }
    }
  }

  template <class W>
  awaitable<void> userCount(Worker& w, std::shared_ptr<W> ws, beast::flat_buffer& buf) {
    asio::steady_timer pace(w.ioc);
    // The time by which everything read so far has been paid for at the allowed rate.
    auto due = Clock::now();
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buf, tok);
      if (ec) co_return failIfRunning("user read", ec);
      buf.consume(buf.size());
      if (measuring()) {
        w.stats.rxBytes += n;
        ++w.stats.rxMessages;
      }
      if (plan.readBytesPerSecond > 0) {
        // Reads, then sleeps off what it read. A reader held up does not make
        // up for more than 100 ms of it in one burst: a page would not either.
        auto now = Clock::now();
        // At 2,000,000 bytes per second a read of 20,000 bytes adds 10 ms. After a long stall
        // `due` restarts 100 ms in the past, so about ten such reads pass before the reader sleeps
        // again.
        due = std::max(due, now - std::chrono::milliseconds(100)) +
              std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(static_cast<double>(n) / plan.readBytesPerSecond));
        // While it sleeps nothing is read, so the socket buffers fill and the sender is held back.
        if (due > now) {
          pace.expires_at(due);
          co_await pace.async_wait(tok);
        }
      }
    }
  }

  // Sends chunks one after another and, like the browser, pauses 100 ms
  // after a chunk when a RATELIMIT notice came since the last look.
  template <class W>
  awaitable<void> userUpload(Worker& w, std::shared_ptr<W> ws, const std::string& sid) {
    // A plain bool will do because the reader and the sender run on the same thread. It is shared
    // because the reader goes on until the connection closes, which is after this function has
    // returned.
    auto limited = std::make_shared<bool>(false);
    spawn(w, [this, &w, ws, limited]() -> awaitable<void> {
      beast::flat_buffer buf;
      for (;;) {
        auto [ec, n] = co_await ws->async_read(buf, tok);
        if (ec) co_return failIfRunning("user read", ec);
        VakuMessage m;
        VakuMessageDecode({static_cast<const char*>(buf.data().data()), buf.size()}, m);
        buf.consume(buf.size());
        if (m.Type == VakuMessage_UPFILE && m.Code == VakuMessage_RATELIMIT) {
          *limited = true;
          // Counts every notice, whereas `pauses` goes up once for however many came since the
          // last look.
          if (measuring()) ++w.stats.notices;
        }
      }
    });
    // Declares the largest 32-bit size. The loop below does not count towards it; it sends chunks
    // until the round ends.
    const std::string start = VakuMessageInit(
        {.Version = 2, .Type = VakuMessage_UPFILE, .Sid = sid, .Name = "bench.bin", .Size = 0xffffffffu});
    const std::string chunk = VakuMessageInit({.Version = 2,
                                               .Type = VakuMessage_UPFILE,
                                               .Sid = sid,
                                               .Code = VakuMessage_FILEDATA,
                                               .Data = std::string(plan.messageBytes, 'u')});
    auto [sec, sn] = co_await ws->async_write(asio::buffer(start), tok);
    if (sec) co_return failIfRunning("user write", sec);
    asio::steady_timer pause(w.ioc);
    while (running()) {
      auto [ec, n] = co_await ws->async_write(asio::buffer(chunk), tok);
      if (ec) co_return failIfRunning("user write", ec);
      if (*limited) {
        *limited = false;
        if (measuring()) ++w.stats.pauses;
        // A notice that arrives during this sleep sets the flag again, so the next chunk is
        // followed by another pause.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(tok);
      }
    }
  }

  // ---- /cmd clients

  awaitable<void> cmdClient(Worker& w, std::shared_ptr<tcp::socket> sock, uint16_t port, std::string devid,
                            std::shared_ptr<std::atomic<uint64_t>> failures) {
    auto [ec] = co_await sock->async_connect({asio::ip::address_v4::loopback(), port}, tok);
    if (ec) co_return fail("cmd connect: " + ec.message());
    sock->set_option(tcp::no_delay(true));
    http::request<http::string_body> req{http::verb::post, "/cmd", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::content_type, "application/json");
    // The devid goes into the JSON unescaped, so the tag must not contain quotes or backslashes.
    req.body() = R"({"devid":")" + devid + R"(","cmd":"true","params":["-x"]})";
    // Sets Content-Length from the body, so it has to come after the body is filled in. The same
    // request is then sent each time.
    req.prepare_payload();
    userReady.arrive();
    co_await waitGo(w);
    // Kept across requests because a read may take in more bytes than one response needs.
    beast::flat_buffer buf;
    while (running()) {
      auto t0 = Clock::now();
      auto [wec, wn] = co_await http::async_write(*sock, req, tok);
      if (wec) co_return failIfRunning("cmd write", wec);
      http::response<http::string_body> res;
      auto [rec, rn] = co_await http::async_read(*sock, buf, res, tok);
      if (rec) co_return failIfRunning("cmd read", rec);
      auto t1 = Clock::now();
      if (measuring()) {
        w.stats.rtt.record(static_cast<uint64_t>(std::chrono::nanoseconds(t1 - t0).count()));
        ++w.stats.rtts;
        // A textual test: it wants status 200 and exactly `"err":0,` with no space after the
        // colon. A failed request still counts in the latency and the total.
        if (res.result_int() != 200 || res.body().find(R"("err":0,)") == std::string::npos) {
          // Only the first failure among all clients becomes the round's error; the rest are just
          // counted.
          if (failures->fetch_add(1) == 0) fail("cmd answer " + std::to_string(res.result_int()) + " " + res.body());
        }
      }
      if (!res.keep_alive()) co_return fail("cmd: server closed the connection");
    }
  }

  // ---- rounds

  void beginRound() {
    // Replaces counters and timers without a lock, which relies on the previous endRound having
    // waited for every coroutine to finish.
    phase = setup;
    {
      std::lock_guard lock(mutex);
      error.clear();
      closers.clear();
    }
    userReady.reset();
    deviceReady.reset();
    for (auto* side : {&users, &devices})
      for (auto& w : *side) {
        w->stats = SideStats{};
        w->go = std::make_unique<asio::steady_timer>(w->ioc, Clock::time_point::max());
      }
  }

  void releaseGo() {
    // A timer may be used by only one thread at a time, so each is cancelled on its own worker's
    // thread. The raw pointer stays valid because endRound posts the timer's destruction later to
    // the same context.
    for (auto& w : users) asio::post(w->ioc, [t = w->go.get()] { t->cancel(); });
  }

  // Measures the window; returns its length in seconds.
  double measureWindow(double warmupSeconds, double seconds, const RoundHooks& hooks) {
    // Set before the release, so that the users find the round running when they wake.
    phase = warmup;
    releaseGo();
    std::this_thread::sleep_for(std::chrono::duration<double>(warmupSeconds));
    // This hook runs before the clock starts and windowEnd after it stops, so the time they take
    // is not part of the window.
    hooks.windowStart();
    auto t0 = Clock::now();
    phase = measure;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    phase = warmup;  // stop counting; traffic goes on until the close
    auto t1 = Clock::now();
    hooks.windowEnd();
    // The measured length, not the requested one, because a sleep may last longer than asked.
    return std::chrono::duration<double>(t1 - t0).count();
  }

  void endRound() {
    // Must come before the closing, so that the errors it causes are not taken for failures.
    phase = done;
    releaseGo();
    std::vector<std::pair<asio::any_io_executor, std::function<void()>>> all;
    {
      // Takes the list out under the lock and posts the closers after releasing it.
      std::lock_guard lock(mutex);
      all.swap(closers);
    }
    // Each connection is closed on its own thread, since a socket must not be used from two
    // threads at once.
    for (auto& [ex, close] : all) asio::post(ex, close);
    if (!live.waitZero(std::chrono::seconds(20))) fail("connections did not end within 20 s");
    // Moves each timer into a job on its worker, so it is destroyed there, after any cancel posted
    // earlier. `go` stays null until the next beginRound.
    for (auto* side : {&users, &devices})
      for (auto& w : *side) asio::post(w->ioc, [t = std::move(w->go)] {});
  }

  // Called after endRound, when the coroutines that write these counters have ended.
  SideStats sum(const std::vector<std::unique_ptr<Worker>>& side) {
    SideStats s;
    for (auto& w : side) {
      s.rtt.merge(w->stats.rtt);
      s.rtts += w->stats.rtts;
      s.rxBytes += w->stats.rxBytes;
      s.rxMessages += w->stats.rxMessages;
      s.notices += w->stats.notices;
      s.pauses += w->stats.pauses;
      s.flowPauses += w->stats.flowPauses;
    }
    return s;
  }

  PairResult runPairs(const PairSpec& s, const RoundHooks& hooks) {
    beginRound();
    // Set before the first spawn; from then on the workers read it without a lock.
    plan = s;
    PairResult result;
    const auto bound = std::chrono::seconds(20);
    bool ok = true;
    const int total = sessions();
    // Only on the didir hop do devices dial in, and they must be there before any user asks for
    // one. Endpoint sessions start when a connection is accepted.
    if (s.hop == Hop::didir) {
      for (int i = 0; i < total; ++i) {
        Worker& w = *devices[static_cast<size_t>(i) % devices.size()];
        std::string devid = s.tag + "-" + std::to_string(i);
        // Tracked before it is spawned, so that endRound can close the connection even while it is
        // still connecting.
        withConnection(w, [&](auto ws) {
          track(w, ws);
          spawn(w, [this, &w, ws, devid, port = s.devicePort, b = behaviourOf(i)]() -> awaitable<void> {
            co_await deviceDial(w, ws, port, devid, b);
          });
        });
      }
      ok = deviceReady.waitFor(total, bound);
      if (!ok) fail("devices did not connect within 20 s");
      if (ok && !hooks.devicesJoined(total)) {
        ok = false;
        fail("didir did not register every device");
      }
    }
    if (ok) {
      for (int i = 0; i < total; ++i) {
        Worker& w = *users[static_cast<size_t>(i) % users.size()];
        withConnection(w, [&](auto ws) {
          track(w, ws);
          spawn(w, [this, &w, ws, i]() -> awaitable<void> { co_await userPair(w, ws, i); });
        });
      }
      ok = userReady.waitFor(total, bound);
      if (!ok) fail("users did not get their sessions within 20 s");
    }
    // If the setup failed there is no measurement, but endRound still runs to close whatever did
    // connect.
    if (ok) result.window = measureWindow(s.warmupSeconds, s.seconds, hooks);
    endRound();
    // Checked even after a failed round, so that leftover devices show up as an error here.
    if (s.hop == Hop::didir && !hooks.devicesLeft(total)) fail("didir did not drop every device");
    SideStats u = sum(users), d = sum(devices);
    result.rtt = u.rtt;
    result.roundTrips = u.rtts;
    result.userRxBytes = u.rxBytes;
    result.userRxMessages = u.rxMessages;
    result.notices = u.notices;
    result.pauses = u.pauses;
    result.deviceRxBytes = d.rxBytes;
    result.deviceRxMessages = d.rxMessages;
    result.flowPauses = d.flowPauses;
    std::lock_guard lock(mutex);
    result.error = error;
    return result;
  }

  CmdResult runCommands(const CmdSpec& s, const RoundHooks& hooks) {
    beginRound();
    // Filled in because deviceDial and the shared helpers read the plan. `tls` is not set, and the
    // device uses a plain stream.
    plan = PairSpec{.hop = Hop::didir, .behaviour = Behaviour::command, .pairs = 1, .devicePort = s.port, .tag = s.tag};
    CmdResult result;
    const auto bound = std::chrono::seconds(20);
    std::string devid = s.tag + "-0";
    {
      Worker& w = *devices[0];
      auto ws = std::make_shared<Ws>(w.ioc);
      track(w, ws);
      spawn(w, [this, &w, ws, devid, port = s.port]() -> awaitable<void> {
        co_await deviceDial(w, ws, port, devid, Behaviour::command);
      });
    }
    // The hook is asked only once the device has connected; otherwise the result is already false.
    bool ok = deviceReady.waitFor(1, bound) && hooks.devicesJoined(1);
    if (!ok) fail("the command device did not register");
    // Atomic, because the clients add to it from several threads.
    auto failures = std::make_shared<std::atomic<uint64_t>>(0);
    if (ok) {
      for (int i = 0; i < s.clients; ++i) {
        Worker& w = *users[static_cast<size_t>(i) % users.size()];
        auto sock = std::make_shared<tcp::socket>(w.ioc);
        // These are bare TCP sockets; the same closer works because a socket is its own lowest
        // layer.
        track(w, sock);
        spawn(w, [this, &w, sock, port = s.port, devid, failures]() -> awaitable<void> {
          co_await cmdClient(w, sock, port, devid, failures);
        });
      }
      ok = userReady.waitFor(s.clients, bound);
      if (!ok) fail("command clients did not connect within 20 s");
    }
    if (ok) result.window = measureWindow(s.warmupSeconds, s.seconds, hooks);
    endRound();
    if (!hooks.devicesLeft(1)) fail("didir did not drop the command device");
    SideStats u = sum(users);
    result.latency = u.rtt;
    result.requests = u.rtts;
    result.failures = failures->load();
    std::lock_guard lock(mutex);
    result.error = error;
    return result;
  }
};

LoadEngine::LoadEngine(int userThreads, int deviceThreads)
    : impl_(std::make_unique<Impl>(userThreads, deviceThreads)) {}

// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
LoadEngine::~LoadEngine() = default;

// The first call opens the listener; later calls return the same port.
uint16_t LoadEngine::startEndpoint() {
  if (!impl_->acceptor) {
    Worker& w = *impl_->devices[0];
    impl_->acceptor.emplace(w.ioc);
    // Port 0 lets the kernel pick a free one, which local_endpoint() reports below.
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor->open(ep.protocol());
    impl_->acceptor->set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor->bind(ep);
    // A long queue, so that many users connecting at once are not turned away; the kernel may cap
    // it.
    impl_->acceptor->listen(4096);
    // Not started through spawn(): the loop outlives the rounds, and counting it would keep `live`
    // from ever reaching zero.
    asio::co_spawn(w.ioc, impl_->acceptLoop(), asio::detached);
  }
  return impl_->acceptor->local_endpoint().port();
}

std::vector<pid_t> LoadEngine::deviceThreadIds() const {
  std::vector<pid_t> tids;
  for (auto& w : impl_->devices) tids.push_back(w->tid);
  return tids;
}

// Rounds must not overlap: they share the plan, the phase, the gates and the counters.
PairResult LoadEngine::runPairs(const PairSpec& plan, const RoundHooks& hooks) { return impl_->runPairs(plan, hooks); }

CmdResult LoadEngine::runCommands(const CmdSpec& plan, const RoundHooks& hooks) {
  return impl_->runCommands(plan, hooks);
}

// A blocking request with its own context and no time limit. Any exception, such as a refused
// connection or a body over the limit, gives status 0 and an empty body.
std::pair<int, std::string> httpGet(uint16_t port, const std::string& target) {
  try {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({asio::ip::address_v4::loopback(), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(sock, buf, parser);
    auto res = parser.release();
    return {res.result_int(), std::move(res.body())};
  } catch (const std::exception&) {
    return {0, {}};
  }
}

// ---- idle devices: `relaybench idle --port P --source A --count N --prefix S`

namespace {

// Atomics, because the I/O thread writes them while the command loop in idleMain reads and resets
// them.
struct IdleConn {
  std::shared_ptr<Ws> ws;
  std::atomic<uint32_t> pings{0};
  std::atomic<bool> connected{false}, dead{false};
};

// Beast handles control frames only while a read is in progress, so this standing read is what
// gets pings answered and counted.
awaitable<void> idleRead(std::shared_ptr<Ws> ws, IdleConn* c) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buf, tok);
    if (ec) break;
    buf.consume(buf.size());
  }
  c->dead = true;
}

// Each connector takes every `step`-th slot and finishes one before starting the next. With 64
// connectors, number 2 does 2, 66, 130 and so on, so at most 64 attempts are under way at once.
awaitable<void> idleConnector(asio::io_context& ioc, std::vector<IdleConn>& conns, size_t first, size_t step,
                              asio::ip::address source, uint16_t port, std::string prefix, Gate& finished) {
  for (size_t i = first; i < conns.size(); i += step) {
    auto ws = std::make_shared<Ws>(ioc);
    auto& sock = ws->next_layer();
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    // Binding before connecting sets the source address. Each source address has local ports of
    // its own, so using several allows more connections to one server port.
    if (!ec) sock.bind({source, 0}, ec);
    if (!ec) std::tie(ec) = co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, tok);
    if (!ec) {
      // The pointer stays good because the vector is sized once and never grows.
      IdleConn* c = &conns[i];
      ws->control_callback([c](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) c->pings.fetch_add(1, std::memory_order_relaxed);
      });
      std::string target = "/ws?devid=" + prefix + "-" + std::to_string(i) + "&device=1&description=idle";
      std::tie(ec) = co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), target, tok);
    }
    if (!ec) {
      conns[i].ws = ws;
      conns[i].connected = true;
      asio::co_spawn(ioc, idleRead(ws, &conns[i]), asio::detached);
    }
    // Failures arrive too, so the gate reaches the full count once every connection has been
    // tried.
    finished.arrive();
  }
}

}  // namespace

int idleMain(int argc, char** argv) {
  uint16_t port = 0;
  std::string source = "127.0.0.1", prefix = "idle";
  size_t count = 0;
  // Starts after the subcommand and takes key and value in pairs; an unknown key is skipped with
  // its value.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    if (k == "--port")
      port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    else if (k == "--source")
      source = argv[i + 1];
    else if (k == "--count")
      count = static_cast<size_t>(std::atol(argv[i + 1]));
    else if (k == "--prefix")
      prefix = argv[i + 1];
  }
  // Raises the soft limit on open files to the hard one, since every connection needs a
  // descriptor.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  std::vector<IdleConn> conns(count);
  asio::io_context ioc{1};
  auto guard = asio::make_work_guard(ioc);
  Gate finished;  // one arrival per connection tried
  // A count of 10 gives 10 connectors, 1000 gives 64, and 0 still gives one, which finds nothing
  // to do.
  const size_t parallel = std::min<size_t>(64, std::max<size_t>(1, count));
  auto addr = asio::ip::make_address(source);
  for (size_t j = 0; j < parallel; ++j)
    asio::co_spawn(ioc, idleConnector(ioc, conns, j, parallel, addr, port, prefix, finished), asio::detached);
  std::thread runner([&] { ioc.run(); });
  // After 90 s, connections still being tried are reported as failed.
  finished.waitFor(static_cast<int>(count), std::chrono::seconds(90));
  size_t ok = 0;
  for (auto& c : conns) ok += c.connected ? 1 : 0;
  std::printf("ready %zu %zu\n", ok, count - ok);
  // Flushed because output to a pipe is buffered, and the process reading it would otherwise not
  // see the line.
  std::fflush(stdout);

  std::string line;
  // End of input ends the process just as "quit" does.
  while (std::getline(std::cin, line)) {
    if (line == "mark") {
      // Resets the counters, so that the next report covers only the pings since this mark.
      for (auto& c : conns) c.pings = 0;
      std::printf("marked\n");
    } else if (line == "report") {
      uint64_t total = 0, dead = 0;
      uint32_t least = UINT32_MAX;
      for (auto& c : conns) {
        if (!c.connected) continue;
        uint32_t p = c.pings;
        total += p;
        // Three connections with 3, 5 and 4 pings and none lost print `report 3 12 0`: the least,
        // the total and the dead.
        least = std::min(least, p);
        dead += c.dead ? 1 : 0;
      }
      // No connection counted at all: print 0, not the starting value.
      if (least == UINT32_MAX) least = 0;
      std::printf("report %u %llu %llu\n", least, static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(dead));
    } else if (line == "quit") {
      break;
    }
    std::fflush(stdout);
  }
  // Needed because _exit does not flush stdio. It also skips destructors, so the running thread
  // needs no join.
  std::fflush(stdout);
  ::_exit(0);  // the kernel closes every connection at once
}
