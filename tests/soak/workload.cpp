/*
 * Plays devices, browsers, silent peers and HTTP callers against one server, as coroutines on two
 * event loops with one thread each. A browser's numbered text or patterned transfer goes through
 * the server to a device, where handle() checks it and answers; reader() puts the answers into an
 * Inbox, and play() insists on the exact next one. Connection state is touched only on its own
 * loop and needs no lock, while the statistics are shared between threads. start() queues the
 * tasks before it launches the threads, stop() ends the browser side before the devices, and the
 * destructor joins the threads.
 */
#include "soak/workload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using namespace std::chrono_literals;

// Called from both loops. The count covers every error, but only the first 20 texts are kept, so a
// run that fails everywhere does not pile up memory or flood the summary.
void WorkloadStats::error(std::string text) {
  ++errors;
  std::lock_guard lock(mutex_);
  if (errors_.size() < 20) errors_.push_back(std::move(text));
}

// Returns a copy made under the lock, so the loops may go on reporting while the caller reads it.
std::vector<std::string> WorkloadStats::firstErrors() {
  std::lock_guard lock(mutex_);
  return errors_;
}

namespace {

// With this token an operation hands its error code back as the first element of a tuple instead
// of throwing, so an ended connection is an ordinary result.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr size_t chunkSize = 8192;
// A reply, an echo or the next piece of a transfer that takes longer than
// this is lost: nothing in the workload waits anywhere near as long.
constexpr auto replyBound = 30s;

// The timer runs on the calling coroutine's own executor, so the caller resumes on the loop it
// came from.
awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tok);
}

// Takes the message by value: the version is set on the copy, and every message the workload sends
// passes through here.
std::string encode(VakuMessage m) {
  m.Version = 2;
  return VakuMessageInit(m);
}

std::string tty(const std::string& sid, std::string text) {
  VakuMessage m;
  m.Type = VakuMessage_TTY;
  m.Sid = sid;
  m.Data = std::move(text);
  return encode(std::move(m));
}

// `code` tells a data piece from the end of a transfer; the end carries no data.
std::string fileMessage(VakuMessage_Type type, const std::string& sid, int32_t code, std::string data = {}) {
  VakuMessage m;
  m.Type = type;
  m.Sid = sid;
  m.Code = code;
  m.Data = std::move(data);
  return encode(std::move(m));
}

// The bytes of piece `k` of the transfer named by `seed`.
std::string pattern(uint32_t seed, uint32_t k, size_t size) {
  // Seed 1, piece 2 starts with byte 131 + 62 = 193. Neighbouring pieces differ by 31 in every
  // byte, so a lost, doubled or swapped piece shows. The pattern repeats only after 256 pieces,
  // and a transfer here has at most 65. Unsigned wrap-around leaves the low byte right.
  std::string out(size, '\0');
  for (size_t j = 0; j < size; ++j) out[j] = static_cast<char>((seed * 131 + k * 31 + j) & 0xff);
  return out;
}

