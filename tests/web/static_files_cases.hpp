/*
 * Keeps the archive contents, the requests and the comparison together, so that expected lengths
 * and bodies come from the same bytes the archive is built from. A test takes a StaticCase from
 * staticCases(), sends its method, target and headers, fills a SeenResponse with the answer and
 * passes both to checkStaticCase(). That function compares header values and bodies through
 * matchesNow(), which lets a case expect a current Unix time, and takes multipart bodies apart by
 * itself. site::files() is built once and lives until the program ends, so references from
 * site::file() stay valid while cases are made.
 */
#pragma once
// The web-assets fixture site and a table of requests against it with the
// answers the root handler and the static file server must give. Used by the
// in-process handler test and by tests that ask a server built with this
// site over HTTP, so a case names only what the handler itself decides.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/zip_fixture.hpp"

namespace site {

inline constexpr int64_t entryTime = 1529335212;  // every entry's time
// The same moment as entryTime, written as an HTTP date: 1529335212 is 17700 whole days plus 55212
// seconds, which is 15:20:12. If one changes, the other must too, as must the other dates in
// staticCases().
inline const std::string date = "Mon, 18 Jun 2018 15:20:12 GMT";

// Gives 614 bytes: 14 for the first line and 24 lines of 25, since the numbers 100 to 123 all have
// three digits. The range cases need more than 400 bytes and fewer than 99999.
inline std::string appJs() {
  std::string js = "\"use strict\";\n";
  for (int i = 0; i < 24; ++i) js += "console.log(\"line " + std::to_string(100 + i) + "\");\n";
  return js;
}

// Inline with a static local, so all translation units of a program share one vector.
inline const std::vector<FixtureEntry>& files() {
  using namespace std::string_literals;
  // Contents with NUL bytes carry the s suffix; as plain literals they would end at the first NUL.
  // In data.bin the literal is split after \x7f because the E that follows would be read as
  // another hex digit. The .eot entry puts "LP" at offset 34, after 8 + 26 bytes.
  static const std::vector<FixtureEntry> entries{
      {"index.html",
       "<!DOCTYPE html>\n<html><head><title>VAKU</title></head><body><div id=\"app\"></div></body></html>\n"},
      {"static/js/app.js", appJs(), entryTime, true},
      {"static/css/app.css", "body{margin:0}\n"},
      {"static/img/ionicons.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n"},
      {"static/img/logo.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, entryTime, false, true},
      {"static/img/SHOUT.PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s},
      {"static/img/anim.gif", "GIF89a\1\0\1\0"s},
      {"static/img/photo.jpg", "\xff\xd8\xff\xe0\0\x10JFIF\0"s},
      {"static/doc/manual.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"s},
      {"static/doc/feed.xml", "<?xml version=\"1.0\"?><feed/>\n"},
      {"static/doc/old.htm", "<html><body>old</body></html>\n"},
      {"static/fonts/ionicons.woff", "wOFF\0\1\0\0\0\0\x01\x08\0\x0b\0\0"s},
      {"static/fonts/ionicons.ttf", "\0\1\0\0\0\x0b\0\x80\0\x03\0\x30OS/2"s},
      {"static/fonts/ionicons.eot", std::string(8, '\x2a') + std::string(26, '\0') + "LP" + "\x01\x02\x00\x00"s},
      {"static/misc/notes.txt", "plain words\n"},
      {"static/misc/LICENSE", "MIT License\n\nCopyright\n"},
      {"static/misc/data.bin",
       "\x7f"
       "ELF\2\1\1\0\0\0"s},
      {"static/sub/index.html", "<p>sub page</p>\n"},
  };
  return entries;
}

// Looks for the exact name and returns a reference into the static vector, so callers may hold it
// without a copy.
inline const std::string& file(std::string_view name) {
  for (const auto& e : files())
    if (e.name == name) return e.data;
  // A misspelled name in the case table fails at once instead of producing an expectation of empty
  // content.
  throw std::runtime_error("no fixture file " + std::string(name));
}

}  // namespace site

// `range` `count` times, comma-separated.
inline std::string repeatRange(const std::string& range, int count) {
  // repeatRange("0-0", 3) gives "0-0,0-0,0-0", and a count of 0 gives an empty string.
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + range;
  return out;
}

// An empty string as value is not the same as nullopt: it asks for a header that is present and
// empty.
struct ExpectHeader {
  std::string name;
  std::optional<std::string> value;  // nullopt: the header must be absent
};

// The table fills this by position, so fields must keep their order, and a new one belongs at the
// end with a default, as `parts` has.
struct StaticCase {
  std::string name;
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  // Headers not listed here go unchecked, apart from the few that checkStaticCase looks at for
  // each case.
  std::vector<ExpectHeader> expect;                             // "@NOW@" in a value stands for the current Unix time
  // An empty string demands an empty body, as for HEAD and 304.
  std::optional<std::string> body;                              // nullopt: not checked; "@NOW@" as above
  std::vector<std::pair<std::string, std::string>> parts = {};  // multipart/byteranges: Content-Range and bytes
};

// Filled by the test from whatever it asked, a handler or a server, so the checks do not depend on
// how the answer was fetched.
struct SeenResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names compare without regard to case. If a name occurs more than once, the first value
  // is returned.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            // The casts are needed because std::tolower is undefined for negative values other
            // than EOF.
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return std::nullopt;
  }
};

