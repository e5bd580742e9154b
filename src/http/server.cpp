/*
 * Accepts TCP connections and serves HTTP on them with coroutines. listen opens the port, builds
 * the TLS context if one is configured and starts acceptLoop, which spawns a serveConnection for
 * each socket on a strand of its own. That one does the TLS handshake, then passes the stream to
 * serveHttp2 or serveHttp1; the latter reads, checks and answers requests in turn through the
 * router until the connection closes or becomes a WebSocket. Connections share one Listener, which
 * is set up before accepting begins. serveSocket skips the accepting and enters at serveHttp1.
 */
#include "http/server.hpp"

#include "http/h2_session.hpp"
#include "http/query.hpp"
#include "rlog.hpp"
#include "ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <type_traits>
#include <sstream>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// An operation awaited with this yields its error code in a tuple instead of throwing, so a
// dropped connection is an ordinary branch.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Held by shared_ptr in the accept loop and in each connection's coroutine, so it lives until the
// last of them ends. The io_context is only referenced and must outlive it. A null `tls` means
// plain HTTP.
struct Listener {
  explicit Listener(asio::io_context& ioc) : ioc(ioc), acceptor(ioc) {}
  asio::io_context& ioc;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<const Router> router;
  ServerConfig config;
};

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool readFile(const std::string& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open " + path + ": " + lowerFirst(std::strerror(errno));
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Reports the oldest queued error and empties the queue, which OpenSSL keeps per thread: an entry
// left behind would be blamed on a later call.
std::string openSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Reads the certificate chain and key once, at start.
std::shared_ptr<asio::ssl::context> makeTlsContext(const ServerConfig& config, std::string& error) {
  std::string cert, key;
  if (!readFile(config.certFile, cert, error) || !readFile(config.keyFile, key, error)) return nullptr;
  if (cert.find("-----BEGIN") == std::string::npos) {
    error = "tls: failed to find any PEM data in certificate input";
    return nullptr;
  }
  if (key.find("-----BEGIN") == std::string::npos) {
    error = "tls: failed to find any PEM data in key input";
    return nullptr;
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);  // OpenSSL frees its record buffers while idle
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) {
    error = openSslError("tls: failed to parse certificate");
    return nullptr;
  }
  // The BIO reads straight from `key`'s memory without copying it, so `key` must stay unchanged
  // until BIO_free.
  BIO* keyBio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (!pkey) {
    error = openSslError("tls: failed to parse private key");
    return nullptr;
  }
  // OpenSSL refuses a key that is not the certificate's already here.
  int used = SSL_CTX_use_PrivateKey(ctx->native_handle(), pkey);
  // The context takes a reference of its own, so this one is released whether or not the key was
  // accepted.
  EVP_PKEY_free(pkey);
  if (used != 1 || SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    error = "tls: private key does not match public key";
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
        // Each name is preceded by its length, 2 for h2 and 8 for http/1.1; `sizeof offered - 1`
        // leaves out the literal's closing zero.
        static const unsigned char offered[] = "\x02h2\x08http/1.1";
        unsigned char* selected = nullptr;
        // The server's order decides, so h2 wins when the client offers both. With no name in
        // common the extension goes unanswered and the handshake continues; serveConnection then
        // uses HTTP/1.1.
        if (SSL_select_next_proto(&selected, outlen, offered, sizeof offered - 1, in, inlen) !=
            OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

// True for accept errors that acceptLoop waits out; any other ends the process. The cases are
// errno values, so the category is compared too: in another category the same number can mean
// something else.
bool isTransient(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case ECONNRESET: case EPROTO: case EPERM: case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Whole seconds are cut, not rounded: 1500 ms gives "1s", 640 ms gives "640ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() >= 1000) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The stream's deadline is off while a handler runs, so there the kernel's probes can still find a
// peer that vanished. The first probe comes after 180 idle seconds and further ones at the same
// interval.
void setKeepAlive(tcp::socket& socket) {
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 180;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

std::string remoteText(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  auto addr = ep.address();
  // On the dual-stack socket an IPv4 client appears as a v4-mapped IPv6 address; unwrapping it
  // gives the usual dotted form, without brackets.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

// Splits the request-target into a decoded path and the raw query.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  // The absolute form has scheme and host in front of the path. Both are cut off, and a target
  // that ends after the host becomes "/".
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query is split off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c=1" gives path "/a?b" and query "c=1".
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
  // The write's result is dropped: callers either close the connection next or meet the same error
  // at their next read.
  co_await asio::async_write(stream, asio::buffer(text), useTuple);
}

// Has no Content-Length, so only the end of the connection marks the end of the body; the caller
// must leave its request loop after sending it. The same holds for tooLarge.
constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

constexpr std::string_view tooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "413 Request Entity Too Large";

bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// RFC 9112 §6.1, §6.3: chunked is the only coding understood, and it must be
// the one and last; with any other the body's end is unknown (the bytes after
// the head would be read as a request of their own), so the request is refused.
template <class Fields>
bool isFramingKnown(const Fields& head) {
  // The range covers repeated header lines too; their lists are counted together.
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
      // Empty list items are skipped. "chunked" counts 1 and passes, "chunked, chunked" counts 2
      // and fails, "gzip, chunked" fails at gzip, and a header with no coding at all counts 0 and
      // fails.
      if (!item.empty()) {
        if (!http::iequals(item, "chunked")) return false;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings == 1;
}

// RFC 9112 §3.2: exactly one Host in HTTP/1.1, at most one before it.
template <class Head>
bool isHostSound(const Head& head) {
  // Beast writes HTTP/1.1 as 11 and HTTP/1.0 as 10, so a missing Host passes only below 11, and
  // two fail in every version.
  size_t hosts = head.count(bhttp::field::host);
  return hosts == 1 || (hosts == 0 && head.version() < 11);
}

// The answer to a handler that failed: the request was read whole, so the
// connection stays in step and goes on.
void internalError(Response& res) {
  // Starting from a fresh Response drops any headers or body the handler had set before it failed.
  res = Response();
  plainError(res, 500, "Internal Server Error");
}

template <class Stream>
asio::awaitable<bool> writeResponse(Stream& stream, const Request& req, const Response& res, unsigned version,
                                    bool keepAlive) {
  bhttp::response<bhttp::span_body<const char>> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  // insert, unlike set, keeps earlier fields of the same name, so several Set-Cookie lines all go
  // out.
  for (const auto& f : res.headers.list()) out.insert(f.name, f.value);
  if (!res.headers.get("Date")) out.set(bhttp::field::date, httpDate(std::time(nullptr)));
  std::string_view body = res.bodyBytes();
  bool noBody = bodyForbidden(res.status);
  // For HEAD this is still the length of the full body, as GET would announce it, although the
  // body itself is held back below.
  if (!noBody && !res.headers.get("Content-Length")) out.set(bhttp::field::content_length, std::to_string(body.size()));
  out.keep_alive(keepAlive);
  bool headOnly = noBody || req.method == "HEAD";
  // The span only points into `res`, which must therefore live until the write has ended; the
  // caller awaits this coroutine with `res` in its own frame.
  out.body() = headOnly ? bhttp::span_body<const char>::value_type() : bhttp::span_body<const char>::value_type(body.data(), body.size());
  bhttp::response_serializer<bhttp::span_body<const char>> sr(out);
  error_code ec;
  if (headOnly) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, useTuple);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, sr, useTuple);
  }
  // False tells serveHttp1 that the connection is broken and no further request can be served on
  // it.
  co_return !ec;
}

asio::io_context& contextOf(const asio::any_io_executor& ex) {
  // The cast is right only for an executor that runs on an io_context, directly or through a
  // strand, so callers must pass no other kind.
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

// The same connection served by `home`'s context from now on. A TLS stream
// cannot move: its state is bound to the socket object.
beast::tcp_stream moveTo(const asio::any_io_executor& home, beast::tcp_stream& stream) {
  asio::io_context& target = contextOf(home);
  // Already on the target context: the stream is passed on as it is and keeps its strand.
  if (&target == &contextOf(stream.get_executor())) return std::move(stream);
  error_code ec;
  // Asked for before the release, because assign needs the protocol and a released socket can no
  // longer tell it.
  tcp::endpoint local = stream.socket().local_endpoint(ec);
  if (ec) return std::move(stream);
  // Detaches the descriptor from the old context. Until assign succeeds no object owns it, so a
  // failure in between has to close it by hand.
  int fd = stream.socket().release(ec);
  if (ec) return std::move(stream);
  tcp::socket moved(asio::make_strand(target));
  moved.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);  // `moved` stays closed: the handshake fails as on a dropped connection
  return beast::tcp_stream(std::move(moved));
}

constexpr auto lingerTime = std::chrono::seconds(2);
constexpr size_t lingerBytes = 4 << 20;

// Each turn of the loop serves one request. `buffer` outlives the turn because a read may already
// take in the start of the next request. Every break leads to the lingering close at the end; only
// an upgrade returns directly.
template <class Stream>
asio::awaitable<void> serveHttp1(std::shared_ptr<Listener> l, Stream stream, beast::flat_buffer buffer, bool isTls,
                                 std::string remote) {
  auto& tcpLayer = beast::get_lowest_layer(stream);
  const ServerConfig& cfg = l->config;
  for (;;) {
    // Bytes left from the last read mean the next request has already begun, so the idle wait is
    // skipped.
    if (buffer.size() == 0) {
      // Idle between requests: the first byte of the next one has this long.
      tcpLayer.expires_after(cfg.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), useTuple);
      // A client that closes or stays silent too long between requests gets no answer.
      if (ec) break;
      buffer.commit(n);
    }
    // Replaces the idle deadline once the first bytes are there, so a slowly sent head is bounded
    // by a time of its own.
    tcpLayer.expires_after(cfg.headerTimeout);
    // A Beast parser handles a single message, hence a new one for each request.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(cfg.bodyLimit);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, useTuple);
    if (hec == bhttp::error::body_limit) {  // a Content-Length over the limit fails the head already
      co_await writeRaw(stream, tooLarge);
      break;
    }
    if (hec) {
      if (hec == bhttp::error::header_limit) {
        co_await writeRaw(stream,
                          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (hec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        // bad_target only serves to name Beast's HTTP error category: each error in it counts as a
        // malformed request and gets a 400. Timeouts and socket errors belong to other categories
        // and close without an answer.
        co_await writeRaw(stream, badRequest);
      }
      break;
    }
    auto arrived = std::chrono::steady_clock::now();
    auto& head = parser.get();
    // Checked before the body is read, because where the body ends depends on this framing.
    if (!isFramingKnown(head) || !isHostSound(head)) {
      co_await writeRaw(stream, badRequest);
      break;
    }
    auto contentLength = parser.content_length();
    if (contentLength && *contentLength > cfg.bodyLimit) {
      co_await writeRaw(stream, tooLarge);
      break;
    }
    // A client that sent this Expect may hold its body back until the interim answer comes.
    // Without a body to wait for, is_done() is already true and nothing is sent.
    if (head.version() >= 11 && http::iequals(head[bhttp::field::expect], "100-continue") && !parser.is_done())
      co_await writeRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
    if (!parser.is_done()) {
      // One deadline for the whole body, not for each piece: async_read returns only when the
      // message is complete or has failed.
      tcpLayer.expires_after(cfg.idleTimeout);
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, useTuple);
      // A chunked body announces no length, so its excess shows only while it is being read.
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
    // The handler may take any time; a deadline left running would break whatever it still reads
    // or writes on this stream.
    tcpLayer.expires_never();

    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    // CONNECT names a host and port instead of a path, so its target is not split or decoded.
    if (req.method == "CONNECT") {
      req.path = req.target;
    } else if (!splitTarget(req.target, req.path, req.rawQuery) || !req.path.starts_with('/')) {
      co_await writeRaw(stream, badRequest);
      break;
    }
    // Fields are copied because `head` is needed again, by the WebSocket handshake and by
    // keep_alive(). Only the body is moved out.
    for (const auto& f : head) req.headers.add(f.name_string(), std::string(f.value()));
    req.body = std::move(head.body());
    req.isTls = isTls;
    req.remote = remote;
    req.arrived = arrived;

    Response res;
    // Captures this turn's locals by reference, so it may be called only while the router's serve
    // is being awaited. With `near`, a plain connection moves to that WebSocket's context. A
    // failed handshake sets `error` and returns null.
    req.upgrade = [&](std::string& error, WsStream* near) -> asio::awaitable<std::unique_ptr<WsStream>> {
      // From here on the connection is the WebSocket's, whatever the outcome.
      res.upgraded = true;
      tcpLayer.expires_never();
      std::unique_ptr<WsStream> ws;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (near) ws = makeWsStream(moveTo(near->executor(), stream));
      }
      // Taken for TLS, or when no `near` was given. Either way `stream` is moved from, so neither
      // it nor `tcpLayer` may be used afterwards.
      if (!ws) ws = makeWsStream(std::move(stream));
      if (auto ec = co_await ws->accept(head)) {
        error = ec.message();
        co_return nullptr;
      }
      co_return ws;
    };
    // The exception is carried out of the catch block because the answer needs co_await, which C++
    // does not allow inside a handler.
    std::exception_ptr failure;
    try {
      co_await l->router->serve(res, req);
    } catch (...) {
      failure = std::current_exception();
    }
    // Must come before the failure check: a handler that threw after upgrading has left no stream
    // to send a 500 on.
    if (res.upgraded) co_return;  // the stream now belongs to the WebSocket
    if (failure) {
      diagnostic("http: panic serving " + remote + ": " + exceptionText(failure));
      internalError(res);
    }
    bool keepAlive = head.keep_alive();
    tcpLayer.expires_after(cfg.idleTimeout);
    if (!co_await writeResponse(stream, req, res, head.version(), keepAlive) || !keepAlive) break;
  }
  error_code ec;
  // Sends the end of the stream after the last answer; an error is ignored, since the peer may
  // already be gone.
  tcpLayer.socket().shutdown(tcp::socket::shutdown_send, ec);
  // A lingering close: closing with unread input sends a reset, which can
  // destroy the answer (a 413, say) before the client has read it. What
  // still comes is read and dropped for a bounded time and amount.
  tcpLayer.expires_after(lingerTime);
  char scratch[16 * 1024];
  // The deadline is set once before the loop, so two seconds bound the whole drain and not each
  // read. A fast sender is stopped by the 4 MiB limit, after at least 256 reads of 16 KiB.
  for (size_t dropped = 0; dropped < lingerBytes;) {
    // Reads beneath any TLS layer: the bytes are thrown away, so there is no need to decrypt them.
    auto [rec, n] = co_await tcpLayer.async_read_some(asio::buffer(scratch), useTuple);
    if (rec) break;
    dropped += n;
  }
}

asio::awaitable<void> serveConnection(std::shared_ptr<Listener> l, tcp::socket socket) {
  // Taken while the peer is still connected; after a disconnect the socket may no longer know the
  // address.
  std::string remote = remoteText(socket);
  beast::tcp_stream tcpStream(std::move(socket));
  if (!l->tls) {
    co_await serveHttp1(l, std::move(tcpStream), beast::flat_buffer(), false, remote);
    co_return;
  }
  SslTcpStream tlsStream(std::move(tcpStream), *l->tls);
  // The handshake gets the same time as a request head, so a client that connects and stays silent
  // is dropped.
  beast::get_lowest_layer(tlsStream).expires_after(l->config.headerTimeout);
  auto [ec] = co_await tlsStream.async_handshake(asio::ssl::stream_base::server, useTuple);
  if (ec) {
    diagnostic("http: TLS handshake error from " + remote + ": " + ec.message());
    co_return;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(tlsStream.native_handle(), &alpn, &alpnLength);
  // Without an ALPN choice the length is 0, the view is empty and the connection is served as
  // HTTP/1.1.
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpnLength) == "h2") {
    co_await serveHttp2(std::move(tlsStream), l->router, l->config, remote);
    co_return;
  }
  co_await serveHttp1(l, std::move(tlsStream), beast::flat_buffer(), true, remote);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> l) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Chosen anew before each accept, because the accepted socket is bound to its executor from
    // the start. The strand keeps one connection's handlers from running at the same time when
    // several threads run the context.
    asio::io_context& home = l->config.connectionContext ? l->config.connectionContext() : l->ioc;
    auto [ec, accepted] = co_await l->acceptor.async_accept(asio::make_strand(home), useTuple);
    if (ec) {
      if (isTransient(ec)) {
        // Doubles from 5 ms up to a ceiling: 5, 10, 20, 40, 80, 160, 320, 640, then 1000 ms. The
        // pause keeps a shortage of descriptors from turning the loop into a busy one.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        diagnostic("http: Accept error: " + ec.message() + "; retrying in " + durationText(delay));
        asio::steady_timer timer(l->ioc, delay);
        co_await timer.async_wait(useTuple);
        continue;
      }
      rlog.fatal(ec.message());
    }
    // A success ends the series, so the next error starts at 5 ms again.
    delay = std::chrono::milliseconds(0);
    tcp::socket socket(std::move(accepted));
    setKeepAlive(socket);
    auto ex = socket.get_executor();
    // An exception that escapes ends this connection with one diagnostic line; the loop goes on
    // accepting.
    asio::co_spawn(ex, serveConnection(l, std::move(socket)),
                   [](std::exception_ptr e) { reportEscaped("http: connection failed", e); });
  }
}

}  // namespace

