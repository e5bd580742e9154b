/*
 * Keeps login sessions and failure counts in Redis, where several nodes can share them. Each call
 * first tests `registry.up()` and gives up at once when it is down, so the caller can turn to its
 * own tables. Updates that read before they write run as Lua scripts, which Redis executes
 * atomically, so two nodes cannot interleave inside one.
 */
#include "services/shared_logins.hpp"

#include <algorithm>

#include "net/redis.hpp"
#include "relay/registry.hpp"
#include "services/login_throttle.hpp"

namespace shared {

namespace {

using namespace std::chrono_literals;

constexpr auto idleLimit = 30min;  // as the node's own table
// With a 101st live session the script finds one too many and drops the one filed earliest.
constexpr size_t perUser = 100;
// One string per session, holding the user's name.
const std::string sessionPrefix = "didir:login:";
// One sorted set per user: session ids scored by the time they were filed.
const std::string userPrefix = "didir:logins:";
// One hash per address or user name: `f` counts failures, `open` is when tries may resume.
const std::string throttlePrefix = "didir:throttle:";

std::string millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

// Wall-clock time, because a steady clock's values mean nothing on another node. The nodes' clocks
// must roughly agree for the waits to be right.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Past `perUser` live sessions of one user, the oldest are dropped; the set
// of a user's sessions is cleared of expired ones only then.
const char* const createScript = R"(
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
redis.call('PEXPIRE', KEYS[2], ARGV[3])
local limit = tonumber(ARGV[5])
if redis.call('ZCARD', KEYS[2]) > limit then
  for _, old in ipairs(redis.call('ZRANGE', KEYS[2], 0, -1)) do
    if redis.call('EXISTS', ARGV[6] .. old) == 0 then redis.call('ZREM', KEYS[2], old) end
  end
  local over = redis.call('ZCARD', KEYS[2]) - limit
  if over > 0 then
    for _, old in ipairs(redis.call('ZRANGE', KEYS[2], 0, over - 1)) do redis.call('DEL', ARGV[6] .. old) end
    redis.call('ZREMRANGEBYRANK', KEYS[2], 0, over - 1)
  end
end
return 1
)";

// The policy of LoginThrottle, counted in Redis: its expiry forgets a key.
const char* const failScript = R"(
local now = tonumber(ARGV[1])
local free = tonumber(ARGV[2])
for _, k in ipairs(KEYS) do
  local f = tonumber(redis.call('HGET', k, 'f') or '0') + 1
  local open = 0
  if f > free then open = now + math.min(1000 * 2 ^ math.min(f - free - 1, 6), tonumber(ARGV[3])) end
  redis.call('HSET', k, 'f', f, 'open', string.format('%d', open))
  redis.call('PEXPIRE', k, ARGV[4])
end
return 1
)";

}  // namespace

boost::asio::awaitable<bool> fileSession(std::string id, std::string user) {
  if (!registry.up()) co_return false;
  // The order is the script's: two keys, then ARGV[1] to ARGV[6]. The prefix goes along so that
  // the script can build the keys of older sessions from their bare ids.
  std::vector<std::string> args =
      redisArgs("EVAL", createScript, "2", sessionPrefix + id, userPrefix + user, id, user, millis(idleLimit),
                std::to_string(nowMillis()), std::to_string(perUser), sessionPrefix);
  RedisReply reply = co_await registry.client().command(args);
  co_return !reply.failed();
}

boost::asio::awaitable<std::optional<std::optional<std::string>>> sessionUser(std::string id) {
  if (!registry.up()) co_return std::nullopt;
  // GETEX reads and renews the expiry in one command, so the session cannot lapse between the two.
  std::vector<std::string> args = redisArgs("GETEX", sessionPrefix + id, "PX", millis(idleLimit));
  RedisReply reply = co_await registry.client().command(args);
  if (reply.failed()) co_return std::nullopt;
  if (reply.type != RedisReply::Type::string) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(reply.str));
}

boost::asio::awaitable<std::optional<std::chrono::milliseconds>> throttleWait(std::string address, std::string user) {
  if (!registry.up()) co_return std::nullopt;
  std::vector<std::vector<std::string>> commands;
  commands.push_back(redisArgs("HGET", throttlePrefix + "a:" + address, "open"));
  commands.push_back(redisArgs("HGET", throttlePrefix + "u:" + user, "open"));
  std::vector<RedisReply> replies = co_await registry.client().pipeline(commands);
  int64_t now = nowMillis(), wait = 0;
  for (const RedisReply& r : replies) {
    // One failed reply voids both, so the caller does not act on half an answer.
    if (r.failed()) co_return std::nullopt;
    // A missing field is no string and adds no wait; a stored 0 gives a negative difference that
    // `max` discards. With `open` 5000 and `now` 4000 the wait is 1000 ms.
    if (r.type == RedisReply::Type::string)
      wait = std::max<int64_t>(wait, std::strtoll(r.str.c_str(), nullptr, 10) - now);
  }
  co_return std::chrono::milliseconds(wait);
}

boost::asio::awaitable<bool> throttleFailed(std::string address, std::string user) {
  if (!registry.up()) co_return false;
  // The limits come from `LoginThrottle`, but the 1 s start and the cap of six doublings are
  // written in the script too, so a change there needs both. The 7th failure closes for 2000 ms.
  std::vector<std::string> args =
      redisArgs("EVAL", failScript, "2", throttlePrefix + "a:" + address, throttlePrefix + "u:" + user,
                std::to_string(nowMillis()), std::to_string(LoginThrottle::freeFailures),
                millis(std::chrono::duration_cast<std::chrono::milliseconds>(LoginThrottle::maxDelay)),
                millis(std::chrono::duration_cast<std::chrono::milliseconds>(LoginThrottle::forgetAfter)));
  RedisReply reply = co_await registry.client().command(args);
  co_return !reply.failed();
}

// Reports nothing back: if the delete fails, the keys still lapse by their own expiry.
boost::asio::awaitable<void> throttleSucceeded(std::string address, std::string user) {
  if (!registry.up()) co_return;
  std::vector<std::string> args = redisArgs("DEL", throttlePrefix + "a:" + address, throttlePrefix + "u:" + user);
  co_await registry.client().command(args);
}

}  // namespace shared
