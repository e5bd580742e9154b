/*
 * Keeps one connection to the server going and routes what arrives on it. run() opens a link,
 * hands it to serve() and, once that returns, waits a growing delay before the next attempt.
 * serve() reads in its own coroutine while a second one writes what sessions and commands post to
 * the shared queue; binary frames go through dispatch() to a command or to the session named by
 * the message. shutdown() sets stopping_, which run() checks after each wait, and tears down the
 * sessions and the link.
 */
#include "device.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "command.hpp"
#include "containment.hpp"
#include "device_key.hpp"
#include "link.hpp"
#include "log.hpp"
#include "out_queue.hpp"
#include "pam_pool.hpp"
#include "session.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A connection that lasted this long was a working one: the next failure
// starts the back-off afresh.
constexpr auto stableAfter = 10s;
// A connection closed sooner than this after the handshake was refused.
constexpr auto refusedWithin = 2s;

std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(d.count()) / 1000.0);
  return text;
}

}  // namespace

// Attempt 3 with unit 0.5 gives 8 s times 1.0, or 8000 ms. From attempt 5 on the base is 32 s cut
// to 30 s, so the pause lies between 24 s and just under 36 s; the clamp also keeps a large count
// out of ldexp().
std::chrono::milliseconds retryDelay(int attempt, double unit) {
  double base = std::min(30.0, std::ldexp(1.0, std::clamp(attempt, 0, 5)));
  return std::chrono::milliseconds(static_cast<long>(base * (0.8 + 0.4 * unit) * 1000.0));
}

Agent::Agent(AgentContext& ctx, asio::ssl::context* tls)
    : ctx_(ctx),
      tls_(tls),
      retry_(ctx.io),
      random_(std::random_device{}()),
      commands_{std::make_shared<PamPool>(ctx), Containment::shared()} {}

