/*
 * Tests the way of a remote command from a JSON request to a JSON answer, first in pieces and then
 * through a running server. A body is decoded into a CommandReq, the command is registered under a
 * fresh id and sent to the device, and the device's reply with that id wakes the waiting request,
 * whose result is encoded for the caller. The pending table and its id counter are shared by the
 * tests that call them directly, so those tests remove the entries they register. The server tests
 * start a process of their own and script the devices, which makes ids, order of replies and
 * silence theirs to choose.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/pending_command.hpp"
#include "services/command_req.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// ---- request decoding

struct DecodeCase {
  // The name goes into the failure trace. A `want` of {} means that nothing of the body was taken
  // over.
  const char* name;
  std::string body;
  CommandReq want;
};

// The fields not given stay at their defaults, which is what the decoder must leave for keys that
// are absent or of the wrong type.
CommandReq req(std::string devid, std::string cmd) {
  CommandReq r;
  r.Devid = std::move(devid);
  r.Cmd = std::move(cmd);
  return r;
}

// Takes the request by value and returns the changed copy, so that expected values can be nested
// in the table, as in withParams(req("d", "c"), {"b", "c"}).
CommandReq withParams(CommandReq r, std::vector<std::string> params) {
  r.Params = std::move(params);
  return r;
}

CommandReq withEnv(CommandReq r, std::map<std::string, std::string> env) {
  r.Env = std::move(env);
  return r;
}

// The expected value of the cases that spell the same request with different keys, so they must
// all decode alike.
CommandReq full() {
  CommandReq r = req("dev1", "ls");
  r.Username = "root";
  r.Password = "pw";
  r.Params = {"-l", "/tmp"};
  r.Env = {{"A", "1"}, {"b", "2"}};
  return r;
}

// nested(2) is "[[]]": valid JSON of any wanted depth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CommandReqTest, DecodesLeniently) {
  // Two kinds of error are kept apart. A body that is not exactly one JSON object gives an empty
  // request, even if its start was good: `{"devid":"d","cmd":"c"} x` loses both fields. In a
  // well-formed object a wrong type empties that field alone, and the last repeat counts even
  // then, so "a" followed by an object leaves Devid empty. Wrong-typed parameters become empty
  // strings rather than vanish, so the later ones keep their positions.
  const DecodeCase cases[] = {
      {"empty", "", {}},
      {"blanks", " \n\t", {}},
      {"truncated", R"({"devid":"d","cmd":"c")", {}},
      {"trailing bytes", R"({"devid":"d","cmd":"c"} x)", {}},
      {"two values", R"({"devid":"d","cmd":"c"}{})", {}},
      {"trailing blanks", "{\"devid\":\"d\",\"cmd\":\"c\"} \r\n", req("d", "c")},
      {"array", R"([{"devid":"d","cmd":"c"}])", {}},
      {"string", R"("devid")", {}},
      {"number", "42", {}},
      {"true", "true", {}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"every field",
       R"({"username":"root","password":"pw","devid":"dev1","cmd":"ls","params":["-l","/tmp"],"env":{"A":"1","b":"2"}})",
       full()},
      {"keys in any case",
       R"({"UserName":"root","PASSWORD":"pw","DevId":"dev1","CMD":"ls","Params":["-l","/tmp"],"eNV":{"A":"1","b":"2"}})",
       full()},
      {"long s folds to s",
       R"({"devid":"dev1","cmd":"ls","u\u017fername":"root","pa\u017f\u017fword":"pw",)"
       R"("param\u017f":["-l","/tmp"],"env":{"A":"1","b":"2"}})",
       full()},
      {"other letters do not fold", R"({"dévid":"d","cmd":"c","devid ":"e"})", req("", "c")},
      {"last repeat wins", R"({"devid":"a","cmd":"c","devid":"b"})", req("b", "c")},
      {"last repeat wins across case", R"({"devid":"a","Devid":"b","devid":"c","cmd":"x"})", req("c", "x")},
      {"wrong type for a string", R"({"devid":5,"cmd":"c","username":true})", req("", "c")},
      {"wrong type after a good value", R"({"devid":"a","cmd":"c","DEVID":{"x":"y"}})", req("", "c")},
      {"null string", R"({"devid":null,"cmd":"c"})", req("", "c")},
      {"array for a string", R"({"devid":"d","cmd":["ls"]})", req("d", "")},
      {"string for params", R"({"devid":"d","cmd":"c","params":"-l"})", req("d", "c")},
      {"null params and env", R"({"devid":"d","cmd":"c","params":null,"env":null})", req("d", "c")},
      {"wrong-typed parameters", R"({"devid":"d","cmd":"c","params":[1,"a",null,["b"],{"c":"d"},true,"e"]})",
       withParams(req("d", "c"), {"", "a", "", "", "", "", "e"})},
      {"wrong-typed environment values",
       R"({"devid":"d","cmd":"c","env":{"a":1,"b":"x","c":null,"d":["y"],"e":{"f":"g"},"h":"i"}})",
       withEnv(req("d", "c"), {{"a", ""}, {"b", "x"}, {"c", ""}, {"d", ""}, {"e", ""}, {"h", "i"}})},
      {"array for env", R"({"devid":"d","cmd":"c","env":["a"]})", req("d", "c")},
      {"environment keys keep their case and the last repeat",
       R"({"devid":"d","cmd":"c","env":{"Path":"1","PATH":"2","Path":"3"}})",
       withEnv(req("d", "c"), {{"PATH", "2"}, {"Path", "3"}})},
      {"repeated env replaces", R"({"devid":"d","cmd":"c","env":{"a":"1"},"ENV":{"b":"2"}})",
       withEnv(req("d", "c"), {{"b", "2"}})},
      {"repeated params replaces", R"({"devid":"d","cmd":"c","params":["a"],"params":["b","c"]})",
       withParams(req("d", "c"), {"b", "c"})},
      {"nested keys are not fields", R"({"x":{"devid":"no","cmd":"no"},"y":[{"devid":"no"}],"devid":"d","cmd":"c"})",
       req("d", "c")},
      {"unknown keys ignored", R"({"id":7,"devid":"d","cmd":"c","extra":[1,2,{"a":null}]})", req("d", "c")},
      {"escapes", R"({"devid":"d\"q\\","cmd":"caf\u00e9 \ud83d\ude00\n"})",
       req("d\"q\\", "caf\xC3\xA9 \xF0\x9F\x98\x80\n")},
      {"stray bytes become U+FFFD", "{\"devid\":\"d\xFF\",\"cmd\":\"\xC3(\"}", req("d\xEF\xBF\xBD", "\xEF\xBF\xBD(")},
      {"deep nesting under an ignored key", R"({"devid":"d","cmd":"c","deep":)" + nested(200) + "}", req("d", "c")},
      {"comments are not JSON", R"({"devid":"d",/* x */"cmd":"c"})", {}},
      {"trailing comma is not JSON", R"({"devid":"d","cmd":"c",})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandReq got = decodeCommandReq(c.body);
    // Comparing field by field makes a failure name the field that differs.
    EXPECT_EQ(got.Devid, c.want.Devid);
    EXPECT_EQ(got.Cmd, c.want.Cmd);
    EXPECT_EQ(got.Username, c.want.Username);
    EXPECT_EQ(got.Password, c.want.Password);
    EXPECT_EQ(got.Params, c.want.Params);
    EXPECT_EQ(got.Env, c.want.Env);
  }
}

