// packzip DIR OUT UNIXTIME: packs every file under DIR into the zip archive
// OUT, unchanged and deflated, under names relative to DIR with "/" between
// segments, in name order, all dated UNIXTIME (UTC), so that the same tree
// always gives the same bytes.

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "packzip: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: packzip DIR OUT UNIXTIME");
  const fs::path dir = argv[1];
  const std::string out = argv[2];
  char* end = nullptr;
  const long long stamp = std::strtoll(argv[3], &end, 10);
  if (!*argv[3] || *end || stamp < 315532800 || stamp > INT32_MAX) return fail("bad time " + std::string(argv[3]));

  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) names.push_back(it->path().lexically_relative(dir).generic_string());
  if (ec) return fail(dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  if (!std::binary_search(names.begin(), names.end(), "index.html")) return fail(dir.string() + " has no index.html");

  // Contents must outlive zip_close, which is when libzip reads them.
  std::vector<std::string> contents;
  contents.reserve(names.size());
  for (const std::string& name : names) {
    std::ifstream in(dir / name, std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(name + ": read error");
  }

  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return fail(out + ": cannot create");

  const std::time_t t = static_cast<std::time_t>(stamp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto dosTime = static_cast<zip_uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  const auto dosDate = static_cast<zip_uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  // Extended timestamp (0x5455): flags "mtime present", then the time itself,
  // which keeps the odd seconds that DOS time drops.
  const auto u = static_cast<uint32_t>(stamp);
  const zip_uint8_t extended[5] = {1, static_cast<zip_uint8_t>(u), static_cast<zip_uint8_t>(u >> 8),
                                   static_cast<zip_uint8_t>(u >> 16), static_cast<zip_uint8_t>(u >> 24)};

  for (size_t i = 0; i < names.size(); ++i) {
    zip_source_t* src = zip_source_buffer(za, contents[i].data(), contents[i].size(), 0);
    zip_int64_t index = src ? zip_file_add(za, names[i].c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (src) zip_source_free(src);
      std::string why = zip_strerror(za);
      zip_discard(za);
      return fail(names[i] + ": " + why);
    }
    auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_dostime(za, idx, dosTime, dosDate, 0) != 0 ||
        zip_file_extra_field_set(za, idx, 0x5455, ZIP_EXTRA_FIELD_NEW, extended, sizeof extended,
                                 ZIP_FL_CENTRAL | ZIP_FL_LOCAL) < 0) {
      std::string why = zip_strerror(za);
      zip_discard(za);
      return fail(names[i] + ": " + why);
    }
  }
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    return fail(out + ": " + why);
  }
  return 0;
}
