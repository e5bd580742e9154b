// WebSocket framing (RFC 6455) over a bare TCP socket or TLS: the relay's hot
// path. Beast does the handshake; after it the connection is read and written
// here, with a small fixed read buffer instead of Beast's per-connection
// stream state, and over TLS with OpenSSL on the socket itself
// (net/tls_socket.hpp). A message that the socket takes at once is written
// without waking the writer (trySend).

#include "ws/framed_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>

#include "common/buffer_budget.hpp"
#include "common/limits.hpp"
#include "net/linger.hpp"
#include "net/tls_socket.hpp"
#include "ws/framing.hpp"
#include "ws/handshake.hpp"
#include "ws/tcp_progress.hpp"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
using namespace ws;

// Unsent bytes the kernel may hold toward a peer. Measured on the relay
// benchmark: lower costs flood throughput, higher lets a ping wait behind
// a megabyte on a slow link.
constexpr int unsentLimit = 128 * 1024;

// `Socket` is a bare tcp::socket or a TLS session on one.
template <class Socket>
class FramedWsStream final : public WsStream {
  static constexpr bool isPlain = std::is_same_v<Socket, tcp::socket>;

 public:
  explicit FramedWsStream(Socket s) : sock(std::move(s)) {
    if (tcpSocket().is_open()) limitUnsent(tcpSocket().native_handle(), unsentLimit);
  }

  Socket& socket() { return sock; }
  asio::any_io_executor executor() override { return sock.get_executor(); }

  // An idle connection waits here, in a small coroutine frame: the larger
  // one of readMessage is only made once bytes have come.
  asio::awaitable<error_code> read(std::string& out, bool& isText) override {
    for (;;) {
      if (failed) co_return failed;
      if (begin == end) {
        begin = end = 0;
        auto [ec, n] = co_await readSome(asio::buffer(buf));
        if (ec) co_return failed = ec;
        end = static_cast<uint16_t>(n);
      }
      bool whole = false;
      error_code ec = co_await readMessage(out, isText, whole);
      if (ec || whole) co_return ec;
    }
  }

  asio::awaitable<error_code> write(bool isText, std::string_view data) override {
    co_return co_await writeFrame(isText ? opText : opBinary, data);
  }

  asio::awaitable<error_code> ping() override { co_return co_await writeFrame(opPing, {}); }

  TrySend trySend(bool isText, const std::shared_ptr<const std::string>& data) override {
    return sendFrameNow(isText ? opText : opBinary, data);
  }

  TrySend tryPing() override {
    static const auto empty = std::make_shared<const std::string>();
    return sendFrameNow(opPing, empty);
  }

  asio::awaitable<error_code> flush() override {
    if (auto ec = co_await acquire()) co_return ec;
    release();
    co_return error_code();
  }

  asio::awaitable<error_code> closeWith(uint16_t code, std::string_view reason) override {
    if (closeSent) co_return websocket::error::closed;
    co_await sendClose(code, reason);
    co_return failed;
  }

  uint64_t bytesAcked() override { return tcpSocket().is_open() ? tcpBytesAcked(tcpSocket().native_handle()) : 0; }

  void countBuffers(BufferAccount* to) override { account = to; }
  std::optional<std::chrono::steady_clock::time_point> stalledSince() override { return progress; }

  void onControl(std::function<void(WsControl)> handler) override { control = std::move(handler); }
  uint16_t closeCode() override { return receivedCode; }
  std::string closeReason() override { return receivedReason; }

  void closeSocket() override {
    tcp::socket& raw = tcpSocket();
    if (!raw.is_open()) return;
    error_code ec;
    raw.cancel(ec);
    // Over TLS too the rest is read as raw bytes: no TLS shutdown is awaited,
    // so a peer that waits for the close of TCP (RFC 6455 §7.1.1) gets it.
    // The session stays, without its descriptor: every later call sees the
    // socket closed and touches no descriptor.
    if (closeSent && !writing) {
      auto s = std::make_shared<tcp::socket>(std::move(raw));
      asio::co_spawn(s->get_executor(), http::lingeringClose(s), asio::detached);
    } else {
      raw.close(ec);
    }
    if (!failed) failed = asio::error::operation_aborted;
    wakeWriters();
  }

 private:
  tcp::socket& tcpSocket() {
    if constexpr (isPlain) {
      return sock;
    } else {
      return sock.socket();
    }
  }

  // The operation itself, not a coroutine around it: no frame per read.
  auto readSome(asio::mutable_buffer b) {
    if constexpr (isPlain) {
      return sock.async_read_some(b, useTuple);
    } else {
      return sock.readSome(b);
    }
  }

