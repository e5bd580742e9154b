#pragma once
// Form fields of a request body, and cookies.

#include <optional>
#include <string>
#include <string_view>

#include "net/message.hpp"
#include "net/query.hpp"

namespace http {

// A Content-Type value: the media type in lower case and its parameters
// (names in lower case, quoted values unquoted).
struct MediaType {
  std::string type;
  Values params;
};
std::optional<MediaType> parseMediaType(std::string_view value);

// The text fields of a multipart/form-data body, in order; parts with a file
// name are files, not fields. None when the body is not well-formed.
std::optional<Values> parseMultipart(std::string_view body, std::string_view boundary);

// The form fields of the body: a URL-encoded body in POST, PUT or PATCH, or a
// multipart/form-data body in any method. The query string never counts.
Values formValues(const Request& req);

// Value of the first cookie named exactly `name` across the Cookie headers.
std::optional<std::string> firstCookie(const Headers& headers, std::string_view name);

}  // namespace http
