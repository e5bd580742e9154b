/*
 * Reads a file to its end through a plain descriptor, retrying interrupted reads and putting any
 * failure into words.
 */
#include "common/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// Lowers the first letter of the system's text, so that it reads on after the colon.
std::string failure(const char* op, const std::string& path, int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + path + ": " + text;
}

}  // namespace

bool readFileText(const std::string& path, std::string& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = failure("open", path, errno);
    return false;
  }
  // Cleared after the open succeeds: a failed open leaves `out` as it was, while a failed read
  // leaves the part read so far.
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = failure("read", path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}