  TrySend sendFrameNow(uint8_t opcode, const std::shared_ptr<const std::string>& data) {
    if (writing || tail || failed || closeSent || !sock.is_open()) return TrySend::refused;
    if constexpr (!isPlain) return sendRecordNow(opcode, data);
    size_t hs = encodeHeader(header.data(), opcode, data->size());
    iovec iov[2] = {{header.data(), hs}, {const_cast<char*>(data->data()), data->size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n = ::sendmsg(tcpSocket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return TrySend::refused;  // full, or failed: the writer's write finds out which
    size_t sent = static_cast<size_t>(n);
    if (sent == hs + data->size()) return TrySend::sent;
    tail = data;
    tailHeader = hs;
    tailSent = sent;
    return TrySend::partly;
  }

  // Over TLS a frame that fits one record goes as one, from a copy: a record
  // of its own for the header would cost a send and 22 bytes.
  TrySend sendRecordNow(uint8_t opcode, const std::shared_ptr<const std::string>& data) {
    if constexpr (!isPlain) {
      thread_local std::array<char, http::TlsSocket::recordSize> scratch;
      size_t hs = encodeHeader(header.data(), opcode, data->size());
      if (hs + data->size() > scratch.size()) return TrySend::refused;
      std::memcpy(scratch.data(), header.data(), hs);
      if (!data->empty()) std::memcpy(scratch.data() + hs, data->data(), data->size());
      size_t written = 0;
      switch (sock.tryWrite(asio::buffer(scratch.data(), hs + data->size()), written)) {
        case http::TlsSocket::Try::written:
          return TrySend::sent;
        case http::TlsSocket::Try::failed:
          if (written == 0) return TrySend::refused;  // the writer's write finds the failure
          [[fallthrough]];
        case http::TlsSocket::Try::pending:
          // OpenSSL may hold a record of it: what follows must offer the rest first.
          tail = data;
          tailHeader = hs;
          tailSent = written;
          return TrySend::partly;
      }
    }
    return TrySend::refused;
  }

  // Writes a frame from byte `from` of header and payload; header and
  // payload share the first record.
  asio::awaitable<error_code> writeRecords(size_t hs, std::string_view data, size_t from) {
    if constexpr (!isPlain) {
      if (from < hs) {
        size_t take = std::min(data.size(), http::TlsSocket::recordSize - hs);
        std::string first;
        first.reserve(hs - from + take);
        first.append(reinterpret_cast<const char*>(header.data()) + from, hs - from).append(data.substr(0, take));
        if (auto ec = co_await sock.writeAll(asio::buffer(first))) co_return ec;
        from = hs + take;
      }
      co_return co_await sock.writeAll(asio::buffer(data.data() + (from - hs), data.size() - (from - hs)));
    }
    co_return error_code();
  }
  // What a message under way holds of the buffer budget, given back when
  // the read returns: the message then belongs to the caller.
  struct Assembly {
    FramedWsStream& s;
    const std::string& out;
    int64_t counted = 0;
    ~Assembly() {
      if (s.account) s.account->release(counted);
      s.progress.reset();
    }
    void grew() {
      auto now = static_cast<int64_t>(out.capacity());
      if (s.account && now > counted) s.account->charge(now - counted);
      counted = std::max(counted, now);
      s.progress = std::chrono::steady_clock::now();
    }
  };

  // Reads one message, or returns without `whole` when the bytes read end
  // with a control frame and no message under way, so that read waits again.
  asio::awaitable<error_code> readMessage(std::string& out, bool& isText, bool& whole) {
    int message = -1;  // opcode of the message under way
    uint64_t messageSize = 0;
    Utf8Checker utf8;
    Assembly assembly{*this, out};
    for (;;) {
      FrameHeader fh;
      error_code ec;
      size_t avail = end - begin;
      size_t hs = parseHeader(buf.data() + begin, avail, fh, ec);
      if (ec) co_return co_await fail(ec);
      bool isControl = fh.opcode >= opClose;
      // A control frame is read whole into the buffer, which has room for it.
      if (hs == 0 || (isControl && avail < hs + fh.len)) {
        if ((ec = co_await fill())) co_return ec;
        continue;
      }
      begin += hs;
      if (isControl) {
        char* payload = reinterpret_cast<char*>(buf.data() + begin);
        size_t n = static_cast<size_t>(fh.len);
        unmask(payload, n, fh.key, 0);
        begin += n;
        std::string_view body(payload, n);
        if (fh.opcode == opPing) {
          if (control) control(WsControl::ping);
          std::string reply(body);  // the buffer may move on while the pong waits
          if ((ec = co_await writeFrame(opPong, reply))) co_return ec;
        } else if (fh.opcode == opPong) {
          if (control) control(WsControl::pong);
        } else {
          co_return co_await onClose(body);
        }
        if (message < 0 && begin == end) co_return error_code();
        continue;
      }
      // RFC 6455 §5.4: a continuation continues a message, anything else starts one.
      if ((fh.opcode == opCont) != (message >= 0))
        co_return co_await fail(message >= 0 ? websocket::error::bad_data_frame : websocket::error::bad_continuation);
      if (message < 0) {
        message = fh.opcode;
        isText = message == opText;
        assembly.grew();
      }
      if (fh.len > limits::messageBytes - messageSize) co_return co_await fail(websocket::error::message_too_big);
      messageSize += fh.len;
      // Room for the whole frame at once: growing a large message step by
      // step would hold its old copy and the new one together.
      if (size_t needed = out.size() + static_cast<size_t>(fh.len); needed > out.capacity())
        out.reserve(std::max(needed, std::min(2 * out.capacity(), limits::messageBytes)));
      // The payload: first what the buffer holds, then straight into `out`.
      uint64_t done = 0;
      while (done < fh.len) {
        size_t at = out.size();
        size_t n;
        if (begin < end) {
          n = static_cast<size_t>(std::min<uint64_t>(end - begin, fh.len - done));
          out.append(reinterpret_cast<const char*>(buf.data() + begin), n);
          begin += n;
        } else {
          begin = end = 0;
          size_t want = static_cast<size_t>(std::min<uint64_t>(fh.len - done, 64 * 1024));
          out.resize(at + want);
          auto [rec, got] = co_await readSome(asio::buffer(out.data() + at, want));
          out.resize(at + got);
          if (rec) co_return failed = rec;
          n = got;
        }
        unmask(out.data() + at, n, fh.key, done);
        done += n;
        if (n > 0) assembly.grew();
        if (isText && !utf8.write(reinterpret_cast<const uint8_t*>(out.data() + at), n))
          co_return co_await fail(websocket::error::bad_frame_payload);
      }
      if (fh.fin) {
        if (isText && !utf8.finish()) co_return co_await fail(websocket::error::bad_frame_payload);
        whole = true;
        co_return error_code();
      }
    }
  }

  // Reads more bytes into the buffer, after what it holds.
  asio::awaitable<error_code> fill() {
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    auto [ec, n] = co_await readSome(asio::buffer(buf.data() + end, buf.size() - end));
    if (ec) co_return failed = ec;
    end += static_cast<uint16_t>(n);
    co_return error_code();
  }

  // RFC 6455 §5.5.1: answer the peer's close with its code, then stop.
  asio::awaitable<error_code> onClose(std::string_view body) {
    error_code ec;
    if (body.size() == 1) {
      ec = websocket::error::bad_close_size;
    } else if (body.size() >= 2) {
      receivedCode = static_cast<uint16_t>((static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]));
      receivedReason.assign(body.substr(2));
      Utf8Checker utf8;
      if (!isValidCloseCode(receivedCode))
        ec = websocket::error::bad_close_code;
      else if (!utf8.write(reinterpret_cast<const uint8_t*>(receivedReason.data()), receivedReason.size()) ||
               !utf8.finish())
        ec = websocket::error::bad_close_payload;
    }
    if (ec) {
      receivedCode = 0;
      receivedReason.clear();
      co_return co_await fail(ec);
    }
    if (control) control(WsControl::close);
    co_await sendClose(receivedCode ? receivedCode : 1000);
    co_return failed = websocket::error::closed;
  }

  // Fails the connection (RFC 6455 §7.1.7): a close frame with the reason's
  // code, and no more reading or writing.
  asio::awaitable<error_code> fail(error_code ec) {
    co_await sendClose(failCode(ec));
    if (!failed) failed = ec;
    co_return ec;
  }

  asio::awaitable<void> sendClose(uint16_t code, std::string_view reason = {}) {
    if (closeSent) co_return;
    std::string body{static_cast<char>(code >> 8), static_cast<char>(code)};
    body.append(reason.substr(0, 123));  // a control frame carries at most 125 bytes
    if (co_await acquire()) co_return;
    closeSent = true;
    co_await put(opClose, body);
  }

  asio::awaitable<error_code> writeFrame(uint8_t opcode, std::string_view data) {
    if (auto ec = co_await acquire()) co_return ec;
    if (closeSent) {
      release();
      co_return websocket::error::closed;
    }
    co_return co_await put(opcode, data);
  }

  // Writes one frame; the caller holds the write side, which this releases.
  asio::awaitable<error_code> put(uint8_t opcode, std::string_view data) {
    size_t hs = encodeHeader(header.data(), opcode, data.size());
    error_code ec;
    if constexpr (isPlain) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(header.data(), hs), asio::buffer(data.data(), data.size())};
      std::tie(ec, std::ignore) = co_await asio::async_write(sock, bufs, useTuple);
    } else {
      ec = co_await writeRecords(hs, data, 0);
    }
    if (ec && !failed) failed = ec;
    release();
    co_return ec;
  }

