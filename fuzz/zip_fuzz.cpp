// The web-assets archive opener: any bytes either open or fail cleanly. An
// archive that opens holds every entry libzip lists, at its listed size,
// and each file is served whole, by range, and as not modified since its own
// "Last-Modified".

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "check.hpp"
#include "net/router.hpp"
#include "web/static_files.hpp"
#include "web/zipfs.hpp"

namespace {

// Being noreturn, it lets callers use a pointer right after the check that would have failed on
// null.
[[noreturn]] void fail(const std::string& what) { failFuzz("zip", what); }

// Entry name to uncompressed size, as libzip's directory gives them; the
// last of a repeated name counts. Null when libzip cannot open the bytes.
std::optional<std::map<std::string, uint64_t>> listing(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller, so `bytes` must outlive the archive opened from it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!za) {
    // A failed open does not take over the source, so it is freed here; after a successful open
    // the archive owns it.
    if (source) zip_source_free(source);
    return std::nullopt;
  }
  std::map<std::string, uint64_t> names;
  for (zip_int64_t i = 0, n = zip_get_num_entries(za, 0); i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry without a known size is recorded as UINT64_MAX, which no real file's size can
    // equal, so the caller's size comparison fails for it.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_NAME))
      names[st.name] = (st.valid & ZIP_STAT_SIZE) ? st.size : UINT64_MAX;
  }
  // Frees the archive and its source without writing anything back.
  zip_discard(za);
  return names;
}

// Calls serveStatic directly, without a router, so target and path are both set here to the same
// string.
http::Response get(const ZipFs& fs, const std::string& path, std::vector<http::Header> headers = {},
                   std::string method = "GET") {
  http::Request req;
  req.method = std::move(method);
  req.target = req.path = path;
  for (auto& h : headers) req.headers.add(h.name, h.value);
  http::Response res;
  serveStatic(fs, res, req);
  return res;
}

// The caller must already have found `name` in `fs`, as the lookup below is used without a null
// check.
void checkServed(const ZipFs& fs, const std::string& name) {
  const std::string path = "/" + name;
  // Skips names that a plain GET need not answer with the file itself: paths that canonicalPath
  // would change, directory entries and index pages. An empty name gives "/", which is skipped as
  // well.
  if (http::canonicalPath(path) != path || path.back() == '/' || path.ends_with("/index.html")) return;
  const ZipFile* file = fs.find(path);
  http::Response whole = get(fs, path);
  if (whole.status != 200 || whole.bodyBytes() != file->data) fail(name + ": not served whole");
  const std::string* length = whole.headers.get("Content-Length");
  if (!length || *length != std::to_string(file->data.size())) fail(name + ": wrong Content-Length");
  const std::string* modified = whole.headers.get("Last-Modified");
  if (!modified) fail(name + ": no Last-Modified");
  // `modified` points into `whole`, which stays alive for both conditional requests.
  if (get(fs, path, {{"If-Modified-Since", *modified}}).status != 304)
    fail(name + ": not 304 for its own date " + *modified);
  if (get(fs, path, {{"If-Unmodified-Since", *modified}}, "PUT").status != 200)
    fail(name + ": 412 for its own date " + *modified);
  if (!file->data.empty()) {
    // A suffix range asking for the final byte: for a 15-byte file, the one at offset 14. An empty
    // file has no such byte and is excluded above.
    http::Response part = get(fs, path, {{"Range", "bytes=-1"}});
    if (part.status != 206 || part.bodyBytes() != file->data.substr(file->data.size() - 1))
      fail(name + ": the last byte by range");
  }
  if (!get(fs, path, {}, "HEAD").bodyBytes().empty()) fail(name + ": a body for HEAD");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::shared_ptr<const ZipFs> fs = openZipFs(bytes, error);
  if (!fs) {
    // The error text and the null result must agree in both directions, here and just below.
    if (error.empty()) fail("failed without a message");
    return 0;
  }
  if (!error.empty()) fail("opened with a message: " + error);
  auto names = listing(bytes);
  if (!names) fail("opened what libzip cannot open");
  // Equal counts, together with finding each listed name below, leave no room for extra entries.
  if (fs->size() != names->size()) fail("holds another number of files than libzip lists");
  for (const auto& [name, length] : *names) {
    const ZipFile* file = fs->find("/" + name);
    if (!file) fail("lost the entry " + name);
    if (file->data.size() != length) fail("the entry " + name + " has another size than listed");
    checkServed(*fs, name);
  }
  return 0;
}
