#pragma once
// File work for a session, done inside a forked child that already runs with
// the rights of the user logged in at the session's terminal. Each operation
// returns the child's exit status: 0 on success.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* uploadDir = "/tmp";

// The name an upload is stored under in uploadDir: the last "/"-separated part
// of `name`; nullopt when that is empty, "." or "..", or holds a control
// character (NUL, line feed, escape ...), which no listing or log shows plainly.
std::optional<std::string> uploadBaseName(std::string_view name);

// Reads exactly `size` bytes from `in` into uploadDir/<base>: written to a
// fresh temporary name (never through a symbolic link) and renamed once
// complete. On any failure, an early end of `in` included, the temporary is
// removed, so nothing partial is ever left behind.
int receiveFile(int in, const std::string& base, std::uint64_t size);

// Copies the regular file `path` to `out` (2 when it is not a regular file).
int sendFile(const std::string& path, int out);

// Writes one encoded DOWNFILE START message for `sid` listing `dir` to `out`:
// ".." first when `withParent`, then directories, then files, each by name.
// Entries beyond `limit` encoded bytes are left out.
int sendListing(const std::string& dir, bool withParent, const std::string& sid, int out, std::size_t limit);

// The answer for a directory that cannot be read, or may not be yet.
std::string emptyListing(const std::string& sid);

// At start-up: removes the temporary files in uploadDir that receiveFile left
// when its process was killed (their names carry that process's id); returns
// how many.
int removeStaleUploads();

// Writes all of `data` to `fd`; false on an error.
bool writeAll(int fd, std::string_view data);
