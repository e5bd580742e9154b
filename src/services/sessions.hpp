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
  std::string user;  // who logged in, for the audit trail and the per-user bound
};

// Login sessions by id. A session idle for its `active` time is gone; past
// `perUser` sessions of one user that user's least recently used one is
// dropped, and past `capacity` in all the least recently used of anyone's.
class HttpSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  HttpSessions(std::chrono::nanoseconds idleLimit, size_t capacity, Clock now = std::chrono::steady_clock::now,
               size_t perUser = 0);  // 0: `capacity`

  // Files a new session; its id is 32 lowercase hex digits from the CSPRNG.
  // None when the generator fails.
  std::optional<std::string> create(const std::string& user = {});
  // Whether `id` names a live session; refreshes it.
  bool check(const std::string& id) { return userOf(id).has_value(); }
  // The user of the live session `id`, or none; refreshes it.
  std::optional<std::string> userOf(const std::string& id);
  size_t size() const;

 private:
  struct Entry {
    HttpSession session;
    std::list<std::string>::iterator place;  // in `recency`
  };

  const std::chrono::nanoseconds idleLimit;
  const size_t capacity;
  const size_t perUser;
  const Clock now;
  mutable std::mutex hsMutex;
  std::unordered_map<std::string, Entry> sessions;
  std::list<std::string> recency;  // ids, most recently used first
  std::unordered_map<std::string, size_t> perUserCount;

  void erase(std::unordered_map<std::string, Entry>::iterator it);
  void dropExpired(std::chrono::steady_clock::time_point t);
};

// The process's login sessions: 30 idle minutes, at most 10,000, at most 100 of one user.
extern HttpSessions httpSessions;
