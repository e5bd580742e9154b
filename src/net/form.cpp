/*
 * Turns a request body into name and value pairs, and looks up single cookies in the headers.
 * formValues picks the decoder by Content-Type: parseQuery for URL-encoded bodies, parseMultipart
 * for multipart ones, with the boundary that parseMediaType took from the same header.
 * parseMultipart uses parseMediaType again for a part's Content-Disposition, which has the same
 * shape. The helpers walk views into the caller's text and share no state; names and values are
 * copied into strings of their own.
 */
#include "net/form.hpp"

#include <algorithm>

namespace http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale; other bytes, UTF-8 included, pass through as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

// A token ends at blanks, control bytes, non-ASCII bytes and the MIME separators. An unquoted
// boundary=a/b is therefore read as "a".
bool isTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// RFC 9110 §5.6.4 quoted-string at the start of `s` (which begins with a quote); consumes it.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash stands for the byte after it: "a\"b" in quotes gives a"b, and the escaped quote
    // does not end the string.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  // No closing quote: `s` is left as it was, and parseMediaType skips on to the next ";".
  return std::nullopt;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One line of `text` from `pos`, without its line ending; `pos` moves past it.
std::optional<std::string_view> takeLine(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  // Text without a line feed is not a line; `pos` stays put, so the caller can still look at what
  // is left.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = end + 1;
  return line;
}

// A boundary line: the delimiter, then "--" for the last one, then optional blanks.
enum class BoundaryLine { no, next, last };
BoundaryLine boundaryLine(std::string_view line, std::string_view delimiter) {
  if (!startsWith(line, delimiter)) return BoundaryLine::no;
  std::string_view rest = line.substr(delimiter.size());
  bool isLast = startsWith(rest, "--");
  if (isLast) rest.remove_prefix(2);
  // With the delimiter "--XYZ", the line "--XYZ" is next, "--XYZ--" is last and "--XYZa" is no
  // boundary, because text follows.
  if (!trim(rest).empty()) return BoundaryLine::no;
  return isLast ? BoundaryLine::last : BoundaryLine::next;
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  MediaType media;
  media.type = lower(trim(value.substr(0, semi)));
  if (media.type.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!rest.empty()) {
    rest = trim(rest);
    size_t nameEnd = 0;
    while (nameEnd < rest.size() && isTokenChar(rest[nameEnd])) ++nameEnd;
    std::string name = lower(rest.substr(0, nameEnd));
    rest.remove_prefix(nameEnd);
    rest = trim(rest);
    std::optional<std::string> paramValue;
    // Form-Data; Name="a;b"; x gives the type "form-data" and one parameter, name = a;b.
    // takeQuoted consumes the quoted ";" before the search for the next one, and x is dropped for
    // want of a "=".
    if (!name.empty() && startsWith(rest, "=")) {
      rest = trim(rest.substr(1));
      if (startsWith(rest, "\"")) {
        paramValue = takeQuoted(rest);
      } else {
        size_t end = 0;
        while (end < rest.size() && isTokenChar(rest[end])) ++end;
        // An unquoted empty value (a=) drops the parameter, while a quoted empty one (a="") keeps
        // it.
        if (end > 0) paramValue = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
      }
    }
    if (paramValue) media.params.emplace_back(std::move(name), std::move(*paramValue));
    // A malformed parameter is skipped up to the next ";".
    size_t next = rest.find(';');
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return media;
}

// RFC 7578 and RFC 2046 §5.1.1. Lines may end in CRLF or, as some clients send, a bare LF.
std::optional<Values> parseMultipart(std::string_view body, std::string_view boundary) {
  // With an empty boundary, any line starting with "--" could pass for a delimiter.
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + std::string(boundary);
  size_t pos = 0;
  // Preamble up to the first boundary line.
  std::string newline = "\r\n";
  for (;;) {
    auto line = takeLine(body, pos);
    if (!line) return std::nullopt;
    BoundaryLine kind = boundaryLine(*line, delimiter);
    // A closing line straight away is a well-formed form without fields, unlike a body with no
    // boundary line at all.
    if (kind == BoundaryLine::last) return Values();
    if (kind == BoundaryLine::next) {
      // The first boundary line settles the line ending that must precede all later delimiters.
      if (body.substr(pos - 2, 2) != "\r\n") newline = "\n";
      break;
    }
  }
  // The line ending before a delimiter belongs to the delimiter: the content of "a\r\n--XYZ" is
  // "a", without the CRLF.
  const std::string partEnd = newline + delimiter;
  Values values;
  for (;;) {
    std::string name, fileName;
    bool hasName = false;
    for (;;) {
      auto line = takeLine(body, pos);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      size_t colon = line->find(':');
      // One header line without a colon refuses the whole body, not just its part.
      if (colon == std::string_view::npos) return std::nullopt;
      if (lower(trim(line->substr(0, colon))) != "content-disposition") continue;
      auto disposition = parseMediaType(line->substr(colon + 1));
      if (!disposition || disposition->type != "form-data") continue;
      hasName = hasValue(disposition->params, "name");
      name = firstValue(disposition->params, "name");
      fileName = firstValue(disposition->params, "filename");
    }
    size_t end = body.find(partEnd, pos);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view content = body.substr(pos, end - pos);
    // Back to the start of the delimiter, past its line ending, so that takeLine reads the
    // boundary line whole.
    pos = end + newline.size();
    // The closing line may lack its line ending at the very end of the body.
    auto line = takeLine(body, pos);
    BoundaryLine kind = boundaryLine(line ? *line : body.substr(pos), delimiter);
    // Content that holds the delimiter at the start of a line, followed by other text, refuses the
    // body. A missing line ending is accepted on the closing line alone.
    if (kind == BoundaryLine::no || (!line && kind != BoundaryLine::last)) return std::nullopt;
    // An empty file name counts as none, so such a part is still kept as a field.
    if (hasName && !name.empty() && fileName.empty()) values.emplace_back(std::move(name), std::string(content));
    if (kind == BoundaryLine::last) return values;
  }
}

Values formValues(const Request& req) {
  const std::string* contentType = req.headers.get("Content-Type");
  if (!contentType) return {};
  auto media = parseMediaType(*contentType);
  if (!media) return {};
  if (media->type == "application/x-www-form-urlencoded") {
    if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return {};
    return parseQuery(req.body);
  }
  if (media->type == "multipart/form-data") {
    auto values = parseMultipart(req.body, firstValue(media->params, "boundary"));
    // A malformed body gives no fields at all, not even those read before the fault.
    return values ? std::move(*values) : Values();
  }
  return {};
}

std::optional<std::string> firstCookie(const Headers& headers, std::string_view name) {
  for (std::string_view line : headers.all("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view pair = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      // A pair without "=" is a cookie with an empty value.
      size_t eq = pair.find('=');
      // Names compare with case. The first match wins even when its value is empty.
      if (trim(pair.substr(0, eq)) != name) continue;
      // Split at the first "=", so a=b=c gives the value "b=c".
      std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace http
