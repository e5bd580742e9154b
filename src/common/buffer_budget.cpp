#include "common/buffer_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/limits.hpp"

namespace {

// Below this an account is never shed: closing it would free next to nothing.
// Also the step in which the total follows an account.
constexpr int64_t smallHolder = 64 << 10;

std::atomic<int64_t> budget{256 << 20};
std::atomic<int64_t> total{0};      // bytes of the open accounts
std::atomic<int64_t> beingShed{0};  // of those, held by shed accounts: on their way out

int64_t cgroupLimit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string text;
  if (!(in >> text) || text == "max") return 0;
  try {
    return std::stoll(text);
  } catch (...) {
    return 0;
  }
}

}  // namespace

struct BudgetTable {
  std::mutex mutex;  // the list, and each account's shed fields
  BufferAccount* first = nullptr;

  void add(BufferAccount* a) {
    a->next = first;
    if (first) first->prev = a;
    first = a;
  }
  void remove(BufferAccount* a) {
    if (a->prev) a->prev->next = a->next;
    if (a->next) a->next->prev = a->prev;
    if (first == a) first = a->next;
  }

  // Sheds the largest holders until the others fit in the budget.
  void shedLargest() {
    std::vector<std::pair<std::function<void(int64_t)>, int64_t>> shed;
    {
      std::lock_guard lock(mutex);
      int64_t over = total.load() - beingShed.load() - budget.load();
      if (over <= 0) return;
      std::vector<std::pair<int64_t, BufferAccount*>> holders;
      for (BufferAccount* a = first; a; a = a->next) {
        int64_t held = a->held();
        if (!a->isShed && held >= smallHolder) holders.emplace_back(held, a);
      }
      std::sort(holders.begin(), holders.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
      for (auto [held, a] : holders) {
        if (over <= 0) break;
        a->isShed = true;
        a->shedCounted = held;
        beingShed += held;
        over -= held;
        shed.emplace_back(a->shed, held);
      }
    }
    // Outside the lock: a callback may take its connection's locks.
    for (auto& [close, held] : shed)
      if (close) close(held);
  }
};

namespace {
BudgetTable table;
}

BufferAccount::~BufferAccount() {
  if (!isOpen) return;
  std::lock_guard lock(table.mutex);
  table.remove(this);
  total -= reported.load();
  if (isShed) beingShed -= shedCounted.exchange(0);
}

void BufferAccount::open(std::function<void(int64_t)> close) {
  std::lock_guard lock(table.mutex);
  shed = std::move(close);
  table.add(this);
  // Under the lock, with the count: a charge before this counts only here,
  // one after it counts in the total too.
  reported = bytes.load();
  total += reported.load();
  isOpen = true;
}

// Moves the total by what the account gained or lost since it last did, once
// that is a step or more. Whoever moves it looks again after: a change that
// another thread made meanwhile, and left to it, is not lost.
void BufferAccount::report(int64_t now) {
  int64_t last = reported.load(std::memory_order_relaxed);
  if (now - last < smallHolder && last - now < smallHolder) return;
  bool grew = false;
  for (;;) {
    now = bytes.load();
    last = reported.load();
    if (now - last < smallHolder && last - now < smallHolder) break;
    if (!reported.compare_exchange_strong(last, now)) break;  // the winner looks again
    total += now - last;
    grew = grew || now > last;
  }
  if (grew && total.load() - beingShed.load() > budget.load()) table.shedLargest();
}

bool BufferAccount::charge(int64_t n) {
  int64_t now = bytes.fetch_add(n, std::memory_order_relaxed) + n;
  if (isOpen.load(std::memory_order_acquire)) report(now);
  return now <= limits::connectionBytes;
}

void BufferAccount::release(int64_t n) {
  int64_t now = bytes.fetch_sub(n, std::memory_order_relaxed) - n;
  if (!isOpen.load(std::memory_order_acquire)) return;
  report(now);
  if (!isShed.load(std::memory_order_relaxed)) return;
  // What a shed account gives back is no longer on its way out.
  int64_t counted = shedCounted.load();
  while (counted > 0 && !shedCounted.compare_exchange_weak(counted, counted - std::min(counted, n))) {
  }
  if (counted > 0) beingShed -= std::min(counted, n);
}

void setBufferBudget(int64_t bytes) { budget = bytes; }
int64_t bufferBudget() { return budget; }
int64_t bufferedBytes() { return total; }

int64_t defaultBufferBudget() {
  int64_t memory = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  if (int64_t group = cgroupLimit(); group > 0 && (memory <= 0 || group < memory)) memory = group;
  return std::max<int64_t>(memory / 4, 64 << 20);
}
