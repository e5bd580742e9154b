// Resume through the real binary: a session outlives its user's connection
// for the grace period, only its owner with the last token gets it back, and
// peers that did not announce `resume` are served as before.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/http_client.hpp"
#include "support/metrics_text.hpp"
#include "support/server_process.hpp"
#include "support/vaku_bytes.hpp"
#include "support/web_login.hpp"
#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

namespace {

const std::string intruder = "intruder", intruderPassword = "intruder-pass";

// A page's connection: what it was answered, and the token it holds.
struct Page {
  std::unique_ptr<WsClient> ws;
  VakuMessage ack;
  std::string token;  // empty: none came
};

class Resume : public testing::Test {
 protected:
  explicit Resume(std::string grace = "300")
      : users(usersFileWith(intruder, intruderPassword)),
        auditFile(users + ".audit"),
        diagPort(freePort()),
        server({"-users", users, "-resume-grace", std::move(grace), "-audit", auditFile, "-diag-addr",
                "127.0.0.1:" + std::to_string(diagPort)}) {}
  ~Resume() override {
    std::filesystem::remove(users);
    std::filesystem::remove(auditFile);
  }

  std::string auditText() {
    std::ifstream in(auditFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void SetUp() override {
    ASSERT_TRUE(server.waitReady()) << testing::PrintToString(server.lines());
    port = server.port();
    ownerCookie = loginCookie(port, testWebUser, testWebPassword);
    ASSERT_FALSE(ownerCookie.empty());
  }

  std::unique_ptr<WsClient> device(const std::string& id, const std::string& ext = "flow,resume") {
    size_t before = server.linesWith("New device:id('" + id + "')").size();
    auto ws = WsClient::connect(port, "devid=" + id + "&device=1" + (ext.empty() ? "" : "&ext=" + ext));
    EXPECT_TRUE(ws);
    EXPECT_TRUE(waitUntil([&] { return server.linesWith("New device:id('" + id + "')").size() > before; }));
    return ws;
  }

  // Opens a page's "/ws"; with `resume` it announces the extension and
  // sends ATTACH for `sid` (empty: a new session) with `token`.
  Page page(const std::string& devid, bool resume = true, const std::string& sid = "", const std::string& token = "",
            std::string cookie = "") {
    WsClient::Options options;
    options.login = false;
    options.cookie = cookie.empty() ? ownerCookie : cookie;
    options.origin = "http://127.0.0.1:" + std::to_string(port);
    Page p;
    p.ws = WsClient::connect(port, "devid=" + devid + (resume ? "&ext=resume" : ""), options);
    if (!p.ws) {
      ADD_FAILURE() << "page did not connect";
      return p;
    }
    if (resume) {
      EXPECT_TRUE(p.ws->send(enc(VakuMessage_ATTACH, sid, token)));
    }
    auto ack = p.ws->next(3s);
    if (!ack) {
      ADD_FAILURE() << "no LOGINACK";
      return p;
    }
    p.ack = dec(ack->data);
    if (p.ack.Type != VakuMessage_LOGINACK || p.ack.Code != VakuMessage_OK) return p;
    if (auto t = p.ws->next(resume ? 2s : 300ms)) {
      VakuMessage m = dec(t->data);
      EXPECT_EQ(m.Type, VakuMessage_TOKEN);
      EXPECT_EQ(m.Sid, p.ack.Sid);
      p.token = m.Data;
    }
    return p;
  }

  // The device's next message, of the given type and session.
  void expectAtDevice(WsClient& dev, VakuMessage_Type type, const std::string& sid, std::chrono::milliseconds t = 3s) {
    auto m = dev.next(t);
    ASSERT_TRUE(m) << "nothing came to the device, waiting for type " << type;
    VakuMessage v = dec(m->data);
    EXPECT_EQ(v.Type, type);
    EXPECT_EQ(v.Sid, sid);
  }

  void expectRefused(Page& p, const std::string& sid) {
    EXPECT_EQ(p.ack.Type, VakuMessage_LOGINACK);
    EXPECT_EQ(p.ack.Code, VakuMessage_GONE);
    EXPECT_EQ(p.ack.Sid, sid);
    EXPECT_TRUE(p.token.empty());
    EXPECT_TRUE(p.ws->waitClosed(3s));
  }

  // The value of one series of /metrics, or -1 when absent.
  double metric(const std::string& series) { return metricSample(httpGet(diagPort, "/metrics").body, series); }

  std::string users, auditFile;
  int diagPort;
  ServerProcess server;
  int port = 0;
  std::string ownerCookie;
};

class ShortGrace : public Resume {
 protected:
  ShortGrace() : Resume("1") {}
};

TEST_F(Resume, DropDetachesAndOnlyTheOwnerWithTheLastTokenResumes) {
  auto dev = device("dev-r");
  Page first = page("dev-r");
  ASSERT_EQ(first.ack.Code, VakuMessage_OK);
  const std::string sid = first.ack.Sid;
  EXPECT_EQ(first.token.size(), 16u);
  expectAtDevice(*dev, VakuMessage_LOGIN, sid);

  first.ws->drop();
  expectAtDevice(*dev, VakuMessage_DETACH, sid);
  ASSERT_TRUE(server.waitForLine("Detached session: " + sid));
  // Output while nobody is attached goes nowhere, and ends nothing.
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, sid, "while away")));

