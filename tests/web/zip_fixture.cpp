/*
 * Builds zip archives in memory with libzip and edits their raw bytes to produce damaged or
 * unusual ones. makeZip returns the finished archive as a string, and the patching functions then
 * overwrite bytes of that string in place. They keep its length and recompute no checksum, so
 * header offsets stay valid while the content may stop matching its records. A failed step throws
 * runtime_error.
 */
#include "web/zip_fixture.hpp"

#include <zip.h>

#include <ctime>
#include <stdexcept>

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("zip fixture: ") + what);
}

void put16(std::string& zip, size_t at, uint16_t v) {
  zip[at] = static_cast<char>(v & 0xFF);
  zip[at + 1] = static_cast<char>(v >> 8);
}

// Zip numbers are little-endian, so the low half goes first: 0x01020304 is written as 04 03 02 01.
void put32(std::string& zip, size_t at, uint32_t v) {
  put16(zip, at, static_cast<uint16_t>(v));
  put16(zip, at + 2, static_cast<uint16_t>(v >> 16));
}

// Calls `patch(headerOffset, isCentral)` for every local and central header of `name`.
template <class Patch>
void forEachHeader(std::string& zip, std::string_view name, Patch patch) {
  // The name starts 30 bytes into a local header and 46 into a central one. Only name.size() bytes
  // are compared, so a longer name that begins with `name` matches too.
  const struct {
    std::string_view signature;
    size_t nameAt;
    bool central;
  } kinds[] = {{{"PK\3\4", 4}, 30, false}, {{"PK\1\2", 4}, 46, true}};
  for (const auto& kind : kinds)
    for (size_t at = zip.find(kind.signature); at != std::string::npos; at = zip.find(kind.signature, at + 1))
      if (zip.compare(at + kind.nameAt, name.size(), name) == 0) patch(at, kind.central);
}

}  // namespace

std::string makeZip(const std::vector<FixtureEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  check(out, "buffer");
  // zip_close drops the archive's reference to `out`; this extra one keeps the buffer readable
  // until zip_source_free below.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  check(za, "open");
  for (const FixtureEntry& e : entries) {
    // The source refers to the entry's bytes without copying them, so `entries` must stay alive
    // until zip_close has read them.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    check(i >= 0, "add");
    auto index = static_cast<zip_uint64_t>(i);
    check(zip_set_file_compression(za, index, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) == 0, "method");
    std::time_t t = static_cast<std::time_t>(e.modified);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Seconds are halved to fit five bits and years count from 1980. 15:20:12 packs as 15<<11 |
    // 20<<5 | 6 = 31366, and 18 June 2018 as 38<<9 | 6<<5 | 18 = 19666.
    check(zip_file_set_dostime(za, index, static_cast<zip_uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2),
                               static_cast<zip_uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday),
                               0) == 0,
          "time");
    if (e.extendedTime) {
      auto u = static_cast<uint32_t>(e.modified);
      // The flag byte 1 announces a modification time, which follows as four little-endian bytes.
      const zip_uint8_t field[5] = {1, static_cast<zip_uint8_t>(u), static_cast<zip_uint8_t>(u >> 8),
                                    static_cast<zip_uint8_t>(u >> 16), static_cast<zip_uint8_t>(u >> 24)};
      check(zip_file_extra_field_set(za, index, 0x5455, ZIP_EXTRA_FIELD_NEW, field, sizeof field,
                                     ZIP_FL_CENTRAL | ZIP_FL_LOCAL) >= 0,
            "extra field");
    }
  }
  // Closing writes the archive into `out`, so the buffer can be read only after this.
  check(zip_close(za) == 0, "close");
  check(zip_source_open(out) == 0, "reopen");
  zip_source_seek(out, 0, SEEK_END);
  std::string bytes(static_cast<size_t>(zip_source_tell(out)), '\0');
  zip_source_seek(out, 0, SEEK_SET);
  check(zip_source_read(out, bytes.data(), bytes.size()) == static_cast<zip_int64_t>(bytes.size()), "read");
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

void flipStoredByte(std::string& zip, std::string_view content) {
  size_t at = zip.find(content);
  check(at != std::string::npos, "content not stored");
  // The recorded checksum stays as it was, so it no longer fits the data.
  zip[at] = static_cast<char>(zip[at] ^ 0x01);
}

void setMethod(std::string& zip, std::string_view name, uint16_t method) {
  // The central header has an extra two-byte version field near its start, which shifts the method
  // from 8 to 10 and the size from 22 to 24.
  forEachHeader(zip, name, [&](size_t at, bool central) { put16(zip, at + (central ? 10 : 8), method); });
}

void setUncompressedSize(std::string& zip, std::string_view name, uint32_t size) {
  forEachHeader(zip, name, [&](size_t at, bool central) { put32(zip, at + (central ? 24 : 22), size); });
}

void renameLast(std::string& zip, std::string_view name, std::string_view newName) {
  check(name.size() == newName.size(), "rename length");
  size_t local = std::string::npos, central = std::string::npos;
  // Later matches overwrite earlier ones, leaving the offsets of the last entry. Both are found
  // before either name changes.
  forEachHeader(zip, name, [&](size_t at, bool isCentral) { (isCentral ? central : local) = at; });
  check(local != std::string::npos && central != std::string::npos, "rename target");
  zip.replace(local + 30, name.size(), newName);
  zip.replace(central + 46, name.size(), newName);
}
