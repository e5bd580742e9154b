#include "services/sessions.hpp"

#include <openssl/rand.h>

using namespace std::chrono_literals;

HttpSessions httpSessions(30min, 10000);

HttpSessions::HttpSessions(std::chrono::nanoseconds idleLimit, size_t capacity, Clock now)
    : idleLimit(idleLimit), capacity(capacity), now(std::move(now)) {}

std::optional<std::string> HttpSessions::create() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(hex[b >> 4]);
    id.push_back(hex[b & 15]);
  }
  auto t = now();
  std::lock_guard lock(hsMutex);
  dropExpired(t);
  while (sessions.size() >= capacity && !recency.empty()) {
    sessions.erase(recency.back());
    recency.pop_back();
  }
  recency.push_front(id);
  sessions[id] = Entry{HttpSession{idleLimit, t}, recency.begin()};
  return id;
}

bool HttpSessions::check(const std::string& id) {
  auto t = now();
  std::lock_guard lock(hsMutex);
  auto it = sessions.find(id);
  if (it == sessions.end()) return false;
  Entry& entry = it->second;
  if (t - entry.session.lastUsed >= entry.session.active) {
    recency.erase(entry.place);
    sessions.erase(it);
    return false;
  }
  entry.session.active = idleLimit;
  entry.session.lastUsed = t;
  recency.splice(recency.begin(), recency, entry.place);
  return true;
}

size_t HttpSessions::size() const {
  std::lock_guard lock(hsMutex);
  return sessions.size();
}

// The least recently used sessions are the longest idle, so the expired ones are at the back.
void HttpSessions::dropExpired(std::chrono::steady_clock::time_point t) {
  while (!recency.empty()) {
    auto it = sessions.find(recency.back());
    if (t - it->second.session.lastUsed < it->second.session.active) break;
    sessions.erase(it);
    recency.pop_back();
  }
}