std::string listen(asio::io_context& ioc, std::shared_ptr<const Router> router, const ServerConfig& config) {
  std::string portText = std::to_string(config.port);
  if (config.port < 0 || config.port > 65535) return "listen tcp: address " + portText + ": invalid port";
  auto l = std::make_shared<Listener>(ioc);
  l->router = std::move(router);
  l->config = config;
  error_code ec;
  auto port = static_cast<unsigned short>(config.port);
  tcp::endpoint endpoint(tcp::v6(), port);
  l->acceptor.open(endpoint.protocol(), ec);
  // With v6_only off, the one IPv6 socket takes IPv4 clients as well.
  if (!ec) l->acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {  // no IPv6 on this host
    ec.clear();
    endpoint = tcp::endpoint(tcp::v4(), port);
    // The socket is still open if only the v6_only option failed, and it must be closed before it
    // can be opened for IPv4.
    if (l->acceptor.is_open()) l->acceptor.close(ec);
    l->acceptor.open(endpoint.protocol(), ec);
    if (ec) return "listen tcp :" + portText + ": socket: " + ec.message();
  }
  // Lets a restarted server bind while old connections still linger in TIME_WAIT. A failure here
  // is not reported, since bind overwrites `ec`.
  l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  l->acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp :" + portText + ": bind: " + lowerFirst(ec.message());
  l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp :" + portText + ": listen: " + lowerFirst(ec.message());
  // Clients that connect meanwhile wait in the kernel's queue, as accepting starts only below.
  // Returning an error destroys the Listener, which closes the port.
  if (!config.certFile.empty() && !config.keyFile.empty()) {
    std::string error;
    l->tls = makeTlsContext(config, error);
    if (!l->tls) return error;
  }
  // The coroutine's copy of `l` keeps the Listener alive after this function returns.
  asio::co_spawn(ioc, acceptLoop(l), asio::detached);
  return {};
}

void serveSocket(asio::io_context& ioc, std::shared_ptr<const Router> router, const ServerConfig& config, int fd,
                 std::function<void(std::exception_ptr)> done) {
  auto l = std::make_shared<Listener>(ioc);
  l->router = std::move(router);
  l->config = config;
  // A stream socket of another family serves alike: the connection only
  // reads, writes, shuts down and closes it.
  tcp::socket socket(asio::make_strand(ioc));
  // The socket owns `fd` from here on and closes it when the connection ends. This overload throws
  // if the descriptor cannot be taken over.
  socket.assign(tcp::v4(), fd);
  auto ex = socket.get_executor();
  // `done` runs when the connection is finished, with a null pointer unless an exception escaped.
  asio::co_spawn(ex, serveHttp1(l, beast::tcp_stream(std::move(socket)), beast::flat_buffer(), false, "in-process"),
                 std::move(done));
}

}  // namespace http
