/*
 * Holds the live sessions by id, with a second map from each device to its session ids. open and
 * erase change both maps under one lock, so a lookup from another task finds them in agreement.
 */
#include "relay/session_table.hpp"

#include <algorithm>
#include <utility>

std::shared_ptr<Session> SessionTable::find(std::string_view sid) {
  std::lock_guard lock(mutex);
  auto it = sessions.find(sid);
  return it == sessions.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Session>> SessionTable::ofDevice(const Connection* dev) {
  std::vector<std::shared_ptr<Session>> found;
  std::lock_guard lock(mutex);
  auto it = byDevice.find(dev);
  if (it == byDevice.end()) return found;
  // at() finds every id listed here, because both maps change under the lock held now.
  for (const std::string& sid : it->second) found.push_back(sessions.at(sid));
  return found;
}

Session& SessionTable::open(const std::string& sid, std::shared_ptr<Connection> dev) {
  auto session = std::make_shared<Session>();
  session->dev = std::move(dev);
  std::lock_guard lock(mutex);
  byDevice[session->dev.get()].push_back(sid);
  return *(sessions[sid] = std::move(session));
}

// The index entry goes first, as it->first is gone once the map entry is erased. The table's lock
// is released before the session's is taken, so the two are not held together here.
std::shared_ptr<Session> SessionTable::erase(Map::iterator it) {
  std::shared_ptr<Session> session = it->second;
  {
    std::lock_guard lock(mutex);
    auto dev = byDevice.find(session->dev.get());
    if (dev != byDevice.end()) {
      std::erase(dev->second, it->first);
      if (dev->second.empty()) byDevice.erase(dev);
    }
    sessions.erase(it);
  }
  // A reader that found it before the erase relays nothing more of it.
  std::lock_guard lock(session->mutex);
  session->ended = true;
  return session;
}

std::vector<std::string> SessionTable::idsOf(const Connection* dev) const {
  auto it = byDevice.find(dev);
  return it == byDevice.end() ? std::vector<std::string>() : it->second;
}
