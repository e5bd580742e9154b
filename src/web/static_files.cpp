/*
 * Answers requests from the files of a ZipFs. A path is resolved to a file or to a directory's
 * index.html, redirected if its form is not the canonical one, and checked against the conditional
 * headers; the file then goes out whole, as one byte range, or as several in a multipart body.
 * Header dates become Unix seconds, so they compare directly with a file's modification time.
 * Ranges are parsed first and bounded afterwards, and an empty list after that means the whole
 * file. The handler shares ownership of the file set.
 */
#include "web/static_files.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "web/mime.hpp"

using http::Request;
using http::Response;

namespace {

constexpr std::string_view ows = " \t";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(ows);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ows) - b + 1);
}

// Consumes the prefix on a match and leaves `s` alone otherwise, so calls chained with && walk
// through a text from the front and stop at the first mismatch.
bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Yields the index from 0 of the name consumed, or -1; for months, unixTime adds the missing 1.
template <size_t N>
int takeName(std::string_view& s, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (take(s, names[i])) return static_cast<int>(i);
  return -1;
}

// Exactly `digits` decimal digits.
bool takeNumber(std::string_view& s, size_t digits, int& value) {
  // On failure `s` is unchanged, but `value` may already be overwritten.
  if (s.size() < digits) return false;
  value = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(digits);
  return true;
}

constexpr std::array<std::string_view, 7> shortDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The limits are tested after the text is consumed, so a failure can leave `s` advanced. A leap
// second, "23:59:60", is refused.
bool takeClock(std::string_view& s, int& h, int& m, int& sec) {
  return takeNumber(s, 2, h) && take(s, ":") && takeNumber(s, 2, m) && take(s, ":") && takeNumber(s, 2, sec) &&
         h < 24 && m < 60 && sec < 60;
}

// `month` counts from 0. Days the calendar lacks, such as 30 February, give nullopt, which callers
// treat like an unreadable date.
std::optional<int64_t> unixTime(int year, int month, int day, int h, int m, int sec) {
  using namespace std::chrono;
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month + 1)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return duration_cast<seconds>(sys_days{date}.time_since_epoch()).count() + h * 3600 + m * 60 + sec;
}

// The three forms of RFC 7231 §7.1.1.1: IMF-fixdate, RFC 850 and asctime.
std::optional<int64_t> parseHttpDate(std::string_view text) {
  int day, month, year, h, m, sec;
  std::string_view s = text;
  if (takeName(s, shortDays) >= 0 && take(s, ", ") && takeNumber(s, 2, day) && take(s, " ") &&
      (month = takeName(s, months)) >= 0 && take(s, " ") && takeNumber(s, 4, year) && take(s, " ") &&
      takeClock(s, h, m, sec) && s == " GMT")
    return unixTime(year, month, day, h, m, sec);
  // Each form restarts from the full text, because a failed attempt may have consumed part of it:
  // "Sunday, ..." loses its "Sun" above.
  s = text;
  // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
  if (takeName(s, longDays) >= 0 && take(s, ", ") && takeNumber(s, 2, day) && take(s, "-") &&
      (month = takeName(s, months)) >= 0 && take(s, "-") && takeNumber(s, 2, year) && take(s, " ") &&
      takeClock(s, h, m, sec) && s == " GMT")
    return unixTime(year < 70 ? 2000 + year : 1900 + year, month, day, h, m, sec);
  s = text;
  if (takeName(s, shortDays) >= 0 && take(s, " ") && (month = takeName(s, months)) >= 0 && take(s, " ")) {
    // asctime pads a one-digit day with a space, as in "Nov  6", so a second space here means that
    // exactly one digit follows.
    if (take(s, " ")) {
      if (!takeNumber(s, 1, day)) return std::nullopt;
    } else if (!takeNumber(s, 2, day)) {
      return std::nullopt;
    }
    if (take(s, " ") && takeClock(s, h, m, sec) && take(s, " ") && takeNumber(s, 4, year) && s.empty())
      return unixTime(year, month, day, h, m, sec);
  }
  return std::nullopt;
}

// A blank value counts as an absent header. The value comes back untrimmed, so callers trim it
// before parsing.
const std::string* header(const Request& req, std::string_view name) {
  const std::string* value = req.headers.get(name);
  return value && !trim(*value).empty() ? value : nullptr;
}

