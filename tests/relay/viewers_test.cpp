// Read-only viewers through the real binary: an invitation lets a second
// logged-in user watch a session, nothing the viewer sends reaches the
// device, a slow viewer never holds the owner back, and an invitation that
// is revoked, expired or unknown lets nobody in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/metrics_text.hpp"
#include "support/server_process.hpp"
#include "support/vaku_bytes.hpp"
#include "support/web_login.hpp"
#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

namespace {

// The fixture writes this account into the users file. SetUp logs in both as it and as
// testWebUser, so viewer and owner are two different users.
const std::string watcher = "watcher", watcherPassword = "watcher-pass";

// Gives two lower-case digits per byte, so "\x0a\xff" becomes "0aff". Reading each byte as
// unsigned char keeps 0xff from being sign-extended, and the third element of `two` holds the
// terminating NUL.
std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) std::snprintf(two, sizeof two, "%02x", b), out += two;
  return out;
}

// Builds an encoded version 2 message from the numeric fields that the tests vary. With the
// arguments 0, 0, 100, 30 after the sid, only Cols and Rows are set, to 100 and 30.
std::string message(VakuMessage_Type type, const std::string& sid, uint32_t id = 0, uint32_t size = 0,
                    uint32_t cols = 0, uint32_t rows = 0) {
  VakuMessage m;
  m.Version = 2;
  m.Type = type;
  m.Sid = sid;
  m.Id = id;
  m.Size = size;
  m.Cols = cols;
  m.Rows = rows;
  return VakuMessageInit(m);
}

// Each test gets its own server process, users file, audit file and diagnostics port. The helpers
// play the three parties, device, owner's page and viewer's page, and every one of them reads
// messages strictly in order of arrival, so a test must consume each notice before it expects the
// next.
class Viewers : public testing::Test {
 protected:
  Viewers()
      : users(usersFileWith(watcher, watcherPassword)),
        auditFile(users + ".audit"),
        diagPort(freePort()),
        server({"-users", users, "-audit", auditFile, "-diag-addr", "127.0.0.1:" + std::to_string(diagPort)}) {}
  ~Viewers() override {
    std::filesystem::remove(users);
    std::filesystem::remove(auditFile);
  }

  void SetUp() override {
    // A fatal failure here skips the test body. The port is asked for only once the server is
    // ready, and both logins need that port.
    ASSERT_TRUE(server.waitReady()) << testing::PrintToString(server.lines());
    port = server.port();
    ownerCookie = loginCookie(port, testWebUser, testWebPassword);
    watcherCookie = loginCookie(port, watcher, watcherPassword);
    ASSERT_FALSE(ownerCookie.empty());
    ASSERT_FALSE(watcherCookie.empty());
  }

  std::unique_ptr<WsClient> device(const std::string& id) {
    // Counting the lines first lets a test connect the same id twice: with one old line in the
    // log, the wait below ends only at the second.
    size_t before = server.linesWith("New device:id('" + id + "')").size();
    auto ws = WsClient::connect(port, "devid=" + id + "&device=1&ext=flow,resume");
    EXPECT_TRUE(ws);
    // Returning only after the registration is logged means that a page opened next finds the
    // device there.
    EXPECT_TRUE(waitUntil([&] { return server.linesWith("New device:id('" + id + "')").size() > before; }));
    return ws;
  }

  // A page's "/ws" with `ext`, sending `first` (if any) before anything else.
  std::unique_ptr<WsClient> page(const std::string& devid, const std::string& ext, const std::string& first,
                                 const std::string& cookie) {
    // The client's own login is turned off so that `cookie` alone decides which user the page
    // belongs to.
    WsClient::Options options;
    options.login = false;
    options.cookie = cookie;
    options.origin = "http://127.0.0.1:" + std::to_string(port);
    auto ws = WsClient::connect(port, "devid=" + devid + "&ext=" + ext, options);
    EXPECT_TRUE(ws);
    if (ws && !first.empty()) EXPECT_TRUE(ws->send(first));
    return ws;
  }

  VakuMessage nextAt(WsClient& ws, std::chrono::milliseconds t = 3s) {
    // A missing message is a non-fatal failure, and the caller gets a default message, so its
    // checks on type and code go on without touching an empty optional.
    auto m = ws.next(t);
    EXPECT_TRUE(m) << "nothing came";
    return m ? dec(m->data) : VakuMessage{};
  }

