/*
 * Unpacks a zip archive held in memory into a table of files keyed by absolute path, so that
 * lookups need neither libzip nor decompression. openZipFs goes through the entries by index, has
 * unpack read and check each one, and takes its modification time from the extended timestamp, the
 * raw DOS fields or libzip's converted time, in that order. The raw fields come from a separate
 * walk of the central directory, paired with libzip's entries by index and name. One failing entry
 * discards the whole result.
 */
#include "web/zipfs.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <vector>

const ZipFile* ZipFs::find(std::string_view path) const {
  auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

struct DosStamp {
  std::string_view name;  // raw bytes, to pair the record with libzip's entry
  uint16_t time = 0, date = 0;
};

// The DOS date and time of every central directory record, in directory
// order; empty when the directory cannot be walked. libzip only hands out
// these fields converted as local time, and the archive's times are UTC.
std::vector<DosStamp> dosStamps(std::string_view zip) {
  const auto* b = reinterpret_cast<const unsigned char*>(zip.data());
  const size_t n = zip.size();
  if (n < 22) return {};
  // The end record is sought backwards, since a comment of unknown length may follow its 22 fixed
  // bytes. With n = 70000 the search runs from 69978 down to 4443.
  const size_t lowest = n - 22 > 0xFFFF ? n - 22 - 0xFFFF : 0;  // the comment is at most 64 KiB
  size_t eocd = n - 22;
  while (le32(b + eocd) != 0x06054b50) {
    if (eocd == lowest) return {};
    --eocd;
  }
  uint64_t count = le16(b + eocd + 10);
  uint64_t offset = le32(b + eocd + 16);
  // A field with all bits set means that the real value is in the Zip64 end record, whose offset
  // is in the 20-byte locator just before this record.
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && eocd >= 20 && le32(b + eocd - 20) == 0x07064b50) {
    uint64_t z = le64(b + eocd - 20 + 8);
    if (z > n || n - z < 56 || le32(b + z) != 0x06064b50) return {};
    count = le64(b + z + 32);
    offset = le64(b + z + 48);
  }
  std::vector<DosStamp> stamps;
  uint64_t pos = offset;
  for (uint64_t i = 0; i < count; ++i) {
    // Ruling out pos > n first keeps n - pos from wrapping. One bad record gives up all stamps, so
    // the list is never partial.
    if (pos > n || n - pos < 46 || le32(b + pos) != 0x02014b50) return {};
    uint64_t nameLen = le16(b + pos + 28);
    uint64_t recordLen = 46 + nameLen + le16(b + pos + 30) + le16(b + pos + 32);
    if (n - pos < recordLen) return {};
    stamps.push_back({zip.substr(pos + 46, nameLen), le16(b + pos + 12), le16(b + pos + 14)});
    pos += recordLen;
  }
  return stamps;
}

int64_t dosToUnix(uint16_t time, uint16_t date) {
  std::tm tm{};
  // Date 0x5A21 with time 0x6000 gives tm_year 125, tm_mon 0, tm_mday 1 and tm_hour 12: 2025-01-01
  // 12:00:00 UTC.
  tm.tm_year = (date >> 9) + 1980 - 1900;
  tm.tm_mon = ((date >> 5) & 0xF) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  return timegm(&tm);  // normalises out-of-range fields
}

// The modification time of the extended-timestamp extra field (0x5455), when
// the entry has one that carries it.
std::optional<int64_t> extendedTime(zip_t* za, zip_uint64_t index) {
  for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
    zip_uint16_t len = 0;
    const zip_uint8_t* field = zip_file_extra_field_get_by_id(za, index, 0x5455, 0, &len, where);
    // Bit 0 of the flag byte announces the modification time in the next four bytes, hence the
    // length of 5. It is signed, so times before 1970 come out negative.
    if (field && len >= 5 && (field[0] & 1)) return static_cast<int32_t>(le32(field + 1));
  }
  return std::nullopt;
}

std::string reason(zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
      return "zip: not a valid zip file";
    case ZIP_ER_CRC:
      return "zip: checksum error";
    case ZIP_ER_COMPNOTSUPP:
      return "zip: unsupported compression algorithm";
    case ZIP_ER_EOF:
      return "unexpected EOF";
    default: {
      std::string text = zip_error_strerror(error);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return "zip: " + text;
    }
  }
}

std::string entryError(std::string_view name, std::string why) { return "\"" + std::string(name) + "\": " + why; }

// Reads the entry to its end, which is where libzip checks the CRC-32; the
// size and CRC are checked again here against the central directory.
std::string unpack(zip_t* za, zip_uint64_t index, const zip_stat_t& st, std::string& data) {
  zip_file_t* file = zip_fopen_index(za, index, 0);
  if (!file) return reason(zip_get_error(za));
  // The recorded size is only a hint here: the cap of 64 MiB keeps a false one from claiming huge
  // memory before any byte is unpacked.
  if (st.valid & ZIP_STAT_SIZE) data.reserve(std::min<zip_uint64_t>(st.size, 64 << 20));
  char chunk[64 * 1024];
  std::string why;
  for (;;) {
    zip_int64_t got = zip_fread(file, chunk, sizeof chunk);
    if (got < 0) {
      why = reason(zip_file_get_error(file));
      break;
    }
    if (got == 0) break;
    data.append(chunk, static_cast<size_t>(got));
  }
  zip_fclose(file);
  if (!why.empty()) return why;
  if ((st.valid & ZIP_STAT_SIZE) && data.size() != st.size) return "unexpected EOF";
  if ((st.valid & ZIP_STAT_CRC) && crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()) != st.crc)
    return "zip: checksum error";
  return {};
}

}  // namespace

std::shared_ptr<const ZipFs> openZipFs(std::string_view bytes, std::string& error) {
  if (bytes.empty()) {
    error = "zip: no archive data is present";
    return nullptr;
  }
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller; libzip reads it in place, so it must stay valid until
  // zip_discard.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY, &zerr) : nullptr;
  if (!za) {
    error = reason(&zerr);
    zip_error_fini(&zerr);
    // zip_open_from_source takes over the source only on success, so after a failure it must be
    // freed here.
    if (source) zip_source_free(source);
    return nullptr;
  }
  zip_error_fini(&zerr);

  std::vector<DosStamp> stamps = dosStamps(bytes);
  auto fs = std::make_shared<ZipFs>();
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count && error.empty(); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      error = entryError("#" + std::to_string(i), reason(zip_get_error(za)));
      break;
    }
    ZipFile file;
    file.name = st.name;
    if (std::string why = unpack(za, index, st, file.data); !why.empty()) {
      error = entryError(file.name, why);
      break;
    }
    if (auto ext = extendedTime(za, index)) {
      file.modified = *ext;
    } else if (const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
               raw && static_cast<size_t>(i) < stamps.size() && stamps[index].name == raw) {
      file.modified = dosToUnix(stamps[index].time, stamps[index].date);
    } else if (st.valid & ZIP_STAT_MTIME) {
      // libzip read the DOS fields as local time: take them back as UTC
      std::tm tm{};
      // Where local time is two hours ahead of UTC, a recorded 12:00 arrives as 10:00 UTC;
      // localtime_r restores 12:00 and timegm reads that as UTC.
      localtime_r(&st.mtime, &tm);
      file.modified = timegm(&tm);
    }
    // The key is built before file is moved from. Of two entries with the same name the later one
    // wins.
    std::string path = "/" + file.name;
    fs->files.insert_or_assign(std::move(path), std::move(file));
  }
  zip_discard(za);
  if (!error.empty()) return nullptr;
  return fs;
}
