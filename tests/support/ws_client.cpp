/*
 * Drives one WebSocket connection on a thread of its own, while the test's thread posts work to it
 * and waits with a time limit. Outgoing messages pass through a queue that is written one at a
 * time; incoming ones land in an inbox that next() empties. Results cross between the threads
 * under one mutex and condition variable, whereas the stream's reads and writes run on the I/O
 * thread alone. Connecting goes through TCP, TLS if asked for, and the upgrade before any reading
 * starts, and the destructor closes the socket and joins the thread before the state is freed.
 */
#include "support/ws_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "support/web_login.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

// Handlers hold a plain pointer to this object, so it must outlive the I/O thread. The io_context
// is declared before the streams and so is destroyed after them.
struct WsClient::Impl {
  explicit Impl(const Options& o) : options(o), work(ioc.get_executor()), tlsContext(asio::ssl::context::tls_client) {
    if (options.tls)
      secure = std::make_unique<websocket::stream<asio::ssl::stream<beast::tcp_stream>>>(ioc, tlsContext);
    else
      plain = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
  }

  // Runs `f` on the WebSocket stream, plain or TLS.
  template <class F>
  decltype(auto) with(F&& f) {
    // Exactly one of the two streams exists, chosen in the constructor. `f` must return the same
    // type for both.
    return plain ? f(*plain) : f(*secure);
  }
  beast::tcp_stream& tcp() {
    return with([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
  }

  Options options;
  asio::io_context ioc;
  // Keeps run() from returning while nothing is pending, such as before the connect or between
  // reads; the destructor lets go of it.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::ssl::context tlsContext;  // no certificate check: the server is the test's own
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
  std::unique_ptr<websocket::stream<asio::ssl::stream<beast::tcp_stream>>> secure;
  std::thread thread;
  int fd = -1;

  // Guards the fields from `inbox` to `pings`, which both threads use. Each change that a wait may
  // depend on (inbox, ended, written, writeFailed) is followed by notify_all.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<WsIncoming> inbox;
  bool ended = false;
  // Filled when a read fails. A close frame without a status is stored as 0, while a connection
  // that broke without a close frame leaves this empty.
  std::optional<uint16_t> serverClose;
  bool paused = false;
  bool untilEnd = false;  // read on whatever the mode, until the connection ends
  size_t queued = 0;
  size_t written = 0;
  bool writeFailed = false;
  size_t pings = 0;

  // I/O thread only.
  bool readPending = false;
  std::deque<std::pair<std::string, bool>> outbox;
  bool writing = false;

  // Beast allows one outstanding read per stream. `readPending` makes a further call do nothing,
  // so next(), resumeReading() and waitClosed() may each ask for a read without knowing whether
  // one is running.
  void startRead() {
    if (readPending) return;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
    }
    readPending = true;
    // The handler's copy of the pointer keeps the buffer alive until the read completes.
    auto buffer = std::make_shared<beast::flat_buffer>();
    with([&](auto& ws) {
      ws.async_read(*buffer, [this, buffer, &ws](error_code ec, size_t) {
        readPending = false;
        bool again;
        {
          std::lock_guard lock(mutex);
          if (ec) {
            ended = true;
            // A close frame sets the reason even when the read then fails on
            // the way out (the reply could not be written, say).
            if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none)
              serverClose = ws.reason().code;
            changed.notify_all();
            return;
          }
          inbox.push_back({ws.got_text(), beast::buffers_to_string(buffer->data())});
          changed.notify_all();
          // Decided anew after each message, so a pause takes effect once the current read is
          // done; that read's message is still queued.
          again = (options.readInBackground && !paused) || untilEnd;
        }
        if (again) startRead();
      });
    });
  }

