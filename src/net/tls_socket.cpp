/*
 * Moves an established TLS session off Asio's stream and runs it directly on the socket's
 * descriptor. takeOver builds the object; after that, reads and writes call OpenSSL first and,
 * when it cannot go on, wait for the socket in the direction it names and repeat the call. The
 * session and OpenSSL's per-thread error queue are shared by these steps, so the queue is cleared
 * before each read or write.
 */
#include "net/tls_socket.hpp"

#include <openssl/err.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cerrno>
#include <utility>

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Makes a wait return its error code as a value instead of throwing.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

TlsSocket::TlsSocket(tcp::socket s, SSL* ssl) : sock(std::move(s)), ssl(ssl) {}

// The source is left with a null session, so only one destructor frees it.
TlsSocket::TlsSocket(TlsSocket&& other) noexcept
    : sock(std::move(other.sock)), ssl(std::exchange(other.ssl, nullptr)) {}

TlsSocket::~TlsSocket() {
  if (ssl) SSL_free(ssl);  // the socket BIO leaves the descriptor to `sock`
}

std::optional<TlsSocket> TlsSocket::takeOver(SslTcpStream& stream, const asio::any_io_executor* home) {
  SSL* ssl = stream.native_handle();
  // Bytes the engine took from the socket and OpenSSL has not read yet would
  // be lost; a WebSocket client sends none before the handshake's answer.
  if (SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0) return std::nullopt;
  tcp::socket& raw = boost::beast::get_lowest_layer(stream).socket();
  error_code ec;
  // Read before the release, since assign needs the protocol and the old socket can no longer tell
  // it. A failure up to here leaves the stream as it was.
  tcp::endpoint local = raw.local_endpoint(ec);
  if (ec) return std::nullopt;
  // From here no socket object owns the descriptor until assign succeeds, which is why a failed
  // assign closes it by hand.
  int fd = raw.release(ec);
  if (ec) return std::nullopt;
  // The cast requires that `home` belongs to an io_context; the new strand keeps this connection's
  // handlers from running at the same time.
  asio::any_io_executor ex =
      home ? asio::make_strand(static_cast<asio::io_context&>(home->context())) : stream.get_executor();
  tcp::socket moved(ex);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  // On a blocking descriptor OpenSSL would hold up the thread instead of answering WANT_READ or
  // WANT_WRITE.
  moved.non_blocking(true, ec);
  // The engine frees its reference with the stream; the session stays ours.
  SSL_up_ref(ssl);
  // Replaces the engine's BIO with one on the descriptor, so the old stream must not be used for
  // traffic any more.
  SSL_set_fd(ssl, fd);
  // Partial writes let a call return after one record; the moving-buffer mode lets a retry offer
  // the same bytes from another address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);  // a peer that ends TCP without close_notify ends the stream
  return TlsSocket(std::move(moved), ssl);
}

// SSL_get_error inspects the error queue, so it must run before the queue is emptied. A
// close_notify from the peer becomes eof.
error_code TlsSocket::failure(int result) {
  int err = SSL_get_error(ssl, result);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (err == SSL_ERROR_SYSCALL) {
    if (errno != 0) return error_code(errno, boost::system::system_category());
    return asio::error::eof;
  }
  if (code == 0) return asio::error::connection_reset;
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsSocket::readSome(asio::mutable_buffer b) {
  for (;;) {
    // A socket closed meanwhile: its descriptor may already be another's.
    if (!sock.is_open()) co_return std::tuple(error_code(asio::error::operation_aborted), std::size_t{0});
    // A stale entry left by another connection on this thread would make SSL_get_error report a
    // failure that is not this one's.
    ERR_clear_error();
    std::size_t got = 0;
    int r = SSL_read_ex(ssl, b.data(), b.size(), &got);
    if (r == 1) co_return std::tuple(error_code(), got);
    int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) co_return std::tuple(failure(r), std::size_t{0});
    // A read can need the socket writable, and a write can need it readable, because TLS sends
    // protocol messages of its own.
    auto [ec] = co_await sock.async_wait(err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                         useTuple);
    if (ec) co_return std::tuple(ec, std::size_t{0});
  }
}

// 40000 bytes go out as records of 16384, 16384 and 7232. After a wait `at` and `left` are
// unchanged, so the retry offers the same bytes, as OpenSSL demands. An empty buffer succeeds
// without writing.
asio::awaitable<error_code> TlsSocket::writeAll(asio::const_buffer b) {
  const char* at = static_cast<const char*>(b.data());
  std::size_t left = b.size();
  while (left > 0) {
    if (!sock.is_open()) co_return asio::error::operation_aborted;
    ERR_clear_error();
    std::size_t written = 0;
    int r = SSL_write_ex(ssl, at, left, &written);
    if (r == 1) {
      at += written;
      left -= written;
      continue;
    }
    int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) co_return failure(r);
    auto [ec] = co_await sock.async_wait(err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                         useTuple);
    if (ec) co_return ec;
  }
  co_return error_code();
}

// If the socket fills up on the second record of 40000 bytes, `written` is 16384 and the caller
// still owes the other 23616.
TlsSocket::Try TlsSocket::tryWrite(asio::const_buffer b, std::size_t& written) {
  written = 0;
  if (!sock.is_open()) return Try::failed;
  const char* at = static_cast<const char*>(b.data());
  while (written < b.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_write_ex(ssl, at + written, b.size() - written, &n);
    if (r == 1) {
      written += n;
      continue;
    }
    int err = SSL_get_error(ssl, r);
    ERR_clear_error();
    return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ ? Try::pending : Try::failed;
  }
  return Try::written;
}

}  // namespace http
