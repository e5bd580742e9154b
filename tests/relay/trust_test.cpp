// Device keys under -devices, the login and Origin a user's "/ws" needs,
// log lines that outside text cannot split, and the audit trail.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/agent_harness.hpp"
#include "common/device_proof.hpp"
#include "relay/device_keys.hpp"
#include "services/login_throttle.hpp"
#include "services/sessions.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/vaku_bytes.hpp"
#include "support/web_login.hpp"
#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

namespace {

// Each test gets its own directory: mkdtemp replaces the X's of the template in place with a
// unique suffix, so tests running side by side don't share files.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "didir-trust-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure instead of throwing, which matters in a destructor:
    // an exception leaving it would end the whole test run.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A fresh Ed25519 key pair, made when the object is. The unique_ptr frees it and makes the struct
// move-only, so two fixtures never share a key.
struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                           EVP_PKEY_free};
  // Gives the public key in the form a devices file holds after the device id. A raw Ed25519
  // public key is 32 bytes, hence the buffer.
  std::string publicText() const {
    std::string raw(32, '\0');
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &n);
    return proof::keyText(raw);
  }
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 hashes the message itself. For the same reason
    // the whole message goes through one EVP_DigestSign call; this key type has no update and
    // final steps.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }
};

// Picks a string value out of flat JSON without a parser: for key "type", {"type":"challenge"}
// gives challenge. It wants no space around the colon and stops at the first quote, so escaped
// quotes are not handled. A missing key gives an empty string.
std::string field(const std::string& json, const std::string& key) {
  std::string pattern = "\"" + key + "\":\"";
  auto at = json.find(pattern);
  if (at == std::string::npos) return {};
  at += pattern.size();
  return json.substr(at, json.find('"', at) - at);
}

std::string proofAnswer(const std::string& signature) {
  return R"({"type":"proof","signature":")" + proof::hex(signature) + "\"}";
}

// A device that announces the proof and reads the challenge; `answer` maps
// the signed text to what it sends back (nothing when empty).
struct ProvingDevice {
  std::unique_ptr<WsClient> ws;
  // Stays empty when the connection failed, no proof was announced, or no text message came. Tests
  // check it before signing, so a missing challenge isn't mistaken for a bad signature.
  std::string signedText;

  ProvingDevice(int port, const std::string& devid, bool announce = true) {
    ws = WsClient::connect(port, "devid=" + devid + "&device=1&description=d" + (announce ? "&proof=ed25519" : ""));
    if (!ws || !announce) return;
    auto hello = ws->next();
    if (!hello || !hello->text) return;
    EXPECT_EQ(field(hello->data, "type"), "challenge");
    EXPECT_EQ(field(hello->data, "binding"), "none");
    // The text covers the device id and this connection's nonce, so a signature made for one
    // connection does not fit the next. The constructor stops here; sending an answer is left to
    // the test.
    signedText = proof::signedText(devid, field(hello->data, "nonce"), "");
  }
};

class Trust : public ::testing::Test {
 protected:
  // Must stay the first member: the two file paths below are built from dir.path, and members are
  // initialised in order of declaration. Servers are locals of the test bodies, so they are gone
  // before the directory is removed.
  TempDir dir;
  // The tests enrol `good`; `other` is a valid key that belongs to no enrolled device.
  Key good, other;
  std::string devicesFile = (dir.path / "devices").string();
  std::string auditFile = (dir.path / "audit.jsonl").string();

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before a server starts or gets SIGHUP.
  void writeDevices(const std::string& text) { std::ofstream(devicesFile) << text; }
};

TEST_F(Trust, DeviceFileLinesAreCheckedWithTheirNumbers) {
  std::string text = "# enrolled\n\ngw-1 " + good.publicText() + " the gateway\ngw-2\ngw-3 ed25519:short\ngw-1 " +
                     other.publicText() + "\n";
  DeviceKeyFile f = parseDeviceKeys(text, "devs");
  EXPECT_EQ(f.keys.size(), 1u);
  ASSERT_EQ(f.problems.size(), 3u);
  EXPECT_TRUE(f.problems[0].starts_with("devs:4: ")) << f.problems[0];
  EXPECT_TRUE(f.problems[1].starts_with("devs:5: ")) << f.problems[1];
  EXPECT_TRUE(f.problems[2].starts_with("devs:6: ")) << f.problems[2];
}

