/*
 * Runs the static file handlers in process, without a socket. A zip built in memory is opened as a
 * ZipFs, and the root handler over it answers requests that handle() makes from table rows or from
 * cases written in a test. Tests that go through handle() share one archive, while the empty-file
 * test builds its own and calls serveStatic directly.
 */
#include "web/static_files.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "web/root.hpp"
#include "web/static_files_cases.hpp"
#include "web/zipfs.hpp"

namespace {

struct Site {
  std::string archive = makeZip(site::files());
  std::shared_ptr<const ZipFs> fs;
  http::Handler root;

  // Members are destroyed in reverse order, so the archive bytes go after root and fs.
  Site() {
    std::string error;
    fs = openZipFs(archive, error);
    if (!fs) throw std::runtime_error(error);
    http::Handler staticfs = makeStaticFs(fs);
    root = [staticfs](http::Response& res, http::Request& req) { return serveRoot(staticfs, res, req); };
  }
};

const Site& fixture() {
  // Built on the first call, so a failing constructor throws inside the running test.
  static const Site s;
  return s;
}

// Runs the root handler on a request made from `c`, as the route "/" would.
http::Response handle(const StaticCase& c) {
  http::Request req;
  req.method = c.method;
  req.target = c.target;
  // "/a?b=1" gives path "/a" and query "b=1"; without a '?', q is npos and the path is the whole
  // target.
  size_t q = c.target.find('?');
  req.path = c.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = c.target.substr(q + 1);
  for (const auto& [name, value] : c.headers) req.headers.add(name, value);
  http::Response res;
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  bool done = false;
  // The callback stores the exception for rethrowing after run(). Since run() also returns when a
  // suspended handler has no work pending, `done` tells that apart from a finished one.
  boost::asio::co_spawn(ioc, fixture().root(res, req), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("handler did not finish");
  return res;
}

SeenResponse seen(const http::Response& res) {
  SeenResponse s;
  s.status = res.status;
  for (const auto& f : res.headers.list()) s.headers.emplace_back(f.name, f.value);
  s.body = std::string(res.bodyBytes());
  return s;
}

TEST(StaticFiles, AnswersEveryRequestOfTheTable) {
  for (const StaticCase& c : staticCases()) checkStaticCase(c, seen(handle(c)));
}

TEST(StaticFiles, WholeFilesAndSingleRangesPointIntoTheArchive) {
  const std::string& unpacked = fixture().fs->find("/static/js/app.js")->data;
  http::Response whole = handle({"whole", "GET", "/static/js/app.js", {}, 200, {}, {}, {}});
  ASSERT_TRUE(whole.staticBody);
  // Compares addresses, not text: a copy of the file would hold equal bytes and still fail.
  EXPECT_EQ(whole.staticBody->data(), unpacked.data());
  http::Response part = handle({"part", "GET", "/static/js/app.js", {{"Range", "bytes=5-9"}}, 206, {}, {}, {}});
  ASSERT_TRUE(part.staticBody);
  EXPECT_EQ(part.staticBody->data(), unpacked.data() + 5);
}

TEST(StaticFiles, MultipartBoundariesDifferBetweenResponses) {
  StaticCase c{"two ranges", "GET", "/static/js/app.js", {{"Range", "bytes=0-1,3-4"}}, 206, {}, {}, {}};
  // The header is copied before the temporary response dies at the semicolon.
  std::string first = *handle(c).headers.get("Content-Type");
  std::string second = *handle(c).headers.get("Content-Type");
  EXPECT_NE(first, second);
}

TEST(StaticFiles, RangesOfAnEmptyFileAreUnsatisfiable) {
  std::string archive = makeZip({{"index.html", "x"}, {"empty.txt", ""}});
  std::string error;
  auto fs = openZipFs(archive, error);
  ASSERT_TRUE(fs) << error;
  // With length 0 there is no byte 0, so the suffix and open-ended forms have nothing to select
  // either.
  for (const char* range : {"bytes=0-0", "bytes=-1", "bytes=0-"}) {
    http::Request req;
    req.method = "GET";
    req.path = "/empty.txt";
    req.headers.add("Range", range);
    http::Response res;
    serveStatic(*fs, res, req);
    EXPECT_EQ(res.status, 416) << range;
    EXPECT_EQ(*res.headers.get("Content-Range"), "bytes */0") << range;
  }
}

}  // namespace
