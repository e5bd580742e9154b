/*
 * Records in Redis, under keys that expire, which node holds which device, and looks devices up
 * there. claim() files an entry and release() deletes it, while the two loops launched by start()
 * keep the node's key and its device entries from expiring. list() and find() accept an entry only
 * while its node's key exists. The map `held` links claim(), release() and refreshDevices(): its
 * value names one connection, so an entry since filed by another is neither refreshed nor deleted
 * on behalf of the old one. start() sets the shared fields without a lock and so must come before
 * other use.
 */
#include "relay/registry.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "common/rlog.hpp"
#include "net/redis.hpp"
#include "relay/broker.hpp"
#include "relay/connection.hpp"
#include "relay/relay.hpp"

namespace asio = boost::asio;

Registry registry;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t batch = 500;  // keys per script call or MGET

const std::string devicePrefix = "didir:dev:";
const std::string nodePrefix = "didir:node:";

// The scripts and SET take expiries in milliseconds (PX): 30 s becomes "30000".
std::string millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

// Takes the id unless its holder's node is alive; `ARGV[3]` names this node
// when it does not hold the id itself, so that its own stale entry (a release
// that Redis missed) does not lock the device out.
const char* const claimScript = R"(
local v = redis.call('GET', KEYS[1])
if v then
  local owner = string.match(v, '^([^\t]*)')
  if owner ~= ARGV[3] and redis.call('EXISTS', ARGV[4] .. owner) == 1 then return 0 end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)";

// Refreshes the node's own entries and files again those that Redis lost (a
// restart); answers the indexes of entries that another connection now holds.
const char* const refreshScript = R"(
local ttl = ARGV[#ARGV]
local lost = {}
for i, k in ipairs(KEYS) do
  local v = redis.call('GET', k)
  if v == ARGV[i] then redis.call('PEXPIRE', k, ttl)
  elseif not v then redis.call('SET', k, ARGV[i], 'PX', ttl)
  else lost[#lost + 1] = i end
end
return lost
)";

// Compares and deletes in one script, which Redis runs with no other command in between; with a
// separate GET and DEL, an entry filed between them by another connection could be lost.
const char* const releaseScript = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)";

// Unique among every connection of every node: a random stem per process and a counter.
std::string newToken() {
  // Made once, on the first call; the language makes that initialisation thread-safe. Eight bytes
  // give 16 hex digits, high half first: 0xa7 becomes "a7".
  static const std::string stem = [] {
    unsigned char bytes[8] = {};
    RAND_bytes(bytes, sizeof bytes);
    std::string hex;
    for (unsigned char b : bytes) {
      hex.push_back("0123456789abcdef"[b >> 4]);
      hex.push_back("0123456789abcdef"[b & 15]);
    }
    return hex;
  }();
  static std::atomic<uint64_t> counter{0};
  return stem + "-" + std::to_string(++counter);
}

// "node\ttoken\ttimestamp\taddress\tdescription"
std::optional<RegistryEntry> parseEntry(std::string devid, const std::string& value) {
  size_t a = value.find('\t');
  size_t b = a == std::string::npos ? a : value.find('\t', a + 1);
  size_t c = b == std::string::npos ? b : value.find('\t', b + 1);
  size_t d = c == std::string::npos ? c : value.find('\t', c + 1);
  // A failed search makes the later ones fail too, so this one test rejects a value with fewer
  // than four tabs. Further tabs stay in the description, which is why it comes last.
  if (d == std::string::npos) return std::nullopt;
  RegistryEntry e;
  e.devid = std::move(devid);
  e.node = value.substr(0, a);
  // In "n1\tab-7\t1700000000\thost:80\tlab" the tabs are at 2, 7, 18 and 26, so this takes 18 - 7
  // - 1 = 10 characters from position 8. The token between the first two tabs is not kept.
  e.timestamp = std::strtoll(value.substr(b + 1, c - b - 1).c_str(), nullptr, 10);
  e.address = value.substr(c + 1, d - c - 1);
  e.description = value.substr(d + 1);
  return e;
}

