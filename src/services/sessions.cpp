/*
 * Holds login sessions in a hash map, with a recency list for eviction and a count per user for
 * the bound. All three change together under `hsMutex`, and removals go through `erase` to keep
 * them in step. Each use moves a session to the front of the list, so expiry and eviction work
 * from the back.
 */
#include "services/sessions.hpp"

#include <openssl/rand.h>

using namespace std::chrono_literals;

HttpSessions httpSessions(30min, 10000, std::chrono::steady_clock::now, 100);

HttpSessions::HttpSessions(std::chrono::nanoseconds idleLimit, size_t capacity, Clock now, size_t perUser)
    : idleLimit(idleLimit), capacity(capacity), perUser(perUser ? perUser : capacity), now(std::move(now)) {}

std::optional<std::string> HttpSessions::create(const std::string& user) {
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
  // The user's own oldest goes first, so that one user's logins never push
  // out anyone else's; the scan runs only for a user at the bound.
  if (perUserCount[user] >= perUser) {
    for (auto place = recency.end(); place != recency.begin();) {
      --place;
      auto it = sessions.find(*place);
      if (it->second.session.user == user) {
        // The erase has invalidated `place`, so the walk cannot go on.
        erase(it);
        break;
      }
    }
  }
  while (sessions.size() >= capacity && !recency.empty()) erase(sessions.find(recency.back()));
  recency.push_front(id);
  sessions[id] = Entry{HttpSession{idleLimit, t, user}, recency.begin()};
  // Counted after the evictions, which may have removed this user's entry at zero; the increment
  // then creates it anew.
  ++perUserCount[user];
  return id;
}

std::optional<std::string> HttpSessions::userOf(const std::string& id) {
  auto t = now();
  std::lock_guard lock(hsMutex);
  auto it = sessions.find(id);
  if (it == sessions.end()) return std::nullopt;
  Entry& entry = it->second;
  // A session idle for exactly its limit is already gone, the same boundary as in `dropExpired`.
  if (t - entry.session.lastUsed >= entry.session.active) {
    erase(it);
    return std::nullopt;
  }
  entry.session.active = idleLimit;
  entry.session.lastUsed = t;
  // Splicing relinks the node without copying it, so `entry.place` stays valid.
  recency.splice(recency.begin(), recency, entry.place);
  return entry.session.user;
}

size_t HttpSessions::size() const {
  std::lock_guard lock(hsMutex);
  return sessions.size();
}

// The caller holds `hsMutex` and passes a valid iterator. The session goes last, because the count
// and the list are found through it.
void HttpSessions::erase(std::unordered_map<std::string, Entry>::iterator it) {
  auto count = perUserCount.find(it->second.session.user);
  if (count != perUserCount.end() && --count->second == 0) perUserCount.erase(count);
  recency.erase(it->second.place);
  sessions.erase(it);
}

// The least recently used sessions are the longest idle, so the expired ones are at the back.
void HttpSessions::dropExpired(std::chrono::steady_clock::time_point t) {
  while (!recency.empty()) {
    auto it = sessions.find(recency.back());
    if (t - it->second.session.lastUsed < it->second.session.active) break;
    erase(it);
  }
}