// `actual` is `expected` with every "@NOW@" standing for a Unix time within a few seconds of now.
inline ::testing::AssertionResult matchesNow(const std::string& expected, const std::string& actual) {
  // The clock is read at comparison time, not when the request was sent, so an answer has to be
  // checked soon after it arrives.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Offsets into `expected` and `actual`; they drift apart because the marker is 5 characters and
  // a time usually 10. For "/?t=@NOW@" against "/?t=1700000000", the literal "/?t=" moves a to 4,
  // the digits move it to 14, and e becomes 9, the end.
  size_t e = 0, a = 0;
  while (true) {
    size_t mark = expected.find("@NOW@", e);
    // Text up to the next marker, or all the rest if there is none. It may be empty, as it is
    // after a marker at the end, and then matches anywhere.
    std::string_view literal = std::string_view(expected).substr(e, mark == std::string::npos ? mark : mark - e);
    if (std::string_view(actual).substr(a, literal.size()) != literal)
      return ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << expected << "\"";
    a += literal.size();
    if (mark == std::string::npos) {
      // Without this, extra text after the expected value would pass.
      if (a != actual.size())
        return ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << expected << "\"";
      return ::testing::AssertionSuccess();
    }
    size_t digits = a;
    while (digits < actual.size() && std::isdigit(static_cast<unsigned char>(actual[digits]))) ++digits;
    // At least one digit is required, and the limit of 12 keeps std::stoll from overflowing.
    if (digits == a || digits - a > 12)
      return ::testing::AssertionFailure() << "no Unix time at " << a << " of \"" << actual << "\"";
    int64_t t = std::stoll(actual.substr(a, digits - a));
    // Accepts now - 5 to now + 1, both included.
    if (t < now - 5 || t > now + 1)
      return ::testing::AssertionFailure() << t << " in \"" << actual << "\" is not now (" << now << ")";
    a = digits;
    e = mark + 5;
  }
}