// Not a lambda: g++ 12 mishandles a coroutine lambda's captures.
asio::awaitable<void> withdraw(RedisClient& redis, std::string key, std::string value) {
  // The key and value are the coroutine's own copies, as release() may have returned and its
  // connection gone before the reply comes. The reply is ignored: an entry that was not deleted
  // still expires.
  std::vector<std::string> args = redisArgs("EVAL", releaseScript, "1", std::move(key), std::move(value));
  co_await redis.command(args);
}

}  // namespace

std::string Registry::start(asio::any_io_executor ex, std::shared_ptr<Broker> br, const std::string& url,
                            std::string node, std::string address, std::string secret) {
  std::string error;
  RedisUrl parsed = parseRedisUrl(url, error);
  if (!error.empty()) return error;
  // A tab in the name would shift the fields that parseEntry() splits at tabs.
  if (node.empty() || node.find_first_of("\t\n ") != std::string::npos)
    return "-node " + node + ": a name without blanks is needed";
  if (address.empty()) return "-advertise is needed with -redis: the other nodes must reach this one";
  // From here enabled() is true. Both loops dereference this pointer, so it must be set before
  // they are spawned.
  redis = std::make_unique<RedisClient>(ex, std::move(parsed));
  broker = std::move(br);
  nodeName = std::move(node);
  nodeAddress = std::move(address);
  clusterSecret = std::move(secret);
  redis->start();
  asio::co_spawn(ex, refreshNode(), asio::detached);
  asio::co_spawn(ex, refreshDevices(), asio::detached);
  return {};
}

bool Registry::up() const { return redis && redis->up(); }

bool Registry::isSecret(const std::string* given) const {
  // CRYPTO_memcmp reads the same length from both sides, so the sizes must be equal first. An
  // empty cluster secret matches nothing, and a null `given` is refused.
  return enabled() && !clusterSecret.empty() && given && given->size() == clusterSecret.size() &&
         CRYPTO_memcmp(given->data(), clusterSecret.data(), given->size()) == 0;
}

asio::awaitable<bool> Registry::claim(std::shared_ptr<Connection> c) {
  if (!enabled()) co_return true;
  // The field order must match parseEntry(). The token makes two connections of one device differ
  // even when they connect in the same second.
  std::string value = nodeName + "\t" + newToken() + "\t" + std::to_string(c->info.timestamp) + "\t" + nodeAddress +
                      "\t" + c->info.description;
  // If the broker does not know the id, an entry under this node's name is a leftover and the
  // script may overwrite it. If the broker does know it, the name is withheld, and the entry
  // stands while this node's key exists.
  bool heldHere = broker->findDevice(c->info.devid) != nullptr;
  std::vector<std::string> args = redisArgs("EVAL", claimScript, "1", devicePrefix + c->info.devid, value,
                                            millis(deviceExpiry), heldHere ? "" : nodeName, nodePrefix);
  RedisReply reply = co_await redis->command(args);
  // Only a plain 0 from the script refuses the device. An error falls through, so the entry still
  // gets into `held` and refreshDevices() can file it later.
  if (reply.type == RedisReply::Type::integer && reply.integer == 0) co_return false;
  if (reply.failed() && !reply.str.starts_with("didir:")) rlog.println("Redis: " + reply.str);
  c->claim = value;
  {
    std::lock_guard lock(heldMutex);
    // Replaces an earlier connection's record for this id; that connection's release() then finds
    // a different value and leaves this one alone.
    held[c->info.devid] = Held{value, c};
  }
  co_return true;
}

void Registry::release(const Connection& c) {
  // An empty claim means that claim() filed nothing for this connection.
  if (!enabled() || c.claim.empty()) return;
  {
    std::lock_guard lock(heldMutex);
    auto it = held.find(c.info.devid);
    if (it != held.end() && it->second.value == c.claim) held.erase(it);
  }
  if (!redis->up()) return;  // the entry expires; a reconnecting device takes it over from this node
  // Passes copies of the key and value, not `c`, which need not outlive this call.
  asio::co_spawn(broker->state->strand, withdraw(*redis, devicePrefix + c.info.devid, c.claim), asio::detached);
}

