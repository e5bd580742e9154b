#pragma once
// Slows password guessing. Policy, per remote address and per user name
// alike: 5 failures are free; after that each failure closes the door for
// 1 s, then 2 s, 4 s … up to 60 s, and a try while it is closed is refused
// without a password check. 15 minutes without a failure forgets a key; a
// success forgets the address and the user name.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int freeFailures = 5;
  static constexpr auto maxDelay = std::chrono::seconds(60);
  static constexpr auto forgetAfter = std::chrono::minutes(15);
  static constexpr std::size_t capacity = 10000;  // keys kept; beyond, the table is cleared of stale keys first

  explicit LoginThrottle(Clock now = std::chrono::steady_clock::now);

  // How long `address` or `user` must still wait; zero when a try may go ahead.
  std::chrono::steady_clock::duration wait(const std::string& address, const std::string& user);
  void failed(const std::string& address, const std::string& user);
  void succeeded(const std::string& address, const std::string& user);

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point openAt;  // tries before this are refused
  };

  void fail(const std::string& key, std::chrono::steady_clock::time_point t);
  std::chrono::steady_clock::duration waitFor(const std::string& key, std::chrono::steady_clock::time_point t);

  const Clock now;
  std::mutex mutex;                                // guards `entries`
  std::unordered_map<std::string, Entry> entries;  // "a:" address or "u:" user name
};

// The address part of "address:port" or "[v6]:port".
std::string remoteHost(const std::string& remote);
