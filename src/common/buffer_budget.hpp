#pragma once
// The process-wide budget for buffered message bytes: what waits to be
// written to peers, messages being received and request bodies being read.
// Each connection counts what it holds in an account; when all of them
// together pass the budget, the accounts that hold the most are shed (their
// connections closed) until the rest fits. Small holders are never shed, and
// the total follows each account in steps of 64 KiB, so that the counter
// every thread shares moves only with large amounts.

#include <atomic>
#include <cstdint>
#include <functional>

class BufferAccount {
 public:
  BufferAccount() = default;
  ~BufferAccount();  // what it still holds leaves the budget
  BufferAccount(const BufferAccount&) = delete;
  BufferAccount& operator=(const BufferAccount&) = delete;

  // Enters the account in the budget. `shed` closes the connection when the
  // budget sheds it, given the bytes the account held: called at most once,
  // from any thread, possibly after the account is gone, so it may hold only
  // what outlives the account (a weak pointer). Until then only the
  // account's own count moves.
  void open(std::function<void(int64_t held)> shed);
  // False once the account holds more than limits::connectionBytes.
  bool charge(int64_t n);
  void release(int64_t n);
  int64_t held() const { return bytes.load(std::memory_order_relaxed); }

 private:
  friend struct BudgetTable;
  void report(int64_t now);

  std::atomic<int64_t> bytes{0};
  // Of `bytes`, what the total holds: it follows in steps, so that small
  // messages cost no shared counter.
  std::atomic<int64_t> reported{0};
  std::atomic<bool> isOpen{false};
  std::function<void(int64_t)> shed;
  std::atomic<bool> isShed{false};      // set under the table lock: its bytes are expected to go
  std::atomic<int64_t> shedCounted{0};  // of those, not yet released
  BufferAccount* prev = nullptr;
  BufferAccount* next = nullptr;
};

// Set once at start-up, before any connection.
void setBufferBudget(int64_t bytes);
int64_t bufferBudget();
// Held by every open account together.
int64_t bufferedBytes();
// A quarter of the memory the process may use (the machine's, or its
// cgroup's when lower), and at least 64 MiB.
int64_t defaultBufferBudget();