  Page back = page("dev-r", true, sid, first.token);
  ASSERT_EQ(back.ack.Code, VakuMessage_OK);
  EXPECT_EQ(back.ack.Sid, sid);
  EXPECT_EQ(back.token.size(), 16u);
  EXPECT_NE(back.token, first.token);
  expectAtDevice(*dev, VakuMessage_ATTACH, sid);
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, sid, "screen")));
  auto shown = back.ws->next(3s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->data, enc(VakuMessage_TTY, sid, "screen"));
  ASSERT_TRUE(back.ws->send(enc(VakuMessage_TTY, sid, "keys")));
  auto keys = dev->next(3s);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->data, enc(VakuMessage_TTY, sid, "keys"));
  back.ws->drop();
  expectAtDevice(*dev, VakuMessage_DETACH, sid);

  // Refused, each leaving the session as it was: the spent token, the
  // current token offered by another user or for another device, a session
  // that does not exist.
  auto otherDev = device("dev-other");
  std::string intruderCookie = loginCookie(port, intruder, intruderPassword);
  ASSERT_FALSE(intruderCookie.empty());
  struct Case {
    const char* what;
    std::string devid, sid, token, cookie;
  };
  const std::vector<Case> refusals = {
      {"spent token", "dev-r", sid, first.token, ""},
      {"another user", "dev-r", sid, back.token, intruderCookie},
      {"another device", "dev-other", sid, back.token, ""},
      {"no such session", "dev-r", std::string(32, 'a'), back.token, ""},
      {"no token", "dev-r", sid, "", ""},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    Page p = page(c.devid, true, c.sid, c.token, c.cookie);
    expectRefused(p, c.sid);
  }
  EXPECT_FALSE(dev->next(300ms)) << "a refused resume reached the device";
  EXPECT_FALSE(otherDev->next(100ms));

  Page again = page("dev-r", true, sid, back.token);
  ASSERT_EQ(again.ack.Code, VakuMessage_OK);
  EXPECT_EQ(again.ack.Sid, sid);
  expectAtDevice(*dev, VakuMessage_ATTACH, sid);

  // Its own LOGOUT ends the session at once, resumable or not.
  ASSERT_TRUE(again.ws->send(enc(VakuMessage_LOGOUT, sid)));
  expectAtDevice(*dev, VakuMessage_LOGOUT, sid);
  Page late = page("dev-r", true, sid, again.token);
  expectRefused(late, sid);

  // Counted: two detaches, two resumes, each refusal.
  EXPECT_EQ(metric("didir_session_detaches_total"), 2);
  EXPECT_EQ(metric(R"(didir_session_resumes_total{result="resumed"})"), 2);
  EXPECT_EQ(metric(R"(didir_session_resumes_total{result="refused"})"), static_cast<double>(refusals.size() + 1));

  // Every step is in the audit trail; no token is anywhere in it or the log.
  std::string trail = auditText();
  for (const char* kind : {"session_detached", "session_resumed", "resume_refused", "terminal_session"})
    EXPECT_NE(trail.find(std::string("\"") + kind + "\""), std::string::npos) << kind << " missing:\n" << trail;
  EXPECT_NE(trail.find("another user's session"), std::string::npos);
  auto hex = [](const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char b : bytes) std::snprintf(two, sizeof two, "%02x", b), out += two;
    return out;
  };
  std::string log;
  for (const auto& line : server.lines()) log += line + "\n";
  for (const std::string& token : {first.token, back.token, again.token}) {
    EXPECT_EQ(trail.find(hex(token)), std::string::npos);
    EXPECT_EQ(log.find(hex(token)), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
  }
}

