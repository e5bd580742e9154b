#pragma once
// The relay's timings and bounds, and the broker's state shared by its
// files. Asio-heavy; include it only there.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/limits.hpp"
#include "relay/broker.hpp"
#include "relay/connection.hpp"
#include "relay/session_table.hpp"
#include "vaku/vaku.hpp"

namespace relay {

inline constexpr std::size_t queueCapacity = 100;
inline constexpr auto pingPeriod = std::chrono::seconds(5);
inline constexpr auto pongWait = std::chrono::seconds(3);
// A write that takes longer, or a full queue that gets no room for longer,
// means the peer stopped reading: it is closed as dead.
inline constexpr auto writeWait = std::chrono::seconds(30);

// Back-pressure (the policy is back_pressure.cpp; its byte bounds are in
// common/limits.hpp): how long a user may hold its device's reader, the
// FLOW marks, and the close code of a user past its bound.
// A reader paused on a full queue reads again once the queue is down to
// this many messages, not at the first free slot: else it is paused and
// woken for every message while its peer reads slowly.
inline constexpr int feederResumeBelow = static_cast<int>(queueCapacity) * 3 / 4;
inline constexpr auto devicePauseLimit = std::chrono::milliseconds(500);
inline constexpr int64_t flowPauseAbove = 256 << 10;
inline constexpr int64_t flowResumeBelow = 64 << 10;
inline constexpr uint16_t slowReaderClose = 4001;
// Resume (docs/protocol.md): sessions whose user is gone, kept for the
// grace period, at most this many per device and per login user; past
// that the one detached longest ends. A resume token's bytes.
inline constexpr unsigned maxDetachedPerDevice = 32;
inline constexpr unsigned maxDetachedPerUser = 16;
inline constexpr std::size_t resumeTokenBytes = 16;
// Read-only viewers (docs/protocol.md, `view`): per session at most this
// many viewers and live invitations; an invitation's life when the page
// names none, and the longest it may name.
inline constexpr unsigned maxViewersPerSession = 8;
inline constexpr unsigned maxInvitationsPerSession = 4;
inline constexpr std::chrono::seconds invitationLife{15 * 60};
inline constexpr std::chrono::seconds invitationLifeMax{24 * 3600};
// Closed to bring the buffers of all connections back under the budget (RFC
// 6455 registry: try again later).
inline constexpr uint16_t overBudgetClose = 1013;
// A message under way that made no progress for limits::progressWait.
inline constexpr uint16_t stalledClose = 1008;
// A closing peer gets closeWait (connection.hpp) to take its close frame;
// one closed for what it holds, only stuckCloseWait: it was not taking its
// bytes, and the message being written to it is memory held for nothing.
inline constexpr auto stuckCloseWait = std::chrono::milliseconds(1000);

}  // namespace relay

// Why a session ended, as the audit trail names it.
enum class SessionEnd { userLeft, userLogout, deviceLeft, deviceLogout, graceOver, tooManyDetached };

struct Broker::State {
  explicit State(boost::asio::any_io_executor ex);

  relay::Strand strand;  // the broker's work and its timers
  SessionTable sessions;
  // Detached sessions by device and by login user.
  std::unordered_map<const Connection*, unsigned> detachedByDevice;
  std::map<std::string, unsigned, std::less<>> detachedByUser;
  // A detached session is attached again or ends.
  void undetached(const Session& session);
  std::map<std::string, std::string, std::less<>> invitations;  // SHA-256 of a live invitation -> its sid
};

// A message of the server's own to a peer, with version 2 as every sender
// writes it.
std::shared_ptr<const std::string> serverMessage(VakuMessage_Type type, const std::string& sid, int32_t code = 0);

// Notes an UPFILE or DOWNFILE relayed from `from` to `to` for the audit
// trail (transfer_audit.cpp); does nothing without -audit.
void auditTransfer(const Connection& from, Connection& to, std::string_view bytes);