TEST_F(Trust, OnlyAProvenKeyRegistersAndServesASession) {
  // Both ids are enrolled with the same key, so the refusals of dev-a and dev-b below come from
  // the proof and not from a missing entry.
  writeDevices("dev-a " + good.publicText() + "\ndev-b " + good.publicText() + "\n");
  ServerProcess server({"-devices", devicesFile, "-audit", auditFile});
  ASSERT_TRUE(server.waitReady());

  // A captured proof from an earlier connection, replayed on a new one.
  std::string captured;
  {
    ProvingDevice first(server.port(), "dev-a");
    ASSERT_FALSE(first.signedText.empty());
    captured = good.sign(first.signedText);
    // Left unanswered: the server waits, and nothing registers meanwhile.
  }
  struct Case {
    std::string name, devid;
    bool announce;
    // Turns the text to be signed into the message to send. Null for the device that announces no
    // proof and so has nothing to answer.
    std::function<std::string(const std::string&)> answer;
    std::string reason;
  };
  // The replayed proof is a real signature by the right key, but over the earlier nonce. It fails
  // verification like any other mismatch, so the expected reason is "wrong key" there too.
  const std::vector<Case> refused = {
      {"wrong key", "dev-b", true, [&](const std::string& t) { return proofAnswer(other.sign(t)); }, "wrong key"},
      {"no proof offered", "dev-b", false, nullptr, "no proof offered"},
      {"unlisted device", "dev-z", true, [&](const std::string& t) { return proofAnswer(good.sign(t)); },
       "device not listed"},
      {"replayed proof", "dev-a", true, [&](const std::string&) { return proofAnswer(captured); }, "wrong key"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ProvingDevice dev(server.port(), c.devid, c.announce);
    // The lambda gathers the server's log only when the assertion fails, because gtest evaluates
    // the streamed message only then.
    ASSERT_TRUE(dev.ws) << [&] {
      std::string all;
      for (auto& l : server.lines()) all += l + "\n";
      return all;
    }();
    // Without a challenge nothing is sent, and the refusal checked below must come all the same.
    if (c.answer && !dev.signedText.empty()) dev.ws->send(c.answer(dev.signedText), true);
    EXPECT_TRUE(dev.ws->waitClosed(3s));
    // 1008 is the WebSocket close code for a policy violation.
    EXPECT_EQ(dev.ws->closeCode(), std::optional<uint16_t>(1008));
    auto line = server.waitForLine("Device refused:id('" + c.devid + "')", 3s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(c.reason), std::string::npos) << *line;
  }
  // Has to run before dev-a proves itself further down, since that success logs the same text.
  EXPECT_TRUE(server.linesWith("New device").empty());
  auto user = WsClient::connect(server.port(), "devid=dev-b");
  ASSERT_TRUE(user);
  auto ack = user->next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(dec(ack->data).Code, VakuMessage_OFFLINE) << "a refused device is never listed";

  ProvingDevice dev(server.port(), "dev-a");
  ASSERT_FALSE(dev.signedText.empty());
  ASSERT_TRUE(dev.ws->send(proofAnswer(good.sign(dev.signedText)), true));
  ASSERT_TRUE(server.waitForLine("New device:id('dev-a')"));
  auto user2 = WsClient::connect(server.port(), "devid=dev-a");
  ASSERT_TRUE(user2);
  auto login = dev.ws->next();
  ASSERT_TRUE(login);
  EXPECT_EQ(dec(login->data).Type, VakuMessage_LOGIN);
  auto ack2 = user2->next();
  ASSERT_TRUE(ack2);
  EXPECT_EQ(dec(ack2->data).Code, VakuMessage_OK);

  // Revoked: the line goes, SIGHUP, and the device is cut off.
  writeDevices("dev-b " + good.publicText() + "\n");
  // The file is rewritten before the signal, as SIGHUP is what makes the server read it again.
  // Only dev-a has lost its line, and its removal must also close the connection of the user it
  // was serving.
  server.signal(SIGHUP);
  ASSERT_TRUE(server.waitForLine("Device removed:id('dev-a')"));
  EXPECT_TRUE(dev.ws->waitClosed(3s));
  EXPECT_TRUE(user2->waitClosed(3s));
}

TEST_F(Trust, AnAgentEnrolledWithItsPrintedKeyRegistersOverTls) {
  // The "state" directory does not exist yet: the agent has to create it along with the key file,
  // even when it is only asked to print the key.
  std::string keyFile = (dir.path / "state" / "device.key").string();
  std::string line;
  if (FILE* p = ::popen(
          (std::string(DIDIR_AGENT_BIN) + " -devid enrolled -description lab -key " + keyFile + " -print-key").c_str(),
          "r")) {
    char text[512] = {};
    if (std::fgets(text, sizeof text, p)) line = text;
    EXPECT_EQ(::pclose(p), 0);
  }
  ASSERT_TRUE(line.starts_with("enrolled ed25519:")) << line;
  EXPECT_TRUE(line.ends_with(" lab\n")) << line;
  // Exactly mode 0600: any bit for group or others fails the test, as does a missing file.
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The printed line goes in unchanged, newline included, which shows that the agent's output is a
  // valid devices entry as it stands.
  writeDevices(line);
  ServerProcess server({"-devices", devicesFile, "-cert", testCertificate().cert, "-key", testCertificate().key});
  ASSERT_TRUE(server.waitReady());
  // Given the same key file, the agent must load the key it printed. If it made a new one, the
  // server would refuse it.
  AgentProcess agent(server.port(), "enrolled", {"-key", keyFile, "-tls", "-dangerously-skip-tls-verify"});
  EXPECT_TRUE(server.waitForLine("New device:id('enrolled')", 10s));
  EXPECT_TRUE(server.linesWith("Device refused").empty());
}

TEST_F(Trust, WithoutADevicesFileAKeylessDeviceRegistersAndTheRiskIsLogged) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  EXPECT_EQ(server.linesWith("any client can register any device id").size(), 1u);
  auto dev = WsClient::connect(server.port(), "devid=plain&device=1&description=keyless");
  ASSERT_TRUE(dev);
  EXPECT_TRUE(server.waitForLine("New device:id('plain')"));
}

