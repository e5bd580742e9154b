#pragma once
// Answers written as fixed bytes when a request cannot be read to its end,
// and the rules that HTTP/1.1 and HTTP/2 share about bodies.

#include <string_view>

namespace http {

inline constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

inline constexpr std::string_view tooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "413 Request Entity Too Large";

inline constexpr std::string_view headerTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";

// RFC 9110 §6.4.1: these statuses never carry content.
inline bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

struct Response;
// The answer to a handler that failed: 500, whatever it had set.
void internalError(Response& res);

}  // namespace http
