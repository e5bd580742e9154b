#pragma once
// The terminal sessions: the one record of which user is paired with which
// device. Readers look up the other party of each message here; the broker
// alone enters, changes and ends sessions.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Connection;

struct Session {
  // The pairing. The broker writes it under `mutex`; readers read it under
  // `mutex` and relay under it too, so that nothing of a session overtakes
  // what the broker queues while it changes the pairing (LOGINACK, LOGIN,
  // ATTACH) or follows the LOGOUT it sends once the session has ended. The
  // broker reads it without: nobody else writes it.
  std::mutex mutex;
  std::shared_ptr<Connection> dev;
  std::shared_ptr<Connection> user;  // null while detached
  bool ended = false;                // out of the table: nothing more is relayed
  bool devLoggedOut = false;         // the device's reader read its LOGOUT: its messages end here
  bool userLoggedOut = false;        // the user's reader read its LOGOUT

  // Read-only viewers (viewers.hpp), under `mutex` too: the device's output goes to them as well.
  std::vector<std::shared_ptr<Connection>> viewers;
  std::shared_ptr<const std::string> winsize;  // the user's last WINSIZE, for viewers that join

  // Broker only.
  std::string owner;  // the login user; only it may resume the session
  std::string devid;
  int64_t started = 0;                                                             // Unix seconds
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();  // for the duration metric
  bool resumable = false;  // both the device and the page announced `resume`
  std::string token;       // resumeTokenBytes from the CSPRNG; a new one per attach
  // Message bytes of the user's earlier connections, for the audit trail.
  uint64_t fromUser = 0, toUser = 0;
  // While detached: since when, and the grace timer (on the broker's strand).
  std::chrono::steady_clock::time_point detachedAt;
  uint64_t detachSerial = 0;  // tells a stale grace timer from the current one
  std::unique_ptr<boost::asio::steady_timer> grace;
  // Live invitations to watch it: only their digests are kept.
  struct Invitation {
    uint32_t id = 0;
    std::string digest;
    std::chrono::steady_clock::time_point expires;
  };
  std::vector<Invitation> invitations;
  uint32_t lastInvitation = 0;
};

class SessionTable {
 public:
  using Map = std::map<std::string, std::shared_ptr<Session>, std::less<>>;

  // Callable from any task.
  std::shared_ptr<Session> find(std::string_view sid);
  // The sessions of device `dev`, for a reader that lets its users go.
  std::vector<std::shared_ptr<Session>> ofDevice(const Connection* dev);

  // Broker only, on its strand: the only writer, it reads without the lock.
  // A new session of `dev`, not yet attached to a user.
  Session& open(const std::string& sid, std::shared_ptr<Connection> dev);
  // Takes the session out; its pairing is marked ended.
  std::shared_ptr<Session> erase(Map::iterator it);
  Map::iterator lookup(std::string_view sid) { return sessions.find(sid); }
  const Map& all() const { return sessions; }
  Map::iterator end() { return sessions.end(); }
  bool contains(std::string_view sid) const { return sessions.contains(sid); }
  // Ids of the sessions of `dev`.
  std::vector<std::string> idsOf(const Connection* dev) const;

 private:
  std::mutex mutex;  // guards the two maps' shape for readers
  Map sessions;
  std::unordered_map<const Connection*, std::vector<std::string>> byDevice;
};
