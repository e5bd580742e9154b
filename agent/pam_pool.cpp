/*
 * Decides whether a user's password is right by running PAM in a forked child per check. A check
 * first waits out the user's failure delay, then takes one of the slots or queues for it, and
 * gives the slot back when the child is done. The caller's one deadline bounds all these waits,
 * and running out of it yields busy, which starts no delay.
 */
#include "pam_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "identity.hpp"
#include "pam_check.hpp"

namespace asio = boost::asio;
using Clock = asio::steady_timer::clock_type;

asio::awaitable<PamVerdict> PamPool::check(std::string user, std::string password, Clock::time_point deadline) {
  // Keeps the pool alive while this coroutine is suspended.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Checked again once a slot is ours: a guess that queued behind a failed
  // one for the same user must wait out that failure's delay too.
  for (;;) {
    if (auto it = notBefore_.find(user); it != notBefore_.end() && it->second > Clock::now()) {
      // The delay outlasts the deadline, so waiting would be pointless.
      if (it->second > deadline) co_return PamVerdict::busy;
      asio::steady_timer pause(ex, it->second);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!co_await acquire(deadline)) co_return PamVerdict::busy;
    if (auto it = notBefore_.find(user); it == notBefore_.end() || it->second <= Clock::now()) break;
    release();
  }
  PamVerdict v = co_await runCheck(user, password, deadline);
  release();
  if (v == PamVerdict::refused) {
    auto now = Clock::now();
    // Expired entries go, so the map does not grow with every name ever tried.
    std::erase_if(notBefore_, [&](const auto& entry) { return entry.second <= now; });
    notBefore_[user] = now + failureDelay;
  }
  co_return v;
}

asio::awaitable<bool> PamPool::acquire(Clock::time_point deadline) {
  if (running_ < slots) {
    ++running_;
    co_return true;
  }
  if (waiting_.size() >= queueLimit) co_return false;
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
  waiting_.push_back(w);
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Timed out: it leaves the queue, unless release() has already removed it.
  if (!w->granted) std::erase(waiting_, w);
  co_return w->granted;
}

void PamPool::release() {
  // The slot passes straight to the next in line.
  while (!waiting_.empty()) {
    auto w = std::move(waiting_.front());
    waiting_.pop_front();
    if (w->timer.expiry() <= Clock::now()) continue;  // its deadline has passed
    // running_ stays as it is, since the slot only changes hands.
    w->granted = true;
    w->timer.cancel();
    return;
  }
  --running_;
}

asio::awaitable<PamVerdict> PamPool::runCheck(const std::string& user, const std::string& password,
                                              Clock::time_point deadline) {
  // PAM blocks (and sleeps after a failure): it runs in a child.
  pid_t pid = ::fork();
  if (pid < 0) co_return PamVerdict::busy;
  if (pid == 0) {
    resetChildSignals();
    int devnull = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(devnull, fd);
    closeFdsFrom(3);
    ::_exit(pamAccepts(ctx_.options.pamService, user, password) ? 0 : 1);
  }
  auto child = ctx_.children.watch(pid);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!co_await child->waitFor(std::max(left, std::chrono::milliseconds(0)))) {
    // The child is killed and waited for before the slot is released, so a late check still counts
    // against the limit.
    child->kill(SIGKILL);
    co_await child->wait();
    co_return PamVerdict::busy;
  }
  co_return exitCode(child->status()) == 0 ? PamVerdict::accepted : PamVerdict::refused;
}
