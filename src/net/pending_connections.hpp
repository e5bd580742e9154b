#pragma once
// The connections that are not WebSocket sessions yet: being accepted, in
// their TLS handshake, or speaking HTTP. Each remote address may hold a
// bounded number of them, and when descriptors run low the newest is closed
// to make room.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace http {

class PendingConnections;

// One connection in the table.
struct PendingConnection {
  std::string address;                    // the remote address, without the port
  boost::asio::any_io_executor executor;  // the connection's strand
  // Strand only: closes the connection; set by whoever holds its socket, and
  // cleared before the socket moves on or closes.
  std::function<void()> stop;

  // The connection became a WebSocket session or ended; a second call does
  // nothing. On its strand.
  void leave();

 private:
  friend class PendingConnections;
  std::weak_ptr<PendingConnections> table;
  std::list<std::shared_ptr<PendingConnection>>::iterator at;  // table lock
  bool listed = false;                                         // table lock
};

class PendingConnections : public std::enable_shared_from_this<PendingConnections> {
 public:
  explicit PendingConnections(int64_t perAddress) : perAddress(perAddress) {}

  // Enters a connection from `address`; null when the address holds its limit.
  std::shared_ptr<PendingConnection> admit(std::string address, boost::asio::any_io_executor executor);
  // Closes the newest connection in the table and takes it out; its address,
  // or empty when there was none.
  std::string closeNewest();

  const int64_t perAddress;

 private:
  friend struct PendingConnection;
  void remove(PendingConnection& c);

  std::mutex mutex;
  std::list<std::shared_ptr<PendingConnection>> newestLast;
  std::map<std::string, int64_t, std::less<>> byAddress;
};

}  // namespace http
