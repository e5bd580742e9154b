/*
 * Lets read-only viewers watch a session by invitation. shareAsked makes or revokes invitations
 * for the session's owner, joinViewer admits a connection that brings a token, and viewerLeft,
 * revokeInvitation and endViewing take viewers out again. A live invitation stands in two places
 * that must change together: the session's own list and the broker's map from digest to sid. Both
 * are used without a lock, so this work belongs on the broker's strand; the viewer list is shared
 * with the readers and changes only under the session's mutex.
 */
#include "relay/viewers.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/audit.hpp"
#include "common/metrics.hpp"
#include "common/rlog.hpp"
#include "relay/connection.hpp"
#include "relay/relay.hpp"
#include "vaku/vaku.hpp"

namespace asio = boost::asio;
using namespace relay;

namespace {

constexpr uint16_t normalClose = 1000;
constexpr uint16_t revokedClose = 4003;

// The table keys invitations by digest: the server keeps no token it could
// leak, and a lookup's timing tells nothing of a token's bytes.
std::string digestOf(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty result means that hashing failed; both callers then treat the invitation as
  // impossible or unknown.
  if (EVP_Digest(token.data(), token.size(), md, &length, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(md), length);
}

std::string newInvitationToken() {
  std::string token(resumeTokenBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(token.data()), static_cast<int>(token.size())) != 1) return {};
  return token;
}

std::shared_ptr<const std::string> encoded(VakuMessage& msg) {
  msg.Version = 2;
  return std::make_shared<const std::string>(VakuMessageInit(msg));
}

// Serves three answers: a new invitation has a token and an id, one listed again has an id but no
// token, and a refusal has neither (id 0). Seconds below zero become 0, as the unsigned field
// would turn -1 into 4294967295.
std::shared_ptr<const std::string> invitationNotice(const std::string& sid, const std::string& token, uint32_t id,
                                                    int64_t seconds) {
  VakuMessage msg;
  msg.Type = VakuMessage_SHARE;
  msg.Sid = sid;
  msg.Data = token;
  msg.Id = id;
  msg.Size = static_cast<uint32_t>(std::max<int64_t>(seconds, 0));
  return encoded(msg);
}

std::shared_ptr<const std::string> invitationOver(const std::string& sid, uint32_t id) {
  VakuMessage msg;
  msg.Type = VakuMessage_UNSHARE;
  msg.Sid = sid;
  msg.Id = id;
  return encoded(msg);
}

// Under the session's mutex.
std::shared_ptr<const std::string> viewersNotice(const Session& session, const std::string& sid, const std::string& who,
                                                 VakuMessage_ViewersCode code) {
  VakuMessage msg;
  msg.Type = VakuMessage_VIEWERS;
  msg.Sid = sid;
  msg.Name = who;
  msg.Code = code;
  // The list is read as the notice is built, so callers change `viewers` first: a JOINED notice
  // includes the newcomer, a LEFT one no longer has who left. A user watching over two connections
  // is listed twice.
  for (const auto& v : session.viewers) msg.Params.push_back(v->info.userName);
  return encoded(msg);
}

// Under the session's mutex: the owner hears of a change, if its page speaks `view`.
void tellOwnerLocked(Session& session, const std::string& sid, const std::string& who, VakuMessage_ViewersCode code) {
  if (session.user && session.user->info.canView) session.user->send(viewersNotice(session, sid, who, code));
}

// Expiry has no timer here: old invitations are dropped when the next one is made or a viewer
// tries to join. One whose time is exactly now counts as expired. Viewers already admitted are not
// touched.
void dropExpired(Broker::State& s, Session& session) {
  auto now = Clock::now();
  std::erase_if(session.invitations, [&](const Session::Invitation& inv) {
    if (inv.expires > now) return false;
    s.invitations.erase(inv.digest);
    return true;
  });
}

AuditRecord invitationRecord(const char* event, const Session& session, const std::string& sid, uint32_t id) {
  AuditRecord r(event);
  r.add("user", session.owner).add("device", session.devid).add("sid", sid).add("invitation", static_cast<int64_t>(id));
  return r;
}

// Here `user` is the viewer and `owner` the session's login user, whereas invitationRecord names
// the owner as `user`.
AuditRecord viewerRecord(const char* event, const Connection& viewer, const Session& session, const std::string& sid) {
  AuditRecord r(event);
  r.add("user", viewer.info.userName)
      .add("owner", session.owner)
      .add("device", session.devid)
      .add("sid", sid)
      .add("invitation", static_cast<int64_t>(viewer.invitation))
      .add("remote", viewer.info.remote);
  return r;
}

// The page gets the same GONE whatever the cause; `why` goes only to the log and the audit trail.
void refuse(const std::shared_ptr<Connection>& viewer, const char* why) {
  rlog.println("Viewer refused for device('" + viewer->info.devid + "'), remote " + viewer->info.remote + ": " + why);
  audit.record(AuditRecord("viewer_refused")
                   .add("user", viewer->info.userName)
                   .add("device", viewer->info.devid)
                   .add("remote", viewer->info.remote)
                   .add("reason", why));
  metrics::add(metrics::Counter::viewerRefused);
  viewer->send(serverMessage(VakuMessage_LOGINACK, "", VakuMessage_GONE));
}

// Takes the viewers that `drop` picks out of the session, for closing
// outside its lock.
template <class Pick>
std::vector<std::shared_ptr<Connection>> takeViewers(Session& session, Pick drop) {
  std::vector<std::shared_ptr<Connection>> taken;
  std::lock_guard lock(session.mutex);
  std::erase_if(session.viewers, [&](const std::shared_ptr<Connection>& v) {
    if (!drop(*v)) return false;
    // This copy of the pointer keeps the connection alive after the session's list lets go of it,
    // so the caller can still close it.
    taken.push_back(v);
    return true;
  });
  return taken;
}

// Needs an attached user, which shareAsked has checked. Expired invitations are dropped first so
// that they do not count towards the bound.
void makeInvitation(Broker::State& s, Session& session, const std::string& sid, const VakuMessage& asked) {
  dropExpired(s, session);
  const std::shared_ptr<Connection>& owner = session.user;
  if (session.invitations.size() >= maxInvitationsPerSession) {
    // An answer without a token: the page says why.
    owner->send(invitationNotice(sid, "", 0, 0));
    return;
  }
  std::string token = newInvitationToken();
  std::string digest = token.empty() ? std::string() : digestOf(token);
  if (digest.empty()) {
    owner->send(invitationNotice(sid, "", 0, 0));
    return;
  }
  // No size asked gives 900 seconds, 60 gives 60, and 100000 is cut to 86400.
  auto life = asked.Size == 0 ? invitationLife : std::min(std::chrono::seconds(asked.Size), invitationLifeMax);
  // Ids start at 1 and are not used again within the session, so 0 stays free for refusals and an
  // id held by a viewer cannot come to mean a later invitation.
  uint32_t id = ++session.lastInvitation;
  session.invitations.push_back({id, digest, Clock::now() + life});
  s.invitations[digest] = sid;
  owner->send(invitationNotice(sid, token, id, life.count()));
  metrics::add(metrics::Counter::invitationMade);
  rlog.println("Invitation " + std::to_string(id) + " made for session: " + sid);
  audit.record(invitationRecord("invitation_made", session, sid, id).add("seconds", static_cast<int64_t>(life.count())));
}

void revokeInvitation(Broker::State& s, Session& session, const std::string& sid, uint32_t id) {
  auto it = std::find_if(session.invitations.begin(), session.invitations.end(),
                         [id](const Session::Invitation& inv) { return inv.id == id; });
  if (it == session.invitations.end()) {
    session.user->send(invitationOver(sid, id));  // expired, or revoked before
    return;
  }
  // The digest must be read before the next line destroys the entry that holds it.
  s.invitations.erase(it->digest);
  session.invitations.erase(it);
  // All viewers of this invitation leave the list at once. With two of them, both LEFT notices
  // below carry the same remaining names and differ only in who left.
  auto closed = takeViewers(session, [id](const Connection& v) { return v.invitation == id; });
  session.user->send(invitationOver(sid, id));
  metrics::add(metrics::Counter::invitationRevoked);
  rlog.println("Invitation " + std::to_string(id) + " revoked for session: " + sid);
  audit.record(invitationRecord("invitation_revoked", session, sid, id)
                   .add("viewers_closed", static_cast<int64_t>(closed.size())));
  for (const auto& v : closed) {
    audit.record(viewerRecord("viewer_left", *v, session, sid).add("reason", "invitation revoked"));
    metrics::add(metrics::Counter::viewerLeft);
    v->closeWith(revokedClose, "invitation revoked");
    // Taken only after closeWith, and anew for each viewer, so no connection is closed under the
    // session's lock.
    std::lock_guard lock(session.mutex);
    tellOwnerLocked(session, sid, v->info.userName, VakuMessage_LEFT);
  }
}

}  // namespace