// ---- result encoding

TEST(CommandResultTest, EncodesCompactlyWithKeysInOrder) {
  // The wanted text is compared byte for byte, so key order, spacing and the choice of escapes are
  // all part of what callers may rely on.
  struct Case {
    const char* name;
    CommandResult result;
    std::string want;
  };
  // Members not named in an initialiser keep their defaults, yet their keys are still written;
  // only the id is left out when unset. The lowest code is spelt -2147483647 - 1 because
  // 2147483648 does not fit an int. A slash and the byte 0x7f stay as they are, while other
  // control characters are escaped. The raw strings are broken off around "\x7f" because escapes
  // have no effect inside them.
  const Case cases[] = {
      {"validation failure",
       {.Err = 8, .Msg = "DEVID_REQUIRED"},
       R"({"err":8,"msg":"DEVID_REQUIRED","code":0,"stdout":"","stderr":""})"},
      {"reply with unnamed err and negative code",
       {.Err = 99, .Code = -2147483647 - 1, .Stdout = "a\nb", .Stderr = "tab\there"},
       R"({"err":99,"msg":"","code":-2147483648,"stdout":"a\nb","stderr":"tab\there"})"},
      {"negative err", {.Err = -1, .Code = 255}, R"({"err":-1,"msg":"","code":255,"stdout":"","stderr":""})"},
      {"escaped characters",
       {.Stdout = "\"q\" \\ / \b\f\r\x01\x1f\x7f"},
       R"({"err":0,"msg":"","code":0,"stdout":"\"q\" \\ / \b\f\r\u0001\u001f)"
       "\x7f"
       R"(","stderr":""})"},
      {"valid UTF-8 kept",
       {.Stdout = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF"},
       "{\"err\":0,\"msg\":\"\",\"code\":0,\"stdout\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF\","
       "\"stderr\":\"\"}"},
      // Each stray byte is one U+FFFD: lone continuation, bytes never used,
      // a cut sequence, an overlong form, a surrogate, a value past U+10FFFF.
      {"invalid UTF-8 replaced",
       {.Stdout = "a\x80z\xFF\xFE", .Stderr = "\xE2\x82|\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xF0\x9F\x98"},
       "{\"err\":0,\"msg\":\"\",\"code\":0,"
       "\"stdout\":\"a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\","
       "\"stderr\":\"\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"NUL byte",
       {.Stdout = std::string("a\0b", 3)},
       R"({"err":0,"msg":"","code":0,"stdout":"a\u0000b","stderr":""})"},
      {"an id is written first when set",
       {.ID = 3, .Err = 1, .Msg = "TIMEOUT"},
       R"({"id":3,"err":1,"msg":"TIMEOUT","code":0,"stdout":"","stderr":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeCommandResult(c.result), c.want);
  }
}

// ---- pending commands

// The table only compares device pointers, so a test device is any distinct
// address kept alive by its owner; it is never dereferenced.
std::shared_ptr<Connection> fakeDevice() {
  // The aliasing constructor shares ownership of the int but points to it as a Connection. Two
  // devices alive at the same time therefore have different addresses, and the address stays taken
  // as long as the returned pointer is held.
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<Connection>(owner, reinterpret_cast<Connection*>(owner.get()));
}

// Only the id decides which entry the reply is for; `out` lets a test see which of several replies
// got through.
VakuMessage replyFor(uint32_t id, std::string out = "out") {
  VakuMessage msg;
  msg.Version = 2;
  msg.Type = VakuMessage_COMMAND;
  msg.Id = id;
  msg.StdOut = std::move(out);
  return msg;
}

// Runs waitReply on a fresh io_context; `during` runs on the context once the wait is under way.
struct WaitOutcome {
  // Empty when the deadline ended the wait.
  std::optional<VakuMessage> reply;
  // Taken from before the coroutine is started until the context has stopped running.
  std::chrono::steady_clock::duration took;
};
// Blocks the calling thread, which runs the context itself. A reply delivered before the call is
// found in the entry, and a deadline of now turns the call into a look at whether one is there.
WaitOutcome wait(const std::shared_ptr<PendingCommand>& entry, std::chrono::steady_clock::time_point deadline,
                 std::function<void()> during = {}) {
  asio::io_context ioc;
  auto start = std::chrono::steady_clock::now();
  auto future = asio::co_spawn(ioc, waitReply(entry, deadline), asio::use_future);
  // The 20 ms give waitReply time to suspend before `during` runs. Without `during` nothing waits
  // on the timer, so it does not keep the context running.
  asio::steady_timer later(ioc, 20ms);
  if (during) later.async_wait([&](boost::system::error_code) { during(); });
  // Returns as soon as no work is left; the 10 seconds only bound a wait that never ends.
  ioc.run_for(10s);
  // Checked before get(), which would block for good: nothing runs the context any more.
  if (future.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "waitReply did not end";
    return {};
  }
  return {future.get(), std::chrono::steady_clock::now() - start};
}

// Ids count upwards through the whole 32-bit range and wrap to 0; one that a
// waiting entry holds is never handed out again until it is removed.
TEST(PendingCommandTest, IdsCountUpAndSkipThoseStillWaiting) {
  auto dev = fakeDevice();
  // Starting two below the wrap gives 0xFFFFFFFE to `held`, 0xFFFFFFFF to `last` and then 0 to
  // `wrapped`.
  setNextCommandId(0xFFFFFFFEu);
  auto [held, heldEntry] = registerCommand(dev);
  ASSERT_EQ(held, 0xFFFFFFFEu);
  auto [last, lastEntry] = registerCommand(dev);
  EXPECT_EQ(last, 0xFFFFFFFFu);
  // Frees 0xFFFFFFFF, which is why the later registration can get it again.
  removeCommand(last, lastEntry);
  auto [wrapped, wrappedEntry] = registerCommand(dev);
  EXPECT_EQ(wrapped, 0u);
  removeCommand(wrapped, wrappedEntry);

  setNextCommandId(held);  // as if the counter came round while `held` still waits
  // The counter stands on `held`, whose entry still waits, so registration steps over it to the
  // next free id, 0xFFFFFFFF.
  auto [next, nextEntry] = registerCommand(dev);
  EXPECT_EQ(next, 0xFFFFFFFFu);
  EXPECT_TRUE(isCommandPending(held));

  // The reply under the held id reaches the held entry, and only it.
  deliverReply(replyFor(held), dev);
  auto now = std::chrono::steady_clock::now();
  // With a deadline of now the wait ends empty at once, which shows that the reply did not land in
  // the neighbouring entry.
  EXPECT_FALSE(wait(nextEntry, now).reply);
  auto got = wait(heldEntry, now + 5s).reply;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->StdOut, "out");
  removeCommand(next, nextEntry);
  removeCommand(held, heldEntry);
  EXPECT_FALSE(isCommandPending(held));
  removeCommand(held, heldEntry);  // a second removal finds nothing to do
  // The counter outlives this test, so it is moved away from the wrap for those that follow.
  setNextCommandId(0);
}

