#pragma once
// A TLS connection after its handshake, driven straight over the socket:
// OpenSSL reads and writes the descriptor itself (non-blocking) and Asio only
// waits until the socket is ready. Without Asio's TLS engine (two 17 KiB
// buffers and a BIO pair of as much again) and with OpenSSL's record buffers
// released when empty, an idle connection holds only its TLS session.

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <tuple>

#include "net/upgrade.hpp"

namespace http {

class TlsSocket {
 public:
  // Takes the session of `stream`, whose handshake is done and which has
  // nothing read ahead, onto its socket; served by `home`'s context when
  // given. None when the stream holds bytes that were read but not taken.
  static std::optional<TlsSocket> takeOver(SslTcpStream& stream, const boost::asio::any_io_executor* home);

  TlsSocket(TlsSocket&& other) noexcept;
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket();

  boost::asio::ip::tcp::socket& socket() { return sock; }
  boost::asio::any_io_executor get_executor() { return sock.get_executor(); }
  bool is_open() const { return sock.is_open(); }
  SSL* native_handle() { return ssl; }

  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(boost::asio::mutable_buffer b);
  // Writes all of `b`, one record per 16 KiB.
  boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer b);

  enum class Try { written, pending, failed };
  // Writes `b` without waiting; `written` counts the bytes taken. `pending`:
  // the rest waits, and OpenSSL may hold a record of it until the socket
  // takes it: the next write must offer that rest first (writeAll of it does).
  Try tryWrite(boost::asio::const_buffer b, std::size_t& written);

  static constexpr std::size_t recordSize = 16384;

 private:
  TlsSocket(boost::asio::ip::tcp::socket s, SSL* ssl);
  boost::system::error_code failure(int result);

  boost::asio::ip::tcp::socket sock;
  SSL* ssl;
};

}  // namespace http
