#include "net/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <vector>

#include "common/buffer_budget.hpp"
#include "common/limits.hpp"
#include "common/rlog.hpp"
#include "net/answers.hpp"
#include "net/query.hpp"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr uint32_t maxConcurrentStreams = 100;
constexpr size_t headerListLimit = 64 * 1024;  // as the HTTP/1.1 parser's header limit
constexpr size_t writeBatch = 64 * 1024;
// After the last frame, how long the peer has to read it before the socket
// closes (closing with unread input would reset the connection and lose it).
constexpr auto closeLinger = std::chrono::seconds(2);

constexpr std::string_view text431 = "431 Request Header Fields Too Large";
constexpr std::string_view text413 = "413 Request Entity Too Large";
constexpr std::string_view text400 = "400 Bad Request";

struct Stream {
  int32_t id = 0;
  Request req;
  Response res;
  std::string authority;
  std::string cookie;  // RFC 9113 §8.2.3: split cookie fields joined again
  size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool requestDone = false;                        // the peer's END_STREAM arrived
  bool started = false;                            // a handler was spawned or an answer submitted
  bool closed = false;                             // nghttp2 closed the stream
  bool answered = false;                           // the whole response went out
  bool reset = false;                              // we asked the peer to stop sending
  size_t sent = 0;                                 // body bytes handed to nghttp2
  size_t discarded = 0;                            // request bytes that came after an early answer
  int64_t counted = 0;                             // the body's share of the buffer budget
  std::chrono::steady_clock::time_point lastData;  // the head, or the body's latest bytes
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 9113 §8.2.2: these have no meaning in HTTP/2 and make a response malformed.
bool isConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

std::string_view view(const uint8_t* data, size_t len) { return {reinterpret_cast<const char*>(data), len}; }

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(SslTcpStream stream, std::shared_ptr<const Router> router, const ServerConfig& config, std::string remote,
             Clock::time_point accepted)
      : stream(std::move(stream)),
        executor(this->stream.get_executor()),
        router(std::move(router)),
        bodyLimit(config.bodyLimit),
        idleTimeout(config.idleTimeout),
        headDue(accepted + config.headerTimeout),
        remote(std::move(remote)),
        wake(executor),
        watchdogTimer(executor) {}

  ~Connection() {
    if (session) nghttp2_session_del(session);
  }

  asio::awaitable<void> run();
  void stop() { close(); }

 private:
  asio::awaitable<void> reader(std::shared_ptr<Connection> keepAlive);
  asio::awaitable<void> writer();
  asio::awaitable<void> watchdog(std::shared_ptr<Connection> keepAlive);
  asio::awaitable<void> handle(std::shared_ptr<Connection> keepAlive, std::shared_ptr<Stream> s);

  bool open();
  void kick() { wake.cancel(); }
  void close();
  void drain();
  void fail(std::string_view what, int rv);

  Stream* findStream(int32_t id) { return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id)); }
  void headersDone(Stream& s, bool endStream);
  void start(Stream& s);
  void stopEarlyRequest(Stream& s);
  void submitResponse(Stream& s);
  void submitPlain(Stream& s, int status, std::string_view text);
  void forgetBody(Stream& s);
  Clock::time_point resetStalledBodies(Clock::time_point now);

  // nghttp2 callbacks; each returns 0 or an nghttp2 error code.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onError(nghttp2_session*, int code, const char* msg, size_t len, void* self);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* self);

  SslTcpStream stream;
  asio::any_io_executor executor;  // the connection's strand
  std::shared_ptr<const Router> router;
  size_t bodyLimit;
  std::chrono::seconds idleTimeout;
  Clock::time_point headDue;  // until the first request's head has come
  std::string remote;
  BufferAccount account;  // the request bodies being read

  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams;  // open streams; nghttp2 holds raw pointers to them
  std::string lastError;                               // nghttp2's latest complaint, for the closing diagnostic
  std::string out;                                     // frames being written

  asio::steady_timer wake;           // cancelled to wake an idle writer
  asio::steady_timer watchdogTimer;  // cancelled to make the watchdog look again
  Clock::time_point lastActivity = Clock::now();
  Clock::time_point writeStarted;
  Clock::time_point drainStarted;
  unsigned runningHandlers = 0;
  bool sawRequest = false;
  bool writing = false;
  bool failing = false;  // a fatal error: close once what is queued is written
  bool idleClosing = false;
  bool draining = false;  // our side is finished; waiting for the peer to go
  bool reported = false;  // the failure has been logged; the GOAWAY need not be
  bool closed = false;
};