TEST(PendingCommandTest, DeliverReplyTakesOnlyTheFirstReplyFromTheDevice) {
  auto dev = fakeDevice();
  auto other = fakeDevice();
  // `deliver` takes the id as an argument because each case registers its own command in the loop
  // below.
  struct Case {
    const char* name;
    std::function<void(uint32_t id)> deliver;
    std::optional<std::string> want;  // stdout of the reply the waiter gets
  };
  // A reply counts only if both its id and its connection match. The id 1024 further on would hit
  // the same entry if ids were cut down to an index into 1024 slots. A foreign reply must not use
  // the entry up either: the device's "two" still arrives after it.
  const Case cases[] = {
      {"from the device", [&](uint32_t id) { deliverReply(replyFor(id, "one"), dev); }, "one"},
      {"from another connection", [&](uint32_t id) { deliverReply(replyFor(id, "x"), other); }, std::nullopt},
      {"from no connection", [&](uint32_t id) { deliverReply(replyFor(id, "x"), nullptr); }, std::nullopt},
      {"another id", [&](uint32_t id) { deliverReply(replyFor(id + 1, "x"), dev); }, std::nullopt},
      {"an id far from it", [&](uint32_t id) { deliverReply(replyFor(id + 1024, "x"), dev); }, std::nullopt},
      {"foreign, then the device's",
       [&](uint32_t id) {
         deliverReply(replyFor(id, "x"), other);
         deliverReply(replyFor(id, "two"), dev);
       },
       "two"},
      {"second reply dropped",
       [&](uint32_t id) {
         deliverReply(replyFor(id, "first"), dev);
         deliverReply(replyFor(id, "second"), dev);
       },
       "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, entry] = registerCommand(dev);
    c.deliver(id);
    // Delivery is over before the wait starts, so a good reply returns at once, and only the cases
    // without one last the full 100 ms.
    auto got = wait(entry, std::chrono::steady_clock::now() + 100ms).reply;
    // Removed before the assertions, so a failing case leaves no entry behind in the shared table.
    removeCommand(id, entry);
    // Fatal, because the comparison below reads both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->StdOut, *c.want);
    }
  }
}

