#pragma once
// One WebSocket connection of the relay, a device's or a user's: what it is,
// how to send to it, how to close it. Asio-heavy; the relay and "/cmd" include it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/buffer_budget.hpp"
#include "ws/stream.hpp"

class Broker;
struct Session;

namespace relay {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = boost::asio::any_io_executor;  // a strand, or a loop that one thread runs

inline constexpr int textMessage = 1;
inline constexpr int binaryMessage = 2;
// A closing peer gets this long to take its close frame.
inline constexpr auto closeWait = std::chrono::milliseconds(5000);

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

// What a connection is, fixed before the broker sees it.
struct ConnectionInfo {
  bool isDev = false;
  std::string devid;
  std::string description;
  int64_t timestamp = 0;     // Unix seconds
  bool flowControl = false;  // devices: announced FLOW (docs/protocol.md)
  bool canResume = false;    // announced `resume` (docs/protocol.md)
  std::string resumeSid;     // users: the session its ATTACH asks for; empty for a new one
  std::string resumeToken;   // users: the token it offered for that
  bool canView = false;      // users: announced `view` (docs/protocol.md)
  bool isViewer = false;     // users: watches a session read-only, by an invitation
  std::string remote;        // peer address and port
  std::string userName;      // users: whose login session opened it
  std::string provenKey;     // devices: the key proved under -devices; empty without
};

// What a send did with the message.
enum class SendResult {
  sent,    // written into the socket at once (any rest follows before anything else)
  queued,  // in the queue, for the writer
  held,    // the queue is full: waits in order behind it, and its feeder may be paused
  closed,  // the connection is closed: dropped
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Broker> br, std::unique_ptr<WsStream> stream, ConnectionInfo info);

  const ConnectionInfo info;
  const std::shared_ptr<Broker> br;

  // Devices: owned by the shared registry, set before the join. What the
  // registry holds for this connection (empty without), and whether a live
  // connection on another node holds the id.
  std::string claim;
  bool heldElsewhere = false;
  // Viewers, the broker's: the invitation offered, until the join has looked
  // at it, and the number of the one it came in by.
  std::string watchToken;
  uint32_t invitation = 0;

  // Enters the connection's buffers in the budget, before anything is queued for it.
  void countBuffers();
  // Starts the reader and the keep-alive, once the broker has it.
  void start();

  // Sends a relayed message without waiting; `feeder` is the connection it
  // came from, whose reader back-pressure may pause. Callable from any task.
  SendResult send(std::shared_ptr<const std::string> data, const std::shared_ptr<Connection>& feeder = nullptr);
  // Queues one message for the writer, waiting for room: queued, or closed
  // (the message is then lost).
  boost::asio::awaitable<SendResult> sendWhenRoom(int messageType, std::shared_ptr<const std::string> data);

  // Closes the connection; a second close of any kind does nothing. Callable from any task.
  void close();
  // Closes with a close frame that follows what is being written, for at
  // most `wait`.
  void closeWith(uint16_t code, std::string reason, std::chrono::milliseconds wait = relay::closeWait);
  // The server stops: a close frame with `code` after whatever frame is being
  // written, for as long as that takes; then closed.
  void closeGoingAway(uint16_t code);
  bool isClosed() const { return closed.load(); }

  // The broker's marks. A connection is joined once the broker reports its
  // end; a closed one cannot be joined.
  bool markJoined();
  void unmarkJoined();
  // Users: the session's id, set by the broker.
  void setSid(const std::string& sid);
  std::string sid();

  // For the audit trail: message bytes this connection's reader took in, and
  // those relayed to it; a user's transfer under way.
  uint64_t bytesRead() const { return readCount.load(std::memory_order_relaxed); }
  uint64_t bytesRelayed() const { return relayedCount.load(std::memory_order_relaxed); }
  TransferNote& transfer() { return transferNote; }

  // The executor of its stream, for a connection to be served next to it.
  boost::asio::any_io_executor executor() const;

  // After a device's message for `user` in `session` was relayed.
  static void paceDevice(const std::shared_ptr<Connection>& dev, const std::shared_ptr<Connection>& user,
                         Session& session, std::string_view sid);
  // After a device's output was relayed to a viewer, under the session's lock.
  static void paceViewer(const std::shared_ptr<Connection>& viewer);
  // Users: the device was asked to pause this session's output.
  bool isFlowPaused() const { return flowPaused.load(); }
  // After an UPFILE of either party of a session was relayed.
  static void paceUpload(const std::shared_ptr<Connection>& from, const std::shared_ptr<Connection>& to);

 private:
  // Sending (connection.cpp).
  bool sendNow(const std::shared_ptr<const std::string>& data);
  void finishInWriter();
  void ensureWriter();
  void countQueued(int64_t n);
  void countUnqueued(int64_t n);
  void closeOverBound();
  void dropQueued();
  bool markClosed();
  static boost::asio::awaitable<void> writePump(std::shared_ptr<Connection> c);
  static boost::asio::awaitable<void> drain(std::shared_ptr<Connection> to);
  template <class Token>
  auto asyncSendOut(wsMessage msg, Token&& token);

  // Back-pressure, the whole policy (back_pressure.cpp).
  void holdFeeder(const std::shared_ptr<Connection>& feeder);
  void caughtUp();
  void overflowDrained();
  void afterWrite();
  void releaseOnClose();
  void resumeFlow();
  void letGo();
  void resumeReader();
  boost::asio::awaitable<bool> waitWhilePaused();

  // Reading and keep-alive (client.cpp).
  static boost::asio::awaitable<void> readPump(std::shared_ptr<Connection> c);
  static void armKeepAlive(const std::shared_ptr<Connection>& c);
  static void onKeepAlive(const std::shared_ptr<Connection>& c);
  void pingSent();
  void startReading();
  void stopReading();
  void reportLeave();
  bool isJoined();
  std::string peerName() const;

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
  std::atomic<bool> slowNoted{false};   // viewers: its close for a full backlog is on the way

  // Guards the fields below, and makes closing atomic with sends to
  // outMessage; `closed` is written under it and read anywhere.
  std::mutex mutex;
  bool joined = false;
  std::string sessionId;  // users: the session's id, set by the broker once

  std::atomic<bool> closed{false};
  std::atomic<bool> writerOn{false};  // a writer runs; it ends when nothing is left to write

  std::atomic<uint64_t> readCount{0};
  std::atomic<uint64_t> relayedCount{0};
  TransferNote transferNote;  // users: the transfer under way in its session

  std::mutex outMutex;                                     // guards the fields below: any reader may send here
  std::list<std::shared_ptr<const std::string>> overflow;  // relayed while outMessage was full, in order
  bool isDraining = false;                                 // a drain task is moving `overflow` in
  // `overflow` is empty and its paused feeders wait for the queue to go down.
  std::atomic<bool> releaseDue{false};
  // Users: held a device's reader too long; it reads on until `overflow` is empty.
  std::atomic<bool> stalled{false};
  std::vector<std::shared_ptr<Connection>> pausedFeeders;  // readers paused until `overflow` is empty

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
};