template <class F>
int guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Connection::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return guarded([&] {
    auto& c = *static_cast<Connection*>(self);
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    c.streams[s->id] = s;
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    return 0;
  });
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  return guarded([&] {
    auto& c = *static_cast<Connection*>(self);
    Stream* s = c.findStream(frame->hd.stream_id);
    if (!s) return 0;
    // RFC 9113 §6.5.2: each field counts its name, its value and 32.
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > headerListLimit) s->headersTooLarge = true;
    if (s->headersTooLarge || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are dropped
    std::string_view n = view(name, namelen), v = view(value, valuelen);
    if (n == ":method") {
      s->req.method = v;
    } else if (n == ":path") {
      s->req.target = v;
    } else if (n == ":authority") {
      s->authority = v;
    } else if (n.starts_with(':')) {
      // :scheme; nghttp2 has checked it
    } else if (n == "cookie") {
      if (!s->cookie.empty()) s->cookie += "; ";
      s->cookie += v;
    } else {
      s->req.headers.add(n, std::string(v));
    }
    return 0;
  });
}

int Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  return guarded([&] {
    auto& c = *static_cast<Connection*>(self);
    bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type != NGHTTP2_HEADERS && !(frame->hd.type == NGHTTP2_DATA && endStream)) return 0;
    Stream* s = c.findStream(frame->hd.stream_id);
    if (!s) return 0;
    if (endStream) s->requestDone = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c.headersDone(*s, endStream);
    } else if (s->headersTooLarge && !s->started) {
      c.submitPlain(*s, 431, text431);  // oversized trailers
    } else if (endStream && !s->started) {
      c.start(*s);
    }
    return 0;
  });
}

int Connection::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
  return guarded([&] {
    auto& c = *static_cast<Connection*>(self);
    Stream* s = c.findStream(id);
    if (!s) return 0;
    if (s->started) {  // answered already: the rest is dropped
      s->discarded += len;
      c.stopEarlyRequest(*s);
      return 0;
    }
    if (s->req.body.size() + len > c.bodyLimit) {
      c.forgetBody(*s);
      c.submitPlain(*s, 413, text413);
      return 0;
    }
    s->req.body.append(view(data, len));
    s->lastData = Clock::now();
    auto capacity = static_cast<int64_t>(s->req.body.capacity());
    if (capacity > s->counted) {
      bool within = c.account.charge(capacity - s->counted);
      s->counted = capacity;
      if (!within && c.open()) {
        rlog.println("http2: connection from " + c.remote + " closed, request bodies over " +
                     std::to_string(limits::connectionBytes) + " bytes");
        c.lastError = "request bodies over the bound";
        c.reported = true;
        nghttp2_session_terminate_session(c.session, NGHTTP2_ENHANCE_YOUR_CALM);
      }
    }
    return 0;
  });
}

int Connection::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (auto it = c.streams.find(id); it != c.streams.end()) {
    it->second->closed = true;
    c.account.release(it->second->counted);
    it->second->counted = 0;
    c.streams.erase(it);
  }
  return 0;
}

int Connection::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  return guarded([&] {
    auto& c = *static_cast<Connection*>(self);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      if (c.reported) return 0;
      c.reported = true;
      std::string line =
          "http2: closing connection from " + c.remote + ": " + nghttp2_http2_strerror(frame->goaway.error_code);
      // nghttp2 puts its reason in the GOAWAY's debug data
      std::string_view reason = frame->goaway.opaque_data_len
                                    ? view(frame->goaway.opaque_data, frame->goaway.opaque_data_len)
                                    : std::string_view(c.lastError);
      if (!reason.empty()) line += ": " + std::string(reason);
      diagnostic(line);
      return 0;
    }
    bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && endStream) {
      if (Stream* s = c.findStream(frame->hd.stream_id)) {
        s->answered = true;
        c.stopEarlyRequest(*s);
      }
    }
    return 0;
  });
}

int Connection::onError(nghttp2_session*, int, const char* msg, size_t len, void* self) {
  return guarded([&] {
    static_cast<Connection*>(self)->lastError.assign(msg, len);
    return 0;
  });
}

ssize_t Connection::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
  auto& s = *static_cast<Stream*>(source->ptr);
  std::string_view body = s.res.bodyBytes();
  size_t n = std::min(length, body.size() - s.sent);
  std::memcpy(buf, body.data() + s.sent, n);
  s.sent += n;
  if (s.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// RFC 9113 §8.1 lets a server that answered early stop the rest of the
// request with RST_STREAM(NO_ERROR). Some clients (curl 7.88) take that for a
// failure, so a body up to the limit is let through and dropped first.
void Connection::stopEarlyRequest(Stream& s) {
  if (s.answered && !s.requestDone && !s.reset && s.discarded > bodyLimit) {
    s.reset = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
  }
}

void Connection::headersDone(Stream& s, bool endStream) {
  s.req.arrived = Clock::now();
  s.lastData = s.req.arrived;
  sawRequest = true;
  if (s.headersTooLarge) {
    // As over HTTP/1.1, the connection ends after this answer: no new streams.
    submitPlain(s, 431, text431);
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR, nullptr, 0);
    return;
  }
  if (!s.authority.empty()) s.req.headers.set("Host", s.authority);
  if (!s.cookie.empty()) s.req.headers.add("Cookie", std::move(s.cookie));
  if (const std::string* length = s.req.headers.get("Content-Length")) {
    // nghttp2 has checked that it is a number
    if (std::strtoull(length->c_str(), nullptr, 10) > bodyLimit) {
      submitPlain(s, 413, text413);
      return;
    }
  }
  if (endStream) {
    start(s);
    return;
  }
  watchdogTimer.cancel();  // a body is due: its progress deadline is watched
  if (const std::string* expect = s.req.headers.get("Expect"); expect && iequals(*expect, "100-continue")) {
    static const nghttp2_nv status100[] = {
        {(uint8_t*)":status", (uint8_t*)"100", 7, 3, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE}};
    nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, s.id, nullptr, status100, 1, nullptr);
  }
}

