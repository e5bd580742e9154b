#include "services/command.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>

#include "common/audit.hpp"
#include "common/metrics.hpp"
#include "net/http_post.hpp"
#include "net/query.hpp"
#include "relay/broker.hpp"
#include "relay/connection.hpp"
#include "relay/forward_ws.hpp"
#include "relay/pending_command.hpp"
#include "relay/registry.hpp"
#include "services/command_req.hpp"

namespace {

constexpr auto commandTimeout = std::chrono::seconds(5);
constexpr int binaryMessage = 2;

CommandResult failure(VakuMessage_CommandErr err) {
  CommandResult result;
  result.Err = err;
  result.Msg = VakuMessage_CommandErr_name.at(err);
  return result;
}

CommandResult fromReply(const VakuMessage& reply) {
  CommandResult result;
  result.Err = reply.Err;
  if (auto it = VakuMessage_CommandErr_name.find(reply.Err); it != VakuMessage_CommandErr_name.end())
    result.Msg = it->second;
  result.Code = reply.Code;
  result.Stdout = reply.StdOut;
  result.Stderr = reply.StdErr;
  return result;
}

// Queues the command unless the deadline comes first: a device that stopped
// reading keeps its queue full until it is closed as dead, long after the
// request's deadline. A write given up is withdrawn, so it is never sent.
boost::asio::awaitable<void> queueBy(std::shared_ptr<Connection> dev, std::shared_ptr<const std::string> bytes,
                                     std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  // Both have finished when this resumes. A write that got in just as the
  // timer fired has queued the command, and its reply is then waited for as
  // any other; one cancelled has queued nothing. The timer's result (fired or
  // cancelled) says nothing more.
  auto [order, failure, queued, timerResult] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, dev->sendWhenRoom(binaryMessage, bytes), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order, (void)queued, (void)timerResult;
  if (failure) std::rethrow_exception(failure);
}

// Removes the entry on every way out of the handler.
struct CommandGuard {
  uint32_t id;
  std::shared_ptr<PendingCommand> entry;
  ~CommandGuard() { removeCommand(id, entry); }
};

boost::asio::awaitable<CommandResult> runCommand(Broker& br, const CommandReq& cr,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto dev = br.findDevice(cr.Devid);
  if (!dev) co_return failure(VakuMessage_DEV_OFFLINE);

  auto [id, entry] = registerCommand(dev);
  CommandGuard guard{id, entry};
  VakuMessage msg;
  msg.Version = 2;
  msg.Type = VakuMessage_COMMAND;
  msg.Id = id;
  msg.Name = cr.Cmd;
  msg.Username = cr.Username;
  msg.Password = cr.Password;
  msg.Params = cr.Params;
  msg.Env = cr.Env;
  auto bytes = std::make_shared<const std::string>(VakuMessageInit(msg));
  // A closed connection never replies, and a command not queued by the
  // deadline gets none: either way the wait then ends at the deadline.
  co_await queueBy(dev, bytes, deadline);
  auto reply = co_await waitReply(entry, deadline);
  if (!reply) co_return failure(VakuMessage_TIMEOUT);
  co_return fromReply(*reply);
}

std::atomic<int> waitingNow{0};

const std::string secretHeader = clusterSecretHeader;
const std::string deadlineHeader = "X-Didir-Deadline-Ms";  // what is left of the caller's 5 s

bool fromNode(const http::Request& req) { return registry.isSecret(req.headers.get(secretHeader)); }

// The owner's answer as the caller gets it. A node that cannot be reached
// is as good as a device that is offline.
CommandResult fromOwner(const http::PostResult& posted) {
  if (posted.outcome == http::PostResult::Outcome::timedOut) return failure(VakuMessage_TIMEOUT);
  if (posted.outcome != http::PostResult::Outcome::answered || posted.status != 200)
    return failure(VakuMessage_DEV_OFFLINE);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(posted.body, ec);
  if (ec || !v.is_object()) return failure(VakuMessage_DEV_OFFLINE);
  const boost::json::object& o = v.as_object();
  CommandResult result;
  auto text = [&](const char* key) -> std::string {
    const boost::json::value* f = o.if_contains(key);
    return f && f->is_string() ? std::string(f->as_string()) : std::string();
  };
  auto number = [&](const char* key) -> int32_t {
    const boost::json::value* f = o.if_contains(key);
    return f && f->is_int64() ? static_cast<int32_t>(f->as_int64()) : 0;
  };
  result.Err = number("err");
  result.Msg = text("msg");
  result.Code = number("code");
  result.Stdout = text("stdout");
  result.Stderr = text("stderr");
  return result;
}

// Asks the node that holds the device, once: a forwarded request is never forwarded again.
boost::asio::awaitable<std::optional<CommandResult>> forward(const CommandReq& cr, const std::string& body,
                                                             std::chrono::steady_clock::time_point deadline) {
  if (!registry.enabled()) co_return std::nullopt;
  std::optional<RegistryEntry> owner = co_await registry.find(cr.Devid);
  if (!owner || owner->node == registry.node()) co_return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) co_return failure(VakuMessage_TIMEOUT);
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back(secretHeader, registry.secret());
  headers.emplace_back(deadlineHeader, std::to_string(left.count()));
  headers.emplace_back("Content-Type", "application/json");
  std::string target = "/cmd?devid=" + http::escapeQuery(cr.Devid);
  http::PostResult posted = co_await http::post(owner->address, target, headers, body, deadline);
  co_return fromOwner(posted);
}

