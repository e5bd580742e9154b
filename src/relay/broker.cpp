#include "relay/broker.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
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
#include "relay/relay.hpp"
#include "relay/session_id.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using namespace relay;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto refusedUserClose = std::chrono::milliseconds(500);
constexpr unsigned yieldEvery = 64;  // entries the broker handles before it lets others run

std::shared_ptr<const std::string> encode(VakuMessage_Type type, const std::string& sid, int32_t code = 0) {
  VakuMessage msg;
  msg.Version = 2;
  msg.Type = type;
  msg.Sid = sid;
  msg.Code = code;
  return std::make_shared<const std::string>(VakuMessageInit(msg));
}

void reportUnexpected(const char* where, std::exception_ptr e) { reportEscaped(std::string("relay: ") + where, e); }

}  // namespace

Broker::State::State(asio::any_io_executor ex)
    : strand(asio::make_strand(ex)),
      join(strand, queueCapacity),
      leave(strand, queueCapacity),
      inDevMessage(strand, queueCapacity),
      inUsrMessage(strand, queueCapacity),
      doorbell(strand, 1) {}

Broker::Broker(asio::any_io_executor ex) : state(std::make_unique<State>(std::move(ex))) {}

Broker::~Broker() = default;

std::shared_ptr<Broker> newBroker(asio::any_io_executor ex) {
  auto br = std::make_shared<Broker>(std::move(ex));
  asio::co_spawn(br->state->strand, br->run(), [](std::exception_ptr e) {
    reportUnexpected("broker", e);
    if (e) rlog.fatal("relay: the broker stopped");
  });
  return br;
}

std::shared_ptr<Client> Broker::findDevice(const std::string& devid) {
  std::lock_guard lock(devMutex);
  auto it = devices.find(devid);
  return it == devices.end() ? nullptr : it->second;
}

void Broker::visitDevices(const std::function<void(const DeviceView&)>& visit) {
  std::lock_guard lock(devMutex);
  for (const auto& [id, c] : devices) visit({c->devid, c->description, c->timestamp});
}

// Takes one entry from the first non-empty queue, starting each round at the
// next queue so that none has priority. try_receive never takes an entry it
// does not hand over, so nothing is lost between the queues; the doorbell only
// says "look again" and may ring for entries already taken.
asio::awaitable<void> Broker::run() {
  State& s = *state;
  unsigned turn = 0;
  auto guarded = [](const char* what, auto&& action) {
    try {
      action();
    } catch (...) {
      reportUnexpected(what, std::current_exception());
    }
  };
  auto dispatchDev = [&](error_code ec, InboundMessage in) {
    if (!ec) guarded("dispatch", [&] { dispatchMsg(std::move(in.msg.data), true, in.sender); });
  };
  auto dispatchUsr = [&](error_code ec, InboundMessage in) {
    if (!ec) guarded("dispatch", [&] { dispatchMsg(std::move(in.msg.data), false, in.sender); });
  };
  for (unsigned handled = 0;; ++handled) {
    // Lets the timers that share the strand run under load.
    if (handled % yieldEvery == yieldEvery - 1) co_await asio::post(s.strand, asio::use_awaitable);
    bool took = false;
    for (unsigned k = 0; k < 4 && !took; ++k) {
      switch ((turn + k) % 4) {
        case 0:
          took = s.join.try_receive([&](error_code ec, std::shared_ptr<Client> c) {
            if (!ec) guarded("join", [&] { c->isDev ? joinDevice(c) : joinUser(c); });
          });
          break;
        case 1:
          took = s.leave.try_receive([&](error_code ec, std::shared_ptr<Client> c) {
            if (ec) return;
            // A pump reports its end only after its reader queued all it
            // read: what is queued goes first, or a leaver's last messages
            // would reach its peer after the session's end, or not at all.
            while (s.inDevMessage.try_receive(dispatchDev) || s.inUsrMessage.try_receive(dispatchUsr)) {
            }
            guarded("leave", [&] { c->isDev ? leaveDevice(c) : delSession(c->sid, SessionEnd::userLeft); });
          });
          break;
        case 2:
          took = s.inDevMessage.try_receive(dispatchDev);
          break;
        case 3:
          took = s.inUsrMessage.try_receive(dispatchUsr);
          break;
      }
    }
    ++turn;
    if (!took) co_await s.doorbell.async_receive(useTuple);
  }
}

