#include "relay/broker.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "common/audit.hpp"
#include "common/metrics.hpp"
#include "common/rlog.hpp"
#include "relay/device_keys.hpp"
#include "relay/registry.hpp"
#include "relay/relay.hpp"
#include "relay/session_id.hpp"
#include "relay/viewers.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using namespace relay;

namespace {

constexpr auto refusedUserClose = std::chrono::milliseconds(500);

// A new resume token; empty when the CSPRNG fails, and the session is then not resumable.
std::string newToken() {
  std::string token(resumeTokenBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(token.data()), static_cast<int>(token.size())) != 1) return {};
  return token;
}

bool sameToken(const std::string& offered, const std::string& token) {
  return !token.empty() && offered.size() == token.size() &&
         CRYPTO_memcmp(offered.data(), token.data(), token.size()) == 0;
}

std::shared_ptr<const std::string> resumeNotice(const std::string& sid, const std::string& token,
                                                std::chrono::seconds grace) {
  VakuMessage msg;
  msg.Version = 2;
  msg.Type = VakuMessage_TOKEN;
  msg.Sid = sid;
  msg.Data = token;
  msg.Size = static_cast<uint32_t>(grace.count());
  return std::make_shared<const std::string>(VakuMessageInit(msg));
}

void reportUnexpected(const char* where, std::exception_ptr e) { reportEscaped(std::string("relay: ") + where, e); }

}  // namespace

Broker::State::State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

void Broker::State::undetached(const Session& session) {
  auto byDevice = detachedByDevice.find(session.dev.get());
  if (byDevice != detachedByDevice.end() && --byDevice->second == 0) detachedByDevice.erase(byDevice);
  if (--detachedByUser[session.owner] == 0) detachedByUser.erase(session.owner);
}

Broker::Broker(asio::any_io_executor ex) : state(std::make_unique<State>(std::move(ex))) {}

Broker::~Broker() = default;

std::shared_ptr<Broker> newBroker(asio::any_io_executor ex) { return std::make_shared<Broker>(std::move(ex)); }

std::shared_ptr<Connection> Broker::findDevice(const std::string& devid) {
  std::lock_guard lock(devMutex);
  auto it = devices.find(devid);
  return it == devices.end() ? nullptr : it->second;
}

void Broker::visitDevices(const std::function<void(const DeviceView&)>& visit) {
  std::lock_guard lock(devMutex);
  for (const auto& [id, c] : devices) visit({c->info.devid, c->info.description, c->info.timestamp});
}

namespace {

// Runs `action` on the broker's strand; what escapes it is reported, and the
// broker goes on.
template <class Action>
void onStrand(Broker::State& s, const char* what, Action action) {
  asio::post(s.strand, [what, action = std::move(action)]() mutable {
    try {
      action();
    } catch (...) {
      reportUnexpected(what, std::current_exception());
    }
  });
}

}  // namespace

void Broker::join(std::shared_ptr<Connection> c) {
  onStrand(*state, "join", [this, c = std::move(c)] { c->info.isDev ? joinDevice(c) : joinUser(c); });
}

void Broker::leave(std::shared_ptr<Connection> c) {
  onStrand(*state, "leave", [this, c = std::move(c)] {
    if (c->info.isDev)
      leaveDevice(c);
    else if (c->info.isViewer)
      viewerLeft(*state, c, "left");
    else
      userLeft(c);
  });
}

// The reader waits for its LOGOUT to be handled: its later leave then comes
// after it, and a reader that sends LOGOUTs without end is held to the
// broker's pace.
asio::awaitable<void> Broker::logout(std::shared_ptr<const std::string> data, std::shared_ptr<Connection> sender) {
  co_await asio::co_spawn(state->strand, logoutHere(std::move(data), std::move(sender)), asio::use_awaitable);
}

asio::awaitable<void> Broker::logoutHere(std::shared_ptr<const std::string> data, std::shared_ptr<Connection> sender) {
  try {
    endByLogout(*data, sender);
  } catch (...) {
    reportUnexpected("logout", std::current_exception());
  }
  co_return;
}

