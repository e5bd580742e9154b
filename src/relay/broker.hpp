#pragma once
// The relay's owner of devices and terminal sessions. This folder (relay/)
// owns WebSocket peers: the connections (connection.hpp), the broker and its
// tables, "/ws" (serve_ws.hpp), session ids and the pending-command table that
// device readers hand replies to. It uses ws/, net/, vaku/ and common/, and
// never includes services/ or web/.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Connection;
struct Session;
enum class SessionEnd;  // relay.hpp

// One device-table entry, seen in place.
struct DeviceView {
  std::string_view devid;
  std::string_view description;
  int64_t timestamp = 0;  // connection time, Unix seconds
};

class Broker {
 public:
  explicit Broker(boost::asio::any_io_executor ex);
  ~Broker();

  // Registered device connection under `devid`, or null. Callable from any task.
  std::shared_ptr<Connection> findDevice(const std::string& devid);
  // Calls `visit` for each device in no defined order, under the table's
  // lock, so that a list is written without a copy of the table: `visit`
  // must not wait or call the broker. Callable from any task.
  void visitDevices(const std::function<void(const DeviceView&)>& visit);

  // The drain (drain.cpp): closes every device's and user's connection
  // with 1001 (going away), so that agents reconnect, to another node or to
  // this one once it is back. Callable from any task.
  void goAway();
  // Whether no device and no session is left.
  boost::asio::awaitable<bool> isEmpty();
  // Closes every device whose proven key -devices no longer lists; the count.
  // Callable from any task.
  std::size_t dropUnlisted();

  // The broker's work: each call runs on its strand, in the order of the
  // calls, and that strand alone touches the sessions and writes `devices`.
  // Callable from any task.
  // A connection the broker may take in, before its pumps start.
  void join(std::shared_ptr<Connection> c);
  // A joined connection whose pumps ended; after every LOGOUT its reader read.
  void leave(std::shared_ptr<Connection> c);
  // A LOGOUT its reader read from `sender`; done once the broker has handled
  // it, so that a reader has at most one in hand.
  boost::asio::awaitable<void> logout(std::shared_ptr<const std::string> data, std::shared_ptr<Connection> sender);

  // How long a session whose user left without LOGOUT waits for it to come
  // back, when both sides announced `resume`; zero ends it at once. Set
  // before the first connection.
  std::chrono::seconds resumeGrace{300};

  struct State;  // strand and sessions (relay.hpp)
  const std::unique_ptr<State> state;

 private:
  void joinDevice(const std::shared_ptr<Connection>& c);
  void joinUser(const std::shared_ptr<Connection>& c);
  void leaveDevice(const std::shared_ptr<Connection>& c);
  bool newSession(const std::shared_ptr<Connection>& user);
  bool resumeSession(const std::shared_ptr<Connection>& user);
  void attach(const std::string& sid, Session& session, const std::shared_ptr<Connection>& user, bool resumed);
  void userLeft(const std::shared_ptr<Connection>& user);
  void detach(const std::string& sid, Session& session);
  void endOldestDetached(const std::shared_ptr<Connection>& dev, const std::string& owner);
  void delSession(const std::string& sid, SessionEnd why);
  void endByLogout(const std::string& data, const std::shared_ptr<Connection>& sender);
  boost::asio::awaitable<void> logoutHere(std::shared_ptr<const std::string> data, std::shared_ptr<Connection> sender);

  std::mutex devMutex;
  std::unordered_map<std::string, std::shared_ptr<Connection>> devices;
};

// Makes the one broker, its strand on `ex`.
std::shared_ptr<Broker> newBroker(boost::asio::any_io_executor ex);