void Broker::joinDevice(const std::shared_ptr<Client>& c) {
  // Its pumps may have ended before this join: their end was then not
  // reported, so a closed connection must not be entered at all.
  if (c->closed) return;
  bool taken;
  {
    std::lock_guard lock(devMutex);
    taken = devices.contains(c->devid);
  }
  if (taken) {
    metrics::add(metrics::Counter::deviceConnectConflict);
    rlog.println("ID conflicting:", c->devid);
    audit.record(
        AuditRecord("device_refused").add("device", c->devid).add("remote", c->remote).add("reason", "id in use"));
    wsClose(c);
    return;
  }
  {
    std::lock_guard lock(c->mutex);
    if (c->isClosed) return;
    c->isJoined = true;  // from here on its end is reported, and undoes the entry below
  }
  {
    std::lock_guard lock(devMutex);
    devices[c->devid] = c;
  }
  metrics::add(metrics::Counter::deviceConnectAccepted);
  rlog.println("New device:id('" + c->devid + "'), description('" + c->description + "')");
  audit.record(AuditRecord("device_connect")
                   .add("device", c->devid)
                   .add("description", c->description)
                   .add("remote", c->remote)
                   .add("proven", c->provenKey.empty() ? "no" : "yes"));
}

std::size_t Broker::dropUnlisted() {
  if (!deviceKeys.required()) return 0;
  std::vector<std::shared_ptr<Client>> gone;
  {
    std::lock_guard lock(devMutex);
    for (const auto& [id, c] : devices)
      if (deviceKeys.keyOf(id) != c->provenKey) gone.push_back(c);
  }
  for (const auto& c : gone) {
    rlog.println("Device removed:id('" + c->devid + "'): its key is no longer listed");
    audit.record(AuditRecord("device_removed").add("device", c->devid).add("reason", "key no longer listed"));
    wsClose(c);  // its pumps report the end, and the broker then clears the entry and sessions
  }
  return gone.size();
}

void Broker::joinUser(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard lock(c->mutex);
    if (c->isClosed) return;
    // Marked before the session exists so that an end from now on is reported.
    c->isJoined = true;
  }
  if (newSession(c)) return;
  {
    std::lock_guard lock(c->mutex);
    c->isJoined = false;
  }
  auto timer = std::make_shared<asio::steady_timer>(state->strand, refusedUserClose);
  timer->async_wait([timer, c](error_code) { wsClose(c); });
}

void Broker::leaveDevice(const std::shared_ptr<Client>& c) {
  wsClose(c);
  bool removed = false;
  {
    std::lock_guard lock(devMutex);
    auto it = devices.find(c->devid);
    if (it != devices.end() && it->second == c) {
      devices.erase(it);
      removed = true;
    }
  }
  if (removed) {
    metrics::add(metrics::Counter::deviceLeft);
    rlog.println("Dead device:id('" + c->devid + "'), description('" + c->description + "')");
    audit.record(AuditRecord("device_disconnect").add("device", c->devid));
  }
  {
    std::lock_guard lock(c->mutex);
    c->peers.clear();
  }
  // The broker's own list: the reader drops a session from `peers` as soon
  // as it reads the device's LOGOUT, which may never reach the broker.
  for (const std::string& sid : std::exchange(c->devSessions, {})) {
    auto it = state->sessions.find(sid);
    if (it == state->sessions.end() || it->second.dev != c) continue;
    it->second.dev.reset();  // no LOGOUT to a device that is gone
    delSession(sid, SessionEnd::deviceLeft);
  }
}

