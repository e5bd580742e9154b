/*
 * Opens the port, runs the accept loop and hands each accepted socket to the code for its
 * protocol. `listen` builds one Listener, shared by the loop, the connections and the stop
 * function, and reports setup errors as text. `acceptLoop` gives each socket its own strand, asks
 * the pending table to admit it and spawns `serveConnection`, which does the TLS handshake and
 * picks HTTP/2 or HTTP/1.1. When descriptors run low, the loop closes the newest pending
 * connection to go on accepting. `serveSocket` serves a given descriptor with no listener or
 * table.
 */
#include "net/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/metrics.hpp"
#include "common/rlog.hpp"
#include "net/http1_connection.hpp"
#include "net/http2_connection.hpp"
#include "net/pending_connections.hpp"
#include "net/tls_context.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Log lines about refused connections, at most one a second, each saying
// how many were left unsaid: a flood must not flood the log too.
struct RefusalLog {
  std::chrono::steady_clock::time_point last;
  uint64_t unsaid = 0;

  // A call less than a second after the last printed line is only counted, and the count goes out
  // with the next line printed. After a line at 0 s, 39 calls before 1 s and one at 1.2 s give a
  // single further line, ending in "(and 39 more since the last line)".
  void line(const std::string& text) {
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::seconds(1)) {
      ++unsaid;
      return;
    }
    last = now;
    rlog.println(unsaid ? text + " (and " + std::to_string(unsaid) + " more since the last line)" : text);
    unsaid = 0;
  }
};

struct Listener {
  explicit Listener(asio::io_context& ioc) : ioc(ioc), acceptor(ioc) {}
  ~Listener() {
    if (spare >= 0) ::close(spare);
  }
  asio::io_context& ioc;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<const ConnectionSetup> setup;
  std::shared_ptr<PendingConnections> pending;
  std::atomic<bool> stopped{false};  // the port was closed on purpose
  // Accept loop only. Held so that at the descriptor limit a connection can
  // still be accepted, and closed with a log line, instead of waiting unseen.
  int spare = -1;
  RefusalLog overAddress, lowDescriptors;
};

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

int descriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 30;
  return static_cast<int>(std::min<rlim_t>(r.rlim_cur, 1 << 30));
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Errors after which a later accept may succeed; the loop waits and retries on these and gives up
// on others. The numbers count only in the system category, since another category may use the
// same values for something else.
bool isTransient(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() >= 1000) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void setKeepAlive(tcp::socket& socket) {
  error_code ec;
  // The results are not looked at: a connection without keep-alive is still served. Probing starts
  // after 180 s of silence and repeats every 180 s.
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 180;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// The peer's address, and its port when `withPort`.
std::string remoteText(const tcp::socket& socket, bool withPort = true) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  auto addr = ep.address();
  // On the IPv6 socket that takes both families an IPv4 peer shows as a mapped address; it is
  // unwrapped so that the text, which is also the key for the per-address limit, is the plain IPv4
  // one.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string text = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return withPort ? text + ":" + std::to_string(ep.port()) : text;
}

asio::awaitable<void> serveConnection(std::shared_ptr<Listener> l, tcp::socket socket,
                                      std::chrono::steady_clock::time_point accepted,
                                      std::shared_ptr<PendingConnection> pending) {
  std::string remote = remoteText(socket);
  beast::tcp_stream tcpStream(std::move(socket));
  if (!l->tls) {
    co_await serveHttp1(l->setup, std::move(tcpStream), remote, accepted, pending);
    co_return;
  }
  SslTcpStream tlsStream(std::move(tcpStream), *l->tls);
  beast::get_lowest_layer(tlsStream).expires_at(accepted + l->setup->config.headerTimeout);
  // Holds a reference to the local stream and so must be emptied as soon as the handshake ends,
  // before the stream moves into a protocol server or is destroyed. This coroutine and the posted
  // stop both run on the connection's strand, so they can't overlap.
  pending->stop = [&tlsStream] { beast::get_lowest_layer(tlsStream).cancel(); };
  auto [ec] = co_await tlsStream.async_handshake(asio::ssl::stream_base::server, useTuple);
  pending->stop = nullptr;
  if (ec) {
    pending->leave();
    metrics::add(metrics::Counter::tlsHandshakeFailed);
    diagnostic("http: TLS handshake error from " + remote + ": " + ec.message());
    co_return;
  }
  metrics::add(metrics::Counter::tlsHandshakeOk);
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(tlsStream.native_handle(), &alpn, &alpnLength);
  // Without an agreed protocol the length stays 0, the view is empty and HTTP/1.1 is served.
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpnLength) == "h2") {
    co_await serveHttp2(std::move(tlsStream), l->setup->router, l->setup->config, remote, accepted, pending);
    co_return;
  }
  co_await serveHttp1(l->setup, std::move(tlsStream), remote, accepted, pending);
}