  // Waits until no frame is being written, finishes the rest of a partly
  // sent one, and takes the write side.
  asio::awaitable<error_code> acquire() {
    while (writing) {
      if (failed) co_return failed;
      if (!writeFree)
        writeFree =
            std::make_unique<asio::steady_timer>(sock.get_executor(), std::chrono::steady_clock::time_point::max());
      co_await writeFree->async_wait(useTuple);
    }
    if (failed) co_return failed;
    writing = true;
    if (tail) {
      auto data = std::move(tail);
      error_code ec;
      if constexpr (isPlain) {
        boost::beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(std::array<asio::const_buffer, 2>{
            asio::buffer(header.data(), tailHeader), asio::buffer(data->data(), data->size())});
        rest.consume(tailSent);
        std::tie(ec, std::ignore) = co_await asio::async_write(sock, rest, useTuple);
      } else {
        ec = co_await writeRecords(tailHeader, *data, tailSent);
      }
      if (ec) {
        if (!failed) failed = ec;
        release();
        co_return ec;
      }
    }
    co_return error_code();
  }

  void release() {
    writing = false;
    wakeWriters();
  }

  void wakeWriters() {
    if (writeFree) writeFree->cancel();
  }

  Socket sock;
  std::function<void(WsControl)> control;
  // Read side. 160 bytes hold any control frame whole and most small
  // messages; longer payloads are read straight into the caller's string.
  std::array<uint8_t, 160> buf;
  uint16_t begin = 0;  // unread bytes are [begin, end)
  uint16_t end = 0;
  uint16_t receivedCode = 0;
  std::string receivedReason;
  error_code failed;  // the connection's end; every later operation reports it
  // Write side: one frame at a time.
  bool writing = false;
  bool closeSent = false;
  std::array<uint8_t, 10> header;
  std::shared_ptr<const std::string> tail;  // a frame that trySend sent only in part
  size_t tailHeader = 0;
  size_t tailSent = 0;
  std::unique_ptr<asio::steady_timer> writeFree;  // made on the first wait for the write side
  BufferAccount* account = nullptr;
  std::optional<std::chrono::steady_clock::time_point> progress;  // a message is under way
};

}  // namespace