TEST(PendingCommandTest, ReplyAfterTheWaiterTookOneIsDropped) {
  auto dev = fakeDevice();
  auto [id, entry] = registerCommand(dev);
  deliverReply(replyFor(id, "first"), dev);
  // The waiter takes the reply out of the entry, which stays registered until it is removed.
  ASSERT_TRUE(wait(entry, std::chrono::steady_clock::now() + 1s).reply);
  deliverReply(replyFor(id, "late"), dev);
  // "late" came for an entry still in the table, but one that had already had its reply, so a
  // second wait finds nothing.
  EXPECT_FALSE(wait(entry, std::chrono::steady_clock::now()).reply);
  removeCommand(id, entry);
  deliverReply(replyFor(id, "after removal"), dev);  // no entry: dropped without harm
  EXPECT_FALSE(isCommandPending(id));
}

TEST(PendingCommandTest, WaitEndsAtTheReplyOrTheDeadline) {
  auto dev = fakeDevice();
  {
    SCOPED_TRACE("reply while waiting");
    auto [id, entry] = registerCommand(dev);
    // `id = id` copies the structured binding into an ordinary captured variable, since not every
    // compiler lets a lambda capture such a binding directly.
    auto outcome =
        wait(entry, std::chrono::steady_clock::now() + 5s, [&, id = id] { deliverReply(replyFor(id, "during"), dev); });
    removeCommand(id, entry);
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(outcome.reply->StdOut, "during");
    // Well below the 5 second deadline, so it was the reply that ended the wait.
    EXPECT_LT(outcome.took, 2s);
  }
  {
    SCOPED_TRACE("no reply");
    auto [id, entry] = registerCommand(dev);
    auto outcome = wait(entry, std::chrono::steady_clock::now() + 300ms);
    removeCommand(id, entry);
    EXPECT_FALSE(outcome.reply);
    // The lower bound shows that the wait did not give up early, the wide upper one leaves room
    // for a busy machine.
    EXPECT_GE(outcome.took, 300ms);
    EXPECT_LT(outcome.took, 3s);
  }
  {
    SCOPED_TRACE("deadline passed with a reply in the room: the reply wins");
    auto [id, entry] = registerCommand(dev);
    deliverReply(replyFor(id, "early"), dev);
    // The deadline lies a second in the past, so a wait that looked at the clock first would come
    // back empty.
    auto outcome = wait(entry, std::chrono::steady_clock::now() - 1s);
    removeCommand(id, entry);
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(outcome.reply->StdOut, "early");
  }
}

// The broker delivers from its own thread while the handler waits on another.
TEST(PendingCommandTest, ReplyFromAnotherThreadWakesTheWaiter) {
  auto dev = fakeDevice();
  asio::io_context ioc;
  // Between rounds no coroutine is pending, and without the guard run() would return and leave the
  // next one with no thread to run it.
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  // The delivery races with the start of the coroutine on the other thread, so the reply may land
  // before the wait begins or while it is suspended. Many rounds give both orders a chance, and
  // neither may lose the wake-up.
  for (int round = 0; round < 200; ++round) {
    auto [id, entry] = registerCommand(dev);
    auto future = asio::co_spawn(ioc, waitReply(entry, std::chrono::steady_clock::now() + 5s), asio::use_future);
    deliverReply(replyFor(id, std::to_string(round)), dev);
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto got = future.get();
    removeCommand(id, entry);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->StdOut, std::to_string(round));
  }
  // Dropping the guard lets run() return once its work is done; join() would otherwise wait for
  // ever.
  work.reset();
  runner.join();
}

// ---- through the real server

const std::string devidRequired = R"({"err":8,"msg":"DEVID_REQUIRED","code":0,"stdout":"","stderr":""})";
// Like its neighbours, the whole body of a request that ended without a device's reply: err and
// msg name the reason, code stays 0 and both outputs are empty.
const std::string cmdRequired = R"({"err":7,"msg":"CMD_REQUIRED","code":0,"stdout":"","stderr":""})";
const std::string devOffline = R"({"err":6,"msg":"DEV_OFFLINE","code":0,"stdout":"","stderr":""})";
const std::string timeout = R"({"err":1,"msg":"TIMEOUT","code":0,"stdout":"","stderr":""})";