  // The owner's session on `devid`: its sid; the device has had its LOGIN.
  std::string ownSession(WsClient& dev, std::unique_ptr<WsClient>& owner, const std::string& devid) {
    // `owner` is filled through the reference because the return value is the sid. Reading
    // LOGINACK, TOKEN and the device's LOGIN here leaves both queues empty for the caller.
    owner = page(devid, "resume,view", enc(VakuMessage_ATTACH, ""), ownerCookie);
    VakuMessage ack = nextAt(*owner);
    EXPECT_EQ(ack.Type, VakuMessage_LOGINACK);
    EXPECT_EQ(ack.Code, VakuMessage_OK);
    EXPECT_EQ(nextAt(*owner).Type, VakuMessage_TOKEN);
    VakuMessage login = nextAt(dev);
    EXPECT_EQ(login.Type, VakuMessage_LOGIN);
    return ack.Sid;
  }

  // An invitation the owner asks for; its token and id.
  std::pair<std::string, uint32_t> invite(WsClient& owner, const std::string& sid, uint32_t seconds = 0) {
    // The answer carries the token in Data, the invitation's id in Id and its lifetime in Size:
    // asking for 0 seconds yields the default of 900, asking for 1 yields 1. WATCH later presents
    // the token, while UNSHARE names the id.
    EXPECT_TRUE(owner.send(message(VakuMessage_SHARE, sid, 0, seconds)));
    VakuMessage made = nextAt(owner);
    EXPECT_EQ(made.Type, VakuMessage_SHARE);
    EXPECT_EQ(made.Sid, sid);
    EXPECT_EQ(made.Data.size(), 16u);
    EXPECT_EQ(made.Size, seconds == 0 ? 900u : seconds);
    return {made.Data, made.Id};
  }

  // A viewer's connection: its LOGINACK (code and sid).
  std::unique_ptr<WsClient> watch(const std::string& devid, const std::string& token, VakuMessage& ack) {
    // The code in `ack` is left unchecked, because the refusal cases come through here too. If no
    // connection was made, `ack` keeps its earlier value.
    auto ws = page(devid, "view", enc(VakuMessage_WATCH, "", token), watcherCookie);
    if (ws) ack = nextAt(*ws);
    return ws;
  }