// At the descriptor limit accept fails and the connection would wait in the
// backlog unseen: the spare descriptor makes room to take it and close it,
// and the newest connection that is no session yet is closed, so that the
// next one finds a descriptor. False when neither could be done.
bool acceptAtLimit(Listener& l) {
  bool tookOne = false;
  if (l.spare >= 0) {
    ::close(l.spare);
    l.spare = -1;
    // The descriptor just freed is what makes room for this accept; the connection is closed at
    // once, so its peer learns of it instead of waiting.
    int fd = ::accept4(l.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    tookOne = fd >= 0;
  }
  std::string closed = l.pending->closeNewest();
  l.lowDescriptors.line("Descriptors: none left; " + std::string(tookOne ? "a new connection closed" : "none spare") +
                        (closed.empty() ? std::string() : ", and the newest that is no session yet, from " + closed));
  // May fail and leave -1 while the newest connection's close is still on its way to its strand;
  // `keepReserve` tries again later.
  l.spare = openSpare();
  // True lets the loop accept again at once; false sends it to the growing delay, so that it does
  // not spin on the same error.
  return tookOne || !closed.empty();
}

// Makes room when the accepted descriptor is among the last few: the
// kernel hands out the lowest free one, so every one below it is in use.
void keepReserve(Listener& l, int fd) {
  int limit = descriptorLimit();
  // With a limit of 1024 and a reserve of, say, 16, descriptor 1007 passes and 1008 makes room,
  // logged as 1009 of 1024.
  if (fd < limit - limits::descriptorReserve) return;
  std::string closed = l.pending->closeNewest();
  l.lowDescriptors.line("Descriptors: " + std::to_string(fd + 1) + " of " + std::to_string(limit) + " in use; " +
                        (closed.empty() ? "every connection is a session"
                                        : "closed the newest connection that is no session yet, from " + closed));
  if (l.spare < 0) l.spare = openSpare();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> l) {
  std::chrono::milliseconds delay{0};
  l->spare = openSpare();
  for (;;) {
    const ServerConfig& config = l->setup->config;
    // Picked before the connection arrives, since the accepted socket is created on the strand
    // given here.
    asio::io_context& home = config.connectionContext ? config.connectionContext() : l->ioc;
    auto [ec, accepted] = co_await l->acceptor.async_accept(asio::make_strand(home), useTuple);
    if (ec) {
      // Checked first: closing the acceptor on purpose ends the wait with an error too, which must
      // not reach the fatal branch.
      if (l->stopped) co_return;
      bool atLimit =
          (ec.value() == EMFILE || ec.value() == ENFILE) && ec.category() == boost::system::system_category();
      if (atLimit && acceptAtLimit(*l)) continue;
      if (isTransient(ec)) {
        // 5, 10, 20 ms and so on up to 640, then 1000 for as long as it fails; a successful accept
        // sets it back to 0.
        delay =
            delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        diagnostic("http: Accept error: " + ec.message() + "; retrying in " + durationText(delay));
        asio::steady_timer timer(l->ioc, delay);
        co_await timer.async_wait(useTuple);
        continue;
      }
      rlog.fatal(ec.message());
    }
    delay = std::chrono::milliseconds(0);
    tcp::socket socket(std::move(accepted));
    // Before `admit`, so the connection just accepted is not in the table and can't be picked as
    // the newest.
    keepReserve(*l, socket.native_handle());
    std::string address = remoteText(socket, false);
    auto ex = socket.get_executor();
    auto pending = l->pending->admit(address, ex);
    if (!pending) {
      l->overAddress.line("Connection from " + address + " closed: that address holds " +
                          std::to_string(l->pending->perAddress) +
                          " connections that are no sessions yet (-conns-per-addr)");
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    setKeepAlive(socket);
    asio::co_spawn(ex, serveConnection(l, std::move(socket), std::chrono::steady_clock::now(), std::move(pending)),
                   [](std::exception_ptr e) { reportEscaped("http: connection failed", e); });
  }
}

}  // namespace

std::string listen(asio::io_context& ioc, std::shared_ptr<const Router> router, const ServerConfig& config,
                   std::function<void()>* stopAccepting) {
  std::string portText = std::to_string(config.port);
  if (config.port < 0 || config.port > 65535) return "listen tcp: address " + portText + ": invalid port";
  auto l = std::make_shared<Listener>(ioc);
  l->setup = std::make_shared<const ConnectionSetup>(ConnectionSetup{std::move(router), config});
  // At least 1: with a limit of 0 every connection would be refused.
  l->pending = std::make_shared<PendingConnections>(std::max<int64_t>(config.pendingPerAddress, 1));
  error_code ec;
  auto port = static_cast<unsigned short>(config.port);
  tcp::endpoint endpoint(tcp::v6(), port);
  std::string where = ":" + portText;
  if (!config.host.empty()) {
    asio::ip::address address = asio::ip::make_address(config.host, ec);
    if (ec) return "listen tcp " + config.host + ":" + portText + ": bad address";
    endpoint = tcp::endpoint(address, port);
    where = (address.is_v6() ? "[" + config.host + "]" : config.host) + ":" + portText;
    l->acceptor.open(endpoint.protocol(), ec);
    if (ec) return "listen tcp " + where + ": socket: " + ec.message();
  } else {
    l->acceptor.open(endpoint.protocol(), ec);
    if (!ec) l->acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // Reached only for an empty host, as a named one has returned on failure.
  if (ec) {  // no IPv6 on this host
    ec.clear();
    endpoint = tcp::endpoint(tcp::v4(), port);
    if (l->acceptor.is_open()) l->acceptor.close(ec);
    l->acceptor.open(endpoint.protocol(), ec);
    if (ec) return "listen tcp " + where + ": socket: " + ec.message();
  }
  // Lets the port be bound again while old connections sit in TIME_WAIT. Its error is overwritten
  // by `bind`, so a failure here does not stop the start.
  l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  l->acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp " + where + ": bind: " + lowerFirst(ec.message());
  l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + where + ": listen: " + lowerFirst(ec.message());
  if (!config.certFile.empty() && !config.keyFile.empty()) {
    std::string error;
    l->tls = makeTlsContext(config.certFile, config.keyFile, error);
    if (!l->tls) return error;
  }
  asio::co_spawn(ioc, acceptLoop(l), asio::detached);
  if (stopAccepting) {
    *stopAccepting = [l] {
      asio::post(l->ioc, [l] {
        // Set before the close, so that the accept loop finds it when the wait fails. Posted to
        // the listener's context because the acceptor belongs to the loop there.
        l->stopped = true;
        error_code ignored;
        l->acceptor.close(ignored);
      });
    };
  }
  return {};
}

void serveSocket(asio::io_context& ioc, std::shared_ptr<const Router> router, const ServerConfig& config, int fd,
                 std::function<void(std::exception_ptr)> done) {
  auto setup = std::make_shared<const ConnectionSetup>(ConnectionSetup{std::move(router), config});
  // A stream socket of another family serves alike: the connection only
  // reads, writes, shuts down and closes it.
  tcp::socket socket(asio::make_strand(ioc));
  // From here the socket owns `fd` and closes it.
  socket.assign(tcp::v4(), fd);
  auto ex = socket.get_executor();
  asio::co_spawn(ex,
                 serveHttp1(std::move(setup), beast::tcp_stream(std::move(socket)), "in-process",
                            std::chrono::steady_clock::now()),
                 std::move(done));
}

}  // namespace http
