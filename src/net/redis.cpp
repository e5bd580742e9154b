/*
 * Shares one Redis connection among many coroutines. A call formats its commands, posts them to
 * the strand and waits on a Pending; `enqueue` adds one waiter for each command to `inflight` and
 * the bytes to `outbox`, `writeOut` sends them, and `readLoop` gives each reply to the waiter at
 * the front. `run` connects, reads until the connection ends, fails the waiters left and starts
 * over after a pause, while `watch` closes a socket whose replies stop coming. The queues and
 * flags are used on the strand alone, so they need no lock.
 */
#include "net/redis.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <tuple>

#include "common/rlog.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto connectWait = 3s;
constexpr auto replyWait = 3s;  // a reply later than this means the connection is stuck
constexpr auto firstBackoff = 100ms;
constexpr auto maxBackoff = 5s;

RedisReply errorReply(std::string text) {
  RedisReply r;
  r.type = RedisReply::Type::error;
  r.str = std::move(text);
  return r;
}

// Copies the whole tree, nested arrays included, because `readLoop` frees the reader's reply right
// after. Nil and other types return as a default RedisReply.
RedisReply convert(const redisReply* in) {
  RedisReply r;
  switch (in->type) {
    case REDIS_REPLY_STRING:
      r.type = RedisReply::Type::string;
      break;
    case REDIS_REPLY_STATUS:
      r.type = RedisReply::Type::status;
      break;
    case REDIS_REPLY_ERROR:
      r.type = RedisReply::Type::error;
      break;
    case REDIS_REPLY_INTEGER:
      r.type = RedisReply::Type::integer;
      r.integer = in->integer;
      return r;
    case REDIS_REPLY_ARRAY:
      r.type = RedisReply::Type::array;
      r.elements.reserve(in->elements);
      for (size_t i = 0; i < in->elements; ++i) r.elements.push_back(convert(in->element[i]));
      return r;
    default:
      return r;
  }
  r.str.assign(in->str, in->len);
  return r;
}

// Lengths are passed along, so an argument may hold blanks, line ends or zero bytes. A command
// that can't be formatted gives an empty string.
std::string format(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* out = nullptr;
  int n = redisFormatCommandArgv(&out, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (n < 0) return {};
  std::string bytes(out, static_cast<size_t>(n));
  redisFreeCommand(out);
  return bytes;
}

// The replies of one call and the signal that they are complete. `n` must be at least 1: with
// none, `fill` never runs and the caller would wait without end, which is why `pipeline` answers
// an empty list itself. The channel holds one message, so the signal is kept when it comes before
// the caller waits.
struct Pending {
  Pending(asio::any_io_executor ex, size_t n) : replies(n), done(ex, 1) {}
  std::vector<RedisReply> replies;
  size_t filled = 0;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;

  void fill(size_t index, RedisReply reply) {
    replies[index] = std::move(reply);
    if (++filled == replies.size()) done.try_send(boost::system::error_code());
  }
};

}  // namespace

// Cuts the text from the outside in: scheme, parameters, credentials, database, then host and
// port. After the scheme, "u:p@h:7000/2" gives user u, password p, database 2, host h and port
// 7000. On failure the URL is half filled and `error` says why; on success `error` is left as it
// was.
RedisUrl parseRedisUrl(const std::string& text, std::string& error) {
  RedisUrl url;
  std::string rest;
  if (text.starts_with("redis://")) {
    rest = text.substr(8);
  } else if (text.starts_with("rediss://")) {
    rest = text.substr(9);
    url.tls = true;
  } else {
    error = "-redis " + text + ": not redis://[:password@]host[:port][/db]";
    return url;
  }
  if (size_t q = rest.find('?'); q != std::string::npos) {
    std::string params = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!url.tls || !params.starts_with("cacert=") || params.size() == 7) {
      error = "-redis " + text + ": the one parameter known is cacert=FILE, with rediss://";
      return url;
    }
    url.caFile = params.substr(7);
  }
  // The last "@" ends the credentials, so a password may itself hold "@", and also "/", as the
  // database is cut off later.
  if (size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = credentials.find(':');
    if (colon == std::string::npos) {
      url.password = credentials;
    } else {
      url.user = credentials.substr(0, colon);
      url.password = credentials.substr(colon + 1);
    }
  }
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    std::string db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty()) {
      // At most four digits, so `stoi` can't overflow.
      if (db.size() > 4 || db.find_first_not_of("0123456789") != std::string::npos) {
        error = "-redis " + text + ": the database is not a number";
        return url;
      }
      url.db = std::stoi(db);
    }
  }
  // Brackets keep the colons of an IPv6 address apart from the one before the port; the host is
  // stored without them.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      error = "-redis " + text + ": unclosed [";
      return url;
    }
    url.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.starts_with(':')) url.port = rest.substr(1);
  } else if (size_t colon = rest.rfind(':'); colon != std::string::npos) {
    url.host = rest.substr(0, colon);
    url.port = rest.substr(colon + 1);
  } else if (!rest.empty()) {
    url.host = rest;
  }
  if (url.host.empty() || url.port.empty() || url.port.find_first_not_of("0123456789") != std::string::npos)
    error = "-redis " + text + ": not redis://[:password@]host[:port][/db]";
  return url;
}