asio::awaitable<void> Registry::refreshNode() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    // Filed as soon as Redis is up: until then this node's entries count as a dead node's.
    bool filed = false;
    if (redis->up()) {
      // This key is the sign of life that claimScript, list() and find() look for.
      std::vector<std::string> args = redisArgs("SET", nodePrefix + nodeName, nodeAddress, "PX", millis(nodeExpiry));
      RedisReply reply = co_await redis->command(args);
      filed = !reply.failed();
    }
    // A key that lives 6 s and is set every 2 s outlasts a short outage. After a failure the next
    // try comes in 100 ms, because without the key other nodes treat this one as dead.
    timer.expires_after(filed ? std::chrono::duration_cast<std::chrono::milliseconds>(nodeRefresh)
                              : std::chrono::milliseconds(100));
    co_await timer.async_wait(useTuple);
  }
}

asio::awaitable<void> Registry::refreshDevices() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  bool wasUp = false;
  for (;;) {
    // Soon after Redis comes back, not a whole period later: a restarted
    // Redis knows none of this node's devices.
    for (int waited = 0; waited < deviceRefresh / nodeRefresh; ++waited) {
      // The wait is cut into 10 / 2 = 5 steps of 2 s, so that Redis coming back is noticed at the
      // next step. As wasUp starts false, the first refresh also comes early.
      timer.expires_after(nodeRefresh);
      co_await timer.async_wait(useTuple);
      if (redis->up() && !wasUp) break;
      wasUp = redis->up();
    }
    wasUp = redis->up();
    if (!wasUp) continue;
    std::vector<std::pair<std::string, Held>> mine;
    {
      std::lock_guard lock(heldMutex);
      // An entry whose connection is gone without a release (it ended
      // before the broker saw it) lapses with its expiry.
      std::erase_if(held, [](const auto& entry) { return entry.second.client.expired(); });
      // Works on a copy, so that the mutex is not held across the awaits below and claim() and
      // release() can go on meanwhile.
      mine.assign(held.begin(), held.end());
    }
    for (size_t from = 0; from < mine.size(); from += batch) {
      // With 1200 entries the batches are 0 to 500, 500 to 1000 and 1000 to 1200, `to` excluded.
      size_t to = std::min(mine.size(), from + batch);
      std::vector<std::string> args = redisArgs("EVAL", refreshScript, std::to_string(to - from));
      for (size_t i = from; i < to; ++i) args.push_back(devicePrefix + mine[i].first);
      // The values must follow in the same order as the keys, with the expiry last: the script
      // pairs ARGV[i] with KEYS[i] and reads the expiry from the end.
      for (size_t i = from; i < to; ++i) args.push_back(mine[i].second.value);
      args.push_back(millis(deviceExpiry));
      RedisReply reply = co_await redis->command(args);
      // Another kind of reply means that the call failed; the remaining batches wait for the next
      // round.
      if (reply.type != RedisReply::Type::array) break;
      // Both sides held the id while Redis was away: the one filed first keeps it.
      for (const RedisReply& index : reply.elements) {
        // Lua counts from 1 within the batch: index 3 in the batch that starts at 500 is
        // mine[502].
        size_t i = from + static_cast<size_t>(index.integer) - 1;
        if (i >= to) continue;
        // The connection may have ended during the await; lock() keeps a living one alive through
        // close() and skips one that is gone.
        if (auto c = mine[i].second.client.lock()) {
          rlog.println("ID conflicting:", c->info.devid);
          c->close();
        }
      }
    }
  }
}