bool joinViewer(Broker::State& s, const std::shared_ptr<Connection>& viewer) {
  std::string digest = digestOf(viewer->watchToken);
  viewer->watchToken.clear();  // no longer needed, and never to be logged
  auto found = digest.empty() ? s.invitations.end() : s.invitations.find(digest);
  if (found == s.invitations.end()) {
    refuse(viewer, "no such invitation");
    return false;
  }
  // A copy, because dropExpired below may erase the entry that `found` points to.
  std::string sid = found->second;
  auto it = s.sessions.lookup(sid);
  if (it == s.sessions.end()) {  // not left behind by an end, but cheap to keep true
    s.invitations.erase(found);
    refuse(viewer, "no such invitation");
    return false;
  }
  Session& session = *it->second;
  dropExpired(s, session);
  // If dropExpired has just removed the invitation, this search fails and the refusal says
  // expired; one dropped by an earlier call was already refused above as unknown.
  auto inv = std::find_if(session.invitations.begin(), session.invitations.end(),
                          [&](const Session::Invitation& i) { return i.digest == digest; });
  const char* refusal = nullptr;
  if (inv == session.invitations.end())
    refusal = "invitation expired";
  else if (session.devid != viewer->info.devid)
    refusal = "another device";
  else if (!session.user)
    refusal = "owner away";
  else if (session.viewers.size() >= maxViewersPerSession)
    refusal = "too many viewers";
  if (refusal) {
    refuse(viewer, refusal);
    return false;
  }
  // The id is what revokeInvitation later picks viewers by, and the sid is how viewerLeft finds
  // the session again.
  viewer->invitation = inv->id;
  viewer->setSid(sid);
  {
    // Under the session's lock that the device's reader relays under: the
    // LOGINACK and the owner's size come before any output, and the screen
    // that ATTACH brings reaches the viewer whole.
    std::lock_guard lock(session.mutex);
    session.viewers.push_back(viewer);
    viewer->send(serverMessage(VakuMessage_LOGINACK, sid, VakuMessage_OK));
    if (session.winsize) viewer->send(session.winsize);
    // A device that did not announce `resume` is sent no ATTACH, so its viewer is sent only the
    // owner's size, if known, and the output that follows.
    if (session.dev->info.canResume) {
      session.dev->send(serverMessage(VakuMessage_ATTACH, sid));
      // An ATTACH lets the device's output go again: a pause the owner's own
      // backlog asked for must hold on.
      if (session.dev->info.flowControl && session.user->isFlowPaused())
        session.dev->send(serverMessage(VakuMessage_FLOW, sid, VakuMessage_PAUSE));
    }
    tellOwnerLocked(session, sid, viewer->info.userName, VakuMessage_JOINED);
  }
  metrics::add(metrics::Counter::viewerJoined);
  rlog.println("Viewer joined session: " + sid);
  audit.record(viewerRecord("viewer_joined", *viewer, session, sid));
  return true;
}