  // Reads the file afresh on each call, so the text holds what the server had written by then. A
  // file that cannot be opened gives an empty string.
  std::string auditText() {
    std::ifstream in(auditFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The value of one series of /metrics, or -1 when absent.
  double metric(const std::string& series) { return metricSample(httpGet(diagPort, "/metrics").body, series); }

  // Members are initialised in this order: `auditFile` is built from `users`, and the arguments of
  // `server` use both as well as `diagPort`, so `server` must stay below them.
  std::string users, auditFile;
  int diagPort;
  ServerProcess server;
  int port = 0;
  std::string ownerCookie, watcherCookie;
};

TEST_F(Viewers, AViewerSeesTheOutputAndNothingItSendsReachesTheDevice) {
  auto dev = device("dev-v");
  std::unique_ptr<WsClient> owner;
  const std::string sid = ownSession(*dev, owner, "dev-v");
  // Sent before anybody watches, so the server has a size to hand to the viewer. The encoded form
  // is kept because the viewer must get these very bytes.
  const std::string size = message(VakuMessage_WINSIZE, sid, 0, 0, 100, 30);
  ASSERT_TRUE(owner->send(size));
  EXPECT_EQ(nextAt(*dev).Type, VakuMessage_WINSIZE);
  auto [token, id] = invite(*owner, sid);
  // The server answers SHARE itself, so the device must stay silent.
  EXPECT_FALSE(dev->next(200ms)) << "the invitation reached the device";

  VakuMessage ack;
  auto viewer = watch("dev-v", token, ack);
  ASSERT_EQ(ack.Type, VakuMessage_LOGINACK);
  ASSERT_EQ(ack.Code, VakuMessage_OK);
  EXPECT_EQ(ack.Sid, sid);
  // The owner's size, so that the viewer's page draws the same grid.
  auto shownSize = viewer->next(3s);
  ASSERT_TRUE(shownSize);
  EXPECT_EQ(shownSize->data, size);
  // The device redraws its screen for everybody.
  VakuMessage attach = nextAt(*dev);
  EXPECT_EQ(attach.Type, VakuMessage_ATTACH);
  EXPECT_EQ(attach.Sid, sid);
  // Name says who came or went and Params lists who watches now: {watcher} after this join, empty
  // after the LEFT further down.
  VakuMessage joined = nextAt(*owner);
  EXPECT_EQ(joined.Type, VakuMessage_VIEWERS);
  EXPECT_EQ(joined.Code, VakuMessage_JOINED);
  EXPECT_EQ(joined.Name, watcher);
  EXPECT_EQ(joined.Params, std::vector<std::string>{watcher});

  const std::string screen = enc(VakuMessage_TTY, sid, "the screen");
  ASSERT_TRUE(dev->send(screen));
  // Owner and viewer must both get the device's message byte for byte.
  for (WsClient* w : {owner.get(), viewer.get()}) {
    auto m = w->next(3s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, screen);
  }
  // The owner's file transfers are its own.
  ASSERT_TRUE(dev->send(enc(VakuMessage_DOWNFILE, sid, "listing")));
  // The viewer's silence checked below covers this as well: a copy of the listing sent to it would
  // be waiting in its queue.
  EXPECT_EQ(nextAt(*owner).Type, VakuMessage_DOWNFILE);

  // The UNSHARE carries the real invitation id. That the same token admits a viewer again later
  // shows that it revoked nothing.
  for (const std::string& sent :
       {enc(VakuMessage_TTY, sid, "rm -rf /\n"), message(VakuMessage_WINSIZE, sid, 0, 0, 20, 5),
        enc(VakuMessage_UPFILE, sid, "file"), message(VakuMessage_SHARE, sid), message(VakuMessage_UNSHARE, sid, id),
        enc(VakuMessage_LOGIN, sid)})
    ASSERT_TRUE(viewer->send(sent));
  EXPECT_FALSE(dev->next(500ms)) << "a viewer's message reached the device";
  EXPECT_FALSE(viewer->next(100ms)) << "the viewer's own output mirrored back";
  // The device must still get the owner's keys after the viewer's attempts, which also shows that
  // its silence was not a dead connection.
  ASSERT_TRUE(owner->send(enc(VakuMessage_TTY, sid, "keys")));
  auto keys = dev->next(3s);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->data, enc(VakuMessage_TTY, sid, "keys"));

  // Its own LOGOUT ends its watching alone.
  ASSERT_TRUE(viewer->send(enc(VakuMessage_LOGOUT, sid)));
  VakuMessage left = nextAt(*owner);
  EXPECT_EQ(left.Type, VakuMessage_VIEWERS);
  EXPECT_EQ(left.Code, VakuMessage_LEFT);
  EXPECT_TRUE(left.Params.empty());
  EXPECT_TRUE(viewer->waitClosed(3s));
  EXPECT_FALSE(dev->next(300ms)) << "the viewer's LOGOUT reached the device";

  // The owner's session's end closes its viewers.
  auto again = watch("dev-v", token, ack);
  // The token works a second time, so joining does not use an invitation up.
  ASSERT_EQ(ack.Code, VakuMessage_OK);
  ASSERT_TRUE(owner->send(enc(VakuMessage_LOGOUT, sid)));
  EXPECT_TRUE(again->waitClosed(3s));

  // The wait allows for a counter that moves shortly after the close. Two viewers left, one by its
  // own LOGOUT and one with the owner's session, while only one invitation was made: the viewer's
  // SHARE added none.
  EXPECT_TRUE(waitUntil([&] { return metric(R"(didir_viewers_total{event="left"})") == 2; }));
  EXPECT_EQ(metric(R"(didir_viewers_total{event="joined"})"), 2);
  EXPECT_EQ(metric(R"(didir_invitations_total{event="made"})"), 1);

  std::string trail = auditText();
  for (const char* kind : {"invitation_made", "viewer_joined", "viewer_left"})
    EXPECT_NE(trail.find(std::string("\"") + kind + "\""), std::string::npos) << kind << " missing:\n" << trail;
  std::string log;
  for (const auto& line : server.lines()) log += line + "\n";
  // Presenting the token is what admits a logged-in user, so its hex form must appear neither in
  // the audit trail nor in the server's output.
  EXPECT_EQ(trail.find(hex(token)), std::string::npos);
  EXPECT_EQ(log.find(hex(token)), std::string::npos);
}

TEST_F(Viewers, RevokedExpiredAndUnknownInvitationsAreRefused) {
  auto dev = device("dev-r");
  // This device is online, so the refusal there comes from the token belonging to another device's
  // session.
  auto other = device("dev-elsewhere");
  std::unique_ptr<WsClient> owner;
  const std::string sid = ownSession(*dev, owner, "dev-r");

  // Revoking closes the viewer that came in by it.
  auto [revoked, revokedId] = invite(*owner, sid);
  VakuMessage ack;
  auto watching = watch("dev-r", revoked, ack);
  ASSERT_EQ(ack.Code, VakuMessage_OK);
  EXPECT_EQ(nextAt(*dev).Type, VakuMessage_ATTACH);
  EXPECT_EQ(nextAt(*owner).Code, VakuMessage_JOINED);
  ASSERT_TRUE(owner->send(message(VakuMessage_UNSHARE, sid, revokedId)));
  // The owner first gets its UNSHARE confirmed with the id, then the LEFT notice of the viewer
  // that was put out.
  VakuMessage over = nextAt(*owner);
  EXPECT_EQ(over.Type, VakuMessage_UNSHARE);
  EXPECT_EQ(over.Id, revokedId);
  EXPECT_EQ(nextAt(*owner).Code, VakuMessage_LEFT);
  EXPECT_TRUE(watching->waitClosed(3s));
  // Codes from 4000 to 4999 are left to applications by the WebSocket protocol, so a page can tell
  // this close from a protocol error.
  EXPECT_EQ(watching->closeCode(), 4003);

  // This one lives for one second and the sleep below lasts 1.5, while `live` has the default 900
  // seconds and still holds when the cases run.
  auto [expired, expiredId] = invite(*owner, sid, 1);
  auto [live, liveId] = invite(*owner, sid);
  std::this_thread::sleep_for(1500ms);
  struct Case {
    const char* what;
    std::string devid, token;
  };
  // Each reason gets the same answer, GONE and a close, so the page cannot tell an expired token
  // from an unknown one. The reason for an expired one is looked for in the audit trail at the
  // end.
  const std::vector<Case> refusals = {
      {"revoked", "dev-r", revoked},
      {"expired", "dev-r", expired},
      {"unknown", "dev-r", std::string(16, 'x')},
      {"empty", "dev-r", ""},
      {"for another device", "dev-elsewhere", live},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    auto ws = watch(c.devid, c.token, ack);
    EXPECT_EQ(ack.Type, VakuMessage_LOGINACK);
    EXPECT_EQ(ack.Code, VakuMessage_GONE);
    EXPECT_TRUE(ws->waitClosed(3s));
  }
  EXPECT_FALSE(dev->next(300ms)) << "a refused viewer reached the device";
  EXPECT_FALSE(other->next(100ms));
  EXPECT_FALSE(owner->next(100ms)) << "the owner heard of a refused viewer";

  // Live invitations per session are bounded.
  for (int i = 0; i < 3; ++i) invite(*owner, sid);
  // `live` and the three just made are four live invitations. The next request is sent by hand
  // because invite() expects a 16-byte token, and a refusal is a SHARE with empty Data.
  ASSERT_TRUE(owner->send(message(VakuMessage_SHARE, sid)));
  VakuMessage refused = nextAt(*owner);
  EXPECT_EQ(refused.Type, VakuMessage_SHARE);
  EXPECT_TRUE(refused.Data.empty());

  // Only refused viewers count here, one per case; the refused SHARE above is not among them.
  EXPECT_EQ(metric(R"(didir_viewers_total{event="refused"})"), static_cast<double>(refusals.size()));
  EXPECT_EQ(metric(R"(didir_invitations_total{event="revoked"})"), 1);

  std::string trail = auditText();
  for (const char* kind : {"invitation_revoked", "viewer_refused"})
    EXPECT_NE(trail.find(std::string("\"") + kind + "\""), std::string::npos) << kind << " missing:\n" << trail;
  EXPECT_NE(trail.find("invitation expired"), std::string::npos);
}

// A viewer that stops reading is closed at the session's bound; the device
// is never paused for it, and the owner's round trips stay quick meanwhile.
TEST_F(Viewers, ASlowViewerIsClosedWhileTheOwnerGoesOn) {
  auto dev = device("dev-s");
  std::unique_ptr<WsClient> owner;
  const std::string sid = ownSession(*dev, owner, "dev-s");
  auto [token, id] = invite(*owner, sid);
  VakuMessage ack;
  auto viewer = watch("dev-s", token, ack);
  ASSERT_EQ(ack.Code, VakuMessage_OK);
  EXPECT_EQ(nextAt(*dev).Type, VakuMessage_ATTACH);
  EXPECT_EQ(nextAt(*owner).Code, VakuMessage_JOINED);
  // Reading stops only after the join is complete, so from here on the server's output for this
  // viewer piles up.
  viewer->pauseReading();

  // Bursts the owner takes without its own queue reaching the FLOW mark.
  const std::string chunk = enc(VakuMessage_TTY, sid, std::string(32 << 10, 'x'));
  std::chrono::steady_clock::duration slowest{};
  bool closed = false;
  int sent = 0;
  for (int round = 0; round < 400 && !closed; ++round) {
    // Four chunks of 32 KiB make 128 KiB a round, so the 400 rounds offer at most about 50 MiB
    // before the test gives up.
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(dev->send(chunk));
      sent += static_cast<int>(chunk.size());
    }
    // The clock covers key to device and echo to owner. The echo was sent after the burst, so the
    // time includes the owner's taking of those four chunks.
    auto start = std::chrono::steady_clock::now();
    const std::string key = "k" + std::to_string(round);
    ASSERT_TRUE(owner->send(enc(VakuMessage_TTY, sid, key)));
    auto in = dev->next(3s);
    ASSERT_TRUE(in) << "round " << round;
    // A pause request would arrive ahead of the key and show up here as another type than TTY.
    ASSERT_EQ(dec(in->data).Type, VakuMessage_TTY) << "the device was asked to pause for a viewer";
    const std::string echo = enc(VakuMessage_TTY, sid, "e" + key);
    ASSERT_TRUE(dev->send(echo));
    // Reading up to the echo also drains the burst, which keeps the owner's own queue short from
    // round to round.
    for (;;) {
      auto m = owner->next(3s);
      ASSERT_TRUE(m) << "the owner's output stopped in round " << round;
      if (m->data == echo) break;
    }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    closed = !server.linesWith("Slow viewer:session('" + sid + "')").empty();
  }
  EXPECT_TRUE(closed) << "the slow viewer was never closed";
  EXPECT_LT(slowest, 1s);
  std::printf(
      "[ figure ] slow viewer closed after %d KiB of output; the owner's slowest round trip meanwhile %.1f ms\n",
      sent >> 10, std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_EQ(nextAt(*owner, 5s).Code, VakuMessage_LEFT);
  // The viewer has to read again to get past the piled-up output and come to the close.
  viewer->resumeReading();
  EXPECT_TRUE(viewer->waitClosed(5s));
  EXPECT_FALSE(dev->next(200ms));
}

// A page that did not announce `view` is served as before: its SHARE is
// one more message of its session, relayed to the device.
TEST_F(Viewers, APageWithoutTheExtensionGetsNoneOfIt) {
  auto dev = device("dev-p");
  // The page announces only `resume`, which is the one difference from the owner's page in the
  // other tests.
  auto plain = page("dev-p", "resume", enc(VakuMessage_ATTACH, ""), ownerCookie);
  VakuMessage ack = nextAt(*plain);
  ASSERT_EQ(ack.Code, VakuMessage_OK);
  EXPECT_EQ(nextAt(*plain).Type, VakuMessage_TOKEN);
  EXPECT_EQ(nextAt(*dev).Type, VakuMessage_LOGIN);
  const std::string share = message(VakuMessage_SHARE, ack.Sid);
  ASSERT_TRUE(plain->send(share));
  auto relayed = dev->next(3s);
  ASSERT_TRUE(relayed);
  // The device gets the SHARE unchanged, and the page gets no answer from the server.
  EXPECT_EQ(relayed->data, share);
  EXPECT_FALSE(plain->next(300ms));
  // A WATCH from a page that did not announce `view` is refused like any wrong first message.
  auto stranger = page("dev-p", "resume", enc(VakuMessage_WATCH, "", std::string(16, 'x')), watcherCookie);
  EXPECT_TRUE(stranger->waitClosed(3s));
  // 1008 is the WebSocket code for a policy violation, unlike the 4003 of a revoked invitation.
  EXPECT_EQ(stranger->closeCode(), 1008);
}

}  // namespace
