#pragma once
// The audit trail of -audit FILE: one JSON object per line. Recording never
// waits for the disk: lines go to a bounded queue that a thread of its own
// writes out, and a full queue drops lines (counted in the next line written).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// One record under construction: {"time":…,"event":…, fields in order}.
class AuditRecord {
 public:
  explicit AuditRecord(std::string_view event);
  AuditRecord& add(std::string_view key, std::string_view value);
  AuditRecord& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  AuditRecord& add(std::string_view key, int64_t value);
  std::string line() const { return text + "}\n"; }

 private:
  std::string text;
};

class AuditLog {
 public:
  ~AuditLog();
  // Opens `path` for appending and starts the writer; empty text on success.
  std::string open(const std::string& path);
  bool enabled() const { return isOpen; }
  // Queues the record; never blocks on the file. A no-op without -audit.
  void record(const AuditRecord& r);
  // Reopens the file by name at the next write (after logrotate's rename).
  void reopen();
  // Waits until everything queued so far is written (tests, shutdown).
  void flush();

 private:
  static constexpr std::size_t queueLimit = 10000;  // lines waiting; beyond, lines are dropped

  void writer();

  std::string path;
  bool isOpen = false;  // set once before any record
  std::mutex mutex;     // guards the fields below
  std::condition_variable changed;
  std::deque<std::string> queue;
  uint64_t dropped = 0;
  uint64_t queued = 0, written = 0;
  bool reopenDue = false;
  bool stopping = false;
  std::thread thread;
};

// The process's audit trail.
extern AuditLog audit;