TEST_F(Trust, AUsersWebSocketNeedsALiveLoginAndItsOwnOrigin) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  // The device is online, so a refusal below can't be blamed on a missing device.
  auto dev = WsClient::connect(server.port(), "devid=guarded&device=1");
  ASSERT_TRUE(server.waitForLine("New device:id('guarded')"));
  std::string cookie = testLoginCookie(server.port());
  ASSERT_FALSE(cookie.empty());
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string name, cookie, origin;
  };
  // Each case spoils one of the two conditions and keeps the other valid, so neither check can
  // stand in for the other. The stale cookie has a plausible form, but this server never issued
  // it.
  const std::vector<Case> cases = {
      {"no cookie", "", origin},
      {"stale cookie", "sid=0123456789abcdef0123456789abcdef", origin},
      {"foreign Origin", cookie, "http://evil.example"},
      {"no Origin", cookie, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient::Options o;
    // Turns off the client's own login, so the handshake carries just the cookie and Origin of the
    // case.
    o.login = false;
    o.cookie = c.cookie;
    o.origin = c.origin;
    WsRefusal refusal;
    EXPECT_FALSE(WsClient::connect(server.port(), "devid=guarded", o, &refusal));
    // The refusal is a plain HTTP answer to the handshake, the same for all four cases, so it does
    // not tell the client which condition failed.
    EXPECT_EQ(refusal.status, 403);
    EXPECT_EQ(refusal.body, "Forbidden\n");
  }
  EXPECT_FALSE(dev->next(300ms)) << "nothing reached the device";
  EXPECT_TRUE(server.linesWith("New session").empty());
}

TEST_F(Trust, WrongPasswordsAreSlowedAndLogged) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  auto login = [&](const std::string& user, const std::string& password) {
    HttpCall call;
    call.method = "POST";
    call.target = "/login";
    call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    call.body = "username=" + user + "&password=" + password;
    return httpRequest(server.port(), call);
  };
  std::vector<int> statuses;
  // Every attempt uses a new user name, so only the count for the address can trip. The sixth
  // failure still gets 403 but starts a one-second wait; the seventh attempt falls inside it and
  // gets 429. That one is turned away before the password counts, hence six "Login refused" lines.
  for (int i = 0; i < 7; ++i) statuses.push_back(login("mallory" + std::to_string(i), "guess").status);
  EXPECT_EQ(statuses, (std::vector<int>{403, 403, 403, 403, 403, 403, 429})) << "five free, then the door closes";
  EXPECT_TRUE(server.waitForLine("Login throttled"));
  EXPECT_EQ(server.linesWith("Login refused").size(), 6u);
}

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so that the function handed to the throttle sees the time the test moves later; a
  // plain member would be copied once and stand still.
  std::shared_ptr<std::chrono::steady_clock::time_point> t =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [t = t] { return *t; };
  }
};