  // Beast also allows one write at a time. The message stays at the front of the outbox until it
  // is written, because the write refers to its bytes; appending to a deque doesn't move them.
  void writeNext() {
    if (outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    with([&](auto& ws) {
      ws.text(outbox.front().second);
      ws.async_write(asio::buffer(outbox.front().first), [this](error_code ec, size_t) { onWritten(ec); });
    });
  }

  // After a failure `writing` stays true, so messages queued later are never started and their
  // waits end at once with false.
  void onWritten(error_code ec) {
    if (ec) {
      std::lock_guard lock(mutex);
      writeFailed = true;
      changed.notify_all();
      return;
    }
    outbox.pop_front();
    {
      std::lock_guard lock(mutex);
      ++written;
      changed.notify_all();
    }
    writeNext();
  }

  // The returned number is the message's place in the order of sending: the third message is
  // written once `written` reaches 3. This holds because one thread does the queueing, as counting
  // and posting are separate steps.
  size_t enqueue(std::string data, bool text) {
    size_t seq;
    {
      std::lock_guard lock(mutex);
      seq = ++queued;
    }
    asio::post(ioc, [this, d = std::move(data), text]() mutable {
      outbox.emplace_back(std::move(d), text);
      if (!writing) writeNext();
    });
    return seq;
  }

  // A message that went out before a failure still counts as sent. With three written and the
  // fourth failed, waiting for 3 gives true and for 4 gives false.
  bool waitWritten(size_t seq, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return written >= seq || writeFailed; });
    return written >= seq;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

std::unique_ptr<WsClient> WsClient::connect(int port, const std::string& query, Options options, WsRefusal* refusal) {
  auto impl = std::make_unique<Impl>(options);
  Impl* p = impl.get();
  auto& socket = p->tcp().socket();
  // Opened by hand, since the buffer sizes should be set before the TCP handshake, where the
  // window scale is agreed.
  socket.open(tcp::v4());
  if (options.receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer));
  if (options.sendBuffer > 0) socket.set_option(asio::socket_base::send_buffer_size(options.sendBuffer));
  p->fd = socket.native_handle();
  p->with([p](auto& ws) {
    // 64 MiB, above Beast's default limit; a larger message makes the read fail.
    ws.read_message_max(64 * 1024 * 1024);
    ws.control_callback([p](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(p->mutex);
      ++p->pings;
      p->changed.notify_all();
    });
  });
  p->thread = std::thread([p] { p->ioc.run(); });

  struct Outcome {
    std::promise<error_code> done;
    websocket::response_type response;
  };
  // The handlers share this, so the promise and response stay valid for a handler that runs after
  // the wait below has timed out.
  auto outcome = std::make_shared<Outcome>();
  auto future = outcome->done.get_future();
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string target = "/ws?" + query;
  // The login is a separate HTTP request made before the timed wait begins. A cookie or origin
  // given by the test is kept.
  if (options.login && !isDeviceQuery(query)) {
    if (options.cookie.empty()) options.cookie = testLoginCookie(port, options.tls);
    if (options.origin.empty()) options.origin = (options.tls ? "https://" : "http://") + host;
  }
  p->with([&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator(
        [cookie = options.cookie, origin = options.origin](websocket::request_type& req) {
          if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
          if (!origin.empty()) req.set(beast::http::field::origin, origin);
        }));
  });
  // Each step starts the next only on success, and the first error ends the chain. Every path sets
  // the promise just once, as a second set_value would throw.
  asio::post(p->ioc, [p, outcome, host, target, port] {
    p->tcp().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                           [p, outcome, host, target](error_code ec) {
                             if (ec) return outcome->done.set_value(ec);
                             auto upgrade = [p, outcome, host, target] {
                               p->with([&](auto& ws) {
                                 ws.async_handshake(outcome->response, host, target,
                                                    [outcome](error_code hec) { outcome->done.set_value(hec); });
                               });
                             };
                             if (!p->secure) return upgrade();
                             p->secure->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                     [outcome, upgrade](error_code tec) {
                                                                       if (tec) return outcome->done.set_value(tec);
                                                                       upgrade();
                                                                     });
                           });
  });
  // Owned by a client before the wait, so that the early return below also closes the socket and
  // joins the thread.
  auto client = std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
  error_code ec = boost::asio::error::timed_out;
  if (future.wait_for(options.timeout) == std::future_status::ready) ec = future.get();
  if (ec) {
    if (refusal) {
      // The response is complete once the handshake has finished, failed or not.
      if (ec != boost::asio::error::timed_out) {
        refusal->status = static_cast<int>(outcome->response.result_int());
        refusal->body = outcome->response.body();
      }
      refusal->error = ec.message();
    }
    return nullptr;
  }
  if (options.readInBackground) asio::post(p->ioc, [p] { p->startRead(); });
  return client;
}

// Closing makes pending operations finish with an error, and with the work guard gone run() can
// then return. The join has to come before the Impl is freed.
WsClient::~WsClient() {
  Impl* p = impl.get();
  asio::post(p->ioc, [p] {
    error_code ec;
    // An abortive close: thousands of test connections would otherwise
    // leave as many ports in TIME-WAIT behind.
    auto& socket = p->tcp().socket();
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    p->work.reset();
  });
  p->thread.join();
}

// False after a timeout doesn't withdraw the message: it stays queued and may still go out.
bool WsClient::send(std::string data, bool text, std::chrono::milliseconds timeout) {
  return impl->waitWritten(impl->enqueue(std::move(data), text), timeout);
}