void Broker::joinDevice(const std::shared_ptr<Connection>& c) {
  // Its pumps may have ended before this join: their end was then not
  // reported, so a closed connection must not be entered at all.
  if (c->isClosed()) {
    registry.release(*c);
    return;
  }
  bool taken = c->heldElsewhere;
  if (!taken) {
    std::lock_guard lock(devMutex);
    taken = devices.contains(c->info.devid);
  }
  if (taken) {
    metrics::add(metrics::Counter::deviceConnectConflict);
    rlog.println("ID conflicting:", c->info.devid);
    audit.record(AuditRecord("device_refused")
                     .add("device", c->info.devid)
                     .add("remote", c->info.remote)
                     .add("reason", "id in use"));
    c->close();
    registry.release(*c);
    return;
  }
  // From here on its end is reported, and undoes the entry below.
  if (!c->markJoined()) {
    registry.release(*c);
    return;
  }
  {
    std::lock_guard lock(devMutex);
    devices[c->info.devid] = c;
  }
  metrics::add(metrics::Counter::deviceConnectAccepted);
  rlog.println("New device:id('" + c->info.devid + "'), description('" + c->info.description + "')");
  audit.record(AuditRecord("device_connect")
                   .add("device", c->info.devid)
                   .add("description", c->info.description)
                   .add("remote", c->info.remote)
                   .add("proven", c->info.provenKey.empty() ? "no" : "yes"));
}

std::size_t Broker::dropUnlisted() {
  if (!deviceKeys.required()) return 0;
  std::vector<std::shared_ptr<Connection>> gone;
  {
    std::lock_guard lock(devMutex);
    for (const auto& [id, c] : devices)
      if (deviceKeys.keyOf(id) != c->info.provenKey) gone.push_back(c);
  }
  for (const auto& c : gone) {
    rlog.println("Device removed:id('" + c->info.devid + "'): its key is no longer listed");
    audit.record(AuditRecord("device_removed").add("device", c->info.devid).add("reason", "key no longer listed"));
    c->close();  // its pumps report the end, and the broker then clears the entry and sessions
  }
  return gone.size();
}

void Broker::joinUser(const std::shared_ptr<Connection>& c) {
  // Marked before the session exists so that an end from now on is reported.
  if (!c->markJoined()) return;
  if (c->info.isViewer ? joinViewer(*state, c) : c->info.resumeSid.empty() ? newSession(c) : resumeSession(c)) return;
  c->unmarkJoined();
  auto timer = std::make_shared<asio::steady_timer>(state->strand, refusedUserClose);
  timer->async_wait([timer, c](error_code) { c->close(); });
}

void Broker::leaveDevice(const std::shared_ptr<Connection>& c) {
  c->close();
  registry.release(*c);
  bool removed = false;
  {
    std::lock_guard lock(devMutex);
    auto it = devices.find(c->info.devid);
    if (it != devices.end() && it->second == c) {
      devices.erase(it);
      removed = true;
    }
  }
  if (removed) {
    metrics::add(metrics::Counter::deviceLeft);
    rlog.println("Dead device:id('" + c->info.devid + "'), description('" + c->info.description + "')");
    audit.record(AuditRecord("device_disconnect").add("device", c->info.devid));
  }
  for (const std::string& sid : state->sessions.idsOf(c.get())) delSession(sid, SessionEnd::deviceLeft);
}

bool Broker::newSession(const std::shared_ptr<Connection>& user) {
  std::string sid = generateSID(user->info.devid);
  std::shared_ptr<Connection> dev = findDevice(user->info.devid);
  if (!dev) {
    user->send(serverMessage(VakuMessage_LOGINACK, sid, VakuMessage_LoginCode_value.at("OFFLINE")));
    metrics::add(metrics::Counter::sessionRefusedOffline);
    rlog.println("Device", user->info.devid, "offline");
    return false;
  }
  // Draws repeat now and then (a float has 24 bits); a clash would hand a
  // live session's traffic to the new user.
  while (state->sessions.contains(sid)) sid = generateSID(user->info.devid);
  Session& session = state->sessions.open(sid, dev);
  session.owner = user->info.userName;
  session.devid = dev->info.devid;
  session.started = static_cast<int64_t>(std::time(nullptr));
  session.resumable = user->info.canResume && dev->info.canResume && resumeGrace.count() > 0;
  attach(sid, session, user, false);
  metrics::add(metrics::Counter::sessionOpened);
  rlog.println("New session:", sid);
  return true;
}

