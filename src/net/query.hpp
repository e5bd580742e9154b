#pragma once
// URL query strings and URL-encoded forms.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Values = std::vector<std::pair<std::string, std::string>>;

// Percent-decodes; with `plusIsSpace` a "+" reads as a blank. Fails on a bad escape.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace);

// Pairs separated by "&" or ";", names and values percent-decoded with "+" as a
// blank; a pair that does not decode is left out.
Values parseQuery(std::string_view query);

// First value of `name` (case-sensitive), or empty.
std::string firstValue(const Values& values, std::string_view name);
bool hasValue(const Values& values, std::string_view name);

// Escapes a query value: unreserved bytes stay, a blank becomes "+".
std::string escapeQuery(std::string_view text);

// Escapes a decoded path for a URL (RFC 3986 §3.3): unreserved bytes, "/" and
// the sub-delimiters "$&+,;=" with ":" and "@" stay, all else becomes %XX.
std::string escapePath(std::string_view path);

}  // namespace http