// One WebSocket connection: one reader at a time, and a queue whose single
// writer sends the messages in order.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, WorkloadStats& stats) : ws_(io), changed_(io), stats_(stats) {
    changed_.expires_at(Clock::time_point::max());
  }
  // Covers a connection whose end neither read() nor drop() has seen.
  ~Conn() { uncount(); }

  // False when the connect or the handshake fails; the caller then discards the object and tries
  // again with a new one. The connection counts as open only after the handshake.
  awaitable<bool> open(int port, const std::string& target, const std::string& cookie = {}) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    auto [cec] =
        co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port)}, tok);
    if (cec) co_return false;
    // The handshake, and later the close, may take 10 s. There is no idle limit and this side
    // sends no pings, so ending a quiet connection is left to the server.
    ws_.set_option(websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
    ws_.read_message_max(64 << 20);
    ws_.binary(true);
    std::string host = "127.0.0.1:" + std::to_string(port);
    // The query is what follows the '?'. Without one, find() gives npos, npos + 1 is 0, and the
    // whole target is tested. The decorator has to be set before the handshake, which is when it
    // runs.
    if (!cookie.empty() && !isDeviceQuery(target.substr(target.find('?') + 1)))
      ws_.set_option(websocket::stream_base::decorator([cookie, host](websocket::request_type& req) {
        req.set(beast::http::field::cookie, cookie);
        req.set(beast::http::field::origin, "http://" + host);
      }));
    auto [hec] = co_await ws_.async_handshake(host, target, tok);
    if (hec) co_return false;
    counted_ = true;
    ++stats_.connections;
    co_return true;
  }

  // Must run on the connection's loop. Messages for a closed connection are dropped silently. The
  // stream allows one write at a time, so a second writer is never started while one is running.
  void send(std::string msg) {
    if (closed_) return;
    out_.push_back(std::move(msg));
    if (writing_) return;
    writing_ = true;
    // The writer holds a reference of its own, so the connection outlives its last owner until the
    // queue is dealt with.
    asio::co_spawn(ws_.get_executor(), writer(shared_from_this()), asio::detached);
  }

  // Until fewer than `below` messages wait to be written.
  awaitable<void> drained(size_t below) {
    while (out_.size() >= below && !closed_) co_await changed_.async_wait(tok);
  }

  // Gives nothing once the connection has ended, for whatever reason, and wakes those waiting in
  // drained(), who would otherwise never return. Pings are answered only while a read is in
  // progress, so somebody has to keep calling this.
  awaitable<std::optional<std::string>> read() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, tok);
    if (ec) {
      closed_ = true;
      uncount();
      changed_.cancel();
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  // Leaves on purpose once what is queued is written: "going away", which
  // the server does not log.
  awaitable<void> leave() {
    while (!out_.empty() && !closed_) co_await drained(1);
    // Set before the close is awaited, so that send() queues nothing behind the close frame.
    if (!closed_) {
      closed_ = true;
      co_await ws_.async_close(websocket::close_code::going_away, tok);
    }
    // Also needed when the other end closed first: it releases the socket and wakes the waiters.
    drop();
  }

  // The connection is gone at once, as a network failure would end it.
  void drop() {
    // Closing the socket makes a pending read() fail, which is how device() and reader() learn of
    // it. Calling this again changes nothing.
    closed_ = true;
    uncount();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    changed_.cancel();
  }

  bool closed() const { return closed_; }

 private:
  void uncount() {
    // read(), drop() and the destructor may all come here for one connection; the exchange lets
    // only the first of them lower the count.
    if (std::exchange(counted_, false)) --stats_.connections;
  }

  // Lives only as long as there is something to write; the next send() after that starts a new
  // one.
  static awaitable<void> writer(std::shared_ptr<Conn> self) {
    while (!self->out_.empty() && !self->closed_) {
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(self->out_.front()), tok);
      if (ec) {
        // The unsent messages stay in the queue, which is why drained() and leave() test closed_
        // as well as the queue.
        self->closed_ = true;
        break;
      }
      // Removed only after the write, which uses the string in place; push_back on a deque does
      // not move it. An empty queue therefore means that everything has been written, as leave()
      // relies on.
      self->out_.pop_front();
      self->changed_.cancel();
    }
    // Nothing suspends between the last look at the queue and this line, so send() cannot add a
    // message that no writer would take.
    self->writing_ = false;
    self->changed_.cancel();
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer changed_;  // never expires; cancelled on every change
  WorkloadStats& stats_;
  std::deque<std::string> out_;
  bool writing_ = false;
  // Set by a failed read or write, by leave() and by drop(); never cleared, since a new connection
  // gets a new object.
  bool closed_ = false;
  bool counted_ = false;
};

// What a browser session's reader hands its script.
struct Inbox {
  explicit Inbox(asio::io_context& io) : changed(io) { changed.expires_at(Clock::time_point::max()); }
  std::deque<VakuMessage> messages;
  // Set after the last message was stored, so messages may still be waiting when it is true;
  // next() hands those out first.
  bool ended = false;
  bool rateLimited = false;  // a RATELIMIT notice came since the last look
  asio::steady_timer changed;
};

// Runs `task` on `io`; an exception that escapes it is an error of the run.
void spawn(asio::io_context& io, WorkloadStats& stats, awaitable<void> task) {
  // Exceptions come mostly from parsing numbers out of a message. Only the one task ends by it;
  // the loop and the other tasks go on.
  asio::co_spawn(io, std::move(task), [&stats](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      stats.error(std::string("exception: ") + x.what());
    }
  });
}

}  // namespace

struct Workload::Impl {
  Impl(WorkloadConfig c, WorkloadStats& s) : config(c), stats(s) {}