void Connection::start(Stream& s) {
  s.started = true;
  // Streams the peer reset still have their handlers running; past this many
  // the peer is opening and resetting streams faster than they finish.
  if (runningHandlers >= maxConcurrentStreams) {
    lastError = "too many requests in progress";
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  Request& req = s.req;
  if (req.method == "CONNECT") {
    req.target = s.authority;
    req.path = req.target;
  } else {
    size_t q = req.target.find('?');
    auto path = unescape(std::string_view(req.target).substr(0, q), false);
    if (!path || !path->starts_with('/')) {
      submitPlain(s, 400, text400);
      return;
    }
    req.path = std::move(*path);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  }
  req.isTls = true;
  req.remote = remote;
  ++runningHandlers;
  // Already on the strand, so the handler starts here, inside nghttp2's
  // callback, and one that never waits answers before the callback returns;
  // nghttp2 allows submitting from its callbacks.
  asio::co_spawn(executor, handle(shared_from_this(), streams.at(s.id)), asio::detached);
}

asio::awaitable<void> Connection::handle([[maybe_unused]] std::shared_ptr<Connection> keepAlive,
                                         std::shared_ptr<Stream> s) {
  bool failed = false;
  try {
    co_await router->serve(s->res, s->req);
  } catch (...) {
    diagnostic("http2: panic serving " + remote + ": " + exceptionText(std::current_exception()));
    failed = true;
  }
  // Back on the connection's strand before nghttp2 is touched.
  co_await asio::dispatch(executor, asio::use_awaitable);
  --runningHandlers;
  lastActivity = Clock::now();
  if (!open() || s->closed) co_return;
  if (failed) internalError(s->res);
  submitResponse(*s);
  kick();
}

void Connection::submitPlain(Stream& s, int status, std::string_view text) {
  s.started = true;
  s.res = Response();
  s.res.status = status;
  s.res.headers.set("Content-Type", "text/plain; charset=utf-8");
  s.res.body = text;
  submitResponse(s);
}

void Connection::submitResponse(Stream& s) {
  const Response& res = s.res;
  std::string_view body = res.bodyBytes();
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(res.status));
  for (const auto& f : res.headers.list()) {
    std::string name = lower(f.name);
    if (!isConnectionSpecific(name)) fields.emplace_back(std::move(name), f.value);
  }
  if (!res.headers.get("Date")) fields.emplace_back("date", httpDate(std::time(nullptr)));
  bool noBody = bodyForbidden(res.status);
  if (!noBody && !res.headers.get("Content-Length")) fields.emplace_back("content-length", std::to_string(body.size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  bool headOnly = noBody || s.req.method == "HEAD" || body.empty();
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = readBody;
  nghttp2_submit_response(session, s.id, nva.data(), nva.size(), headOnly ? nullptr : &provider);
}

bool Connection::open() { return !closed && !failing && !draining; }

void Connection::forgetBody(Stream& s) {
  std::string().swap(s.req.body);
  account.release(s.counted);
  s.counted = 0;
}

// Resets the streams whose bodies got no byte for limits::progressWait, as
// HTTP/1.1 closes such a connection; returns when the next one falls due.
Clock::time_point Connection::resetStalledBodies(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  unsigned stalled = 0;
  for (auto& [id, s] : streams) {
    if (s->requestDone || s->started || s->reset) continue;
    Clock::time_point due = s->lastData + limits::progressWait;
    if (now < due) {
      next = std::min(next, due);
      continue;
    }
    s->reset = true;
    forgetBody(*s);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    ++stalled;
  }
  if (stalled > 0) {
    rlog.println("http2: " + std::to_string(stalled) + " request bodies from " + remote + " reset, no byte for " +
                 std::to_string(limits::progressWait.count()) + " s");
    kick();
  }
  return next;
}

void Connection::close() {
  if (closed) return;
  closed = true;
  error_code ec;
  beast::get_lowest_layer(stream).socket().close(ec);
  wake.cancel();
  watchdogTimer.cancel();
}

void Connection::drain() {
  if (draining) return;
  draining = true;
  drainStarted = Clock::now();
  error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  watchdogTimer.cancel();
}

void Connection::fail(std::string_view what, int rv) {
  diagnostic("http2: " + std::string(what) + " from " + remote + ": " + nghttp2_strerror(rv));
  reported = true;
  failing = true;
  // Errors after the preface still deserve a GOAWAY; without one the peer
  // spoke no HTTP/2 and nothing is owed.
  nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
  kick();
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  beast::get_lowest_layer(stream).expires_never();  // the watchdog keeps time instead
  account.open([weak = weak_from_this(), ex = executor](int64_t held) {
    asio::post(ex, [weak, held] {
      auto c = weak.lock();
      if (!c || c->closed) return;
      rlog.println("Buffer budget: HTTP/2 connection from " + c->remote + " closed, holding " + std::to_string(held) +
                   " bytes");
      c->close();
    });
  });

  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
  nghttp2_session_callbacks_set_error_callback2(callbacks, onError);
  nghttp2_option* option;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_closed_streams(option, 1);
  int rv = nghttp2_session_server_new2(&session, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session = nullptr;
    diagnostic("http2: session for " + remote + ": " + nghttp2_strerror(rv));
    co_return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(headerListLimit)},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));

  auto report = [where = "http2: connection from " + remote + " failed"](std::exception_ptr e) {
    reportEscaped(where, e);
  };
  asio::co_spawn(executor, reader(self), report);
  asio::co_spawn(executor, watchdog(self), report);
  try {
    co_await writer();
  } catch (...) {
    close();
    throw;
  }
}

