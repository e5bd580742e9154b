#pragma once
// Content types of the files the server carries.

#include <string_view>

// By the extension of `name` (letter case ignored); empty when the table
// does not know it.
std::string_view typeByExtension(std::string_view name);

// From the first 512 bytes of `content`: the web fonts by their signatures,
// otherwise text or binary.
std::string_view sniffContentType(std::string_view content);

inline std::string_view contentTypeFor(std::string_view name, std::string_view content) {
  std::string_view byName = typeByExtension(name);
  return byName.empty() ? sniffContentType(content) : byName;
}