// The client waits 15 seconds, well beyond the 5 after which the server answers TIMEOUT, so a slow
// request ends with the server's answer and not with the client giving up.
HttpResult cmd(int port, const std::string& body, std::string method = "POST", std::string target = "/cmd") {
  return httpRequest(port, {.method = std::move(method), .target = std::move(target), .body = body, .timeout = 15s});
}

// Status 200, the three headers of allowOrigin once each, and `body`.
void expectOutcome(const HttpResult& res, const std::string& body) {
  // Failed commands have status 200 too; callers must read `err` in the body. Counting the headers
  // catches one that is sent twice, which comparing the value alone could miss.
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.count("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.count("Access-Control-Allow-Headers"), 1u);
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(res.count("Content-Type"), 1u);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // Holds for the OPTIONS request as well: it is answered like any other and lists no methods.
  EXPECT_EQ(res.count("Access-Control-Allow-Methods"), 0u);
  EXPECT_EQ(res.count("Allow"), 0u);
}

// A scripted device agent on its own connection.
struct Device {
  std::unique_ptr<WsClient> ws;

  // Returns once the server has logged the device, so a command sent next does not find it
  // offline. Failures are added without leaving, since a constructor cannot use the fatal
  // assertions, which return from the function.
  Device(ServerProcess& server, const std::string& devid) {
    ws = WsClient::connect(server.port(), "devid=" + devid + "&device=1&description=test");
    if (!ws) ADD_FAILURE() << "device " << devid << " could not connect";
    if (!server.waitForLine("New device:id('" + devid + "')")) ADD_FAILURE() << "device " << devid << " not registered";
  }

  // The next COMMAND the server sent, decoded.
  std::optional<VakuMessage> nextCommand(std::chrono::milliseconds wait = 5s) {
    // Silence gives nullopt, which lets callers poll. The type is not checked here, so the caller
    // compares it where it matters.
    auto in = ws->next(wait);
    if (!in) return std::nullopt;
    VakuMessage msg;
    EXPECT_FALSE(in->text);
    EXPECT_TRUE(VakuMessageDecode(in->data, msg)) << testing::PrintToString(in->data) << " text=" << in->text;
    return msg;
  }

  // The id is free to choose, so a test can answer late, twice or for another device's command.
  // Name is filled in to show that it never reaches the answer, whose msg follows from `err`.
  void reply(uint32_t id, int32_t err, int32_t code, std::string out, std::string errText) {
    VakuMessage msg;
    msg.Version = 2;
    msg.Type = VakuMessage_COMMAND;
    msg.Id = id;
    msg.Err = err;
    msg.Code = code;
    msg.StdOut = std::move(out);
    msg.StdErr = std::move(errText);
    msg.Name = "ignored";
    EXPECT_TRUE(ws->send(VakuMessageInit(msg)));
  }
};

class CmdServer : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.waitReady()) << testing::PrintToString(server.lines()); }
  void TearDown() override {
    // The server's output is printed only for a failed test, while the process object still
    // exists.
    if (HasFailure())
      for (const auto& line : server.lines()) std::cerr << "server: " << line << "\n";
  }
  int port() { return server.port(); }
  // Googletest builds a new fixture for each test, so each has a fresh process whose command ids
  // start from 0 again.
  ServerProcess server;
};

