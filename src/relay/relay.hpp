#pragma once
// The relay's records shared by client.cpp and broker.cpp: the connection,
// its queue and the broker's tables. Asio-heavy; include it only there.

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer_budget.hpp"
#include "common/limits.hpp"
#include "relay/broker.hpp"
#include "relay/client.hpp"
#include "relay/session_table.hpp"
#include "vaku/vaku.hpp"
#include "ws/stream.hpp"

namespace relay {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = boost::asio::any_io_executor;  // a strand, or a loop that one thread runs

inline constexpr int textMessage = 1;
inline constexpr int binaryMessage = 2;
inline constexpr std::size_t queueCapacity = 100;
inline constexpr auto pingPeriod = std::chrono::seconds(5);
inline constexpr auto pongWait = std::chrono::seconds(3);
// A write that takes longer, or a full queue that gets no room for longer,
// means the peer stopped reading: it is closed as dead.
inline constexpr auto writeWait = std::chrono::seconds(30);

// Back-pressure; its byte bounds are in common/limits.hpp with the others.
// A user's connection carries one session, so a device that cannot keep up
// pauses that user's reader (its uploads). A device's reader carries all of
// its sessions: a user that cannot keep up pauses it for at most
// devicePauseLimit, and is then stalled: what it cannot take waits for it,
// up to limits::sessionBacklog bytes, until it has caught up; past that the
// user alone is closed with slowReaderClose. A device that announced flow
// control is asked to pause the session's output above flowPauseAbove and to
// resume it below flowResumeBelow, so that a flood is slowed at its source
// instead.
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
// A closing peer gets this long to take its close frame; one closed for
// what it holds, only stuckCloseWait: it was not taking its bytes, and the
// message being written to it is memory held for nothing.
inline constexpr auto closeWait = std::chrono::milliseconds(5000);
inline constexpr auto stuckCloseWait = std::chrono::milliseconds(1000);

}  // namespace relay

// One WebSocket message.
// The records here have constructors on purpose: g++ 12 destroys an
// aggregate temporary built inside a co_await expression twice.
struct wsMessage {
  wsMessage() = default;
  wsMessage(int type, std::shared_ptr<const std::string> bytes) : msgType(type), data(std::move(bytes)) {}
  int msgType = relay::binaryMessage;
  std::shared_ptr<const std::string> data;
};

// A channel whose buffer allocates nothing while empty: there is one per
// connection, and most connections are idle.
template <typename... Signatures>
struct ListChannelTraits : boost::asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = ListChannelTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = std::list<Element>;
  };
};
using OutQueue = boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor, ListChannelTraits<>,
                                                                     void(relay::error_code, wsMessage)>;

// A file transfer seen passing through a session, for the audit trail.
struct TransferNote {
  std::mutex mutex;  // both readers of the session note here
  bool active = false;
  bool upload = false;
  std::string name;
  uint64_t size = 0;  // uploads: as announced; downloads: bytes relayed
};

class Client {
 public:
  Client(std::shared_ptr<Broker> br, std::unique_ptr<WsStream> conn);

  // Set before the broker sees the connection, read-only afterwards.
  const std::shared_ptr<Broker> br;
  bool isDev = false;
  std::string description;
  std::string devid;
  int64_t timestamp = 0;       // Unix seconds
  bool flowControl = false;    // devices: announced FLOW (docs/protocol.md)
  bool canResume = false;      // announced `resume` (docs/protocol.md)
  std::string resumeSid;       // users: the session its ATTACH asks for; empty for a new one
  std::string resumeToken;     // users: the token it offered for that
  bool canView = false;        // users: announced `view` (docs/protocol.md)
  bool isViewer = false;       // users: watches a session read-only, through `watchToken`
  std::string watchToken;      // viewers: the invitation it offered
  std::string remote;          // peer address and port
  std::string userName;        // users: whose login session opened it
  std::string provenKey;       // devices: the key proved under -devices; empty without
  std::string claim;           // devices: what the shared registry holds for this connection; empty without
  bool heldElsewhere = false;  // devices: a live connection on another node holds the id
  // What this connection holds of the buffer budget: what is queued for it
  // (queuedBytes) and the message its stream is reading. Outlives `conn`.
  BufferAccount account;
  const std::unique_ptr<WsStream> conn;
  const relay::Strand strand;  // runs the pumps and every use of `conn`
  // The loop that `strand` is, when one thread runs it: code running there
  // may use `conn` directly.
  boost::asio::io_context* const loop;
  OutQueue outMessage;
  // Messages waiting for the writer: in `outMessage`, in `overflow`, or about
  // to be put there; the channel cannot tell its own count.
  std::atomic<int> waiting{0};
  // Bytes of the relayed messages that wait for the writer or are being written.
  std::atomic<int64_t> queuedBytes{0};
  std::atomic<bool> flowPaused{false};  // users: the device was asked to pause this session