// Checks `seen` against every expectation of `c`.
inline void checkStaticCase(const StaticCase& c, const SeenResponse& seen) {
  // Names the case in each failure below, which matters because one loop can run the whole table.
  SCOPED_TRACE(c.name + ": " + c.method + " " + c.target);
  EXPECT_EQ(seen.status, c.status);
  for (const auto& h : c.expect) {
    auto value = seen.header(h.name);
    if (!h.value) {
      // `value` is empty when the check passes, so the message uses value_or instead of
      // dereferencing it.
      EXPECT_FALSE(value) << h.name << " should be absent, is \"" << value.value_or("") << "\"";
    } else if (!value) {
      ADD_FAILURE() << h.name << " missing";
    } else {
      EXPECT_TRUE(matchesNow(*h.value, *value)) << h.name;
    }
  }
  // Applies to each case whatever its status, so rows need not list these headers as absent.
  for (const char* never : {"ETag", "Cache-Control", "Expires"})
    EXPECT_FALSE(seen.header(never)) << never << " is never sent";
  // A HEAD answer states the length of the body that GET would send while its own body is empty,
  // so the two cannot be compared. An answer without the header passes here.
  if (auto length = seen.header("Content-Length"); length && c.method != "HEAD") {
    EXPECT_EQ(*length, std::to_string(seen.body.size())) << "Content-Length";
  }
  if (c.body) {
    EXPECT_TRUE(matchesNow(*c.body, seen.body)) << "body";
  }
  // What follows is for multipart cases. Their rows give nullopt as body, since the boundary is
  // not known in advance.
  if (c.parts.empty()) return;

  const std::string type = seen.header("Content-Type").value_or("");
  // The rest of the header value after this prefix is taken as the boundary as it stands, so it
  // must be unquoted and the last parameter.
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string delimiter = "--" + type.substr(prefix.size());
  // More than the two dashes, so the boundary is not empty.
  ASSERT_GT(delimiter.size(), 2u);
  const std::string partType = "application/x-javascript";  // the table's multipart cases ask for app.js
  // Position in the body; it moves past delimiter, headers and bytes of each part, so parts must
  // come in the listed order with nothing between them.
  size_t at = 0;
  for (const auto& [range, bytes] : c.parts) {
    // The line break before a delimiter belongs to the delimiter and not to the part's data, and
    // the first part has none.
    std::string head = (at == 0 ? "" : "\r\n") + delimiter + "\r\n";
    ASSERT_EQ(seen.body.compare(at, head.size(), head), 0) << "part delimiter at " << at;
    at += head.size();
    // A blank line ends the part's own headers.
    size_t end = seen.body.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string fields = seen.body.substr(at, end - at);
    // Searches within the header block, so the order of the part's headers is left open.
    EXPECT_NE(fields.find("Content-Range: " + range), std::string::npos) << fields;
    EXPECT_NE(fields.find("Content-Type: " + partType), std::string::npos) << fields;
    // Skips the four characters of the blank line, to the first data byte.
    at = end + 4;
    EXPECT_EQ(seen.body.substr(at, bytes.size()), bytes);
    at += bytes.size();
  }
  // The closing delimiter must be the very end, so an extra part or trailing bytes fail.
  EXPECT_EQ(seen.body.substr(at), "\r\n" + delimiter + "--\r\n");
}