TEST(LoginThrottle, ABurstFromOneAddressLeavesOtherAddressesAndItsDelaysGrow) {
  FakeClock clock;
  LoginThrottle throttle(clock.clock());
  for (int i = 0; i < LoginThrottle::freeFailures; ++i) {
    EXPECT_EQ(throttle.wait("10.0.0.1", "u" + std::to_string(i)).count(), 0) << i;
    throttle.failed("10.0.0.1", "u" + std::to_string(i));
  }
  EXPECT_EQ(throttle.wait("10.0.0.1", "fresh").count(), 0) << "five failures are free";
  throttle.failed("10.0.0.1", "fresh");
  EXPECT_EQ(throttle.wait("10.0.0.1", "anyone"), std::chrono::seconds(1));
  EXPECT_EQ(throttle.wait("10.0.0.2", "alice").count(), 0) << "another address logs in normally";
  *clock.t += std::chrono::seconds(1);
  // The first wait has run out, but the failure count has not been reset: the seventh failure
  // doubles one second to two.
  throttle.failed("10.0.0.1", "x");
  EXPECT_EQ(throttle.wait("10.0.0.1", "anyone"), std::chrono::seconds(2)) << "each failure doubles the wait";
  // Doubling from one second at the sixth failure would reach 16384 seconds at the twentieth, so
  // this check hits the cap. The wait is asked for from a fresh address, which leaves the user
  // name as its only cause.
  for (int i = 0; i < 20; ++i) throttle.failed("10.0.0.3", "victim");
  EXPECT_EQ(throttle.wait("10.0.0.4", "victim"), LoginThrottle::maxDelay) << "per user name too, up to 60 s";
  *clock.t += LoginThrottle::forgetAfter;
  // One call covers both counts, since this address and this user name each had a wait of their
  // own.
  EXPECT_EQ(throttle.wait("10.0.0.1", "victim").count(), 0) << "forgotten after 15 quiet minutes";
}

TEST(LoginSessions, OneUsersManyLoginsDoNotEvictAnotherUsersSession) {
  HttpSessions sessions(std::chrono::minutes(30), 100, std::chrono::steady_clock::now, 3);
  auto alice = sessions.create("alice");
  ASSERT_TRUE(alice);
  std::vector<std::string> bobs;
  // Creating must go on working past the limit of three per user: a new login pushes out an old
  // one instead of failing, and the dereference relies on that.
  for (int i = 0; i < 1000; ++i) bobs.push_back(*sessions.create("bob"));
  EXPECT_EQ(sessions.userOf(*alice), std::optional<std::string>("alice"));
  // Alice's one session and bob's last three, numbers 997 to 999. Number 996 is therefore the
  // newest that had to go.
  EXPECT_EQ(sessions.size(), 4u);
  EXPECT_FALSE(sessions.check(bobs[996])) << "bob's own oldest went";
  EXPECT_TRUE(sessions.check(bobs[999]));
}

TEST_F(Trust, ControlCharactersInADeviceIdStayOnOneLogLine) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  // The id decodes to CR, LF, a made-up timestamp and an ESC colour sequence. Written raw, it
  // would start what looks like a separate log entry.
  auto dev = WsClient::connect(server.port(), "devid=evil%0D%0A2026/01/01%2000:00:00%20forged%1B%5B31m&device=1");
  ASSERT_TRUE(dev);
  auto line = server.waitForLine("New device");
  ASSERT_TRUE(line);
  // The doubled backslashes stand for single ones in the log, where the control characters appear
  // as visible escapes. Finding the forged part in the same line as "New device" shows that the
  // line was not split.
  EXPECT_NE(line->find("evil\\r\\n2026/01/01 00:00:00 forged\\x1b[31m"), std::string::npos) << *line;
  EXPECT_TRUE(server.linesWith("forged").size() == 1u);
}