// The user's side of a session, new or resumed; the device hears LOGIN for
// a new one, ATTACH for a resumed one.
void Broker::attach(const std::string& sid, Session& session, const std::shared_ptr<Connection>& user, bool resumed) {
  const std::shared_ptr<Connection>& dev = session.dev;
  if (session.resumable) session.token = newToken();
  user->setSid(sid);
  // Order, under the session's lock that both readers relay under: the
  // LOGINACK (and the token) is queued before the device's output can
  // follow it, and the LOGIN or ATTACH before the user's first message.
  std::lock_guard lock(session.mutex);
  session.user = user;
  session.userLoggedOut = false;
  user->send(serverMessage(VakuMessage_LOGINACK, sid, VakuMessage_LoginCode_value.at("OK")));
  if (!session.token.empty()) user->send(resumeNotice(sid, session.token, resumeGrace));
  dev->send(serverMessage(resumed ? VakuMessage_ATTACH : VakuMessage_LOGIN, sid), user);
}

// An ATTACH naming a session: only its owner with the token of its last
// attach gets it, and the token is then spent. A session still attached
// (its old connection not yet seen gone) is taken over.
bool Broker::resumeSession(const std::shared_ptr<Connection>& user) {
  auto it = state->sessions.lookup(user->info.resumeSid);
  const char* refusal = nullptr;
  if (it == state->sessions.end() || !it->second->dev || it->second->dev->info.devid != user->info.devid)
    refusal = "no such session";
  else if (!it->second->resumable)
    refusal = "not resumable";
  else if (it->second->owner != user->info.userName)
    refusal = "another user's session";
  else if (!sameToken(user->info.resumeToken, it->second->token))
    refusal = "wrong token";
  if (refusal) {
    rlog.println("Resume refused for device('" + user->info.devid + "'), remote " + user->info.remote + ": " + refusal);
    audit.record(AuditRecord("resume_refused")
                     .add("user", user->info.userName)
                     .add("device", user->info.devid)
                     .add("remote", user->info.remote)
                     .add("reason", refusal));
    user->send(serverMessage(VakuMessage_LOGINACK, user->info.resumeSid, VakuMessage_GONE));
    metrics::add(metrics::Counter::resumeRefused);
    return false;
  }
  const std::string& sid = it->first;
  Session& session = *it->second;
  session.token.clear();  // spent, whatever happens next
  int64_t away = 0;
  if (session.user) {
    // Its leave then finds another user in the session and does nothing.
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(session.mutex);
      old = std::move(session.user);
    }
    session.fromUser += old->bytesRead();
    session.toUser += old->bytesRelayed();
    old->close();
  } else {
    away = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - session.detachedAt).count();
    session.grace.reset();
    state->undetached(session);
  }
  attach(sid, session, user, true);
  tellOwner(session, sid);
  metrics::add(metrics::Counter::sessionResumed);
  rlog.println("Resumed session:", sid);
  audit.record(AuditRecord("session_resumed")
                   .add("user", session.owner)
                   .add("device", user->info.devid)
                   .add("sid", sid)
                   .add("remote", user->info.remote)
                   .add("away_seconds", away));
  return true;
}

// A user's connection ended without LOGOUT: a resumable session waits for
// it, any other ends as before.
void Broker::userLeft(const std::shared_ptr<Connection>& user) {
  auto it = state->sessions.lookup(user->sid());
  if (it == state->sessions.end() || it->second->user != user) return;  // ended, or taken over
  if (!it->second->resumable || it->second->token.empty() || !it->second->dev) {
    delSession(it->first, SessionEnd::userLeft);
    return;
  }
  detach(it->first, *it->second);
}

