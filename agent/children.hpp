#pragma once
// Reaping child processes without blocking: SIGCHLD through the io_context,
// then waitpid(WNOHANG) until nothing is left.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

// The end of one child process.
class ChildExit {
 public:
  ChildExit(boost::asio::any_io_executor ex, pid_t pid);
  pid_t pid() const { return pid_; }
  bool exited() const { return exited_; }
  int status() const { return status_; }  // as from waitpid
  boost::asio::awaitable<int> wait();
  // True when the child ended within `limit`.
  boost::asio::awaitable<bool> waitFor(std::chrono::milliseconds limit);
  // Signals the child's process group while it is not yet reaped, so that a
  // recycled pid is never hit.
  void killGroup(int sig) const;
  void kill(int sig) const;

 private:
  friend class Children;
  void finish(int status);
  boost::asio::awaitable<void> waitUntil(boost::asio::steady_timer::time_point until);
  pid_t pid_;
  bool exited_ = false;
  int status_ = 0;
  boost::asio::any_io_executor ex_;
  std::vector<boost::asio::steady_timer*> waiters_;  // cancelled on exit
};

class Children {
 public:
  explicit Children(boost::asio::any_io_executor ex);
  // Call right after fork, before anything else can run on the loop.
  std::shared_ptr<ChildExit> watch(pid_t pid);

 private:
  void arm();
  void reap();
  boost::asio::any_io_executor ex_;
  boost::asio::signal_set sigchld_;
  std::map<pid_t, std::shared_ptr<ChildExit>> watched_;
};

// 128 + signal for a child ended by a signal, its exit status otherwise.
int exitCode(int status);