asio::awaitable<void> Agent::run() {
  const std::string url = connectUrl(ctx_.options);
  int attempt = 0;
  while (!stopping_) {
    LinkResult r = co_await openLink(ctx_.options, tls_);
    std::string why;
    // A shutdown during openLink() leaves the new link unserved, and the check below ends the
    // loop.
    if (r.link && !stopping_) {
      agentLog("connected to", url, "as device", "'" + ctx_.options.devid + "'");
      if (ctx_.options.skipVerify) agentLog("WARNING: the server's certificate was not verified");
      auto started = Clock::now();
      why = co_await serve(r.link);
      auto lasted = Clock::now() - started;
      // Reset before the increment below, so a loss after a long connection is retried in about 1
      // s.
      if (lasted >= stableAfter) attempt = 0;
      if (lasted < refusedWithin)
        why += "; closed right after the handshake: the server refuses this device (is device id '" +
               ctx_.options.devid + "' already connected?)";
    } else {
      why = r.error;
    }
    if (stopping_) break;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto delay = retryDelay(attempt++, unit(random_));
    agentLog(r.link ? "connection lost:" : "cannot connect to " + url + ":", why + "; retrying in", seconds(delay));
    retry_.expires_after(delay);
    co_await retry_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<std::string> Agent::serve(std::shared_ptr<WsLink> link) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<OutQueue>(ex);
  link_ = link;
  out_ = out;
  // Used as an event: it does not expire by itself, and setting its expiry to the past completes a
  // wait whether that began before or after.
  auto writerDone = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(
      ex,
      [link, out, writerDone]() -> asio::awaitable<void> {
        while (auto msg = co_await out->pop()) {
          if (co_await link->write(*msg)) {
            link->abort();  // the reader then fails too
            break;
          }
        }
        writerDone->expires_at(asio::steady_timer::time_point::min());
      },
      asio::detached);

  std::string why;
  for (bool first = true;; first = false) {
    std::string bytes;
    if (auto ec = co_await link->read(bytes)) {
      why = ec.message();
      break;
    }
    if (link->lastWasText()) {
      // Only as the first message: nothing has been written yet, so the
      // answer cannot meet the writer's write.
      if (first) co_await answer(bytes);
    } else
      dispatch(bytes);
  }
  // The server forgets this device's sessions when the connection goes, so
  // their terminals go with it; commands still running keep their own end
  // but their replies are dropped.
  endSessions();
  // The queue and the link are both shut so that the writer can finish, whether it waits for a
  // message or is in a write. Waiting for it means no writer of the old connection is left when
  // run() opens the next.
  out->close();
  link->abort();
  co_await writerDone->async_wait(asio::as_tuple(asio::use_awaitable));
  link_.reset();
  out_.reset();
  co_return why;
}

// Extension messages come as text frames; the only one is the server's
// challenge under -devices (docs/protocol.md "Device keys").
asio::awaitable<void> Agent::answer(const std::string& text) {
  if (!ctx_.key || !link_) co_return;
  // The binding is included only when the challenge text holds exactly this field, without spaces.
  std::string binding = text.find("\"binding\":\"tls-exporter\"") != std::string::npos ? link_->tlsBinding() : "";
  std::string reply = answerChallenge(*ctx_.key, text, ctx_.options.devid, binding);
  if (reply.empty()) co_return;
  co_await link_->write(reply, true);
}

void Agent::dispatch(const std::string& bytes) {
  VakuMessage m;
  if (!VakuMessageDecode(bytes, m)) return;  // malformed: ignored
  // Commands are handled before the Sid check because they need no session.
  if (m.Type == VakuMessage_COMMAND) {
    runCommand(ctx_, out_, commands_, std::move(m));
    return;
  }
  if (m.Sid.empty()) return;
  auto it = sessions_.find(m.Sid);
  if (m.Type == VakuMessage_LOGIN) {
    if (it != sessions_.end()) return;
    // With 32 sessions waiting, the next LOGIN is refused; sessions past their login do not count.
    if (ctx_.agentLogin && std::ranges::count_if(sessions_, [](const auto& s) { return s.second->waitsForLogin(); }) >=
                               static_cast<long>(maxWaitingLogins)) {
      refuseSession(m.Sid);
      return;
    }
    // The callback holds a bare `this`, so the agent must outlive its sessions.
    auto session =
        std::make_shared<Session>(ctx_, m.Sid, out_, [this](const std::string& sid) { sessions_.erase(sid); });
    // Stored before start(), so that the callback finds the entry to erase.
    sessions_[m.Sid] = session;
    if (!session->start()) session->end(true);  // LOGOUT: the browser learns at once
    return;
  }
  if (it == sessions_.end()) return;
  auto session = it->second;  // kept alive while a handler may end it
  switch (m.Type) {
    case VakuMessage_LOGOUT:
      session->end(false);
      break;
    case VakuMessage_TTY:
      session->input(std::move(m.Data));
      break;
    case VakuMessage_WINSIZE:
      session->resize(m.Cols, m.Rows);
      break;
    case VakuMessage_FLOW:
      session->holdOutput(m.Code == VakuMessage_PAUSE);
      break;
    case VakuMessage_DETACH:
      session->detach();
      break;
    case VakuMessage_ATTACH:
      session->attach();
      break;
    case VakuMessage_UPFILE:
      session->upfile(m);
      break;
    case VakuMessage_DOWNFILE:
      session->downfile(m);
      break;
    default:
      break;
  }
}

// The text is posted before LOGOUT so that the browser can show the reason.
void Agent::refuseSession(const std::string& sid) {
  agentLog("session", sid, "refused:", maxWaitingLogins, "terminals are already waiting for a login");
  VakuMessage note;
  note.Type = VakuMessage_TTY;
  note.Sid = sid;
  note.Data = "didir-agent: too many terminals are waiting for a login on this device; try again later.\r\n";
  out_->post(encodeMessage(note));
  VakuMessage bye;
  bye.Type = VakuMessage_LOGOUT;
  bye.Sid = sid;
  out_->post(encodeMessage(bye));
}

void Agent::endSessions() {
  // Moved out first: end() may call back into sessions_.erase(), which would invalidate the
  // iterator of a loop over the map itself.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& [sid, session] : sessions) session->end(false);
}

void Agent::shutdown() {
  if (stopping_) return;
  // Set before anything is woken, so run() cannot start another attempt.
  stopping_ = true;
  // Wakes run() if it is sleeping between attempts.
  retry_.cancel();
  endSessions();
  if (out_) out_->close();
  if (auto link = link_) {
    // A close frame first, so the server sees the device leave on purpose.
    asio::co_spawn(
        ctx_.io,
        [link]() -> asio::awaitable<void> {
          co_await link->close();
          link->abort();
        },
        asio::detached);
  }
}