struct RedisClient::State : std::enable_shared_from_this<RedisClient::State> {
  State(asio::any_io_executor ex, RedisUrl url, RedisClient& owner)
      : strand(asio::make_strand(ex)), url(std::move(url)), socket(strand), watchdog(strand), owner(owner) {
    // `this->url`, because the parameter of that name has been moved from.
    if (!this->url.tls) return;
    tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    if (this->url.caFile.empty())
      tlsContext->set_default_verify_paths(ec);
    else
      tlsContext->load_verify_file(this->url.caFile, ec);
    // Not fatal: `verify_peer` below still applies, so a server whose chain can't be checked fails
    // the handshake.
    if (ec) rlog.println("Redis: trusted certificates: " + ec.message());
    tlsContext->set_verify_mode(asio::ssl::verify_peer);
  }

  struct Waiter {
    std::shared_ptr<Pending> pending;
    size_t index;
    std::chrono::steady_clock::time_point sent;
  };

  asio::strand<asio::any_io_executor> strand;
  RedisUrl url;
  tcp::socket socket;
  std::unique_ptr<asio::ssl::context> tlsContext;      // rediss:// only
  std::optional<asio::ssl::stream<tcp::socket&>> tls;  // over `socket`, one per connection
  asio::steady_timer watchdog;
  RedisClient& owner;
  bool connected = false;  // the socket may take commands (the handshake's, before `isUp`)
  bool writing = false;
  std::string refusal;  // why Redis refused the handshake (a wrong password)
  std::string outbox;
  std::deque<Waiter> inflight;