TEST_F(Trust, TheAuditTrailRecordsAndIsReopenedAfterARename) {
  ServerProcess server({"-audit", auditFile});
  ASSERT_TRUE(server.waitReady());
  auto dev = WsClient::connect(server.port(), "devid=audited&device=1");
  ASSERT_TRUE(server.waitForLine("New device:id('audited')"));
  {
    auto user = WsClient::connect(server.port(), "devid=audited");
    ASSERT_TRUE(user);
    auto login = dev->next();
    ASSERT_TRUE(login);
    std::string sid = dec(login->data).Sid;
    // Takes the login answer off the queue, so that the next message the user reads is the reply
    // to the upload.
    ASSERT_TRUE(user->next());
    VakuMessage up;
    up.Version = 2;
    up.Type = VakuMessage_UPFILE;
    up.Sid = sid;
    up.Name = "notes.txt";
    up.Size = 5;
    ASSERT_TRUE(user->send(VakuMessageInit(up)));
    ASSERT_TRUE(dev->next());
    up.Code = VakuMessage_END;
    // The device's closing message carries no file name, yet the audit record must say notes.txt:
    // the server has to remember it from the user's opening message.
    up.Name.clear();
    ASSERT_TRUE(dev->send(VakuMessageInit(up)));
    ASSERT_TRUE(user->next());
    ASSERT_TRUE(user->send(enc(VakuMessage_LOGOUT, sid)));
    // Waits until the session is gone, so its end is recorded before the test moves on to the
    // command.
    ASSERT_TRUE(server.waitForLine("Delete session"));
  }
  HttpCall cmd;
  cmd.method = "POST";
  cmd.target = "/cmd";
  cmd.body = R"({"devid":"audited","cmd":"uptime","password":"hunter2","params":["secret-arg"]})";
  // The HTTP call below blocks until the device has answered, so the device's side needs its own
  // thread.
  std::thread replier([&] {
    std::optional<WsIncoming> m;
    // Skips what is left over from the terminal session, such as its LOGOUT. After 3 seconds of
    // silence `m` is empty and the thread ends, so the join cannot hang when no command comes.
    while ((m = dev->next(3s)) && dec(m->data).Type != VakuMessage_COMMAND) {
    }
    if (!m) return;
    // The reply starts as a copy of the request, which keeps the fields the server needs to match
    // it to the waiting call.
    VakuMessage r = dec(m->data);
    r.Code = 0;
    r.StdOut = "up";
    r.Password.clear();
    r.Params.clear();
    dev->send(VakuMessageInit(r));
  });
  EXPECT_EQ(httpRequest(server.port(), cmd).status, 200);
  replier.join();

  // An open file follows its rename, so the server goes on writing to the ".1" file until SIGHUP
  // makes it open the old name again. Renaming after the signal would leave no new file to find.
  std::filesystem::rename(auditFile, auditFile + ".1");
  server.signal(SIGHUP);
  // The writer reopens by name at once; bounded wait for the new file.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (!std::filesystem::exists(auditFile) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(auditFile));
  // Logs in only once the new file exists, so this event has to land there and not in the renamed
  // one.
  ASSERT_FALSE(testLoginCookie(server.port()).empty());
  auto readAll = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  std::string text, rotated = readAll(auditFile + ".1");
  until = std::chrono::steady_clock::now() + 3s;
  // The record is written some time after the login has been answered, so the file is read again
  // until it shows up or 3 seconds pass.
  while ((text = readAll(auditFile)).find("\"event\":\"login\"") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(text.find("\"event\":\"login\""), std::string::npos) << text;
  // Lines queued just before the signal may land on either side of the reopen.
  rotated = readAll(auditFile + ".1") + text;
  // Each string spans neighbouring fields, so the order of the fields is checked along with their
  // values.
  for (const char* expected :
       {"\"event\":\"device_connect\",\"device\":\"audited\"", "\"event\":\"login\",\"user\":\"tester\"",
        "\"event\":\"transfer\",\"user\":\"tester\",\"device\":\"audited\",\"direction\":\"upload\","
        "\"file\":\"notes.txt\",\"size\":5,\"outcome\":\"ok\"",
        "\"event\":\"terminal_session\",\"user\":\"tester\",\"device\":\"audited\"", "\"ended\":\"user logout\"",
        "\"event\":\"command\",\"device\":\"audited\",\"command\":\"uptime\""})
    EXPECT_NE(rotated.find(expected), std::string::npos) << expected << "\n" << rotated;
  // The command itself is recorded, but its password and parameters must appear in neither file.
  EXPECT_EQ(rotated.find("hunter2"), std::string::npos);
  EXPECT_EQ(rotated.find("secret-arg"), std::string::npos);
  EXPECT_EQ(rotated.find("tester-pass"), std::string::npos);
}

}  // namespace
