/*
 * Header list operations, two canned answers and the HTTP date format. The fields sit in one
 * vector searched from front to back with `iequals`. The answer builders may be called on a
 * response already filled in: they replace its status, its body and the headers they set, and
 * leave other headers alone.
 */
#include "net/message.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The pointer leads into the field list, as do the views `all` returns, so `set`, `add` and
// `erase` can leave either dangling.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& f : fields)
    if (iequals(f.name, name)) return &f.value;
  return nullptr;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& f : fields)
    if (iequals(f.name, name)) values.emplace_back(f.value);
  return values;
}

// Replaced fields lose their place: the new one goes to the end. `name` must not be a view into
// this list, as it is read again after the erase.
void Headers::set(std::string_view name, std::string value) {
  erase(name);
  fields.push_back({std::string(name), std::move(value)});
}

void Headers::add(std::string_view name, std::string value) { fields.push_back({std::string(name), std::move(value)}); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields, [&](const Header& f) { return iequals(f.name, name); });
}

void plainError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  // `bodyBytes` prefers the static body, so one left over would hide the text.
  res.staticBody.reset();
  res.body.assign(text);
  res.body.push_back('\n');
}

namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

const char* statusText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "Redirect";
  }
}

}  // namespace

void redirect(Response& res, const Request& req, std::string_view location, int status) {
  res.status = status;
  res.headers.set("Location", std::string(location));
  res.staticBody.reset();
  res.body.clear();
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscape(location) + "\">" + statusText(status) + "</a>.\n\n";
    if (req.method == "HEAD") {  // the length GET would have (RFC 9110 §9.3.2), as static files do
      // Taken before the body is emptied. For location "/a" and status 302 the link is 25 bytes,
      // and HEAD reports 25 with no body.
      res.headers.set("Content-Length", std::to_string(res.body.size()));
      res.body.clear();
    }
  }
}

std::string httpDate(int64_t unixSeconds) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // The result counts months from 0, weekdays from Sunday and years from 1900, hence the table
  // lookups and the + 1900: 1136214245 gives "Mon, 02 Jan 2006 15:04:05 GMT".
  gmtime_r(&t, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace http