// A page that reloads may come back before its old connection is seen
// gone: the token moves the session to the new connection.
TEST_F(Resume, ANewConnectionTakesTheSessionOverFromTheOldOne) {
  auto dev = device("dev-t");
  Page old = page("dev-t");
  ASSERT_EQ(old.ack.Code, VakuMessage_OK);
  const std::string sid = old.ack.Sid;
  expectAtDevice(*dev, VakuMessage_LOGIN, sid);
  Page now = page("dev-t", true, sid, old.token);
  ASSERT_EQ(now.ack.Code, VakuMessage_OK);
  EXPECT_TRUE(old.ws->waitClosed(3s));
  expectAtDevice(*dev, VakuMessage_ATTACH, sid);
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, sid, "to the new one")));
  auto m = now.ws->next(3s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, enc(VakuMessage_TTY, sid, "to the new one"));
  EXPECT_FALSE(dev->next(300ms)) << "the old connection's end reached the device";
}

TEST_F(ShortGrace, TheSessionEndsWhenTheGracePeriodPasses) {
  auto dev = device("dev-g");
  Page first = page("dev-g");
  ASSERT_EQ(first.ack.Code, VakuMessage_OK);
  const std::string sid = first.ack.Sid;
  expectAtDevice(*dev, VakuMessage_LOGIN, sid);
  first.ws->drop();
  expectAtDevice(*dev, VakuMessage_DETACH, sid);
  expectAtDevice(*dev, VakuMessage_LOGOUT, sid, 4s);
  Page late = page("dev-g", true, sid, first.token);
  expectRefused(late, sid);
}

// A device or a page that did not announce `resume` sees none of it: the
// session ends at once, as the first edition ended it.
TEST_F(Resume, PeersWithoutTheExtensionGetLogoutAtOnce) {
  struct Case {
    const char* what;
    std::string deviceExt;
    bool pageResumes;
  };
  const std::vector<Case> cases = {
      {"first-edition device", "", true},
      {"device with flow only", "flow", true},
      {"first-edition page", "flow,resume", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = "dev-plain-" + std::to_string(n++);
    auto dev = device(id, c.deviceExt);
    Page p = page(id, c.pageResumes);
    ASSERT_EQ(p.ack.Code, VakuMessage_OK);
    EXPECT_TRUE(p.token.empty()) << "a token for a session that cannot be resumed";
    expectAtDevice(*dev, VakuMessage_LOGIN, p.ack.Sid);
    p.ws->drop();
    expectAtDevice(*dev, VakuMessage_LOGOUT, p.ack.Sid);
    EXPECT_FALSE(dev->next(200ms));
  }
}

TEST_F(Resume, AUsersDetachedSessionsAreBounded) {
  constexpr int bound = 16;
  auto dev = device("dev-b");
  std::vector<std::string> sids;
  for (int i = 0; i <= bound; ++i) {
    Page p = page("dev-b");
    ASSERT_EQ(p.ack.Code, VakuMessage_OK);
    sids.push_back(p.ack.Sid);
    expectAtDevice(*dev, VakuMessage_LOGIN, p.ack.Sid);
    p.ws->drop();
    expectAtDevice(*dev, VakuMessage_DETACH, p.ack.Sid);
  }
  // One more than the bound: the one detached longest ends.
  expectAtDevice(*dev, VakuMessage_LOGOUT, sids.front());
  EXPECT_FALSE(dev->next(200ms));
}

}  // namespace