TEST_F(CmdServer, RequestsThatFailValidation) {
  // With dev1 online, DEV_OFFLINE in the cases below comes from the id asked for, and a command
  // let through by mistake would show up on this connection.
  Device dev(server, "dev1");
  // Taken after the device's registration line, so that any further line comes from the refused
  // requests, which must log nothing.
  size_t linesBefore = server.lines().size();
  struct Case {
    const char* name;
    std::string method, target, body;
    std::string want;
  };
  // The checks run in a fixed order: device id, then command, then whether the device is online.
  // So an empty id with an empty command reports DEVID_REQUIRED, and dev1 without a command
  // reports CMD_REQUIRED. Keys match in any case but ids do not: "DEV1" is offline although dev1
  // is connected. The method makes no difference.
  const Case cases[] = {
      {"POST empty", "POST", "/cmd", "", devidRequired},
      {"GET empty", "GET", "/cmd", "", devidRequired},
      {"OPTIONS preflight", "OPTIONS", "/cmd", "", devidRequired},
      {"the query string is not read", "GET", "/cmd?devid=dev1&cmd=ls", "", devidRequired},
      {"malformed", "POST", "/cmd", R"({"devid":"dev1","cmd":)", devidRequired},
      {"trailing bytes", "POST", "/cmd", R"({"devid":"dev1","cmd":"ls"}})", devidRequired},
      {"array", "POST", "/cmd", R"([{"devid":"dev1","cmd":"ls"}])", devidRequired},
      {"string", "POST", "/cmd", R"("dev1")", devidRequired},
      {"device id of the wrong type", "POST", "/cmd", R"({"devid":["dev1"],"cmd":"ls"})", devidRequired},
      {"command of the wrong type", "POST", "/cmd", R"({"devid":"dev1","cmd":{"name":"ls"}})", cmdRequired},
      {"no device id", "POST", "/cmd", R"({"cmd":"ls"})", devidRequired},
      {"both empty", "POST", "/cmd", R"({"devid":"","cmd":""})", devidRequired},
      {"no command", "PUT", "/cmd", R"({"devid":"dev1","params":["-l"]})", cmdRequired},
      {"offline device", "POST", "/cmd", R"({"devid":"dev2","cmd":"ls"})", devOffline},
      {"keys in another case", "GET", "/cmd", R"({"DEVID":"dev2","Cmd":"ls"})", devOffline},
      {"device ids are exact", "POST", "/cmd", R"({"devid":"DEV1","cmd":"ls"})", devOffline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectOutcome(cmd(port(), c.body, c.method, c.target), c.want);
  }
  {
    SCOPED_TRACE("body past the 1 MiB bound");
    // The padding alone is 1048576 bytes, so the JSON around it takes the body past the bound. The
    // request is otherwise good and its device online, which leaves the size as the reason for the
    // 413.
    std::string big = R"({"devid":"dev1","cmd":"ls","pad":")" + std::string(1 << 20, 'x') + R"("})";
    auto res = cmd(port(), big);
    EXPECT_EQ(res.status, 413) << res.error;
  }
  // One look at the end covers every request above, since anything relayed would still be waiting
  // here.
  EXPECT_FALSE(dev.ws->next(200ms)) << "a refused request reached the device";
  EXPECT_EQ(server.lines().size(), linesBefore) << testing::PrintToString(server.lines());
}

TEST_F(CmdServer, SendsTheCommandAndAnswersWithTheReply) {
  Device dev(server, "dev1");
  // The empty parameter and the empty environment value must reach the device as they are. The
  // "id" of 99 is an unknown key, and the server gives the command an id of its own.
  const std::string body =
      R"({"username":"root","password":"pw","devid":"dev1","cmd":"ls","params":["-l","","/tmp"],"env":{"A":"1","B":""},"id":99})";
  struct Case {
    const char* name;
    int32_t err, code;
    std::string out, errText;
    std::string want;
  };
  // msg is derived from err: 0 gives NONE, 2 NOTFOUND and 5 SYSCALL, while 42 and -3 have no name
  // and give an empty msg with the number kept. Output that is not valid UTF-8 gets one U+FFFD for
  // each stray byte, so the cut sequence "\xE2\x82" becomes two of them.
  const Case cases[] = {
      {"success", 0, 0, "a\nb\n", "", R"({"err":0,"msg":"NONE","code":0,"stdout":"a\nb\n","stderr":""})"},
      {"named err", 2, 127, "", "no such command",
       R"({"err":2,"msg":"NOTFOUND","code":127,"stdout":"","stderr":"no such command"})"},
      {"unnamed err", 42, 1, "x", "y", R"({"err":42,"msg":"","code":1,"stdout":"x","stderr":"y"})"},
      {"negative err and code", -3, -1, "", "", R"({"err":-3,"msg":"","code":-1,"stdout":"","stderr":""})"},
      {"invalid UTF-8", 5, 2, "ok \xFF\xFE", "\xC3(\xE2\x82",
       "{\"err\":5,\"msg\":\"SYSCALL\",\"code\":2,\"stdout\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD\","
       "\"stderr\":\"\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"quotes and control characters", 0, 0, "say \"hi\"\t\\\x01", "",
       R"({"err":0,"msg":"NONE","code":0,"stdout":"say \"hi\"\t\\\u0001","stderr":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The HTTP call returns only after the reply, so it needs its own thread. std::launch::async
    // forces one; a deferred call would not start before get(), and nextCommand() would wait in
    // vain.
    auto pending = std::async(std::launch::async, [&] { return cmd(port(), body); });
    auto got = dev.nextCommand();
    ASSERT_TRUE(got);
    VakuMessage want;
    want.Version = 2;
    want.Type = VakuMessage_COMMAND;
    // The server chose the id, so it is copied from what arrived. Everything else is compared as
    // one message, which also catches a field that should have stayed empty.
    want.Id = got->Id;
    want.Name = "ls";
    want.Username = "root";
    want.Password = "pw";
    want.Params = {"-l", "", "/tmp"};
    want.Env = {{"A", "1"}, {"B", ""}};
    EXPECT_EQ(*got, want);
    dev.reply(got->Id, c.err, c.code, c.out, c.errText);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    expectOutcome(pending.get(), c.want);
  }
}

// Neither a silent device nor one that went away answers; a late reply finds
// no request, and the next command still gets its own.
TEST_F(CmdServer, NoReplyByTheDeadlineIsTimeout) {
  Device silent(server, "silent");
  Device leaving(server, "leaving");
  auto start = std::chrono::steady_clock::now();
  // Both requests run at the same time, so the two deadlines together take about 5 seconds and not
  // 10.
  auto toSilent = std::async(std::launch::async, [&] { return cmd(port(), R"({"devid":"silent","cmd":"sleep"})"); });
  auto toLeaving = std::async(std::launch::async, [&] { return cmd(port(), R"({"devid":"leaving","cmd":"sleep"})"); });
  auto first = silent.nextCommand();
  ASSERT_TRUE(first);
  ASSERT_TRUE(leaving.nextCommand());
  // The connection goes only after the command has arrived, so this request was already waiting
  // for its reply; losing the device does not end it early.
  leaving.ws->drop();
  for (auto* pending : {&toSilent, &toLeaving}) {
    ASSERT_EQ(pending->wait_for(10s), std::future_status::ready);
    expectOutcome(pending->get(), timeout);
  }
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that neither request gave up before the deadline, the upper one that
  // they did not wait one after the other.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);

  // No request waits for this id any more. The reply must be dropped without spoiling the next
  // command.
  silent.reply(first->Id, 0, 0, "late", "");
  auto next = std::async(std::launch::async, [&] { return cmd(port(), R"({"devid":"silent","cmd":"echo"})"); });
  auto second = silent.nextCommand();
  ASSERT_TRUE(second);
  EXPECT_NE(second->Id, first->Id);
  // The same stale reply again, this time while another command waits on the same device. Only the
  // id tells the two apart, so "own" must be the answer.
  silent.reply(first->Id, 0, 0, "late again", "");
  silent.reply(second->Id, 0, 0, "own", "");
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  expectOutcome(next.get(), R"({"err":0,"msg":"NONE","code":0,"stdout":"own","stderr":""})");
}

// A device that stopped reading keeps its queue full until it is closed as
// dead, long after a request's deadline: the request still ends at its
// deadline, and the command that never got into the queue is never sent.
TEST_F(CmdServer, DeviceWithAFullQueueIsTimeoutAtTheDeadline) {
  WsClient::Options stalled;
  // With no background reading and a receive buffer of 4096 bytes, little fits on the device's
  // side before the server's writes to it stall.
  stalled.readInBackground = false;
  stalled.receiveBuffer = 4096;
  auto dev = WsClient::connect(port(), "devid=stalled&device=1", stalled);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(server.waitForLine("New device:id('stalled')"));
  // An ordinary page on the same device. Its session is the means of filling the device's queue,
  // and the sid in its first message goes into everything it sends.
  auto user = WsClient::connect(port(), "devid=stalled");
  ASSERT_TRUE(user);
  auto ack = user->next();
  ASSERT_TRUE(ack);
  VakuMessage loginAck;
  ASSERT_TRUE(VakuMessageDecode(ack->data, loginAck));
  auto message = [&](VakuMessage_Type type, int32_t code, std::string data) {
    VakuMessage m;
    m.Version = 2;
    m.Type = type;
    m.Sid = loginAck.Sid;
    m.Code = code;
    m.Data = std::move(data);
    return VakuMessageInit(m);
  };
  // More than the socket buffers hold keeps the device's writer in one write;
  // then more messages than its queue holds. Each UPFILE that finds more than
  // 10 waiting brings a RATELIMIT notice: the 90th says the queue is full.
  user->post(message(VakuMessage_TTY, 0, std::string(12 << 20, 'x')));
  // With the writer stuck in the long message, the k-th chunk finds k - 1 waiting. The 12th is
  // then the first to find more than 10 and brings the first notice, and the 101st brings the
  // 90th, having found 100 waiting.
  const int chunks = 110;
  for (int i = 0; i < chunks; ++i) user->post(message(VakuMessage_UPFILE, VakuMessage_FILEDATA, "chunk"));
  int notices = 0;
  // Other messages to the page are passed over. Each wait has its own 10 seconds, so the loop
  // fails only when notices stop coming.
  while (notices < 90) {
    auto in = user->next(10s);
    ASSERT_TRUE(in) << notices << " notices";
    VakuMessage m;
    VakuMessageDecode(in->data, m);
    notices += m.Type == VakuMessage_UPFILE && m.Code == VakuMessage_RATELIMIT;
  }

  // Timed from here because the queue is now known to be full: the command has to wait for room
  // that never comes.
  auto start = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return cmd(port(), R"({"devid":"stalled","cmd":"ls"})"); });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - start;
  expectOutcome(pending.get(), timeout);
  // Half a second either side of the 5 second deadline. A request that first waited for a place in
  // the queue and then started a new wait for the reply would overrun it.
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 5500ms);

  // Reading again, the device gets what was queued, and no COMMAND.
  int relayed = 0;
  // The first message gets a longer wait. After that, a second of silence counts as the end of
  // what was queued.
  while (auto in = dev->next(relayed == 0 ? 5s : 1s)) {
    VakuMessage m;
    VakuMessageDecode(in->data, m);
    EXPECT_NE(m.Type, VakuMessage_COMMAND) << "a command sent after its request had ended";
    ++relayed;
  }
  // 112 messages in all: the chunks that found the queue full were held back and not lost.
  EXPECT_EQ(relayed, 1 + 1 + chunks) << "the LOGIN, the long message and the chunks";
}

