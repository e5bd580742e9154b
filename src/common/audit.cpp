/*
 * Builds audit lines as JSON text and appends them to a file from a background thread. A caller
 * fills an AuditRecord, and record() queues the finished line under the mutex. The writer swaps
 * the whole queue out and writes it with the mutex released, so callers do not wait for the disk.
 * Until open() has succeeded, record() and reopen() do nothing.
 */
#include "common/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/json_text.hpp"

AuditLog audit;

namespace {

std::string utcNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  gmtime_r(&ts.tv_sec, &parts);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // Cuts to whole milliseconds: 987654321 ns is written as ".987Z".
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", ts.tv_nsec / 1000000);
  return text;
}

int openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses lines, never the relay
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

AuditRecord::AuditRecord(std::string_view event) {
  text = "{\"time\":\"" + utcNow() + "\",\"event\":";
  appendJsonString(text, event);
}

AuditRecord& AuditRecord::add(std::string_view key, std::string_view value) {
  text.push_back(',');
  appendJsonString(text, key);
  text.push_back(':');
  appendJsonString(text, value);
  return *this;
}

AuditRecord& AuditRecord::add(std::string_view key, int64_t value) {
  text.push_back(',');
  appendJsonString(text, key);
  text.push_back(':');
  text += std::to_string(value);
  return *this;
}

AuditLog::~AuditLog() {
  if (!thread.joinable()) return;
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  thread.join();
}

std::string AuditLog::open(const std::string& file) {
  // Opened here only to report a failure to the caller; the writer thread opens the file again for
  // itself.
  int fd = openAppend(file);
  if (fd < 0) return "audit file " + file + ": " + std::strerror(errno);
  ::close(fd);
  path = file;
  isOpen = true;
  thread = std::thread([this] { writer(); });
  return {};
}

void AuditLog::record(const AuditRecord& r) {
  if (!isOpen) return;
  {
    std::lock_guard lock(mutex);
    // A dropped line is not added to queued, so flush() does not wait for it.
    if (queue.size() >= queueLimit) {
      ++dropped;
      return;
    }
    queue.push_back(r.line());
    ++queued;
  }
  changed.notify_one();
}

void AuditLog::reopen() {
  if (!isOpen) return;
  {
    std::lock_guard lock(mutex);
    reopenDue = true;
  }
  changed.notify_one();
}

void AuditLog::flush() {
  std::unique_lock lock(mutex);
  // Fixed at the call, so lines queued later do not prolong the wait. After 5 s flush() returns
  // even if lines are still unwritten.
  uint64_t target = queued;
  changed.wait_for(lock, std::chrono::seconds(5), [&] { return written >= target; });
}

void AuditLog::writer() {
  int fd = openAppend(path);
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return stopping || reopenDue || !queue.empty(); });
    if (reopenDue) {
      reopenDue = false;
      lock.unlock();
      int next = openAppend(path);
      // The old descriptor is closed only once the new one is open; if opening fails, lines keep
      // going to the old file.
      if (next >= 0) {
        if (fd >= 0) ::close(fd);
        fd = next;
      }
      lock.lock();
    }
    std::deque<std::string> batch;
    batch.swap(queue);
    uint64_t lost = std::exchange(dropped, 0);
    // Lines queued before the stop are still written, since the loop ends only on an empty batch.
    // No drop count is lost either: dropped rises only while the queue is full, and both are taken
    // under the same lock.
    if (batch.empty() && stopping) break;
    lock.unlock();
    std::string bytes;
    if (lost) bytes = AuditRecord("audit_lines_dropped").add("count", static_cast<int64_t>(lost)).line();
    for (const std::string& line : batch) bytes += line;
    if (fd >= 0) writeAll(fd, bytes);
    lock.lock();
    // Counted even if the write failed or no file is open, so that flush() does not wait for lines
    // that are gone.
    written += batch.size();
    changed.notify_all();
  }
  if (fd >= 0) ::close(fd);
}