// Safe to reach after a revocation or the session's end: either the session is no longer found or
// the viewer is no longer in its list, so a departure is counted and audited once.
void viewerLeft(Broker::State& s, const std::shared_ptr<Connection>& viewer, const char* why) {
  viewer->close();
  std::string sid = viewer->sid();
  auto it = s.sessions.lookup(sid);
  if (it == s.sessions.end()) return;
  Session& session = *it->second;
  auto gone = takeViewers(session, [&](const Connection& v) { return &v == viewer.get(); });
  if (gone.empty()) return;  // closed by the broker, which told the trail
  metrics::add(metrics::Counter::viewerLeft);
  rlog.println("Viewer left session: " + sid);
  audit.record(viewerRecord("viewer_left", *viewer, session, sid).add("reason", why));
  std::lock_guard lock(session.mutex);
  tellOwnerLocked(session, sid, viewer->info.userName, VakuMessage_LEFT);
}

// A message that does not decode, names an unknown session or comes from anyone but its current
// user is dropped without an answer.
void shareAsked(Broker::State& s, const std::string& data, const std::shared_ptr<Connection>& owner) {
  VakuMessage asked;
  if (!VakuMessageDecode(data, asked)) return;
  auto it = s.sessions.lookup(asked.Sid);
  // Only the session's own page, while it is its user.
  if (it == s.sessions.end() || it->second->user != owner || !owner->info.canView) return;
  if (asked.Type == VakuMessage_SHARE)
    makeInvitation(s, *it->second, it->first, asked);
  else if (asked.Type == VakuMessage_UNSHARE)
    revokeInvitation(s, *it->second, it->first, asked.Id);
}