  // On the strand.
  void enqueue(const std::shared_ptr<Pending>& p, std::string bytes) {
    // The connection may have gone between the caller's `up()` and this point.
    if (!connected) {
      for (size_t i = 0; i < p->replies.size(); ++i) p->fill(i, errorReply("didir: Redis unavailable"));
      return;
    }
    auto now = std::chrono::steady_clock::now();
    // In the order of the commands, as Redis answers in that order and `readLoop` matches by
    // position alone.
    for (size_t i = 0; i < p->replies.size(); ++i) inflight.push_back({p, i, now});
    outbox += bytes;
    owner.commandsSent.fetch_add(p->replies.size(), std::memory_order_relaxed);
    // One writer at a time, as two `async_write` calls on a stream must not overlap; a running
    // `writeOut` finds the new bytes on its next round.
    if (!writing) {
      writing = true;
      asio::co_spawn(strand, writeOut(shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> writeOut(std::shared_ptr<State> self) {
    while (!self->outbox.empty() && self->connected) {
      // Moved out, so that `enqueue` may append during the write without touching the buffer being
      // sent. What gathers meanwhile goes out in one piece.
      std::string bytes = std::exchange(self->outbox, {});
      boost::system::error_code ec;
      if (self->tls)
        std::tie(ec, std::ignore) = co_await asio::async_write(*self->tls, asio::buffer(bytes), useTuple);
      else
        std::tie(ec, std::ignore) = co_await asio::async_write(self->socket, asio::buffer(bytes), useTuple);
      if (ec) {
        boost::system::error_code ignored;
        // Ends the read in `readLoop`; `run` then fails the waiters, so nothing is filled here.
        self->socket.close(ignored);
        break;
      }
    }
    self->writing = false;
  }

  // Called when the read loop has ended. Each waiting call gets its answer here; without this it
  // would wait for a reply that the next connection never brings.
  void failAll(const std::string& why) {
    connected = false;
    outbox.clear();
    for (auto& w : std::exchange(inflight, {})) w.pending->fill(w.index, errorReply("didir: " + why));
  }

  // Runs beside `readLoop`, which delivers its replies, so it must be spawned and not awaited
  // before reading starts. The unnamed argument keeps the State alive while it is suspended.
  asio::awaitable<void> handshake(std::shared_ptr<State>) {
    std::vector<std::vector<std::string>> commands;
    if (!url.password.empty()) {
      if (url.user.empty())
        commands.push_back(redisArgs("AUTH", url.password));
      else
        commands.push_back(redisArgs("AUTH", url.user, url.password));
    }
    // After AUTH, as a server with a password refuses other commands before it. The replies are
    // checked in the same order, so a wrong password is what `refusal` reports, not the errors
    // that follow from it.
    if (url.db != 0) commands.push_back(redisArgs("SELECT", std::to_string(url.db)));
    commands.push_back(redisArgs("PING"));
    auto p = std::make_shared<Pending>(strand, commands.size());
    std::string bytes;
    for (const auto& c : commands) bytes += format(c);
    enqueue(p, std::move(bytes));
    co_await p->done.async_receive(useTuple);
    for (const auto& reply : p->replies) {
      if (reply.failed()) {
        refusal = reply.str;
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
      }
    }
    owner.isUp = true;
    rlog.println("Redis: connected to " + url.host + ":" + url.port);
  }

  asio::awaitable<void> readLoop() {
    redisReader* reader = redisReaderCreate();
    char buffer[16384];
    for (;;) {
      boost::system::error_code ec;
      size_t n = 0;
      if (tls)
        std::tie(ec, n) = co_await tls->async_read_some(asio::buffer(buffer), useTuple);
      else
        std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buffer), useTuple);
      if (ec) break;
      // One read may bring several replies or a part of one; the reader keeps the rest until the
      // next feed, and a null `raw` means that it needs more bytes.
      if (redisReaderFeed(reader, buffer, n) != REDIS_OK) break;
      void* raw = nullptr;
      bool bad = false;
      while (true) {
        if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
          bad = true;
          break;
        }
        if (!raw) break;
        auto* reply = static_cast<redisReply*>(raw);
        if (!inflight.empty()) {
          Waiter w = std::move(inflight.front());
          inflight.pop_front();
          w.pending->fill(w.index, convert(reply));
        }
        freeReplyObject(reply);
      }
      if (bad) break;
    }
    redisReaderFree(reader);
  }

  // A stuck Redis shows as replies that do not come: closing the socket
  // ends the read, and the loop then reconnects.
  static asio::awaitable<void> watch(std::shared_ptr<State> self) {
    for (;;) {
      self->watchdog.expires_after(1s);
      co_await self->watchdog.async_wait(useTuple);
      // The front waiter is the oldest, so it stands for all. Looked at about once a second: for a
      // command sent at 0.5 s the check at 3 s sees 2.5 and passes, the one at 4 s sees 3.5 and
      // closes.
      if (!self->inflight.empty() && std::chrono::steady_clock::now() - self->inflight.front().sent > replyWait) {
        rlog.println("Redis: no reply within 3 s");
        boost::system::error_code ignored;
        self->socket.close(ignored);
      }
    }
  }

  // The certificate must name the host of the URL and chain to a trusted authority.
  asio::awaitable<boost::system::error_code> startTls() {
    tls.emplace(socket, *tlsContext);
    SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str());
    tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, useTuple);
    if (ec) tls.reset();
    co_return ec;
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self) {
    std::chrono::steady_clock::duration backoff = firstBackoff;
    bool reported = false;
    for (;;) {
      tcp::resolver resolver(self->strand);
      auto [rec, endpoints] = co_await resolver.async_resolve(self->url.host, self->url.port, useTuple);
      boost::system::error_code cec = rec;
      if (!rec) {
        self->socket = tcp::socket(self->strand);
        // One limit for the connect and the TLS handshake together; resolving the name is not
        // under it. Closing the socket makes whichever of the two is waiting fail.
        asio::steady_timer limit(self->strand, connectWait);
        limit.async_wait([self](boost::system::error_code ec) {
          if (!ec) self->socket.close(ec);
        });
        auto [ec, ep] = co_await asio::async_connect(self->socket, endpoints, useTuple);
        cec = ec;
        if (!cec && self->tlsContext) cec = co_await self->startTls();
        limit.cancel();
      }
      if (!cec) {
        self->socket.set_option(tcp::no_delay(true));
        // Before the handshake, which sends through `enqueue` and would be turned away otherwise.
        self->connected = true;
        self->refusal.clear();
        asio::co_spawn(self->strand, self->handshake(self), asio::detached);
        co_await self->readLoop();
        bool wasUp = self->owner.isUp.exchange(false);
        self->failAll("Redis connection lost");
        boost::system::error_code ignored;
        self->socket.close(ignored);
        self->tls.reset();
        if (wasUp) {
          rlog.println("Redis: connection lost; reconnecting");
          reported = false;
          backoff = firstBackoff;
        } else if (!reported) {
          reported = true;
          rlog.println("Redis: " +
                       (self->refusal.empty() ? self->url.host + ":" + self->url.port +
                                                    " ended the connection before the handshake (TLS expected?)"
                                              : self->refusal) +
                       "; retrying");
        }
      } else if (!reported) {
        reported = true;
        rlog.println("Redis: cannot connect to " + self->url.host + ":" + self->url.port + ": " + cec.message() +
                     "; retrying");
      }
      asio::steady_timer pause(self->strand, backoff);
      co_await pause.async_wait(useTuple);
      // Pauses of 100, 200, 400, 800, 1600 and 3200 ms, then 5 s each time; losing a connection
      // that was up starts again at 100.
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, maxBackoff);
    }
  }
};

