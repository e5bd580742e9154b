#pragma once
// The web-assets archive unpacked into memory: a read-only table of files,
// filled once at start-up and shared by every request without a lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct ZipFile {
  std::string name;      // entry name as recorded in the archive
  int64_t modified = 0;  // Unix seconds
  std::string data;      // unpacked bytes
};

class ZipFs {
 public:
  // The file filed under `path` ("/" followed by the entry name), or null.
  const ZipFile* find(std::string_view path) const;
  size_t size() const { return files.size(); }

 private:
  friend std::shared_ptr<const ZipFs> openZipFs(std::string_view bytes, std::string& error);
  std::map<std::string, ZipFile, std::less<>> files;
};

// Unpacks every entry of the zip archive `bytes`, checking each one's size and
// CRC-32. On failure returns null and sets `error`; an entry's failure names
// the entry in double quotes.
std::shared_ptr<const ZipFs> openZipFs(std::string_view bytes, std::string& error);