asio::awaitable<void> Connection::reader([[maybe_unused]] std::shared_ptr<Connection> keepAlive) {
  std::array<uint8_t, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), useTuple);
    if (closed) co_return;
    if (ec) {  // the peer went, or the watchdog closed the socket
      close();
      co_return;
    }
    lastActivity = Clock::now();
    if (!open() || !nghttp2_session_want_read(session)) continue;  // read only to let the peer finish
    ssize_t rv = nghttp2_session_mem_recv(session, buf.data(), n);
    if (rv < 0) fail(rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? "bad preface" : "protocol error", static_cast<int>(rv));
    kick();
  }
}

asio::awaitable<void> Connection::writer() {
  while (!closed) {
    out.clear();
    while (out.size() < writeBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        diagnostic("http2: connection to " + remote + ": " + nghttp2_strerror(static_cast<int>(n)));
        close();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out.empty()) {
      if (failing || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))) {
        drain();
        co_return;
      }
      wake.expires_at(Clock::time_point::max());
      co_await wake.async_wait(useTuple);
      continue;
    }
    writing = true;
    writeStarted = Clock::now();
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), useTuple);
    writing = false;
    lastActivity = Clock::now();
    if (ec) {
      close();
      co_return;
    }
  }
}

// Ends a connection that has been idle, or whose peer stopped reading, for the
// idle limit, and one that lingers after its last frame.
asio::awaitable<void> Connection::watchdog([[maybe_unused]] std::shared_ptr<Connection> keepAlive) {
  while (!closed) {
    auto now = Clock::now();
    Clock::time_point due;
    if (draining) {
      due = drainStarted + closeLinger;
    } else if (writing) {
      due = writeStarted + idleTimeout;
    } else if (runningHandlers > 0) {
      due = now + idleTimeout;
    } else {
      due = lastActivity + idleTimeout;
      if (!sawRequest) due = std::min(due, headDue);
    }
    if (!draining && !failing) {
      Clock::time_point bodyDue = resetStalledBodies(now);
      if (now < due) due = std::min(due, bodyDue);
    }
    if (now >= due) {
      if (draining || writing || idleClosing || failing) {
        close();
        co_return;
      }
      // Idle: say goodbye; the GOAWAY gets a full period to be written.
      idleClosing = true;
      lastActivity = now;
      nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
      kick();
      continue;
    }
    watchdogTimer.expires_at(due);
    co_await watchdogTimer.async_wait(useTuple);
  }
}

}  // namespace

asio::awaitable<void> serveHttp2(SslTcpStream stream, std::shared_ptr<const Router> router, ServerConfig config,
                                 std::string remote, Clock::time_point accepted,
                                 std::shared_ptr<PendingConnection> pending) {
  auto connection =
      std::make_shared<Connection>(std::move(stream), std::move(router), config, std::move(remote), accepted);
  if (pending)
    pending->stop = [weak = std::weak_ptr<Connection>(connection)] {
      if (auto c = weak.lock()) c->stop();
    };
  co_await connection->run();
  if (pending) pending->leave();
}

}  // namespace http