// Brings the owner's page up to date: one notice for each live invitation, then the viewers, if
// there are some. Time left is cut to whole seconds, so 59.9 is sent as 59. Expired invitations
// are skipped but left for dropExpired.
void tellOwner(Session& session, const std::string& sid) {
  const std::shared_ptr<Connection>& owner = session.user;
  if (!owner || !owner->info.canView) return;
  auto now = Clock::now();
  // The tokens are not kept: a new page can revoke these, not hand them out again.
  for (const auto& inv : session.invitations)
    if (inv.expires > now)
      owner->send(invitationNotice(sid, "", inv.id,
                                        std::chrono::duration_cast<std::chrono::seconds>(inv.expires - now).count()));
  std::lock_guard lock(session.mutex);
  if (!session.viewers.empty()) owner->send(viewersNotice(session, sid, "", VakuMessage_LISTED));
}

// Removing the digests from the broker's map stops their tokens from leading to this session. The
// viewers are then taken out under the lock and closed outside it; the owner gets no LEFT notices
// here.
void endViewing(Broker::State& s, Session& session, const std::string& sid) {
  for (const auto& inv : session.invitations) s.invitations.erase(inv.digest);
  session.invitations.clear();
  auto closed = takeViewers(session, [](const Connection&) { return true; });
  for (const auto& v : closed) {
    audit.record(viewerRecord("viewer_left", *v, session, sid).add("reason", "session ended"));
    metrics::add(metrics::Counter::viewerLeft);
    v->closeWith(normalClose, "session ended");
  }
}

// The caller must hold the session's mutex, as `winsize` and `viewers` are used here without
// locking. Whatever comes from the user's side is kept as the size for later viewers, so only a
// WINSIZE may be passed from there.
void noteForViewers(Session& session, bool fromDevice, const std::shared_ptr<const std::string>& data) {
  if (!fromDevice) session.winsize = data;
  for (const auto& v : session.viewers) {
    // No feeder: the device's reader never waits for a viewer.
    v->send(data);
    Connection::paceViewer(v);
  }
}