  WorkloadConfig config;
  // The caller's object, which must outlive this one: connections destroyed together with the
  // loops still lower its count.
  WorkloadStats& stats;
  // Devices on one loop, everything that plays a browser on the other.
  asio::io_context devicesIo{1}, usersIo{1};
  std::thread devicesThread, usersThread;
  // One generator per loop, because a generator must not be used from two threads. The seeds are
  // fixed, yet timing still decides which task draws which number.
  std::mt19937 devicesRng{1}, usersRng{2};
  // Two flags, because the devices must go on answering while the browsers finish their scripts.
  std::atomic<bool> stopping{false}, devicesStopping{false};
  // Tasks still running. Each is counted before it is spawned and takes itself off at its end;
  // stop() waits for zero.
  std::atomic<int> userTasks{0}, deviceTasks{0};
  // Weak, so that the list does not keep an ended connection alive; device() clears out the
  // expired entries.
  std::list<std::weak_ptr<Conn>> liveDevices;             // devicesIo only
  std::list<std::shared_ptr<tcp::socket>> silentSockets;  // usersIo only
  Clock::time_point started;

  // The first devices churn: with 1000 devices and 100 churning, 0 to 99 come and go and 100 to
  // 999 must stay connected throughout.
  bool isChurning(int device) const { return device < config.churningDevices; }
  std::string deviceId(int device) const { return "soak-" + std::to_string(device); }

