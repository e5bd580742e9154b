#pragma once
// Compact JSON text shared by the JSON replies.

#include <string>
#include <string_view>

// Appends `text` as a JSON string literal. Each byte that is not part of
// valid UTF-8 becomes U+FFFD; quote, backslash and control characters are escaped.
void appendJsonString(std::string& out, std::string_view text);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);
