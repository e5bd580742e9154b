/*
 * Serves one HTTP/1 connection as a coroutine, with the same template for plain TCP and TLS. Each
 * turn of the loop in serve reads a head, refuses unclear framing or Host, reads the body under
 * deadlines and the buffer budget, fills a Request, runs the router and writes the Response.
 * Leaving the loop ends in a lingering close; a handler that calls req.upgrade takes the stream
 * away instead, and serve returns without touching it again. The read buffer and the budget
 * account last as long as the connection, the parser and the body's count for one request.
 */
#include "net/http1_connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <exception>
#include <functional>
#include <type_traits>

#include "common/buffer_budget.hpp"
#include "common/limits.hpp"
#include "common/rlog.hpp"
#include "net/answers.hpp"
#include "net/linger.hpp"
#include "net/query.hpp"
#include "net/upgrade.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as values beside the result, so a dropped connection is an ordinary branch and
// not an exception.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Splits the request-target into a decoded path and the raw query.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Split before decoding, so that an escaped "%3F" stays in the path and does not start the
  // query.
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = unescape(rawPath, false);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

template <class Stream>
asio::awaitable<void> writeRaw(Stream& stream, std::string_view text) {
  // The outcome is dropped: after an error answer the caller closes anyway, and after "100
  // Continue" a dead connection shows at the next read.
  co_await asio::async_write(stream, asio::buffer(text), useTuple);
}

// RFC 9112 §6.1, §6.3: chunked is the only coding understood, and it must be
// the one and last; with any other the body's end is unknown (the bytes after
// the head would be read as a request of their own), so the request is refused.
template <class Fields>
bool isFramingKnown(const Fields& head) {
  auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  size_t codings = 0;
  for (auto f = first; f != last; ++f) {
    std::string_view list = f->value();
    for (;;) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) {
        if (!http::iequals(item, "chunked")) return false;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Counted over all header lines and list items: "chunked, chunked" gives 2, a header with
  // nothing but empty items gives 0, and both are refused.
  return codings == 1;
}

// RFC 9112 §3.2: exactly one Host in HTTP/1.1, at most one before it.
template <class Head>
bool isHostSound(const Head& head) {
  size_t hosts = head.count(bhttp::field::host);
  return hosts == 1 || (hosts == 0 && head.version() < 11);
}

template <class Stream>
asio::awaitable<bool> writeResponse(Stream& stream, const Request& req, const Response& res, unsigned version,
                                    bool keepAlive) {
  // The body is a span over the bytes of `res`, which must stay alive and unchanged until the
  // write is done.
  bhttp::response<bhttp::span_body<const char>> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  // insert keeps repeated names as separate lines, as several Set-Cookie headers need; set would
  // replace the earlier ones.
  for (const auto& f : res.headers.list()) out.insert(f.name, f.value);
  if (!res.headers.get("Date")) out.set(bhttp::field::date, httpDate(std::time(nullptr)));
  std::string_view body = res.bodyBytes();
  bool noBody = bodyForbidden(res.status);
  // HEAD gets the length of the body it does not receive. Statuses without content get no length
  // added.
  if (!noBody && !res.headers.get("Content-Length")) out.set(bhttp::field::content_length, std::to_string(body.size()));
  out.keep_alive(keepAlive);
  bool headOnly = noBody || req.method == "HEAD";
  out.body() = headOnly ? bhttp::span_body<const char>::value_type()
                        : bhttp::span_body<const char>::value_type(body.data(), body.size());
  bhttp::response_serializer<bhttp::span_body<const char>> sr(out);
  error_code ec;
  if (headOnly) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, useTuple);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, sr, useTuple);
  }
  co_return !ec;
}

asio::io_context& contextOf(const asio::any_io_executor& ex) {
  // The cast is unchecked: the executor must belong to an io_context.
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

// The same connection served by `home`'s context from now on. A TLS stream
// cannot move: its state is bound to the socket object; its session moves
// after the WebSocket handshake (net/tls_socket.hpp).
beast::tcp_stream moveTo(const asio::any_io_executor& home, beast::tcp_stream& stream) {
  asio::io_context& target = contextOf(home);
  if (&target == &contextOf(stream.get_executor())) return std::move(stream);
  error_code ec;
  tcp::endpoint local = stream.socket().local_endpoint(ec);
  if (ec) return std::move(stream);
  // release gives up the descriptor without closing it. Failures up to here leave the connection
  // on its old context; afterwards `fd` has no owner until assign succeeds.
  int fd = stream.socket().release(ec);
  if (ec) return std::move(stream);
  tcp::socket moved(asio::make_strand(target));
  moved.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);  // `moved` stays closed: the handshake fails as on a dropped connection
  return beast::tcp_stream(std::move(moved));
}