void Broker::detach(const std::string& sid, Session& session) {
  std::shared_ptr<Connection> user;
  {
    std::lock_guard lock(session.mutex);
    user = std::move(session.user);
  }
  const std::shared_ptr<Connection> dev = session.dev;
  session.fromUser += user->bytesRead();
  session.toUser += user->bytesRelayed();
  // Also ends a PAUSE: nobody waits for this output now.
  dev->send(serverMessage(VakuMessage_DETACH, sid));
  session.detachedAt = Clock::now();
  uint64_t serial = ++session.detachSerial;
  session.grace = std::make_unique<asio::steady_timer>(state->strand, resumeGrace);
  session.grace->async_wait([this, sid, serial](error_code ec) {
    if (ec) return;
    auto it = state->sessions.lookup(sid);
    if (it == state->sessions.end() || it->second->user || it->second->detachSerial != serial) return;
    try {
      delSession(sid, SessionEnd::graceOver);
    } catch (...) {
      reportUnexpected("resume grace", std::current_exception());
    }
  });
  unsigned byDevice = ++state->detachedByDevice[dev.get()];
  unsigned byUser = ++state->detachedByUser[session.owner];
  metrics::add(metrics::Counter::sessionDetached);
  rlog.println("Detached session:", sid);
  audit.record(
      AuditRecord("session_detached").add("user", session.owner).add("device", dev->info.devid).add("sid", sid));
  std::string owner = session.owner;  // `session` may go below
  if (byDevice > maxDetachedPerDevice || byUser > maxDetachedPerUser) endOldestDetached(dev, owner);
}

// Keeps a device's and a user's detached sessions within their bounds.
void Broker::endOldestDetached(const std::shared_ptr<Connection>& dev, const std::string& owner) {
  bool byDevice = state->detachedByDevice[dev.get()] > maxDetachedPerDevice;
  std::string oldest;
  Clock::time_point since = Clock::time_point::max();
  for (const auto& [sid, s] : state->sessions.all()) {
    if (s->user || !s->dev || (byDevice ? s->dev != dev : s->owner != owner)) continue;
    if (s->detachedAt < since) since = s->detachedAt, oldest = sid;
  }
  if (!oldest.empty()) delSession(oldest, SessionEnd::tooManyDetached);
}

void Broker::delSession(const std::string& sid, SessionEnd why) {
  auto it = state->sessions.lookup(sid);
  if (it == state->sessions.end()) return;
  std::string id = it->first;
  // From here on neither reader relays anything of it.
  std::shared_ptr<Session> ended = state->sessions.erase(it);
  Session& session = *ended;
  if (audit.enabled()) {
    static const char* const endings[] = {"user left",     "user logout",         "device left",
                                          "device logout", "resume grace passed", "too many detached"};
    uint64_t fromUser = session.fromUser + (session.user ? session.user->bytesRead() : 0);
    uint64_t toUser = session.toUser + (session.user ? session.user->bytesRelayed() : 0);
    audit.record(AuditRecord("terminal_session")
                     .add("user", session.owner)
                     .add("device", session.devid)
                     .add("sid", id)
                     .add("start", session.started)
                     .add("end", static_cast<int64_t>(std::time(nullptr)))
                     .add("bytes_from_user", static_cast<int64_t>(fromUser))
                     .add("bytes_to_user", static_cast<int64_t>(toUser))
                     .add("ended", endings[static_cast<int>(why)]));
  }
  endViewing(*state, session, id);
  metrics::add(metrics::Counter::sessionClosed);
  metrics::observe(metrics::Histogram::sessionDuration, Clock::now() - session.began);
  if (session.user) {
    session.user->close();
  } else if (session.grace) {
    state->undetached(session);
  }
  rlog.println("Delete session: ", id);
  // No LOGOUT to a device that ended the session or is gone.
  // After the erase: nothing of this session's follows its LOGOUT.
  if (why != SessionEnd::deviceLeft && why != SessionEnd::deviceLogout)
    session.dev->send(serverMessage(VakuMessage_LOGOUT, id));
}

// Readers forward session messages to the other party themselves and hand
// command replies to their requests; the broker gets the LOGOUTs.
void Broker::endByLogout(const std::string& data, const std::shared_ptr<Connection>& sender) {
  VakuRoute route = VakuRouteDecode(data);
  if (route.type == VakuMessage_SHARE || route.type == VakuMessage_UNSHARE) return shareAsked(*state, data, sender);
  if (route.type != VakuMessage_LOGOUT) return;
  if (sender->info.isViewer) return viewerLeft(*state, sender, "logout");
  auto it = state->sessions.lookup(route.sid);
  if (it == state->sessions.end()) return;
  bool isDev = sender->info.isDev;
  if ((isDev ? it->second->dev : it->second->user) != sender) return;
  std::string sid(route.sid);
  // A user's LOGOUT ends its side as its leaving would: the device is told,
  // or its terminal for this sid would run on with nobody to end it.
  delSession(sid, isDev ? SessionEnd::deviceLogout : SessionEnd::userLogout);
}