RedisClient::RedisClient(asio::any_io_executor ex, RedisUrl url)
    : state(std::make_shared<State>(std::move(ex), std::move(url), *this)) {}

RedisClient::~RedisClient() = default;

// To be called once: a second pair of loops would work on the same socket and queues.
void RedisClient::start() {
  asio::co_spawn(state->strand, State::run(state), asio::detached);
  asio::co_spawn(state->strand, State::watch(state), asio::detached);
}

namespace {

// Exactly one of `one` and `many` is set; both are read before the return, so they need not
// outlive the call. Formatting happens on the caller's side, which leaves the strand free for the
// socket.
std::shared_ptr<Pending> submit(const std::shared_ptr<RedisClient::State>& st, asio::any_io_executor ex,
                                const std::vector<std::string>* one,
                                const std::vector<std::vector<std::string>>* many) {
  size_t n = one ? 1 : many->size();
  auto p = std::make_shared<Pending>(std::move(ex), n);
  std::string bytes = one ? format(*one) : std::string();
  if (many)
    for (const auto& c : *many) bytes += format(c);
  asio::post(st->strand, [st, p, bytes = std::move(bytes)]() mutable { st->enqueue(p, std::move(bytes)); });
  return p;
}

}  // namespace

asio::awaitable<std::vector<RedisReply>> RedisClient::pipeline(const std::vector<std::vector<std::string>>& commands) {
  if (commands.empty() || !up())
    co_return std::vector<RedisReply>(commands.size(), errorReply("didir: Redis unavailable"));
  std::shared_ptr<Pending> p = submit(state, co_await asio::this_coro::executor, nullptr, &commands);
  // Has no time limit of its own: it ends when the replies are in, or when a stalled or lost
  // connection has led to `failAll`.
  co_await p->done.async_receive(useTuple);
  co_return std::move(p->replies);
}

asio::awaitable<RedisReply> RedisClient::command(const std::vector<std::string>& args) {
  if (!up()) co_return errorReply("didir: Redis unavailable");
  std::shared_ptr<Pending> p = submit(state, co_await asio::this_coro::executor, &args, nullptr);
  co_await p->done.async_receive(useTuple);
  co_return std::move(p->replies.front());
}