  // Both bounds are included.
  int pick(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // ---- devices

  struct DevSession {
    uint32_t nextUp = 0;  // the next "U n" expected
    // All in bytes but the seed; upGot / chunkSize is the number of the next piece.
    uint32_t upSeed = 0, upSize = 0, upGot = 0;
    bool uploading = false;
  };
  using DevSessions = std::map<std::string, DevSession>;

  // One device for the whole run, with a new connection each time the last one ended. A failed
  // open is retried and is no error by itself.
  awaitable<void> device(int index) {
    bool returning = false;
    while (!devicesStopping) {
      auto c = std::make_shared<Conn>(devicesIo, stats);
      if (!co_await c->open(config.port, "/ws?devid=" + deviceId(index) + "&device=1&description=soak")) {
        co_await sleepFor(300ms);
        continue;
      }
      // The first connection is an arrival, not a return.
      if (returning) ++stats.deviceReturns;
      returning = true;
      liveDevices.remove_if([](const std::weak_ptr<Conn>& w) { return w.expired(); });
      liveDevices.push_back(c);
      if (isChurning(index)) spawn(devicesIo, stats, churn(c));
      // New for each connection, so sessions do not survive a reconnect. It is shared because
      // flood() and download() may still be running when the read loop has ended.
      auto sessions = std::make_shared<DevSessions>();
      // Uploaded pieces are stored at a disk's pace, so that the server's
      // queue to the device grows and uploads get paced. A ping waits behind
      // all the server's kernel buffer holds (megabytes on loopback): one
      // pause per few pieces keeps that backlog's time short on a busy CPU,
      // where each timer wait takes far longer than asked.
      int stored = 0;
      // Only upload pieces are counted. Eight of them are 64 KiB, so 8 ms per eight limits a
      // device to about 8 MB of uploads per second.
      while (auto data = co_await c->read())
        if (handle(*c, sessions, *data) && ++stored % 8 == 0) co_await sleepFor(8ms);
      if (devicesStopping) break;
      if (!isChurning(index)) stats.error("stable device " + deviceId(index) + " lost its connection");
      co_await sleepFor(std::chrono::milliseconds(pick(devicesRng, 100, 1500)));
    }
    --deviceTasks;
  }

  // A churning device leaves after a few seconds, half the time on purpose
  // and half the time as if its network failed.
  awaitable<void> churn(std::shared_ptr<Conn> c) {
    co_await sleepFor(std::chrono::milliseconds(pick(devicesRng, 2000, 8000)));
    // The connection may have ended by itself during the wait.
    if (c->closed()) co_return;
    if (pick(devicesRng, 0, 1))
      co_await c->leave();
    else
      c->drop();
  }

  // True for an upload piece, which the device takes its time to store.
  bool handle(Conn& c, const std::shared_ptr<DevSessions>& sessions, const std::string& data) {
    // Never suspends, so messages are checked strictly in the order they came; anything that takes
    // time is spawned as a task of its own.
    VakuMessage m;
    if (!VakuMessageDecode(data, m)) {
      stats.error("device: a message that does not decode");
      return false;
    }
    if (m.Type == VakuMessage_COMMAND) {
      VakuMessage reply;
      reply.Type = VakuMessage_COMMAND;
      // The Id ties the reply to its request. The first parameter goes back as the output, where
      // command() expects to find its nonce.
      reply.Id = m.Id;
      reply.StdOut = m.Params.empty() ? "" : m.Params[0];
      c.send(encode(reply));
      return false;
    }
    if (m.Type == VakuMessage_LOGIN) {
      // emplace() leaves an existing session as it was, so a repeated LOGIN is reported without
      // resetting the counters.
      if (!sessions->emplace(m.Sid, DevSession{}).second) stats.error("device: a second LOGIN for " + m.Sid);
      return false;
    }
    // From here on a message must belong to a session opened by LOGIN and not yet ended by LOGOUT.
    auto it = sessions->find(m.Sid);
    if (it == sessions->end()) {
      stats.error("device: a message for a session it was not told of");
      return false;
    }
    DevSession& s = it->second;
    switch (m.Type) {
      case VakuMessage_LOGOUT:
        // Also stops a flood or download of this session, which looks the id up before each piece.
        // `s` is invalid after this.
        sessions->erase(it);
        return false;
      case VakuMessage_TTY: {
        std::string_view text = m.Data;
        if (text.starts_with("U ")) {
          // With nextUp at 5, "U 5" is answered by "D 5" and nextUp becomes 6. The answer uses the
          // device's own count, so the browser notices a gap too.
          if (std::stoul(std::string(text.substr(2))) != s.nextUp) stats.error("device: input out of order");
          c.send(tty(m.Sid, "D " + std::to_string(s.nextUp++)));
          ++stats.messages;
        } else if (text.starts_with("FIN ")) {
          // FIN carries the number of inputs sent: after "U 0" to "U 6" it is 7, which must equal
          // nextUp. This finds input lost at the very end, where no later number would reveal it.
          if (std::stoul(std::string(text.substr(4))) != s.nextUp) stats.error("device: input lost before FIN");
          c.send(tty(m.Sid, "FINACK " + std::to_string(s.nextUp)));
        } else if (text.starts_with("SLOW ")) {
          spawn(devicesIo, stats, flood(c.shared_from_this(), sessions, m.Sid, std::stoi(std::string(text.substr(5)))));
        } else {
          stats.error("device: unexpected input");
        }
        return false;
      }
      case VakuMessage_UPFILE:
        if (m.Code == VakuMessage_START) {
          s.uploading = true;
          s.upSeed = static_cast<uint32_t>(std::stoul(m.Name.substr(3)));
          s.upSize = m.Size;
          s.upGot = 0;
        } else if (m.Code == VakuMessage_FILEDATA && s.uploading) {
          // Every piece but the last is full. An upload of 20000 bytes arrives as 8192, 8192 and
          // 3616, with upGot 0, 8192 and 16384 giving k = 0, 1 and 2.
          uint32_t k = s.upGot / chunkSize;
          if (m.Data != pattern(s.upSeed, k, std::min<size_t>(chunkSize, s.upSize - s.upGot))) {
            stats.error("device: upload piece " + std::to_string(k) + " is not what was sent");
            return false;
          }
          s.upGot += static_cast<uint32_t>(m.Data.size());
          ++stats.messages;
          // END is sent only after the last byte has been checked, so the browser's wait for it
          // covers the whole upload.
          if (s.upGot == s.upSize) {
            s.uploading = false;
            c.send(fileMessage(VakuMessage_UPFILE, m.Sid, VakuMessage_END));
          }
        } else {
          stats.error("device: unexpected upload message");
        }
        return m.Code == VakuMessage_FILEDATA;
      case VakuMessage_DOWNFILE: {
        // "down-SEED-PIECES"
        size_t dash = m.Name.find('-', 5);
        // For "down-77-20" stoul stops at the second dash and gives 77; that dash is at 7, so the
        // piece count 20 is read from position 8.
        spawn(devicesIo, stats,
              download(c.shared_from_this(), sessions, m.Sid, static_cast<uint32_t>(std::stoul(m.Name.substr(5))),
                       std::stoi(m.Name.substr(dash + 1))));
        return false;
      }
      default:
        stats.error("device: unexpected message type " + std::to_string(m.Type));
    }
    return false;
  }

  // Output for a slow reader: numbered, as fast as the connection takes it.
  awaitable<void> flood(std::shared_ptr<Conn> c, std::shared_ptr<DevSessions> sessions, std::string sid, int count) {
    const std::string pad(2048, 's');
    for (int i = 0; i < count && sessions->contains(sid); ++i) {
      // Keeps at most 16 messages queued here, so a reader that lags holds the device back instead
      // of growing its queue.
      co_await c->drained(16);
      c->send(tty(sid, "S " + std::to_string(i) + " " + pad));
    }
    c->send(tty(sid, "SEND " + std::to_string(count)));
  }

  awaitable<void> download(std::shared_ptr<Conn> c, std::shared_ptr<DevSessions> sessions, std::string sid,
                           uint32_t seed, int pieces) {
    for (int k = 0; k < pieces && sessions->contains(sid); ++k) {
      co_await c->drained(8);
      c->send(fileMessage(VakuMessage_DOWNFILE, sid, VakuMessage_FILEDATA, pattern(seed, k, chunkSize)));
      co_await sleepFor(2ms);
    }
    c->send(fileMessage(VakuMessage_DOWNFILE, sid, VakuMessage_END));
  }

  // ---- browsers

  enum class Script { interactive, upload, download, slowReader };

  awaitable<void> reader(std::shared_ptr<Conn> c, std::shared_ptr<Inbox> in, bool slow) {
    // Counts the LOGINACK as well: a flood of 200 and its SEND make 202 messages, so four stops,
    // 0.4 s in all.
    int seen = 0;
    while (auto data = co_await c->read()) {
      VakuMessage m;
      if (!VakuMessageDecode(*data, m)) {
        stats.error("browser: a message that does not decode");
        continue;
      }
      if (m.Type == VakuMessage_UPFILE && m.Code == VakuMessage_RATELIMIT) {
        // Kept out of the messages, where play() would take the notice for a wrong answer. Only
        // the upload script looks at the flag.
        in->rateLimited = true;
        ++stats.rateLimits;
        continue;
      }
      in->messages.push_back(std::move(m));
      in->changed.cancel();
      // A slow reader stops now and then. A ping may wait behind a whole
      // flood, which the server's kernel buffer holds at once: the stops of
      // one flood together stay well within the pong's 3 s, leaving the
      // rest for reading it on a busy machine.
      if (slow && ++seen % 50 == 0) co_await sleepFor(100ms);
    }
    in->ended = true;
    in->changed.cancel();
  }

  // The next message within the bound; none once the connection has ended.
  awaitable<std::optional<VakuMessage>> next(Inbox& in) {
    auto deadline = Clock::now() + replyBound;
    // No suspension lies between this test and the wait, so a message stored by reader() cannot be
    // missed. Being woken proves nothing, hence the loop.
    while (in.messages.empty() && !in.ended && Clock::now() < deadline) {
      in.changed.expires_at(deadline);
      co_await in.changed.async_wait(tok);
    }
    // Either the bound ran out or the connection ended; the caller tells them apart by `ended`.
    if (in.messages.empty()) co_return std::nullopt;
    VakuMessage m = std::move(in.messages.front());
    in.messages.pop_front();
    co_return m;
  }

  // Runs one session's script; false with `why` set when it went wrong.
  awaitable<bool> play(Script script, Conn& c, Inbox& in, const std::string& sid, std::string& why) {
    // Both helpers look at the very next message and skip nothing, so loss, duplication and
    // reordering all fail the script. They capture by reference, which holds because play() awaits
    // them on the spot.
    auto expectTty = [&](std::string want) -> awaitable<bool> {
      auto m = co_await next(in);
      if (!m) {
        why = in.ended ? "closed while waiting for " + want : "no " + want + " within the bound";
        co_return false;
      }
      // Exact, or a prefix when `want` ends in a blank (the padding follows).
      bool matches = m->Data == want || (want.ends_with(' ') && m->Data.starts_with(want));
      // The blank keeps numbers apart: "S 1 " does not match a message beginning "S 10 ".
      if (m->Type != VakuMessage_TTY || m->Sid != sid || !matches) {
        why = "expected " + want + ", got type " + std::to_string(m->Type) + " " + m->Data.substr(0, 20);
        co_return false;
      }
      ++stats.messages;
      co_return true;
    };
    // `data` may refer to a temporary: it lives until the end of the expression in which the
    // caller awaits the result.
    auto expectFile = [&](VakuMessage_Type type, int32_t code, const std::string& data) -> awaitable<bool> {
      auto m = co_await next(in);
      if (!m || m->Type != type || m->Sid != sid || m->Code != code || m->Data != data) {
        why = !m ? (in.ended ? "closed during a transfer" : "a transfer stalled") : "a transfer piece out of order";
        co_return false;
      }
      ++stats.messages;
      co_return true;
    };

    switch (script) {
      case Script::interactive: {
        uint32_t sent = 0;
        for (int round = pick(usersRng, 3, 12); round > 0 && !stopping; --round) {
          int burst = pick(usersRng, 1, 5);
          // With `sent` at 5 and a burst of 3 this sends "U 5" to "U 7" at once, then expects "D
          // 5" to "D 7" in that order.
          for (int i = 0; i < burst; ++i) c.send(tty(sid, "U " + std::to_string(sent + i)));
          for (int i = 0; i < burst; ++i)
            if (!co_await expectTty("D " + std::to_string(sent + i))) co_return false;
          sent += burst;
          co_await sleepFor(std::chrono::milliseconds(pick(usersRng, 50, 500)));
        }
        // Sent even when stopping cut the rounds short, so a session in progress still ends with a
        // full check.
        c.send(tty(sid, "FIN " + std::to_string(sent)));
        co_return co_await expectTty("FINACK " + std::to_string(sent));
      }
      case Script::upload: {
        uint32_t seed = static_cast<uint32_t>(pick(usersRng, 1, 1 << 30));
        // Between 131072 and 532479 bytes, so the last piece is usually a partial one.
        uint32_t size = static_cast<uint32_t>(pick(usersRng, 16, 64) * chunkSize + pick(usersRng, 0, chunkSize - 1));
        VakuMessage start;
        start.Type = VakuMessage_UPFILE;
        start.Sid = sid;
        start.Name = "up-" + std::to_string(seed);
        start.Size = size;
        c.send(encode(start));
        for (uint32_t pos = 0, k = 0; pos < size; pos += chunkSize, ++k) {
          // As the browser does: a notice pauses the next piece by 100 ms.
          if (std::exchange(in.rateLimited, false)) co_await sleepFor(100ms);
          // Also gives reader() a chance to run. If every piece were queued at once, a RATELIMIT
          // notice would come too late to slow anything.
          co_await c.drained(4);
          c.send(fileMessage(VakuMessage_UPFILE, sid, VakuMessage_FILEDATA,
                             pattern(seed, k, std::min<size_t>(chunkSize, size - pos))));
        }
        if (!co_await expectFile(VakuMessage_UPFILE, VakuMessage_END, "")) co_return false;
        ++stats.uploads;
        co_return true;
      }
      case Script::download: {
        uint32_t seed = static_cast<uint32_t>(pick(usersRng, 1, 1 << 30));
        int pieces = pick(usersRng, 16, 64);
        VakuMessage req;
        req.Type = VakuMessage_DOWNFILE;
        req.Sid = sid;
        req.Name = "down-" + std::to_string(seed) + "-" + std::to_string(pieces);
        c.send(encode(req));
        for (int k = 0; k < pieces; ++k)
          if (!co_await expectFile(VakuMessage_DOWNFILE, VakuMessage_FILEDATA, pattern(seed, k, chunkSize)))
            co_return false;
        if (!co_await expectFile(VakuMessage_DOWNFILE, VakuMessage_END, "")) co_return false;
        ++stats.downloads;
        co_return true;
      }
      case Script::slowReader: {
        const int count = 200;
        c.send(tty(sid, "SLOW " + std::to_string(count)));
        for (int i = 0; i < count; ++i)
          if (!co_await expectTty("S " + std::to_string(i) + " ")) co_return false;
        if (!co_await expectTty("SEND " + std::to_string(count))) co_return false;
        ++stats.slowReads;
        co_return true;
      }
    }
    co_return false;
  }

  // One browser after another for one device: every device has a session
  // most of the time, and each script runs on a few devices.
  awaitable<void> browser(int slot) {
    const int index = slot;
    // Of 1000 slots, 20 each upload, download and read slowly, and 940 are interactive. The first
    // slow reader is slot 30, so a run needs at least 31 devices for every script to occur.
    const Script script = slot % 50 == 10   ? Script::upload
                          : slot % 50 == 20 ? Script::download
                          : slot % 50 == 30 ? Script::slowReader
                                            : Script::interactive;
    while (!stopping) {
      auto c = std::make_shared<Conn>(usersIo, stats);
      if (!co_await c->open(config.port, "/ws?devid=" + deviceId(index), config.cookie)) {
        if (!stopping) stats.error("browser: the handshake failed");
        co_await sleepFor(1s);
        continue;
      }
      // Shared, because reader() may still be finishing when this round is over.
      auto in = std::make_shared<Inbox>(usersIo);
      spawn(usersIo, stats, reader(c, in, script == Script::slowReader));
      auto ack = co_await next(*in);
      if (!ack && in->ended && (isChurning(index) || stopping)) {
        // Its device left just after the session began: the session's end
        // closes the connection at once, and what was queued for it, the
        // LOGINACK too, may never be written.
        if (isChurning(index)) ++stats.sessionsCut;
      } else if (!ack || ack->Type != VakuMessage_LOGINACK) {
        stats.error("browser of " + deviceId(index) + ": " +
                    (ack         ? "type " + std::to_string(ack->Type) + " before the LOGINACK"
                     : in->ended ? "closed before the LOGINACK"
                                 : "no LOGINACK within the bound"));
      } else if (ack->Code != VakuMessage_OK) {
        // The device is between two connections, or not yet in after the start.
        if (!isChurning(index) && Clock::now() - started > 15s) stats.error("browser: a stable device is offline");
        co_await sleepFor(300ms);
        // Wakes reader() out of its read; without a session there is nothing left to write.
        c->drop();
        continue;
      } else {
        std::string why;
        if (co_await play(script, *c, *in, ack->Sid, why)) {
          ++stats.sessions;
        } else if (isChurning(index) && in->ended) {
          // A churning device may cut its session at any point; only a connection that really
          // ended is excused, not a wrong answer.
          ++stats.sessionsCut;
        } else if (!stopping || !in->ended) {
          // While stopping, a closed connection is no error, but a wrong or overdue answer still
          // is.
          stats.error("browser of " + deviceId(index) + ": " + why);
        }
      }
      co_await c->leave();
      co_await sleepFor(std::chrono::milliseconds(pick(usersRng, 100, 2000)));
    }
    --userTasks;
  }

  // ---- silent peers: a handshake, then nothing read, no ping answered

  awaitable<void> silent(int k) {
    // Odd peers pose as devices, even ones as users of stable devices: with 100 churning, peer 2
    // watches soak-102. Hence churningDevices + silentPeers must not exceed the number of devices.
    const std::string target = k % 2 ? "/ws?devid=silent-" + std::to_string(k) + "&device=1"
                                     : "/ws?devid=" + deviceId(config.churningDevices + k);
    // A user of a device not yet in is refused and closed at once, not silent.
    co_await sleepFor(3s);
    while (!stopping) {
      auto s = std::make_shared<tcp::socket>(usersIo);
      auto [cec] =
          co_await s->async_connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(config.port)}, tok);
      if (cec) {
        co_await sleepFor(1s);
        continue;
      }
      // Lets stop() close the socket, without which the read below would wait for the server to
      // act.
      silentSockets.push_back(s);
      // Counted by hand, since no Conn is involved; each path past this point reaches the matching
      // decrement.
      ++stats.connections;
      std::string request =
          wsUpgradeRequest(target, isDeviceQuery(target.substr(target.find('?') + 1)) ? "" : config.cookie);
      // The result is not looked at: if the write fails, the read of the answer fails too and is
      // reported there.
      co_await asio::async_write(*s, asio::buffer(request), tok);
      asio::streambuf head;
      auto [hec, hn] = co_await asio::async_read_until(*s, head, "\r\n\r\n", tok);
      auto upgraded = Clock::now();
      std::string answer(static_cast<const char*>(head.data().data()), head.size());
      if (hec || !answer.starts_with("HTTP/1.1 101")) {
        if (!stopping) stats.error("silent peer: not upgraded: " + answer.substr(0, 40));
      } else {
        // Raw bytes, pings included, go unread as far as WebSocket goes.
        char buf[4096];
        for (;;) {
          auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), tok);
          if (ec) break;
        }
        auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - upgraded).count();
        // Once stopping, the socket was probably closed by stop(), so the time says nothing about
        // the server.
        if (!stopping) {
          ++stats.silentClosed;
          stats.silentLongest = std::max<int64_t>(stats.silentLongest, lasted);
          stats.silentShortest = std::min<int64_t>(stats.silentShortest, lasted);
          if (lasted < 7500 || lasted > 11000)
            stats.error("silent peer closed after " + std::to_string(lasted) + " ms, not about 8 s");
        }
      }
      --stats.connections;
      silentSockets.remove(s);
      co_await sleepFor(std::chrono::milliseconds(pick(usersRng, 100, 1000)));
    }
    --userTasks;
  }

  // ---- "/cmd" callers

  awaitable<void> commands() {
    uint64_t n = 0;
    co_await sleepFor(3s);  // the devices are in by then
    while (!stopping) {
      // 20 calls per second make a pause of 50000 microseconds. The loop does not wait for
      // answers, so slow ones overlap.
      co_await sleepFor(std::chrono::microseconds(static_cast<int64_t>(1e6 / config.commandsPerSecond)));
      // Only stable devices are asked, so each failed call is an error. At least one device must
      // not be churning, or the range is empty.
      int device = pick(usersRng, config.churningDevices, config.devices - 1);
      // Raised while this task is itself still counted, so the total cannot touch zero with a call
      // outstanding.
      ++userTasks;
      spawn(usersIo, stats, command(device, "nonce-" + std::to_string(n++)));
    }
    --userTasks;
  }

  awaitable<void> command(int device, std::string nonce) {
    namespace http = beast::http;
    beast::tcp_stream stream(usersIo);
    // Set once, so connecting, writing and reading share the 10 s.
    stream.expires_after(10s);
    auto [cec] = co_await stream.async_connect(
        {asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(config.port)}, tok);
    http::request<http::string_body> req{http::verb::post, "/cmd", 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = "{\"devid\":\"" + deviceId(device) + "\",\"cmd\":\"echo\",\"params\":[\"" + nonce + "\"]}";
    req.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec = cec;
    // Each step runs only if the one before succeeded, and `ec` keeps the first error.
    if (!ec) std::tie(ec, std::ignore) = co_await http::async_write(stream, req, tok);
    if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, res, tok);
    // Compared as text, so the order of the fields and the spacing count as well.
    const std::string want = "{\"err\":0,\"msg\":\"NONE\",\"code\":0,\"stdout\":\"" + nonce + "\",\"stderr\":\"\"}";
    if (ec)
      stats.error("/cmd: " + ec.message());
    else if (res.body() != want)
      stats.error("/cmd answered " + res.body());
    else
      ++stats.commands;
    --userTasks;
  }
};

