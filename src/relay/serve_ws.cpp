#include "relay/serve_ws.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <optional>
#include <string_view>

#include "common/audit.hpp"
#include "common/device_proof.hpp"
#include "common/rlog.hpp"
#include "net/answers.hpp"
#include "net/query.hpp"
#include "net/upgrade.hpp"
#include "relay/device_keys.hpp"
#include "relay/forward_ws.hpp"
#include "relay/registry.hpp"
#include "relay/relay.hpp"
#include "vaku/vaku.hpp"
#include "ws/accept.hpp"

namespace asio = boost::asio;
using namespace relay;

namespace {

constexpr auto proofWait = std::chrono::seconds(10);
constexpr uint16_t policyViolation = 1008;  // RFC 6455 §7.4.1
constexpr std::size_t proofMessageLimit = 1024;
constexpr auto attachWait = std::chrono::seconds(10);
constexpr std::size_t attachMessageLimit = 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The RFC 5705 exporter over the connection's TLS session; empty over plain TCP.
std::string tlsBinding(http::Upgraded& up) {
  auto* tls = std::get_if<http::SslTcpStream>(&up.stream);
  if (!tls) return {};
  std::string out(proof::exporterLength, '\0');
  if (SSL_export_keying_material(tls->native_handle(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                 proof::exporterLabel.data(), proof::exporterLabel.size(), nullptr, 0, 0) != 1)
    return {};
  return out;
}

// The value of "key":"…" in the device's one-line JSON answer.
std::string jsonField(std::string_view text, std::string_view key) {
  std::string pattern = "\"" + std::string(key) + "\":\"";
  std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return {};
  text.remove_prefix(at + pattern.size());
  return std::string(text.substr(0, text.find('"')));
}

// One message read before `wait` passes: the stream's reads have no deadline
// of their own, so past it the socket is closed. False when it passed.
asio::awaitable<bool> readWithin(WsStream& ws, std::chrono::steady_clock::duration wait, std::string& bytes,
                                 bool& isText, boost::system::error_code& ec) {
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(ws.executor(), wait);
  timer.async_wait([&ws, expired](boost::system::error_code e) {
    if (e) return;
    *expired = true;
    ws.closeSocket();
  });
  ec = co_await ws.read(bytes, isText);
  timer.cancel();
  co_return !*expired;
}

// The challenge of docs/protocol.md "Device keys": empty when the device
// proved `key`, else why not.
asio::awaitable<std::string> challenge(WsStream& ws, const std::string& devid, const std::string& key,
                                       const std::string& binding) {
  unsigned char nonce[proof::nonceLength];
  if (RAND_bytes(nonce, sizeof nonce) != 1) co_return "no random nonce";
  std::string nonceHex = proof::hex(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
  std::string bindingHex = proof::hex(binding);
  std::string hello = R"({"type":"challenge","nonce":")" + nonceHex + R"(","binding":")" +
                      (binding.empty() ? "none" : "tls-exporter") + "\"}";
  if (co_await ws.write(true, hello)) co_return "connection lost";
  std::string answer;
  bool isText = false;
  boost::system::error_code ec;
  if (!co_await readWithin(ws, proofWait, answer, isText, ec)) co_return "no proof within 10 s";
  if (ec) co_return "connection lost";
  if (!isText || answer.size() > proofMessageLimit || jsonField(answer, "type") != "proof") co_return "no proof sent";
  auto signature = proof::unhex(jsonField(answer, "signature"));
  if (!signature || !proof::verify(key, proof::signedText(devid, nonceHex, bindingHex), *signature))
    co_return "wrong key";
  co_return "";
}

void refuseDevice(const std::string& devid, const std::string& remote, const std::string& why) {
  rlog.println("Device refused:id('" + devid + "'), remote " + remote + ": " + why);
  audit.record(AuditRecord("device_refused").add("device", devid).add("remote", remote).add("reason", why));
}

// Why an identifier over its bound is refused; empty when within it.
std::string overBound(std::string_view what, std::string_view value, std::size_t bound) {
  if (value.size() <= bound) return {};
  return std::string(what) + " of " + std::to_string(value.size()) + " bytes, over " + std::to_string(bound);
}

// A long id in the log only as its start.
std::string logged(std::string_view id) {
  constexpr std::size_t shown = 64;
  return id.size() <= shown ? std::string(id) : std::string(id.substr(0, shown)) + "...";
}

// `list` is the comma-separated extensions a device speaks (docs/protocol.md).
bool announces(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A page that announced `resume` or `view` says first which session it
// wants (docs/protocol.md): ATTACH, with the sid and token of one to resume,
// or WATCH with an invitation. False when it sent anything else, or nothing
// within attachWait.
asio::awaitable<bool> readFirst(WsStream& ws, VakuMessage& msg) {
  std::string bytes;
  bool isText = false;
  boost::system::error_code ec;
  bool inTime = co_await readWithin(ws, attachWait, bytes, isText, ec);
  co_return inTime && !ec && !isText && bytes.size() <= attachMessageLimit && VakuMessageDecode(bytes, msg);
}

}  // namespace

bool originMatchesHost(std::string_view origin, std::string_view host) {
  std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || host.empty()) return false;
  std::string_view name = origin.substr(0, scheme);
  if (!sameText(name, "http") && !sameText(name, "https")) return false;
  return sameText(origin.substr(scheme + 3), host);
}

asio::awaitable<void> serveWs(std::shared_ptr<Broker> br, http::Response& res, http::Request& req,
                              UserOfRequest userOf) {
  http::Values query = http::parseQuery(req.rawQuery);
  std::string devid = http::firstValue(query, "devid");
  if (devid.empty()) {
    rlog.println("devid required");
    co_return;
  }
  if (!req.upgrade) {  // HTTP/2
    std::string text = wsNotHttp11Text();
    http::plainError(res, 400, text);
    rlog.println(text);
    co_return;
  }
  bool isDev = http::firstValue(query, "device") == "1";
  std::string description = isDev ? http::firstValue(query, "description") : std::string();
  std::string tooLong = overBound("id", devid, limits::devidBytes);
  if (tooLong.empty()) tooLong = overBound("description", description, limits::descriptionBytes);
  if (!tooLong.empty()) {
    // Before the upgrade: nothing of it is kept, and the list stays small.
    if (isDev)
      refuseDevice(logged(devid), req.remote, tooLong);
    else
      rlog.println("Terminal refused for device('" + logged(devid) + "'), remote " + req.remote + ": " + tooLong);
    http::plainError(res, 400, "Bad Request: " + tooLong);
    co_return;
  }
  std::string remote = req.remote;  // the request is not ours once upgraded
  std::string userName;
  // Another node's forward of a user it checked: no cookie or Origin of the user's to check here.
  bool fromNode = !isDev && registry.isSecret(req.headers.get(clusterSecretHeader));
  if (fromNode) {
    const std::string* user = req.headers.get(clusterUserHeader);
    userName = user ? *user : std::string();
  } else if (!isDev) {
    // A cookie alone would let any page the user visits open terminals: the
    // page must be this server's own.
    const std::string* origin = req.headers.get("Origin");
    const std::string* host = req.headers.get("Host");
    std::optional<std::string> user = co_await userOf(req);
    if (!user || !origin || !host || !originMatchesHost(*origin, *host)) {
      rlog.println("Terminal refused for device('" + devid + "'), remote " + req.remote + ": " +
                   (!user ? "no login session" : "foreign or missing Origin"));
      http::plainError(res, 403, "Forbidden");
      co_return;
    }
    userName = std::move(*user);
  }
  bool proves = isDev && deviceKeys.required();
  std::optional<std::string> key;
  if (proves) {
    key = deviceKeys.keyOf(devid);
    if (!key || http::firstValue(query, "proof") != "ed25519") {
      // Answered with a close code after the upgrade, so that the agent's log tells why.
      key.reset();
    }
  }
  std::string error;
  // A user's connection is served next to its device's: their messages then
  // pass from one to the other without waking another thread.
  std::shared_ptr<Connection> dev = isDev ? nullptr : br->findDevice(devid);
  std::optional<asio::any_io_executor> near;
  if (dev) near = dev->executor();
  // A device held by another node: the user's messages are passed there,
  // once; a forwarded user is never forwarded again.
  std::optional<RegistryEntry> owner;
  if (!isDev && !dev && !fromNode && registry.enabled()) {
    owner = co_await registry.find(devid);
    if (owner && owner->node == registry.node()) owner.reset();
  }
  dev.reset();
  std::string rawQuery = req.rawQuery;
  std::unique_ptr<http::Upgraded> up = req.upgrade(near ? &*near : nullptr);
  std::string binding = proves && up ? tlsBinding(*up) : std::string();
  std::unique_ptr<WsStream> conn = co_await acceptWebSocket(std::move(up), error);
  if (!conn) {
    rlog.println(error);
    co_return;
  }
  if (owner) {
    rlog.println("Terminal for device('" + devid + "') forwarded to node " + owner->node);
    co_await forwardWs(std::move(conn), owner->address, rawQuery, userName, registry.secret());
    co_return;
  }
  if (proves) {
    // Not a conditional expression: g++ 12 mishandles co_await inside one.
    std::string why;
    if (key)
      why = co_await challenge(*conn, devid, *key, binding);
    else
      why = deviceKeys.keyOf(devid) ? "no proof offered" : "device not listed";
    if (!why.empty()) {
      refuseDevice(devid, remote, why);
      co_await conn->closeWith(policyViolation, {});
      conn->closeSocket();
      co_return;
    }
  }
  std::string extensions = http::firstValue(query, "ext");
  bool canResume = announces(extensions, "resume");
  bool canView = !isDev && announces(extensions, "view");
  VakuMessage first;
  bool firstOk = true;
  if (!isDev && (canResume || canView)) {
    firstOk = co_await readFirst(*conn, first);
    firstOk = firstOk && (first.Type == VakuMessage_ATTACH || (canView && first.Type == VakuMessage_WATCH));
  }
  if (!firstOk) {
    rlog.println("Terminal refused for device('" + devid + "'), remote " + remote + ": no ATTACH or WATCH first");
    co_await conn->closeWith(policyViolation, {});
    conn->closeSocket();
    co_return;
  }
  ConnectionInfo info;
  info.canResume = canResume;
  info.canView = canView;
  std::string watchToken;
  if (first.Type == VakuMessage_WATCH) {
    info.isViewer = true;
    watchToken = std::move(first.Data);
  } else {
    info.resumeSid = std::move(first.Sid);
    info.resumeToken = std::move(first.Data);
  }
  info.devid = std::move(devid);
  info.isDev = isDev;
  info.timestamp = std::time(nullptr);
  info.remote = std::move(remote);
  info.userName = std::move(userName);
  if (key) info.provenKey = std::move(*key);
  if (isDev) {
    info.description = std::move(description);
    info.flowControl = announces(extensions, "flow");
  }
  auto c = std::make_shared<Connection>(br, std::move(conn), std::move(info));
  c->watchToken = std::move(watchToken);
  if (isDev) {
    // Refused by the broker as a conflict here would be.
    bool claimed = co_await registry.claim(c);
    c->heldElsewhere = !claimed;
  }
  c->countBuffers();
  br->join(c);
  c->start();
}