inline std::vector<StaticCase> staticCases() {
  using std::nullopt;
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "application/x-javascript";
  const std::string& index = site::file("index.html");
  const std::string& app = site::file("static/js/app.js");
  const std::string appSize = std::to_string(app.size());
  const std::string app0to99 = app.substr(0, 100);
  // The body of the redirect, where the same marker stands for the time as in Location. A case
  // using it checks both.
  const std::string link = "<a href=\"/?t=@NOW@\">Found</a>.\n\n";
  // One second either side of site::date, the smallest step an HTTP date can express.
  const std::string earlier = "Mon, 18 Jun 2018 15:20:11 GMT", later = "Mon, 18 Jun 2018 15:20:13 GMT";
  const std::vector<ExpectHeader> page{
      {"Content-Type", html}, {"Last-Modified", site::date}, {"Content-Length", std::to_string(index.size())}};
  // Content-Range must be absent here, so a partial answer cannot pass for the whole file.
  const std::vector<ExpectHeader> wholeApp{{"Content-Type", js},
                                           {"Last-Modified", site::date},
                                           {"Accept-Ranges", "bytes"},
                                           {"Content-Length", appSize},
                                           {"Content-Range", nullopt}};
  // A 304 has no body, and these cases also require that nothing describes one.
  const std::vector<ExpectHeader> notModified{
      {"Last-Modified", site::date}, {"Content-Type", nullopt}, {"Content-Length", nullopt}};
  const std::vector<ExpectHeader> failed{{"Content-Type", nullopt}};
  const std::vector<ExpectHeader> notFound{{"Content-Type", "text/plain; charset=utf-8"},
                                           {"X-Content-Type-Options", "nosniff"}};
  const std::string notFoundBody = "404 page not found\n";
  auto moved = [](std::string to) { return std::vector<ExpectHeader>{{"Location", std::move(to)}}; };
  // Builds the headers of an answer with a single range. `length` is the number of bytes sent, not
  // the file size: "bytes 0-99/614" goes with 100.
  auto range = [&](std::string r, size_t length) {
    return std::vector<ExpectHeader>{{"Content-Type", js},
                                     {"Content-Range", std::move(r)},
                                     {"Content-Length", std::to_string(length)},
                                     {"Accept-Ranges", "bytes"},
                                     {"Last-Modified", site::date}};
  };
  // Positions in Content-Range include the last byte, so for 614 bytes this is 613.
  const std::string last = std::to_string(app.size() - 1);
  const std::vector<ExpectHeader> unsatisfiable{{"Content-Range", "bytes */" + appSize}};
  // Shares status 416 with `unsatisfiable`, but a range that cannot be parsed is expected to get
  // no Content-Range.
  const std::vector<ExpectHeader> malformed{{"Content-Range", nullopt}};

  // In the range rows, 5-14, 0-9, 15-19 and 3-3 ask for 26 bytes in sum but cover 0-19, so one
  // part of 20 is expected. Fifty times 0-0 asks for 50 bytes and gets 206; 0- twice asks for
  // 1228, more than the 614 of the file, and gets 200. The 15000 copies make a Range header of
  // about 60 kB, which a server asked over HTTP must let through to the handler.
  std::vector<StaticCase> cases{
      // the root redirect
      {"bare root", "GET", "/", {}, 302, {{"Location", "/?t=@NOW@"}, {"Content-Type", html}}, link},
      {"empty t", "GET", "/?t=", {}, 302, {{"Location", "/?t=@NOW@"}}, link},
      {"empty t and id", "GET", "/?t=&id=", {}, 302, {{"Location", "/?t=@NOW@"}}, link},
      {"query names are case-sensitive", "GET", "/?T=1&ID=2", {}, 302, {{"Location", "/?t=@NOW@"}}, link},
      {"only the first t counts", "GET", "/?t=&t=1", {}, 302, {{"Location", "/?t=@NOW@"}}, link},
      {"a pair that does not decode is left out", "GET", "/?t=%zz", {}, 302, {{"Location", "/?t=@NOW@"}}, link},
      {"HEAD of the root", "HEAD", "/", {}, 302, {{"Location", "/?t=@NOW@"}, {"Content-Type", html}}, ""},
      {"POST to the root", "POST", "/", {}, 302, {{"Location", "/?t=@NOW@"}, {"Content-Type", nullopt}}, ""},
      {"any t serves the page", "GET", "/?t=abc", {}, 200, page, index},
      {"t=1 serves the page", "GET", "/?t=1", {}, 200, page, index},
      {"id serves the page", "GET", "/?id=dev1", {}, 200, page, index},
      {"pairs split at semicolons", "GET", "/?x=1;id=d", {}, 200, page, index},
      {"POST with t serves the page", "POST", "/?t=1", {}, 200, page, index},

      // index pages and trailing slashes
      {"index.html goes to ./", "GET", "/index.html", {}, 301, moved("./"), ""},
      {"index.html keeps the query", "GET", "/index.html?t=1&a=b", {}, 301, moved("./?t=1&a=b"), ""},
      {"index.html of a directory", "GET", "/static/sub/index.html", {}, 301, moved("./"), ""},
      {"index.html of no directory", "GET", "/nowhere/index.html", {}, 301, moved("./"), ""},
      {"directory without slash", "GET", "/static/sub", {}, 301, moved("sub/"), ""},
      {"directory without slash keeps the query", "GET", "/static/sub?a=b", {}, 301, moved("sub/?a=b"), ""},
      {"directory page", "GET", "/static/sub/", {}, 200, {{"Content-Type", html}}, site::file("static/sub/index.html")},
      {"file with slash", "GET", "/static/js/app.js/", {}, 301, moved("../app.js"), ""},
      {"file with slash keeps the query", "GET", "/static/js/app.js/?v=2", {}, 301, moved("../app.js?v=2"), ""},
      {"the page with slash", "GET", "/index.html/", {}, 301, moved("../index.html"), ""},
      {"directory without page", "GET", "/static", {}, 404, notFound, notFoundBody},
      {"directory without page, slash", "GET", "/static/", {}, 404, notFound, notFoundBody},
      {"no such file", "GET", "/static/js/none.js", {}, 404, notFound, notFoundBody},
      {"a route's path with slash", "GET", "/cmd/", {}, 404, notFound, notFoundBody},
      {"no such file, POST", "POST", "/missing", {}, 404, notFound, notFoundBody},

      // methods
      {"GET of a script", "GET", "/static/js/app.js", {}, 200, wholeApp, app},
      {"HEAD of a script", "HEAD", "/static/js/app.js", {}, 200, wholeApp, ""},
      {"POST to a script", "POST", "/static/js/app.js", {}, 200, wholeApp, app},
      {"DELETE of a script", "DELETE", "/static/js/app.js", {}, 200, wholeApp, app},

      // preconditions
      {"If-Modified-Since equal",
       "GET",
       "/static/js/app.js",
       {{"If-Modified-Since", site::date}},
       304,
       notModified,
       ""},
      {"If-Modified-Since later", "GET", "/static/js/app.js", {{"If-Modified-Since", later}}, 304, notModified, ""},
      {"If-Modified-Since earlier", "GET", "/static/js/app.js", {{"If-Modified-Since", earlier}}, 200, wholeApp, app},
      {"If-Modified-Since as RFC 850",
       "GET",
       "/static/js/app.js",
       {{"If-Modified-Since", "Monday, 18-Jun-18 15:20:12 GMT"}},
       304,
       notModified,
       ""},
      {"If-Modified-Since as asctime",
       "GET",
       "/static/js/app.js",
       {{"If-Modified-Since", "Mon Jun 18 15:20:12 2018"}},
       304,
       notModified,
       ""},
      {"If-Modified-Since not a date",
       "GET",
       "/static/js/app.js",
       {{"If-Modified-Since", "yesterday"}},
       200,
       wholeApp,
       app},
      {"If-Modified-Since on HEAD",
       "HEAD",
       "/static/js/app.js",
       {{"If-Modified-Since", site::date}},
       304,
       notModified,
       ""},
      {"If-Modified-Since on POST is ignored",
       "POST",
       "/static/js/app.js",
       {{"If-Modified-Since", site::date}},
       200,
       wholeApp,
       app},
      {"If-Modified-Since of the page", "GET", "/?t=1", {{"If-Modified-Since", site::date}}, 304, notModified, ""},
      {"If-None-Match star", "GET", "/static/js/app.js", {{"If-None-Match", "*"}}, 304, notModified, ""},
      {"If-None-Match star on POST", "POST", "/static/js/app.js", {{"If-None-Match", "*"}}, 412, failed, ""},
      {"If-None-Match tag hides If-Modified-Since",
       "GET",
       "/static/js/app.js",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", site::date}},
       200,
       wholeApp,
       app},
      {"If-Match tag", "GET", "/static/js/app.js", {{"If-Match", "\"abc\""}}, 412, failed, ""},
      {"If-Match star", "GET", "/static/js/app.js", {{"If-Match", "*"}}, 200, wholeApp, app},
      {"If-Match list with star", "PUT", "/static/js/app.js", {{"If-Match", "\"a\", *"}}, 200, wholeApp, app},
      {"If-Match before If-None-Match",
       "GET",
       "/static/js/app.js",
       {{"If-Match", "\"x\""}, {"If-None-Match", "*"}},
       412,
       failed,
       ""},
      {"If-Unmodified-Since earlier", "GET", "/static/js/app.js", {{"If-Unmodified-Since", earlier}}, 412, failed, ""},
      {"If-Unmodified-Since equal",
       "GET",
       "/static/js/app.js",
       {{"If-Unmodified-Since", site::date}},
       200,
       wholeApp,
       app},
      {"If-Match hides If-Unmodified-Since",
       "GET",
       "/static/js/app.js",
       {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}},
       200,
       wholeApp,
       app},

      // ranges
      {"first 100 bytes",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=0-99"}},
       206,
       range("bytes 0-99/" + appSize, 100),
       app0to99},
      {"suffix",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=-10"}},
       206,
       range("bytes " + std::to_string(app.size() - 10) + "-" + last + "/" + appSize, 10),
       app.substr(app.size() - 10)},
      {"open end",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=400-"}},
       206,
       range("bytes 400-" + last + "/" + appSize, app.size() - 400),
       app.substr(400)},
      {"end past the file",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=0-999999"}},
       206,
       range("bytes 0-" + last + "/" + appSize, app.size()),
       app},
      {"unsatisfiable range dropped",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=99999-, 0-99"}},
       206,
       range("bytes 0-99/" + appSize, 100),
       app0to99},
      {"two ranges",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=0-9,20-29"}},
       206,
       {{"Accept-Ranges", "bytes"}},
       nullopt,
       {{"bytes 0-9/" + appSize, app.substr(0, 10)}, {"bytes 20-29/" + appSize, app.substr(20, 10)}}},
      {"range and suffix",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=0-4 , -5"}},
       206,
       {},
       nullopt,
       {{"bytes 0-4/" + appSize, app.substr(0, 5)},
        {"bytes " + std::to_string(app.size() - 5) + "-" + last + "/" + appSize, app.substr(app.size() - 5)}}},
      {"ranges in file order",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=20-29,0-9"}},
       206,
       {},
       nullopt,
       {{"bytes 0-9/" + appSize, app.substr(0, 10)}, {"bytes 20-29/" + appSize, app.substr(20, 10)}}},
      {"overlapping and adjacent ranges are one",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=5-14,0-9,15-19,3-3"}},
       206,
       range("bytes 0-19/" + appSize, 20),
       app.substr(0, 20)},
      {"the same byte many times is one range",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=" + repeatRange("0-0", 50)}},
       206,
       range("bytes 0-0/" + appSize, 1),
       app.substr(0, 1)},
      {"too many ranges get the whole file",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=" + repeatRange("0-0", 15000)}},
       200,
       wholeApp,
       app},
      {"past the end", "GET", "/static/js/app.js", {{"Range", "bytes=99999-100000"}}, 416, unsatisfiable, nullopt},
      {"nothing satisfiable", "GET", "/static/js/app.js", {{"Range", "bytes=99999-,-0"}}, 416, unsatisfiable, nullopt},
      {"not a range", "GET", "/static/js/app.js", {{"Range", "bytes=abc"}}, 416, malformed, nullopt},
      {"other unit", "GET", "/static/js/app.js", {{"Range", "items=0-9"}}, 416, malformed, nullopt},
      {"backwards range", "GET", "/static/js/app.js", {{"Range", "bytes=9-5"}}, 416, malformed, nullopt},
      {"no range at all", "GET", "/static/js/app.js", {{"Range", "bytes="}}, 416, malformed, nullopt},
      {"more than the file", "GET", "/static/js/app.js", {{"Range", "bytes=0-,0-"}}, 200, wholeApp, app},
      {"If-Range with the file's date",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=0-99"}, {"If-Range", site::date}},
       206,
       range("bytes 0-99/" + appSize, 100),
       app0to99},
      {"If-Range with another date",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=0-99"}, {"If-Range", earlier}},
       200,
       wholeApp,
       app},
      {"If-Range with an entity tag",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=0-99"}, {"If-Range", "\"x\""}},
       200,
       wholeApp,
       app},
      {"range on HEAD",
       "HEAD",
       "/static/js/app.js",
       {{"Range", "bytes=0-99"}},
       206,
       range("bytes 0-99/" + appSize, 100),
       ""},
      {"range on POST is ignored", "POST", "/static/js/app.js", {{"Range", "bytes=0-99"}}, 200, wholeApp, app},
      {"304 wins over a range",
       "GET",
       "/static/js/app.js",
       {{"Range", "bytes=0-99"}, {"If-Modified-Since", site::date}},
       304,
       notModified,
       ""},
  };

  // content types
  const std::pair<const char*, const char*> types[] = {
      {"static/doc/old.htm", "text/html; charset=utf-8"},
      {"static/css/app.css", "text/css; charset=utf-8"},
      {"static/js/app.js", "application/x-javascript"},
      {"static/img/ionicons.svg", "image/svg+xml"},
      {"static/img/logo.png", "image/png"},
      {"static/img/SHOUT.PNG", "image/png"},
      {"static/img/anim.gif", "image/gif"},
      {"static/img/photo.jpg", "image/jpeg"},
      {"static/doc/manual.pdf", "application/pdf"},
      {"static/doc/feed.xml", "text/xml; charset=utf-8"},
      {"static/fonts/ionicons.woff", "application/font-woff"},
      {"static/fonts/ionicons.ttf", "application/font-ttf"},
      {"static/fonts/ionicons.eot", "application/vnd.ms-fontobject"},
      {"static/misc/notes.txt", "text/plain; charset=utf-8"},
      {"static/misc/LICENSE", "text/plain; charset=utf-8"},
      {"static/misc/data.bin", "application/octet-stream"},
  };
  // Turns each pair into a plain GET that also checks length and body, so binary fixtures are
  // shown to arrive unchanged, NUL bytes included.
  for (const auto& [name, type] : types) {
    // Fixture names have no leading slash, so one is added for the target.
    cases.push_back({std::string("type of ") + name,
                     "GET",
                     "/" + std::string(name),
                     {},
                     200,
                     {{"Content-Type", type}, {"Content-Length", std::to_string(site::file(name).size())}},
                     site::file(name)});
  }
  // The cases own copies of their strings, so they outlive the locals they were built from.
  return cases;
}
