/*
 * Runs a command on a connected device on behalf of an HTTP request. The request body is decoded,
 * checked and sent to the device as a binary message, and the coroutine then waits on the entry
 * registered for it until a reply or the deadline. Refusals, a timeout and the device's reply
 * alike end as a CommandResult, which serveCmd encodes into the response body.
 */
#include "command.hpp"

#include "broker.hpp"
#include "client.hpp"
#include "command_req.hpp"
#include "pending_command.hpp"

#include <chrono>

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
  // The code comes from the device and may have no name. find then leaves Msg as constructed,
  // where the at() used in failure() would throw.
  if (auto it = VakuMessage_CommandErr_name.find(reply.Err); it != VakuMessage_CommandErr_name.end())
    result.Msg = it->second;
  result.Code = reply.Code;
  result.Stdout = reply.StdOut;
  result.Stderr = reply.StdErr;
  return result;
}

// Removes the entry on every way out of the handler.
struct CommandGuard {
  uint32_t id;
  std::shared_ptr<PendingCommand> entry;
  ~CommandGuard() { removeCommand(id, entry); }
};

boost::asio::awaitable<CommandResult> runCommand(Broker& br, const CommandReq& cr,
                                                 std::chrono::steady_clock::time_point deadline) {
  if (cr.Devid.empty()) co_return failure(VakuMessage_DEVID_REQUIRED);
  if (cr.Cmd.empty()) co_return failure(VakuMessage_CMD_REQUIRED);
  auto dev = br.findDevice(cr.Devid);
  if (!dev) co_return failure(VakuMessage_DEV_OFFLINE);

  // Registered before the write, so that a reply arriving while wsWrite is suspended already finds
  // its entry.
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
  // A closed connection never replies; the wait then ends at the deadline.
  co_await wsWrite(dev, binaryMessage, bytes);
  auto reply = co_await waitReply(entry, deadline);
  if (!reply) co_return failure(VakuMessage_TIMEOUT);
  co_return fromReply(*reply);
}

}  // namespace

void allowOrigin(http::Response& res) {
  res.headers.set("Access-Control-Allow-Origin", "*");
  res.headers.add("Access-Control-Allow-Headers", "Content-Type");
  res.headers.set("Content-Type", "application/json");
}

boost::asio::awaitable<void> serveCmd(std::shared_ptr<Broker> br, http::Response& res, http::Request& req) {
  // The limit counts from req.arrived, not from here: a request that arrived 2 s ago leaves the
  // device 3 s to reply.
  auto deadline = req.arrived + commandTimeout;
  CommandReq cr = decodeCommandReq(req.body);
  CommandResult result = co_await runCommand(*br, cr, deadline);
  res.body = encodeCommandResult(result);
}