Workload::Workload(WorkloadConfig config, WorkloadStats& stats) : impl_(std::make_unique<Impl>(config, stats)) {}

// Does not wait for tasks: it halts the loops wherever they are. The threads must be joined before
// Impl goes, as they use it by reference. They are not joinable if start() never ran.
Workload::~Workload() {
  impl_->devicesIo.stop();
  impl_->usersIo.stop();
  if (impl_->devicesThread.joinable()) impl_->devicesThread.join();
  if (impl_->usersThread.joinable()) impl_->usersThread.join();
}

// To be called once. Counters, start time and tasks are all in place before a thread exists, so
// none of this needs a lock.
void Workload::start() {
  Impl& w = *impl_;
  w.started = Clock::now();
  for (int i = 0; i < w.config.devices; ++i) {
    ++w.deviceTasks;
    spawn(w.devicesIo, w.stats, w.device(i));
  }
  for (int i = 0; i < w.config.devices; ++i) {
    ++w.userTasks;
    spawn(w.usersIo, w.stats, w.browser(i));
  }
  for (int k = 0; k < w.config.silentPeers; ++k) {
    ++w.userTasks;
    spawn(w.usersIo, w.stats, w.silent(k));
  }
  ++w.userTasks;
  spawn(w.usersIo, w.stats, w.commands());
  w.devicesThread = std::thread([&w] {
    // Without the guard run() would return as soon as the loop had nothing to do, and what stop()
    // posts later would never run.
    auto work = asio::make_work_guard(w.devicesIo);
    w.devicesIo.run();
  });
  w.usersThread = std::thread([&w] {
    auto work = asio::make_work_guard(w.usersIo);
    w.usersIo.run();
  });
}

// True when every task ended in time. Both phases share one deadline, so slow browsers leave the
// devices less of it.
bool Workload::stop(std::chrono::seconds timeout) {
  Impl& w = *impl_;
  auto deadline = Clock::now() + timeout;
  auto waitFor = [&](std::atomic<int>& tasks) {
    while (tasks > 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return tasks == 0;
  };
  w.stopping = true;
  // Posted because the list belongs to that loop. Browsers are not cut off; they see the flag and
  // finish their script.
  asio::post(w.usersIo, [&w] {
    for (auto& s : w.silentSockets) {
      beast::error_code ec;
      s->close(ec);
    }
  });
  bool usersDone = waitFor(w.userTasks);
  // Must be set before the connections close: device() reads it when its read ends, and would
  // otherwise report a lost connection and reconnect.
  w.devicesStopping = true;
  asio::post(w.devicesIo, [&w] {
    for (auto& weak : w.liveDevices)
      if (auto c = weak.lock()) spawn(w.devicesIo, w.stats, c->leave());
  });
  // The wait comes first in the expression on purpose: the other way round, a false usersDone
  // would skip it and leave the devices no time to finish.
  return waitFor(w.deviceTasks) && usersDone;
}
