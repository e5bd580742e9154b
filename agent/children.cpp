/*
 * Turns SIGCHLD into wake-ups for coroutines that wait for a process to end. The signal handler
 * collects ended children and arms itself again; a child found in the watch table gets its status
 * stored and the timers of its waiters cancelled.
 */
#include "children.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

ChildExit::ChildExit(asio::any_io_executor ex, pid_t pid) : pid_(pid), ex_(ex) {}

asio::awaitable<int> ChildExit::wait() {
  co_await waitUntil(asio::steady_timer::time_point::max());
  co_return status_;
}

asio::awaitable<bool> ChildExit::waitFor(std::chrono::milliseconds limit) {
  co_await waitUntil(asio::steady_timer::clock_type::now() + limit);
  co_return exited_;
}

// The timer lives in this coroutine's frame and is listed by address, so finish() can wake it by
// cancelling; the entry goes before the frame does, or finish() would reach a dead timer.
asio::awaitable<void> ChildExit::waitUntil(asio::steady_timer::time_point until) {
  if (exited_) co_return;
  asio::steady_timer timer(ex_, until);
  waiters_.push_back(&timer);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::erase(waiters_, &timer);
}

void ChildExit::killGroup(int sig) const {
  if (!exited_) ::kill(-pid_, sig);
}

void ChildExit::kill(int sig) const {
  if (!exited_) ::kill(pid_, sig);
}

void ChildExit::finish(int status) {
  exited_ = true;
  status_ = status;
  for (auto* w : waiters_) w->cancel();
}

Children::Children(asio::any_io_executor ex) : ex_(ex), sigchld_(ex, SIGCHLD) { arm(); }

std::shared_ptr<ChildExit> Children::watch(pid_t pid) {
  auto child = std::make_shared<ChildExit>(ex_, pid);
  watched_[pid] = child;
  return child;
}

void Children::arm() {
  sigchld_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    reap();
    arm();
  });
}

// Pending SIGCHLDs merge into one, hence the loop. The status of an unwatched pid is dropped.
void Children::reap() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (auto it = watched_.find(pid); it != watched_.end()) {
      auto child = std::move(it->second);
      watched_.erase(it);
      child->finish(status);
    }
  }
}

int exitCode(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
