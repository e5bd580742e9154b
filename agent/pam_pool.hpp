#pragma once
// The credential checks of "/cmd", bounded: a few at a time, the rest in a
// queue of stated length, and after a failed check the next one for the same
// user waits, so that guessing a password costs time instead of the device's
// processes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "context.hpp"

enum class PamVerdict { accepted, refused, busy };  // busy: not checked before the deadline

class PamPool : public std::enable_shared_from_this<PamPool> {
 public:
  static constexpr size_t slots = 4;                             // checks running at once
  static constexpr size_t queueLimit = 64;                       // checks waiting for a slot
  static constexpr auto failureDelay = std::chrono::seconds(2);  // before the next check for that user

  explicit PamPool(AgentContext& ctx) : ctx_(ctx) {}
  boost::asio::awaitable<PamVerdict> check(std::string user, std::string password,
                                           boost::asio::steady_timer::time_point deadline);

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex, boost::asio::steady_timer::time_point until) : timer(ex, until) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  boost::asio::awaitable<bool> acquire(boost::asio::steady_timer::time_point deadline);
  void release();
  boost::asio::awaitable<PamVerdict> runCheck(const std::string& user, const std::string& password,
                                              boost::asio::steady_timer::time_point deadline);

  AgentContext& ctx_;
  size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
  std::map<std::string, boost::asio::steady_timer::time_point> notBefore_;
};