// A request body's share of the buffer budget while it is read and served.
struct BodyCount {
  // The account must outlive this object, whose destructor gives the bytes back on every way out
  // of the request.
  BufferAccount& account;
  int64_t counted = 0;
  ~BodyCount() { account.release(counted); }
  void now(size_t capacity) {
    // Charges growth alone: capacities of 1000 and then 3000 charge 1000 and 2000, and the end
    // releases 3000. The count does not fall when the body is moved into the Request.
    auto bytes = static_cast<int64_t>(capacity);
    if (bytes > counted) account.charge(bytes - counted);
    counted = std::max(counted, bytes);
  }
};

// Reads the rest of a body; each read must bring a byte within
// limits::progressWait, the whole body come within `timeout`.
template <class Stream, class Parser>
asio::awaitable<error_code> readBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, BodyCount& counted,
                                     std::chrono::seconds timeout) {
  auto& tcpLayer = beast::get_lowest_layer(stream);
  // Fixed once for the whole body, so a client sending a byte at a time cannot stretch it.
  auto due = std::chrono::steady_clock::now() + timeout;
  while (!parser.is_done()) {
    auto left = due - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return beast::error::timeout;
    // The shorter of the two waits applies: with 3 seconds left of the whole, a read gets no more
    // than 3 seconds.
    tcpLayer.expires_after(std::min<std::chrono::steady_clock::duration>(limits::progressWait, left));
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, useTuple);
    if (ec) co_return ec;
    // Capacity rather than size, since the string holds that much memory however little of it is
    // filled.
    counted.now(parser.get().body().capacity());
  }
  co_return error_code();
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<const ConnectionSetup> setup, Stream stream, std::string remote,
                            std::chrono::steady_clock::time_point accepted,
                            std::shared_ptr<PendingConnection> pending) {
  constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;
  auto& tcpLayer = beast::get_lowest_layer(stream);
  const ServerConfig& cfg = setup->config;
  // How the buffer budget closes this connection, from any thread: on the
  // strand, and only while the stream is still this loop's.
  auto stop = std::make_shared<std::function<void()>>([&tcpLayer] {
    error_code ignored;
    tcpLayer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpLayer.cancel();
  });
  if (pending)
    pending->stop = [stop] {
      if (*stop) (*stop)();
    };
  BufferAccount account;
  // The callback holds `stop` weakly and looks again once it runs on the stream's executor: by
  // then the connection may have ended or been upgraded, and `tcpLayer` would no longer be valid
  // to touch.
  account.open([weak = std::weak_ptr(stop), ex = tcpLayer.get_executor(), remote](int64_t held) {
    asio::post(ex, [weak, held, remote] {
      auto stopNow = weak.lock();
      if (!stopNow || !*stopNow) return;
      rlog.println("Buffer budget: HTTP connection from " + remote + " closed, holding " + std::to_string(held) +
                   " bytes");
      (*stopNow)();
    });
  });
  // Kept across requests: bytes of a pipelined request that arrive with the one before it wait
  // here for the next turn.
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (first) {
      // A new connection's first request has the header timeout from accept, whatever it sends meanwhile.
      tcpLayer.expires_at(accepted + cfg.headerTimeout);
    } else if (buffer.size() == 0) {
      // Idle between requests: the first byte of the next one has this long.
      tcpLayer.expires_after(cfg.idleTimeout);
      // A plain read for the first bytes lets the idle timeout end here and the header timeout
      // start afresh; async_read_header alone would have one deadline for both.
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), useTuple);
      if (ec) break;
      buffer.commit(n);
    }
    if (!first) tcpLayer.expires_after(cfg.headerTimeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(cfg.bodyLimit);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, useTuple);
    if (hec == bhttp::error::body_limit) {  // a Content-Length over the limit fails the head already
      co_await writeRaw(stream, tooLarge);
      break;
    }
    if (hec) {
      // Errors of the parser's own category get an answer; a timeout or a socket error closes the
      // connection without one.
      if (hec == bhttp::error::header_limit) {
        co_await writeRaw(stream, headerTooLarge);
      } else if (hec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        co_await writeRaw(stream, badRequest);
      }
      break;
    }
    // Taken when the head is complete, so the time spent reading the body counts as after arrival.
    auto arrived = std::chrono::steady_clock::now();
    auto& head = parser.get();
    if (!isFramingKnown(head) || !isHostSound(head)) {
      co_await writeRaw(stream, badRequest);
      break;
    }
    auto contentLength = parser.content_length();
    // Checked before "100 Continue" could invite a body that would be refused.
    if (contentLength && *contentLength > cfg.bodyLimit) {
      co_await writeRaw(stream, tooLarge);
      break;
    }
    // A client that sent this Expect may hold its body back until the interim answer comes.
    // HTTP/1.0 has no interim answers.
    if (head.version() >= 11 && http::iequals(head[bhttp::field::expect], "100-continue") && !parser.is_done())
      co_await writeRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
    BodyCount counted{account};
    if (!parser.is_done()) {
      error_code bec = co_await readBody(stream, buffer, parser, counted, cfg.idleTimeout);
      // A chunked body announces no total, so the limit can be passed here, long after the head
      // was accepted.
      if (bec == bhttp::error::body_limit) {
        co_await writeRaw(stream, tooLarge);
        break;
      }
      if (bec) {
        if (bec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
          co_await writeRaw(stream, badRequest);
        break;
      }
    }
    // No deadline runs while the handler works; the next one is set just before the response is
    // written.
    tcpLayer.expires_never();

    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    // CONNECT names an authority, not a path, so its target goes to the router undecoded.
    if (req.method == "CONNECT") {
      req.path = req.target;
    } else if (!splitTarget(req.target, req.path, req.rawQuery) || !req.path.starts_with('/')) {
      co_await writeRaw(stream, badRequest);
      break;
    }
    for (const auto& f : head) req.headers.add(f.name_string(), std::string(f.value()));
    // Moved, not copied. `head` stays in use below for its version and keep-alive, not for its
    // body.
    req.body = std::move(head.body());
    req.isTls = isTls;
    req.remote = remote;
    req.arrived = arrived;

    Response res;
    // Captures this turn's locals by reference, so it may be called only until the router's serve
    // has finished.
    req.upgrade = [&](const asio::any_io_executor* near) -> std::unique_ptr<Upgraded> {
      // From here on the connection belongs to the caller, whatever it does.
      res.upgraded = true;
      *stop = nullptr;
      if (pending) pending->leave();
      tcpLayer.expires_never();
      if constexpr (isTls) {
        // The parsed request goes along with the stream, since the WebSocket handshake is answered
        // from it. Over TLS `home` is merely noted for the later move.
        auto up = std::make_unique<Upgraded>(std::move(stream), parser.release());
        if (near) up->home = *near;
        return up;
      } else {
        return std::make_unique<Upgraded>(near ? moveTo(*near, stream) : std::move(stream), parser.release());
      }
    };
    // co_await is not allowed inside a catch block, so the exception is kept and answered after
    // it.
    std::exception_ptr failure;
    try {
      co_await setup->router->serve(res, req);
    } catch (...) {
      failure = std::current_exception();
    }
    // Must come before any use of `stream`, which has been moved from, and holds even if the
    // handler threw after the upgrade.
    if (res.upgraded) co_return;  // the stream now belongs to the WebSocket
    if (failure) {
      diagnostic("http: panic serving " + remote + ": " + exceptionText(failure));
      internalError(res);
    }
    // What the client asked for: HTTP/1.1 stays open unless it says close, HTTP/1.0 closes unless
    // it says keep-alive.
    bool keepAlive = head.keep_alive();
    // One deadline for the whole response, so a client that stops reading cannot hold the
    // connection open.
    tcpLayer.expires_after(cfg.idleTimeout);
    if (!co_await writeResponse(stream, req, res, head.version(), keepAlive) || !keepAlive) break;
  }
  // Every break above ends here. `stop` refers to `tcpLayer`, so it is emptied before the socket
  // is moved out; a late call from the budget then does nothing.
  tcpLayer.expires_never();
  *stop = nullptr;
  if (pending) pending->leave();
  auto socket = std::make_shared<tcp::socket>(std::move(tcpLayer.socket()));
  co_await lingeringClose(std::move(socket));
}

}  // namespace

asio::awaitable<void> serveHttp1(std::shared_ptr<const ConnectionSetup> setup, beast::tcp_stream stream,
                                 std::string remote, std::chrono::steady_clock::time_point accepted,
                                 std::shared_ptr<PendingConnection> pending) {
  co_await serve(std::move(setup), std::move(stream), std::move(remote), accepted, std::move(pending));
}

asio::awaitable<void> serveHttp1(std::shared_ptr<const ConnectionSetup> setup, SslTcpStream stream, std::string remote,
                                 std::chrono::steady_clock::time_point accepted,
                                 std::shared_ptr<PendingConnection> pending) {
  co_await serve(std::move(setup), std::move(stream), std::move(remote), accepted, std::move(pending));
}

}  // namespace http
