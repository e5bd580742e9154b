/*
 * Counts failed logins per address and per user name in one map and derives from each count the
 * time before which tries are refused. A caller asks `wait` before checking a password and reports
 * the outcome afterwards. The helpers `waitFor` and `fail` expect `mutex` to be held.
 */
#include "services/login_throttle.hpp"

#include <algorithm>

LoginThrottle::LoginThrottle(Clock now) : now(std::move(now)) {}

std::chrono::steady_clock::duration LoginThrottle::waitFor(const std::string& key,
                                                           std::chrono::steady_clock::time_point t) {
  auto it = entries.find(key);
  if (it == entries.end()) return {};
  if (t - it->second.last >= forgetAfter) {
    entries.erase(it);
    return {};
  }
  // Within the free failures `openAt` is still the clock's epoch, so the difference is negative
  // and becomes zero.
  return std::max(std::chrono::steady_clock::duration{}, it->second.openAt - t);
}

std::chrono::steady_clock::duration LoginThrottle::wait(const std::string& address, const std::string& user) {
  auto t = now();
  std::lock_guard lock(mutex);
  // The prefixes keep a user name that looks like an address from sharing its entry.
  return std::max(waitFor("a:" + address, t), waitFor("u:" + user, t));
}

void LoginThrottle::fail(const std::string& key, std::chrono::steady_clock::time_point t) {
  if (entries.size() >= capacity)
    std::erase_if(entries, [&](const auto& e) { return t - e.second.last >= forgetAfter; });
  if (entries.size() >= capacity) entries.clear();  // a flood of fresh keys: start over rather than grow
  Entry& e = entries[key];
  if (t - e.last >= forgetAfter) e.failures = 0;
  e.last = t;
  if (++e.failures <= freeFailures) return;
  // The 6th failure gives 0 doublings, 1 s; the 12th gives 6, and its 64 s are cut to 60.
  int doublings = std::min(e.failures - freeFailures - 1, 6);
  e.openAt = t + std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1 << doublings), maxDelay);
}

void LoginThrottle::failed(const std::string& address, const std::string& user) {
  auto t = now();
  std::lock_guard lock(mutex);
  fail("a:" + address, t);
  fail("u:" + user, t);
}

void LoginThrottle::succeeded(const std::string& address, const std::string& user) {
  std::lock_guard lock(mutex);
  entries.erase("a:" + address);
  entries.erase("u:" + user);
}

std::string remoteHost(const std::string& remote) {
  // With the bracket at index 4, three characters are taken, those between the brackets.
  if (!remote.empty() && remote.front() == '[') return remote.substr(1, remote.find(']') - 1);
  return remote.substr(0, remote.rfind(':'));
}