// Replies come in the other order, a foreign connection sends one first, and
// the device answers twice: each request still gets the reply with its own id.
TEST_F(CmdServer, ConcurrentCommandsGetTheirOwnReplies) {
  Device dev(server, "dev1");
  Device other(server, "dev2");
  auto a = std::async(std::launch::async, [&] { return cmd(port(), R"({"devid":"dev1","cmd":"a"})"); });
  auto b = std::async(std::launch::async, [&] { return cmd(port(), R"({"devid":"dev1","cmd":"b"})"); });
  // Keyed by command name, because the two requests race and may arrive in either order.
  std::map<std::string, uint32_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto got = dev.nextCommand();
    ASSERT_TRUE(got);
    ids[got->Name] = got->Id;
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids["a"], ids["b"]);
  // The foreign replies carry the right ids but come from dev2's connection, so they must neither
  // answer a request nor use up its entry.
  other.reply(ids["a"], 0, 0, "foreign", "");
  other.reply(ids["b"], 0, 0, "foreign", "");
  // The codes tell the replies apart: b must get 2 from the first reply and not 3 from the second,
  // and a gets 1 although it was answered last.
  dev.reply(ids["b"], 0, 2, "for b", "");
  dev.reply(ids["b"], 0, 3, "for b again", "");
  dev.reply(ids["a"], 0, 1, "for a", "");
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  expectOutcome(a.get(), R"({"err":0,"msg":"NONE","code":1,"stdout":"for a","stderr":""})");
  expectOutcome(b.get(), R"({"err":0,"msg":"NONE","code":2,"stdout":"for b","stderr":""})");
}