  std::mutex mutex;  // guards the fields below, and makes closing atomic with sends to outMessage
  bool isJoined = false;
  bool isClosed = false;
  std::string sid;  // users: the session's id, set by the broker once

  std::atomic<bool> closed{false};    // isClosed, for lock-free checks
  std::atomic<bool> writerOn{false};  // a writer runs; it ends when nothing is left to write

  unsigned detachedCount = 0;  // broker task only: a device's sessions without a user

  uint32_t invitation = 0;             // viewers, broker task only: the invitation it came in by
  std::atomic<bool> slowNoted{false};  // viewers: its close for a full backlog is on the way

  // For the audit trail: message bytes this connection's reader took in, and
  // those relayed to it.
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<uint64_t> bytesRelayed{0};
  TransferNote transfer;  // users: the transfer under way in its session

  std::mutex outMutex;                                     // guards the fields below: any reader may send here
  std::list<std::shared_ptr<const std::string>> overflow;  // relayed while outMessage was full, in order
  bool isDraining = false;                                 // a drain task is moving `overflow` in
  // Users: held a device's reader too long; it reads on until `overflow` is empty.
  std::atomic<bool> stalled{false};
  std::vector<std::shared_ptr<Client>> pausedFeeders;  // readers paused until `overflow` is empty

  std::atomic<int> pausedBy{0};  // destinations that paused this reader
  // Back-pressure: the reader waits before its next read while set.
  std::atomic<bool> paused{false};

  // Strand only.
  boost::asio::steady_timer keepAlive;                // next ping, read deadline, write deadline
  std::unique_ptr<boost::asio::steady_timer> resume;  // cancelled to wake a paused reader; made at its first pause
  relay::Clock::time_point nextPing;
  // A pong can only be seen while a read is pending, so the 3 s it has run
  // only while the reader reads: not while it is paused or waits for the
  // broker. `pongDue` outlives such a stop; the deadline does not.
  bool pongDue = false;  // a ping went out, no pong since
  // What the peer's TCP had acknowledged, with the ping, when the pong fell
  // due or last made progress: more means the link moves, slowly or not.
  uint64_t ackedMark = 0;
  std::optional<relay::Clock::time_point> readDeadline;  // set only while reading with a pong due
  std::optional<relay::Clock::time_point> writeStarted;
  bool pingDue = false;
  bool flushDue = false;  // a direct send left a part for the writer
  bool reading = false;   // the reader reads (or is about to) rather than waits
  bool closeReceived = false;

  // Puts `msg` on outMessage, waiting for room; fails with channel_closed or
  // channel_cancelled once the connection is closed.
  template <class Token>
  auto asyncSendOut(wsMessage msg, Token&& token);
};

template <class Token>
auto Client::asyncSendOut(wsMessage msg, Token&& token) {
  return boost::asio::async_initiate<Token, void(relay::error_code)>(
      [this](auto handler, wsMessage m) {
        // Under `mutex`, so no send can slip between wsClose's cancel() and
        // close(): a sender blocked after close() would never complete.
        std::lock_guard lock(mutex);
        outMessage.async_send(relay::error_code(), std::move(m), std::move(handler));
      },
      token, std::move(msg));
}

// Why a session ended, as the audit trail names it.
enum class SessionEnd { userLeft, userLogout, deviceLeft, deviceLogout, graceOver, tooManyDetached };

struct Broker::State {
  explicit State(boost::asio::any_io_executor ex);

  relay::Strand strand;  // the broker's work and its timers
  SessionTable sessions;
  std::map<std::string, unsigned, std::less<>> detachedByUser;  // login user -> detached sessions
  std::map<std::string, std::string, std::less<>> invitations;  // SHA-256 of a live invitation -> its sid
};

// Client side of the relay (client.cpp).
// Enters the client's buffers in the budget, before anything is queued for it.
void countBuffers(const std::shared_ptr<Client>& c);
void startPumps(const std::shared_ptr<Client>& c);

// Queues `data` for `to` without waiting; while `to` has no room the message
// waits in order and `feeder`'s reader is paused. Callable from any task.
void relaySend(const std::shared_ptr<Client>& to, std::shared_ptr<const std::string> data,
               const std::shared_ptr<Client>& feeder = nullptr);

// A message of the server's own to a peer, with version 2 as every sender
// writes it.
std::shared_ptr<const std::string> serverMessage(VakuMessage_Type type, const std::string& sid, int32_t code = 0);

// Closes with a close frame that follows what is being written, for at most
// `wait`; a second close of either kind does nothing. Callable from any task.
void wsCloseWith(const std::shared_ptr<Client>& client, uint16_t code, std::string reason,
                 std::chrono::milliseconds wait = relay::closeWait);
// Notes an UPFILE or DOWNFILE relayed from `from` to `to` for the audit
// trail (transfer_audit.cpp); does nothing without -audit.
void auditTransfer(const Client& from, Client& to, std::string_view bytes);
