#pragma once
// A Redis client for the shared registry: one connection, commands pipelined
// in order, hiredis's reply reader over our own Asio socket (hiredis ships no
// Asio adapter). The connection comes back by itself with back-off; while it
// is down every command fails at once, so that nothing waits on Redis.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct RedisReply {
  enum class Type { nil, string, integer, array, status, error };
  Type type = Type::nil;
  std::string str;  // string, status or error text
  int64_t integer = 0;
  std::vector<RedisReply> elements;

  bool failed() const { return type == Type::error; }
};

// redis://[[user]:password@]host[:port][/db], or rediss://… for TLS with
// "?cacert=FILE" (PEM) to trust instead of the system's authorities. Empty
// `error` on success.
struct RedisUrl {
  std::string host = "127.0.0.1";
  std::string port = "6379";
  std::string user;
  std::string password;
  int db = 0;
  bool tls = false;
  std::string caFile;  // empty: the system's store
};
RedisUrl parseRedisUrl(const std::string& text, std::string& error);

// A command's words. Not a braced list: g++ 12 miscompiles one of strings inside a coroutine.
template <class... Words>
std::vector<std::string> redisArgs(Words&&... words) {
  std::vector<std::string> args;
  args.reserve(sizeof...(words));
  (args.emplace_back(std::forward<Words>(words)), ...);
  return args;
}

class RedisClient {
 public:
  RedisClient(boost::asio::any_io_executor ex, RedisUrl url);
  ~RedisClient();

  // Connects, and reconnects after every loss, until the process ends.
  void start();
  // One command; callable from any task. The arguments are by reference: a
  // temporary inside a co_await expression is freed twice by g++ 12, so
  // callers pass a named vector. A lost connection, Redis being
  // down, or no reply within a few seconds answers an error reply whose text
  // starts with "didir:".
  boost::asio::awaitable<RedisReply> command(const std::vector<std::string>& args);
  // Several commands written at once; the replies in the same order.
  boost::asio::awaitable<std::vector<RedisReply>> pipeline(const std::vector<std::vector<std::string>>& commands);
  bool up() const { return isUp.load(std::memory_order_relaxed); }
  // Commands sent since start, for the metrics.
  uint64_t sent() const { return commandsSent.load(std::memory_order_relaxed); }

  struct State;

 private:
  std::shared_ptr<State> state;
  std::atomic<bool> isUp{false};
  std::atomic<uint64_t> commandsSent{0};
};