void WsClient::post(std::string data) { impl->enqueue(std::move(data), false); }

bool WsClient::waitSent(std::chrono::milliseconds timeout) {
  size_t seq;
  {
    std::lock_guard lock(impl->mutex);
    seq = impl->queued;
  }
  return impl->waitWritten(seq, timeout);
}

size_t WsClient::sentCount() {
  std::lock_guard lock(impl->mutex);
  return impl->written;
}

// With background reading off, each call asks for one read. If the wait ends first, that read
// stays pending and its message is there for a later call. Messages already queued are handed out
// even after the connection has ended.
std::optional<WsIncoming> WsClient::next(std::chrono::milliseconds timeout) {
  Impl* p = impl.get();
  if (!p->options.readInBackground) asio::post(p->ioc, [p] { p->startRead(); });
  std::unique_lock lock(p->mutex);
  p->changed.wait_for(lock, timeout, [&] { return !p->inbox.empty() || p->ended; });
  if (p->inbox.empty()) return std::nullopt;
  WsIncoming msg = std::move(p->inbox.front());
  p->inbox.pop_front();
  return msg;
}

void WsClient::pauseReading() {
  std::lock_guard lock(impl->mutex);
  impl->paused = true;
}

void WsClient::resumeReading() {
  {
    std::lock_guard lock(impl->mutex);
    impl->paused = false;
  }
  Impl* p = impl.get();
  asio::post(p->ioc, [p] { p->startRead(); });
}

void WsClient::close(uint16_t code, const std::string& reason) {
  Impl* p = impl.get();
  asio::post(p->ioc, [p, code, reason] {
    websocket::close_reason cr;
    if (code != 0) cr = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    // The outcome is ignored here; the end of the connection is noticed by a read, which
    // waitClosed() makes sure is running.
    p->with([&](auto& ws) { ws.async_close(cr, [](error_code) {}); });
  });
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
  Impl* p = impl.get();
  {
    std::lock_guard lock(p->mutex);
    // Set before the read is asked for: if one is already pending, its handler sees the flag and
    // reads on. It is never cleared, so reading continues even if this wait times out.
    p->untilEnd = true;
  }
  // The failure of a pending read is the sign of the end.
  asio::post(p->ioc, [p] { p->startRead(); });
  std::unique_lock lock(p->mutex);
  return p->changed.wait_for(lock, timeout, [&] { return p->ended; });
}

std::optional<uint16_t> WsClient::closeCode() {
  std::lock_guard lock(impl->mutex);
  return impl->serverClose;
}

size_t WsClient::pingsReceived() {
  std::lock_guard lock(impl->mutex);
  return impl->pings;
}

bool WsClient::waitHangUp(std::chrono::milliseconds timeout) {
  // POLLRDHUP reports the server's end of stream even while unread data lies in front of it, which
  // POLLIN couldn't tell apart.
  pollfd pfd{impl->fd, POLLRDHUP, 0};
  int n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  // POLLNVAL: after a close handshake the stream closed its descriptor, which
  // it does once the server's end of TCP has come.
  return n > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Goes around Beast, so the result is raw frames, or TLS records. It holds what one recv() gave,
// up to `max` bytes; a timeout and the end of the stream both give an empty string.
std::string WsClient::readRaw(size_t max, std::chrono::milliseconds timeout) {
  std::string out(max, '\0');
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd pfd{impl->fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
    ssize_t n = ::recv(impl->fd, out.data(), max, MSG_DONTWAIT);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (n == 0) return {};
  }
}

// The socket is closed on the I/O thread, which may be using it, and the caller waits up to five
// seconds for that. A pending read then fails and marks the connection as ended.
void WsClient::drop(bool reset) {
  Impl* p = impl.get();
  auto done = std::make_shared<std::promise<void>>();
  asio::post(p->ioc, [p, reset, done] {
    error_code ec;
    auto& socket = p->tcp().socket();
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    done->set_value();
  });
  done->get_future().wait_for(5s);
}

// The first "device" pair decides: "a=b&device=1" is true, "device=0&device=1" is false, and
// "devices=1" is passed over because the name must match whole.
bool isDeviceQuery(const std::string& query) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + at, end - at);
    if (pair.starts_with("device=") || pair == "device") return pair == "device=1";
    at = end + 1;
  }
  return false;
}

std::string wsUpgradeRequest(const std::string& target, const std::string& cookie) {
  // Each header brings its own line end, so the final "\r\n" makes the blank line that ends the
  // request, with or without a cookie.
  std::string login = cookie.empty() ? "" : "Cookie: " + cookie + "\r\nOrigin: http://127.0.0.1\r\n";
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         login + "\r\n";
}
