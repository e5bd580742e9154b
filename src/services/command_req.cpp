/*
 * Reads the JSON body of a command request into a CommandReq and writes a CommandResult back as
 * compact JSON. decodeCommandReq hands the bytes to a streaming parser, whose events drive
 * ReqHandler: a key selects the field, and the value events that follow store straight into the
 * request, with no document tree in between. The handler's depth, flags and text buffer carry over
 * from event to event, so a new parser is made for each body.
 */
#include "services/command_req.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <optional>

#include "common/json_text.hpp"

namespace {

// none also stands for an unknown key, whose value is parsed but stored nowhere.
enum class Field { none, username, password, devid, cmd, params, env };

struct FieldKey {
  std::string_view key;
  Field field;
};
constexpr FieldKey fieldKeys[] = {
    {"username", Field::username}, {"password", Field::password}, {"devid", Field::devid},
    {"cmd", Field::cmd},           {"params", Field::params},     {"env", Field::env},
};

// Simple Unicode case folding reduced to what can meet the ASCII keys above:
// ASCII letters, and the two non-ASCII letters that fold to one ("ſ" to s, the Kelvin sign to k).
std::string foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // substr stops at the end of the key, so a sequence cut short there matches nothing and is
    // copied byte by byte.
    if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

// An exact spelling such as "devid" is found without building a folded copy; "DevID" is found by
// the second pass.
Field matchKey(std::string_view key) {
  for (const auto& f : fieldKeys)
    if (f.key == key) return f.field;
  std::string folded = foldKey(key);
  for (const auto& f : fieldKeys)
    if (f.key == folded) return f.field;
  return Field::none;
}

// Parser events into a CommandReq. `depth` counts the open arrays and objects;
// the fields live at depth 1, parameters and environment entries at depth 2.
class ReqHandler {
 public:
  // -1 becomes the largest size_t, so the parser refuses nothing for its size; any limit on the
  // body has to come from the caller.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  CommandReq req;
  bool isObject = false;  // the document is an object

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    // depth is tested before it grows, so it counts the containers around this one. In
    // {"env":{"A":"b"}} the outer brace sees 0, the inner one 1, and "b" arrives at depth 2.
    if (depth == 0) {
      isObject = true;
    } else if (depth == 1) {
      clearField();
      isInEnv = isObject && field == Field::env;
    } else {
      nestedValue();
    }
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return endContainer(); }

  bool on_array_begin(boost::system::error_code&) {
    // An array at depth 0 matches neither branch and leaves isObject false, which makes
    // decodeCommandReq return an empty request.
    if (depth == 1) {
      clearField();
      isInParams = isObject && field == Field::params;
    } else if (depth > 1) {
      nestedValue();
    }
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return endContainer(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // The parser may deliver a long or escaped key in pieces; they gather here until on_key brings
    // the last one.
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s.data(), s.size());
    if (depth == 1 && isObject)
      field = matchKey(text);
    else if (depth == 2 && isInEnv)
      envKey = validUtf8(text);
    // Cleared for ignored keys too, since the next key or string is appended to the same buffer.
    text.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s.data(), s.size());
    scalar(&text);
    text.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) { return scalar(nullptr); }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) { return scalar(nullptr); }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return scalar(nullptr); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(nullptr); }
  bool on_null(boost::system::error_code&) { return scalar(nullptr); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  int depth = 0;
  // Stays set until the next key at depth 1, so keys inside nested objects don't disturb it.
  Field field = Field::none;  // field of the value being read at depth 1
  bool isInParams = false;
  bool isInEnv = false;
  std::string envKey;
  std::string text;  // key or string so far

  // Null for params, env and none, which lets callers treat every field alike and skip those that
  // hold no single string.
  std::string* stringField() {
    switch (field) {
      case Field::username:
        return &req.Username;
      case Field::password:
        return &req.Password;
      case Field::devid:
        return &req.Devid;
      case Field::cmd:
        return &req.Cmd;
      default:
        return nullptr;
    }
  }

  // A new occurrence of a key replaces what an earlier one gave.
  void clearField() {
    if (!isObject) return;
    if (auto* s = stringField()) s->clear();
    if (field == Field::params) req.Params.clear();
    if (field == Field::env) req.Env.clear();
  }

  // An array or object where a parameter or an environment value belongs.
  void nestedValue() {
    // Runs before depth grows, so 2 means directly inside params or env. ["a",["b"],"c"] as params
    // gives "a", "", "c": the inner array keeps its place, and "b" at depth 3 is dropped.
    if (depth != 2) return;
    if (isInParams) req.Params.emplace_back();
    if (isInEnv) req.Env[envKey].clear();
  }

  bool endContainer() {
    // Only a return to depth 1 ends params or env; closing a container nested inside them leaves
    // the flag set for the elements that follow.
    if (--depth == 1) isInParams = isInEnv = false;
    return true;
  }

  // A string (`s`) or any other scalar (null).
  bool scalar(const std::string* s) {
    if (depth == 1 && isObject) {
      // Clearing comes before the type check, so {"cmd":"ls","cmd":5} ends with an empty command
      // rather than the earlier "ls".
      clearField();
      if (auto* f = stringField(); f && s) *f = validUtf8(*s);
    } else if (depth == 2 && isInParams) {
      req.Params.push_back(s ? validUtf8(*s) : std::string());
    } else if (depth == 2 && isInEnv) {
      req.Env[envKey] = s ? validUtf8(*s) : std::string();
    }
    return true;
  }
};

// The key is written without escaping, so it must be a plain literal; only the value goes through
// appendJsonString.
void appendField(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  appendJsonString(out, value);
}

// int64_t holds both the unsigned ID and the signed codes, so a large ID is not printed as
// negative.
void appendField(std::string& out, std::string_view key, int64_t value) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  out.append(std::to_string(value));
}

}  // namespace

CommandReq decodeCommandReq(std::string_view body) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // stray bytes become U+FFFD instead of voiding the body
  options.max_depth = 10000;          // nesting under ignored keys is still well-formed JSON
  boost::json::basic_parser<ReqHandler> parser(options);
  boost::system::error_code ec;
  size_t n = parser.write_some(false, body.data(), body.size(), ec);
  // Trailing text after a complete object leaves n short of the body's size, so `{} x` is refused.
  // Fields already stored are dropped with the parser, so a truncated body never yields half a
  // command.
  if (ec || !parser.done() || n != body.size() || !parser.handler().isObject) return {};
  return std::move(parser.handler().req);
}

std::string encodeCommandResult(const CommandResult& result) {
  std::string out = "{";
  // The comma belongs to the optional id; without one the object opens directly with "err".
  if (result.ID != 0) {
    appendField(out, "id", result.ID);
    out.push_back(',');
  }
  appendField(out, "err", result.Err);
  out.push_back(',');
  appendField(out, "msg", result.Msg);
  out.push_back(',');
  appendField(out, "code", result.Code);
  out.push_back(',');
  appendField(out, "stdout", result.Stdout);
  out.push_back(',');
  appendField(out, "stderr", result.Stderr);
  out.push_back('}');
  return out;
}
