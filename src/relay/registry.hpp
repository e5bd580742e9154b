#pragma once
// The device registry that several nodes share through Redis (-redis). Each
// node files the devices connected to it under "didir:dev:ID" (its name,
// the connection's token, connect time, its -advertise address and the
// description) and keeps its own "didir:node:NAME" alive. A node refreshes
// its devices every 10 s with a 30 s expiry and its own key every 2 s with a
// 6 s expiry: a node that dies leaves the listings, and gives up its ids to
// devices that reconnect elsewhere, within 6 s; its entries are gone from
// Redis within 30 s. Terminal bytes never pass through Redis. Without
// -redis the registry is off and each node knows only its own devices.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Broker;
class Connection;
class RedisClient;

struct RegistryEntry {
  std::string devid;
  std::string node;
  std::string address;  // the owner's -advertise
  std::string description;
  int64_t timestamp = 0;  // connection time, Unix seconds
};

class Registry {
 public:
  static constexpr auto deviceRefresh = std::chrono::seconds(10);
  static constexpr auto deviceExpiry = std::chrono::seconds(30);
  static constexpr auto nodeRefresh = std::chrono::seconds(2);
  static constexpr auto nodeExpiry = std::chrono::seconds(6);
  static constexpr auto listingAge = std::chrono::seconds(1);  // how long one node reuses a listing

  // Connects to `url` and starts the refreshes; empty on success, else why not.
  std::string start(boost::asio::any_io_executor ex, std::shared_ptr<Broker> br, const std::string& url,
                    std::string node, std::string address, std::string secret);
  bool enabled() const { return redis != nullptr; }
  bool up() const;
  const std::string& node() const { return nodeName; }
  // The -cluster-secret that node-to-node requests carry.
  const std::string& secret() const { return clusterSecret; }
  // Whether `given` is that secret (in constant time).
  bool isSecret(const std::string* given) const;
  RedisClient& client() { return *redis; }

  // Files the device connection `c` under its id, unless a connection that
  // is alive on any node holds that id. Also true when Redis cannot be asked:
  // the node's own table then decides alone, and the refresh files it later.
  boost::asio::awaitable<bool> claim(std::shared_ptr<Connection> c);
  // Withdraws what claim() filed for `c`, if it still holds the id. Callable from any task.
  void release(const Connection& c);

  // Every device of every live node, by id; none when Redis cannot answer.
  boost::asio::awaitable<std::optional<std::vector<RegistryEntry>>> list();
  // The entry of `devid` if a live node holds it; none when offline or when Redis cannot answer.
  boost::asio::awaitable<std::optional<RegistryEntry>> find(const std::string& devid);

 private:
  struct Held {
    std::string value;
    std::weak_ptr<Connection> client;
  };

  boost::asio::awaitable<void> refreshDevices();
  boost::asio::awaitable<void> refreshNode();

  std::unique_ptr<RedisClient> redis;
  std::shared_ptr<Broker> broker;
  std::string nodeName;
  std::string nodeAddress;
  std::string clusterSecret;
  std::mutex heldMutex;              // guards `held`
  std::map<std::string, Held> held;  // devid -> what this node filed for its connection

  std::mutex listMutex;  // guards the cached listing
  std::shared_ptr<const std::vector<RegistryEntry>> listing;
  std::chrono::steady_clock::time_point listedAt;
};

extern Registry registry;