metrics::Counter outcome(VakuMessage_CommandErr err) {
  switch (err) {
    case VakuMessage_NONE:
      return metrics::Counter::commandOk;
    case VakuMessage_TIMEOUT:
      return metrics::Counter::commandTimeout;
    case VakuMessage_DEV_OFFLINE:
      return metrics::Counter::commandDeviceOffline;
    case VakuMessage_CMD_REQUIRED:
    case VakuMessage_DEVID_REQUIRED:
      return metrics::Counter::commandInvalid;
    default:
      return metrics::Counter::commandRefused;
  }
}

}  // namespace

int commandsWaiting() { return waitingNow.load(); }

void allowOrigin(http::Response& res) {
  res.headers.set("Access-Control-Allow-Origin", "*");
  res.headers.add("Access-Control-Allow-Headers", "Content-Type");
  res.headers.set("Content-Type", "application/json");
}

boost::asio::awaitable<void> serveCmd(std::shared_ptr<Broker> br, http::Response& res, http::Request& req) {
  auto deadline = req.arrived + commandTimeout;
  ++waitingNow;
  struct Done {
    ~Done() { --waitingNow; }
  } done;
  CommandReq cr = decodeCommandReq(req.body);
  // Among several nodes the address may name the device, for a balancer to
  // route on; the body's id wins. One node alone reads the body only, as always.
  if (cr.Devid.empty() && registry.enabled()) cr.Devid = http::firstValue(http::parseQuery(req.rawQuery), "devid");
  bool forwarded = fromNode(req);
  if (forwarded) {
    // The caller's deadline, not one restarted by the hop.
    const std::string* left = req.headers.get(deadlineHeader);
    int64_t ms = left ? std::strtoll(left->c_str(), nullptr, 10) : 0;
    if (ms > 0) deadline = std::min(deadline, req.arrived + std::chrono::milliseconds(ms));
  }
  CommandResult result;
  std::optional<CommandResult> remote;
  // No co_await inside a condition: g++ 12 fails on one.
  bool valid = !cr.Devid.empty() && !cr.Cmd.empty();
  if (valid && !forwarded && !br->findDevice(cr.Devid)) remote = co_await forward(cr, req.body, deadline);
  if (cr.Devid.empty())
    result = failure(VakuMessage_DEVID_REQUIRED);
  else if (cr.Cmd.empty())
    result = failure(VakuMessage_CMD_REQUIRED);
  else if (remote)
    result = std::move(*remote);
  else
    result = co_await runCommand(*br, cr, deadline);
  // The command's name only: its parameters, environment and password may hold secrets.
  audit.record(AuditRecord("command")
                   .add("device", cr.Devid)
                   .add("command", cr.Cmd)
                   .add("remote", req.remote)
                   .add("outcome", result.Msg)
                   .add("exit_code", result.Code));
  res.body = encodeCommandResult(result);
  metrics::add(outcome(static_cast<VakuMessage_CommandErr>(result.Err)));
  metrics::observe(metrics::Histogram::commandDuration, std::chrono::steady_clock::now() - req.arrived);
}
