/*
 * Looks for a content type by name suffix or by leading bytes; the two functions are independent
 * and return views of string literals, so a result outlives the arguments.
 */
#include "web/mime.hpp"

#include <array>
#include <utility>

#include "net/message.hpp"

std::string_view typeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> table{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/x-javascript"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  // Directories go first, so the dot in "/v1.js/readme" is not taken for an extension.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = base.substr(dot);
  for (const auto& [known, type] : table)
    if (http::iequals(ext, known)) return type;
  return {};
}

namespace {

// Bytes that never occur in text (WHATWG MIME Sniffing, "binary data byte").
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view sniffContentType(std::string_view content) {
  content = content.substr(0, 512);
  if (content.starts_with("wOFF")) return "application/font-woff";
  // The explicit length is needed: without it the view would end at the leading zero byte, be
  // empty and match any content.
  if (content.starts_with(std::string_view("\x00\x01\x00\x00", 4))) return "application/font-ttf";
  // Embedded OpenType: the magic number 0x504C at offset 34
  if (content.size() >= 36 && content[34] == 'L' && content[35] == 'P') return "application/vnd.ms-fontobject";
  // Runs after the signatures, since font data holds binary bytes too. ESC (0x1B) counts as text,
  // and so does empty content.
  for (char c : content)
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}