asio::awaitable<std::unique_ptr<WsStream>> acceptFramed(boost::beast::tcp_stream&& stream,
                                                        const http::UpgradeRequest& head, std::string& error) {
  auto ws = std::make_unique<FramedWsStream<tcp::socket>>(stream.release_socket());
  websocket::stream<tcp::socket&, false> handshake(ws->socket());
  if (auto ec = co_await acceptUpgrade(handshake, head)) {
    error = ec.message();
    co_return nullptr;
  }
  co_return ws;
}

asio::awaitable<std::unique_ptr<WsStream>> acceptFramed(http::SslTcpStream&& stream, const http::UpgradeRequest& head,
                                                        const asio::any_io_executor* home, std::string& error) {
  // Asio's TLS stream writes the answer; the session then leaves it for the socket.
  http::SslTcpStream tls(std::move(stream));
  {
    websocket::stream<http::SslTcpStream&, false> handshake(tls);
    if (auto ec = co_await acceptUpgrade(handshake, head)) {
      error = ec.message();
      co_return nullptr;
    }
  }
  std::optional<http::TlsSocket> taken = http::TlsSocket::takeOver(tls, home);
  if (!taken) {
    error = "websocket: bytes came before the handshake's answer";
    co_return nullptr;
  }
  co_return std::make_unique<FramedWsStream<http::TlsSocket>>(std::move(*taken));
}

std::unique_ptr<WsStream> makeWsStream(boost::beast::tcp_stream&& stream) {
  return std::make_unique<FramedWsStream<tcp::socket>>(stream.release_socket());
}
