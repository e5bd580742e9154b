#pragma once
// Zip archives made in memory for tests, and ways to damage them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct FixtureEntry {
  std::string name;
  std::string data;
  int64_t modified = 1529335212;  // Unix seconds, written as UTC DOS fields
  bool extendedTime = false;      // also record the exact time in an extended-timestamp field
  bool stored = false;            // no compression
};

std::string makeZip(const std::vector<FixtureEntry>& entries);

// Flips a bit of the first byte of `content`, which must appear stored in `zip`.
void flipStoredByte(std::string& zip, std::string_view content);

// Patches every local and central header of entry `name`.
void setMethod(std::string& zip, std::string_view name, uint16_t method);
void setUncompressedSize(std::string& zip, std::string_view name, uint32_t size);
// `newName` must be as long as `name`; renames only the last entry called `name`.
void renameLast(std::string& zip, std::string_view name, std::string_view newName);