asio::awaitable<std::optional<std::vector<RegistryEntry>>> Registry::list() {
  {
    std::lock_guard lock(listMutex);
    // Checked before up(), so a listing less than a second old is served even if Redis has just
    // gone. The lock does not cover the queries below, so callers that miss together each run
    // their own.
    if (listing && std::chrono::steady_clock::now() - listedAt < listingAge) co_return *listing;
  }
  if (!up()) co_return std::nullopt;
  std::vector<std::string> keys;
  std::string cursor = "0";
  // SCAN both starts and finishes with cursor "0", so the test has to come after the first call.
  do {
    std::vector<std::string> args = redisArgs("SCAN", cursor, "MATCH", devicePrefix + "*", "COUNT", "1000");
    RedisReply reply = co_await redis->command(args);
    if (reply.type != RedisReply::Type::array || reply.elements.size() != 2) co_return std::nullopt;
    cursor = reply.elements[0].str;
    for (auto& key : reply.elements[1].elements) keys.push_back(std::move(key.str));
  } while (cursor != "0");
  // unique() removes only neighbouring repeats, so the sort must come first; it also puts the
  // result in order of id.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());  // SCAN may repeat a key
  std::vector<RegistryEntry> entries;
  std::set<std::string> nodes;
  for (size_t from = 0; from < keys.size(); from += batch) {
    std::vector<std::string> args = redisArgs("MGET");
    size_t to = std::min(keys.size(), from + batch);
    args.insert(args.end(), keys.begin() + from, keys.begin() + to);
    RedisReply reply = co_await redis->command(args);
    if (reply.type != RedisReply::Type::array) co_return std::nullopt;
    // MGET answers in the order of its keys, so element i belongs to keys[from + i].
    for (size_t i = 0; i < reply.elements.size() && from + i < to; ++i) {
      if (reply.elements[i].type != RedisReply::Type::string) continue;  // expired since the scan
      auto e = parseEntry(keys[from + i].substr(devicePrefix.size()), reply.elements[i].str);
      if (!e) continue;
      nodes.insert(e->node);
      entries.push_back(std::move(*e));
    }
  }
  // Entries of a node that stopped refreshing its own key are not listed:
  // its devices are reconnecting elsewhere.
  std::vector<std::string> args = redisArgs("MGET");
  for (const auto& n : nodes) args.push_back(nodePrefix + n);
  std::set<std::string> alive;
  // Redis rejects an MGET without keys, so with no entries the question is skipped and an empty
  // listing is returned and cached.
  if (!nodes.empty()) {
    RedisReply reply = co_await redis->command(args);
    if (reply.type != RedisReply::Type::array) co_return std::nullopt;
    size_t i = 0;
    // A std::set iterates in a fixed order, so reply i belongs to the i-th name added to args
    // above.
    for (const auto& n : nodes)
      if (i < reply.elements.size() && reply.elements[i++].type == RedisReply::Type::string) alive.insert(n);
  }
  std::erase_if(entries, [&](const RegistryEntry& e) { return !alive.contains(e.node); });
  auto fresh = std::make_shared<const std::vector<RegistryEntry>>(std::move(entries));
  {
    std::lock_guard lock(listMutex);
    listing = fresh;
    listedAt = std::chrono::steady_clock::now();
  }
  // `fresh` keeps the vector alive, so it can be copied without the lock even if another caller
  // replaces `listing`.
  co_return *fresh;
}

asio::awaitable<std::optional<RegistryEntry>> Registry::find(const std::string& devid) {
  if (!up()) co_return std::nullopt;
  std::vector<std::string> args = redisArgs("GET", devicePrefix + devid);
  RedisReply reply = co_await redis->command(args);
  if (reply.type != RedisReply::Type::string) co_return std::nullopt;
  auto e = parseEntry(devid, reply.str);
  if (!e) co_return std::nullopt;
  // A device entry can outlast its node, as it lives up to 30 s and the node's key only 6 s, so
  // finding the entry alone does not show that the device is reachable.
  args = redisArgs("EXISTS", nodePrefix + e->node);
  RedisReply alive = co_await redis->command(args);
  if (alive.type != RedisReply::Type::integer || alive.integer != 1) co_return std::nullopt;
  co_return e;
}