bool Broker::newSession(const std::shared_ptr<Client>& user) {
  std::string sid = generateSID(user->devid);
  std::shared_ptr<Client> dev = findDevice(user->devid);
  if (!dev) {
    relaySend(user, encode(VakuMessage_LOGINACK, sid, VakuMessage_LoginCode_value.at("OFFLINE")));
    metrics::add(metrics::Counter::sessionRefusedOffline);
    rlog.println("Device", user->devid, "offline");
    return false;
  }
  // Draws repeat now and then (a float has 24 bits); a clash would hand a
  // live session's traffic to the new user.
  while (state->sessions.contains(sid)) sid = generateSID(user->devid);
  state->sessions.emplace(sid, Session{dev, user, static_cast<int64_t>(std::time(nullptr))});
  {
    std::lock_guard lock(user->mutex);
    user->sid = sid;
    user->peer = dev;
  }
  {
    std::lock_guard lock(dev->mutex);
    dev->peers.emplace(sid, user);
  }
  dev->devSessions.insert(sid);
  // The LOGIN first: once its LOGINACK is out, the user's messages may
  // reach the device at once.
  relaySend(dev, encode(VakuMessage_LOGIN, sid), user);
  relaySend(user, encode(VakuMessage_LOGINACK, sid, VakuMessage_LoginCode_value.at("OK")));
  metrics::add(metrics::Counter::sessionOpened);
  rlog.println("New session:", sid);
  return true;
}

void Broker::delSession(const std::string& sid, SessionEnd why) {
  auto it = state->sessions.find(sid);
  if (it == state->sessions.end()) return;
  Session session = std::move(it->second);
  if (audit.enabled()) {
    static const char* const endings[] = {"user left", "user logout", "device left", "device logout"};
    audit.record(AuditRecord("terminal_session")
                     .add("user", session.user->userName)
                     .add("device", session.user->devid)
                     .add("sid", sid)
                     .add("start", session.started)
                     .add("end", static_cast<int64_t>(std::time(nullptr)))
                     .add("bytes_from_user", static_cast<int64_t>(session.user->bytesRead.load()))
                     .add("bytes_to_user", static_cast<int64_t>(session.user->bytesRelayed.load()))
                     .add("ended", endings[static_cast<int>(why)]));
  }
  std::string id = it->first;
  state->sessions.erase(it);
  metrics::add(metrics::Counter::sessionClosed);
  metrics::observe(metrics::Histogram::sessionDuration, Clock::now() - session.began);
  {
    std::lock_guard lock(session.user->mutex);
    session.user->peer.reset();
  }
  wsClose(session.user);
  rlog.println("Delete session: ", id);
  if (session.dev) {
    {
      std::lock_guard lock(session.dev->mutex);
      session.dev->peers.erase(id);
    }
    session.dev->devSessions.erase(id);
    // After the erase: nothing of this session's follows its LOGOUT.
    relaySend(session.dev, encode(VakuMessage_LOGOUT, id));
  }
}

// Readers forward session messages to the other party themselves and hand
// command replies to their requests; the broker gets the LOGOUTs.
void Broker::dispatchMsg(std::shared_ptr<const std::string> data, bool isDev, const std::shared_ptr<Client>& sender) {
  VakuRoute route = VakuRouteDecode(*data);
  if (route.type != VakuMessage_LOGOUT) return;
  auto it = state->sessions.find(route.sid);
  if (it == state->sessions.end()) return;
  Session& session = it->second;
  if ((isDev ? session.dev : session.user) != sender) return;
  std::string sid(route.sid);
  if (isDev) {
    {
      std::lock_guard lock(sender->mutex);
      sender->peers.erase(sid);
    }
    sender->devSessions.erase(sid);
    session.dev.reset();  // no LOGOUT back
  }
  // A user's LOGOUT ends its side as its leaving would: the device is told,
  // or its terminal for this sid would run on with nobody to end it.
  delSession(sid, isDev ? SessionEnd::deviceLogout : SessionEnd::userLogout);
}