// From start-up, ids run 0, 1, 2, ... past 1023; failed validations take none.
TEST_F(CmdServer, IdsCountUpFromZero) {
  Device dev(server, "dev1");
  // Refused before an id is given out, so the first real command must still get 0.
  expectOutcome(cmd(port(), R"({"devid":"nobody","cmd":"x"})"), devOffline);
  std::vector<uint32_t> seen;
  {
    // Echoes each command's name as its output until the loop is over.
    struct Responder {
      // The references, the flag and the thread are initialised in this order. The thread starts
      // in its own initialiser and uses the others at once, so it has to stay the last member.
      Device& dev;
      std::vector<uint32_t>& seen;
      std::atomic<bool> isDone{false};
      std::thread thread{[this] {
        while (!isDone) {
          // The short wait lets the loop look at `isDone` again soon after the last command;
          // silence is no error here.
          auto got = dev.nextCommand(200ms);
          if (!got) continue;
          seen.push_back(got->Id);
          dev.reply(got->Id, 0, 0, got->Name, "");
        }
      }};
      // Runs at the end of the block, also when an assertion leaves the test early. After the join
      // no other thread touches `seen`, so the checks below can read it without a lock.
      ~Responder() {
        isDone = true;
        thread.join();
      }
    } responder{dev, seen};
    // One request at a time, each answered before the next is sent, so the order of ids is the
    // order of commands. 1025 commands use the ids 0 to 1024, one past 1023.
    for (int i = 0; i < 1025; ++i) {
      std::string n = std::to_string(i);
      auto res = cmd(port(), R"({"devid":"dev1","cmd":")" + n + R"("})");
      ASSERT_EQ(res.body, R"({"err":0,"msg":"NONE","code":0,"stdout":")" + n + R"(","stderr":""})") << res.error;
    }
  }
  ASSERT_EQ(seen.size(), 1025u);
  for (uint32_t i = 0; i < 1025; ++i) ASSERT_EQ(seen[i], i) << "command " << i;
}

// More commands in flight than a small id cycle holds, answered late and in
// reverse: every caller gets the output of its own command.
TEST_F(CmdServer, ManyCommandsInFlightEachGetTheirOwnOutput) {
  // More than 1024, so ids that came round after that many would collide while all the commands
  // wait.
  constexpr int count = 1100;
  Device dev(server, "dev1");
  std::vector<std::future<HttpResult>> calls;
  for (int i = 0; i < count; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      // Each call runs on its own thread and asks for its own number as the command. `i` is
      // captured by value because the loop goes on changing it.
      return cmd(port(), R"({"devid":"dev1","cmd":")" + std::to_string(i) + R"("})");
    }));
  std::vector<VakuMessage> got;
  // All commands are collected before any is answered, so all 1100 wait at the same time. The
  // first ones must still be answered within their 5 second deadline, which bounds how slow this
  // loop may be.
  while (got.size() < count) {
    auto c = dev.nextCommand(10s);
    ASSERT_TRUE(c) << "only " << got.size() << " commands arrived";
    got.push_back(std::move(*c));
  }
  // The set drops repeats, so two commands with the same id would make it smaller than `got`.
  std::set<uint32_t> ids;
  for (const auto& c : got) ids.insert(c.Id);
  EXPECT_EQ(ids.size(), got.size()) << "two waiting commands shared an id";
  // The last to arrive is answered first, and the output is the command's own name, so a reply
  // that went to the wrong caller shows a wrong number.
  for (auto it = got.rbegin(); it != got.rend(); ++it) dev.reply(it->Id, 0, 0, it->Name, "");
  for (int i = 0; i < count; ++i) {
    // Call i must come back with i as its output. get() waits for calls that are still running,
    // and the client's own time limit bounds that wait.
    auto res = calls[i].get();
    EXPECT_EQ(res.body, R"({"err":0,"msg":"NONE","code":0,"stdout":")" + std::to_string(i) + R"(","stderr":""})")
        << "command " << i << " " << res.error;
  }
}

}  // namespace
