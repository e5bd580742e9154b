#pragma once
// Login sessions: the ids that "/login" hands out and "/devs" accepts.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// One login session.
struct HttpSession {
  std::chrono::nanoseconds active{};  // idle time allowed, counted from `lastUsed`
  std::chrono::steady_clock::time_point lastUsed;
};

// Login sessions by id. A session idle for its `active` time is gone; past
// `capacity` sessions the least recently used one is dropped.
class HttpSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  HttpSessions(std::chrono::nanoseconds idleLimit, size_t capacity, Clock now = std::chrono::steady_clock::now);

  // Files a new session; its id is 32 lowercase hex digits from the CSPRNG.
  // None when the generator fails.
  std::optional<std::string> create();
  // Whether `id` names a live session; refreshes it.
  bool check(const std::string& id);
  size_t size() const;

 private:
  struct Entry {
    HttpSession session;
    std::list<std::string>::iterator place;  // in `recency`
  };

  const std::chrono::nanoseconds idleLimit;
  const size_t capacity;
  const Clock now;
  mutable std::mutex hsMutex;
  std::unordered_map<std::string, Entry> sessions;
  std::list<std::string> recency;  // ids, most recently used first

  void dropExpired(std::chrono::steady_clock::time_point t);
};

// The process's login sessions: 30 idle minutes, at most 10,000.
extern HttpSessions httpSessions;
