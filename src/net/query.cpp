/*
 * Decodes and encodes URL text. `parseQuery` splits first and decodes afterwards, so an escaped
 * "&" or "=" stays part of its name or value; the two escape functions differ in how they treat a
 * blank and in which bytes they leave as they are.
 */
#include "net/query.hpp"

#include <cctype>

namespace http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2 and fails at i = 0, while "%41" gives 4 * 16 +
      // 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Values parseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    // "a=1&b&=x" gives a with "1", b with an empty value and an empty name with "x".
    size_t eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    values.emplace_back(std::move(*name), std::move(*value));
  }
  return values;
}

// An empty result may also mean that the name is missing; `hasValue` tells the two apart.
std::string firstValue(const Values& values, std::string_view name) {
  for (const auto& [n, v] : values)
    if (n == name) return v;
  return {};
}

bool hasValue(const Values& values, std::string_view name) {
  for (const auto& [n, v] : values)
    if (n == name) return true;
  return false;
}

std::string escapeQuery(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that `c >> 4` stays within 0 to 15 for bytes from 128 up.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // A blank becomes %20 here, since "+" stands for itself in a path.
    if (std::isalnum(c) || std::string_view("-_.~/$&+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace http