// Without entity tags only "*" can match an If-Match or If-None-Match list.
bool listHasStar(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (trim(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

enum class Precondition { proceed, notModified, failed };

// RFC 7232 §6, steps 1 to 4.
Precondition evaluatePreconditions(const Request& req, int64_t modified) {
  // If-Match, when present, hides If-Unmodified-Since, even if its list matches. A date that
  // cannot be parsed is ignored and does not fail the request.
  if (const std::string* ifMatch = header(req, "If-Match")) {
    if (!listHasStar(*ifMatch)) return Precondition::failed;
  } else if (const std::string* ius = header(req, "If-Unmodified-Since")) {
    if (auto date = parseHttpDate(trim(*ius)); date && modified > *date) return Precondition::failed;
  }
  // If-None-Match likewise hides If-Modified-Since, even when its list holds only entity tags and
  // so cannot match.
  if (const std::string* ifNoneMatch = header(req, "If-None-Match")) {
    if (listHasStar(*ifNoneMatch)) return isGetOrHead(req) ? Precondition::notModified : Precondition::failed;
  } else if (isGetOrHead(req)) {
    if (const std::string* ims = header(req, "If-Modified-Since"))
      if (auto date = parseHttpDate(trim(*ims)); date && modified <= *date) return Precondition::notModified;
  }
  return Precondition::proceed;
}

// RFC 7233 §3.2: a Range applies only when If-Range names the file's date.
bool ifRangeHolds(const Request& req, int64_t modified) {
  const std::string* ifRange = header(req, "If-Range");
  if (!ifRange) return true;
  std::string_view value = trim(*ifRange);
  if (value.starts_with('"') || value.starts_with("W/")) return false;  // an entity tag, never ours
  // The date must be equal, not merely later: a partial answer fits only the very version the
  // client holds. An unreadable date means the whole file.
  auto date = parseHttpDate(value);
  return date && *date == modified;
}

// parseRanges stores only ranges with a length of at least 1 that end within the file;
// contentRange and the substr calls rely on this.
struct ByteRange {
  uint64_t start, length;
};

enum class RangeParse { ok, malformed, unsatisfiable };

// Digits only; saturates instead of overflowing.
bool parseDigits(std::string_view s, uint64_t& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The test comes before the multiplication, so nothing wraps. Once saturated, the value stays
    // at the maximum whatever digits follow.
    value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
  }
  return true;
}

// RFC 7233 §2.1 byte-ranges-specifier; ranges that do not overlap the file
// are dropped.
RangeParse parseRanges(std::string_view rangeHeader, uint64_t size, std::vector<ByteRange>& ranges) {
  constexpr std::string_view unit = "bytes=";
  if (rangeHeader.size() < unit.size() || !http::iequals(rangeHeader.substr(0, unit.size()), unit))
    return RangeParse::malformed;
  rangeHeader.remove_prefix(unit.size());
  bool anyUnsatisfiable = false;
  while (true) {
    size_t comma = rangeHeader.find(',');
    std::string_view element = trim(rangeHeader.substr(0, comma));
    // Empty list elements are skipped, so "0-1,,4-5" is valid, while "bytes=," leaves nothing and
    // ends as malformed.
    if (!element.empty()) {
      size_t dash = element.find('-');
      if (dash == std::string_view::npos) return RangeParse::malformed;
      std::string_view first = trim(element.substr(0, dash)), last = trim(element.substr(dash + 1));
      uint64_t a = 0, b = 0;
      if (first.empty()) {  // suffix: the last b bytes
        if (!parseDigits(last, b)) return RangeParse::malformed;
        if (b == 0 || size == 0) {
          anyUnsatisfiable = true;
        } else {
          // A suffix longer than the file means all of it: "-500" of 100 bytes becomes start 0,
          // length 100.
          b = std::min(b, size);
          ranges.push_back({size - b, b});
        }
      } else {
        if (!parseDigits(first, a)) return RangeParse::malformed;
        if (!last.empty() && (!parseDigits(last, b) || b < a)) return RangeParse::malformed;
        if (a >= size) {
          anyUnsatisfiable = true;
        } else {
          // The last position is inclusive and is cut at the file's end: "90-200" of 100 bytes
          // gives end 99 and length 10.
          uint64_t end = last.empty() || b >= size ? size - 1 : b;
          ranges.push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rangeHeader.remove_prefix(comma + 1);
  }
  // One usable range is enough; ranges beyond the end matter only when no other is left.
  if (!ranges.empty()) return RangeParse::ok;
  return anyUnsatisfiable ? RangeParse::unsatisfiable : RangeParse::malformed;
}

// Beyond this many ranges a request gets the whole file (RFC 9110 §14.2):
// thousands of tiny ranges would cost far more than the file itself.
constexpr size_t maxRanges = 50;

// Overlapping and adjacent ranges become one, in file order; an empty result
// means the whole file.
std::vector<ByteRange> boundRanges(std::vector<ByteRange> ranges, uint64_t size) {
  if (ranges.size() > maxRanges) return {};
  uint64_t asked = 0;
  for (const ByteRange& r : ranges) asked += r.length;
  // The sum is taken before merging, so overlaps count twice: "0-59,40-99" of 100 bytes asks for
  // 120 and gets the whole file.
  if (asked > size) return {};  // cheaper to send the whole file
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    // Sorting by start makes the last merged range the only candidate. With <=, ranges that just
    // touch join too: 0-9 and 10-14 become start 0, length 15. The max keeps the longer end when
    // one range lies inside another.
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      ByteRange& last = merged.back();
      last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Header positions are inclusive: start 90, length 10 of 100 bytes gives "bytes 90-99/100". A zero
// length would break the subtraction.
std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

// The file's bytes are not searched for the boundary; 60 random hex digits make a chance match
// practically impossible.
std::string randomBoundary() {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string boundary;
  for (int i = 0; i < 60; ++i) boundary.push_back(hex[rd() & 15]);
  return boundary;
}

// "/docs/" yields "docs", and "/" yields an empty view.
std::string_view lastSegment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.substr(path.rfind('/') + 1);
}

// A redirect relative to the request's own path, keeping its query.
void localRedirect(Response& res, const Request& req, std::string location) {
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.headers.set("Location", std::move(location));
  res.staticBody.reset();
  res.body.clear();
}

}  // namespace

void serveStatic(const ZipFs& fs, Response& res, const Request& req) {
  const std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
  // "./" resolves against the request's directory, so "/docs/index.html" leads to "/docs/" and a
  // page has one address.
  if (path.ends_with("/index.html")) return localRedirect(res, req, "./");

  std::string name(path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const ZipFile* file = fs.find(name);
  bool isDirectory = false;
  if (!file) {
    // A directory is known only by its index.html; one without it ends in the 404 below.
    file = fs.find(name == "/" ? std::string("/index.html") : name + "/index.html");
    isDirectory = file != nullptr;
  }
  if (!file) return http::plainError(res, 404, "404 page not found");

  const bool hasSlash = path.back() == '/';
  // Without the slash, a browser would resolve the page's relative links against the parent
  // directory. "/docs" goes to "docs/", and a file asked for as "/a.css/" goes back to "../a.css".
  if (isDirectory && !hasSlash) return localRedirect(res, req, std::string(lastSegment(path)) + "/");
  if (!isDirectory && hasSlash) return localRedirect(res, req, "../" + std::string(lastSegment(path)));

  // Set before the preconditions are evaluated, so the 412 and 304 answers carry it too.
  res.headers.set("Last-Modified", http::httpDate(file->modified));
  switch (evaluatePreconditions(req, file->modified)) {
    case Precondition::failed:
      res.status = 412;
      return;
    case Precondition::notModified:
      res.status = 304;
      return;
    case Precondition::proceed:
      break;
  }

  const std::string_view type = contentTypeFor(file->name, file->data);
  res.headers.set("Content-Type", std::string(type));

  const std::string_view data = file->data;
  const uint64_t size = data.size();
  std::vector<ByteRange> ranges;
  const std::string* range = header(req, "Range");
  if (range && isGetOrHead(req) && ifRangeHolds(req, file->modified)) {
    switch (parseRanges(trim(*range), size, ranges)) {
      case RangeParse::unsatisfiable:
        res.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return http::plainError(res, 416, "invalid range: failed to overlap");
      case RangeParse::malformed:
        return http::plainError(res, 416, "invalid range");
      case RangeParse::ok:
        break;
    }
    // May empty the list, for instance with more than 50 ranges; the code below then answers 200
    // with the whole file.
    ranges = boundRanges(std::move(ranges), size);
  }

  const bool isHead = req.method == "HEAD";
  // `sent` is what a GET would deliver; Content-Length is taken from it whatever the method.
  std::string_view sent = data;
  res.status = 200;
  res.body.clear();
  res.staticBody.reset();
  if (ranges.size() == 1) {
    res.status = 206;
    res.headers.set("Content-Range", contentRange(ranges[0], size));
    sent = data.substr(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    res.status = 206;
    const std::string boundary = randomBoundary();
    res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    std::string body;
    for (const ByteRange& r : ranges) {
      // The line break before a delimiter belongs to the delimiter, not to the preceding part, so
      // the first one goes without.
      body += body.empty() ? "--" : "\r\n--";
      body += boundary;
      body += "\r\nContent-Range: " + contentRange(r, size) + "\r\nContent-Type: ";
      body += type;
      body += "\r\n\r\n";
      body += data.substr(r.start, r.length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    res.body = std::move(body);
    // Must follow the move, since the view has to point into the string that `res` now owns.
    sent = res.body;
  }
  res.headers.set("Accept-Ranges", "bytes");
  res.headers.set("Content-Length", std::to_string(sent.size()));
  // Cleared only after Content-Length is set, so HEAD reports the same length as GET. For GET, a
  // multipart answer already lies in `res.body`, so `staticBody` stays unset.
  if (isHead) {
    res.body.clear();
  } else if (ranges.size() <= 1) {
    res.staticBody = sent;
  }
}

namespace {

// `fs` is taken by value so that the coroutine frame holds its own share of the files; `res` and
// `req` are references and must outlive the awaited call.
boost::asio::awaitable<void> serveStaticTask(std::shared_ptr<const ZipFs> fs, Response& res, Request& req) {
  serveStatic(*fs, res, req);
  co_return;
}

}  // namespace

http::Handler makeStaticFs(std::shared_ptr<const ZipFs> fs) {
  return [fs = std::move(fs)](Response& res, Request& req) { return serveStaticTask(fs, res, req); };
}
