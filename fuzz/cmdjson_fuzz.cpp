// The "/cmd" JSON: the streaming decoder must agree with a plain reading of
// Boost.JSON's document, and every string it hands on must be valid UTF-8;
// the result encoder must write JSON that reads back to the same values.

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "check.hpp"
#include "common/json_text.hpp"
#include "services/command_req.hpp"

namespace json = boost::json;

namespace {

[[noreturn]] void fail(const char* what, std::string_view in) {
  failFuzz("cmdjson", std::string(what) + "\n" + std::string(in.substr(0, 400)));
}

json::parse_options options() {
  json::parse_options o;
  o.allow_invalid_utf8 = true;
  o.max_depth = 10000;
  return o;
}

// Counts the keys of every object, repeats included: the document keeps one
// of each, so a difference tells that some key repeats.
struct KeyCounter {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  size_t keys = 0;
  using ec = boost::system::error_code;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(json::string_view, std::size_t, ec&) { return true; }
  bool on_key(json::string_view, std::size_t, ec&) { return ++keys, true; }
  bool on_string_part(json::string_view, std::size_t, ec&) { return true; }
  bool on_string(json::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(json::string_view, ec&) { return true; }
  bool on_int64(int64_t, json::string_view, ec&) { return true; }
  bool on_uint64(uint64_t, json::string_view, ec&) { return true; }
  bool on_double(double, json::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(json::string_view, ec&) { return true; }
  bool on_comment(json::string_view, ec&) { return true; }
};

size_t countKeys(const json::value& v) {
  size_t n = 0;
  if (const auto* o = v.if_object()) {
    n += o->size();
    for (const auto& kv : *o) n += countKeys(kv.value());
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) n += countKeys(e);
  }
  return n;
}

// Case folding as encoding/json's key match knows it, for these six keys:
// ASCII letters, the long s and the Kelvin sign.
std::string fold(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      char c = key[i];
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
  }
  return out;
}

std::string text(const json::value& v) {
  return v.is_string() ? validUtf8(std::string_view(v.get_string().data(), v.get_string().size())) : std::string();
}

// The decoder's contract read off the document. Null when two keys of the
// object name the same field, where the document no longer shows which came last.
std::optional<CommandReq> reference(const json::value& doc) {
  CommandReq r;
  const json::object* o = doc.if_object();
  if (!o) return r;
  std::set<std::string> seen;
  for (const auto& kv : *o) {
    std::string key = fold(std::string_view(kv.key().data(), kv.key().size()));
    static const std::set<std::string> fields{"username", "password", "devid", "cmd", "params", "env"};
    if (!fields.contains(key)) continue;
    if (!seen.insert(key).second) return std::nullopt;
    const json::value& v = kv.value();
    if (key == "username")
      r.Username = text(v);
    else if (key == "password")
      r.Password = text(v);
    else if (key == "devid")
      r.Devid = text(v);
    else if (key == "cmd")
      r.Cmd = text(v);
    else if (key == "params") {
      if (const auto* a = v.if_array())
        for (const auto& e : *a) r.Params.push_back(text(e));
    } else if (const auto* env = v.if_object()) {
      for (const auto& e : *env) r.Env[validUtf8(std::string_view(e.key().data(), e.key().size()))] = text(e.value());
    }
  }
  return r;
}

bool isValidUtf8(const std::string& s) { return validUtf8(s) == s; }

void checkUtf8(const CommandReq& r, std::string_view in) {
  bool ok = isValidUtf8(r.Username) && isValidUtf8(r.Password) && isValidUtf8(r.Devid) && isValidUtf8(r.Cmd);
  for (const auto& p : r.Params) ok = ok && isValidUtf8(p);
  for (const auto& [k, v] : r.Env) ok = ok && isValidUtf8(k) && isValidUtf8(v);
  if (!ok) fail("a decoded string is not valid UTF-8", in);
}

// A result with the device's arbitrary bytes reads back, made valid UTF-8,
// from strict JSON.
void checkResult(std::string_view bytes) {
  CommandResult result;
  result.Err = static_cast<int32_t>(bytes.size()) - 3;
  result.Msg = std::string(bytes.substr(0, bytes.size() / 3));
  result.Code = -static_cast<int32_t>(bytes.size());
  result.Stdout = std::string(bytes);
  result.Stderr = std::string(bytes.substr(bytes.size() / 2));
  std::string out = encodeCommandResult(result);
  boost::system::error_code ec;
  json::value v = json::parse(out, ec);  // strict: invalid UTF-8 fails here
  if (ec || !v.is_object()) fail("the result is not strict JSON", out);
  const json::object& o = v.get_object();
  if (o.size() != 5 || o.contains("id")) fail("the result's keys", out);
  auto str = [&](const char* key) { return std::string(o.at(key).as_string()); };
  if (o.at("err").as_int64() != result.Err || o.at("code").as_int64() != result.Code) fail("a number changed", out);
  if (str("msg") != validUtf8(result.Msg) || str("stdout") != validUtf8(result.Stdout) ||
      str("stderr") != validUtf8(result.Stderr))
    fail("a string changed", out);
  std::string order;
  for (const auto& kv : o) order += std::string(kv.key()) + ",";
  if (order != "err,msg,code,stdout,stderr,") fail("the keys are out of order", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const CommandReq got = decodeCommandReq(in);
  checkUtf8(got, in);

  boost::system::error_code ec;
  json::value doc = json::parse(in, ec, json::storage_ptr(), options());
  if (ec) {
    if (!(got == CommandReq())) fail("a body that is not JSON gave fields", in);
  } else {
    json::basic_parser<KeyCounter> counter(options());
    counter.write_some(false, in.data(), in.size(), ec);
    bool repeats = ec || counter.handler().keys != countKeys(doc);
    std::optional<CommandReq> want = reference(doc);
    if (!repeats && want && !(*want == got)) fail("differs from the document's reading", in);
  }
  checkResult(in);
  return 0;
}
