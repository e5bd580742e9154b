/*
 * Moves uploads, downloads and directory listings between descriptors and the file system.
 * receiveFile uses its base name as given, so the checks in uploadBaseName have to come first. Its
 * temporary name carries the process id, which lets removeStaleUploads tell a leftover from an
 * upload still in progress. Listings are collected, sorted and cut to size before they go out as
 * one message, and file data and listings alike are written through writeAll.
 */
#include "file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vaku/vaku.hpp"

namespace {

constexpr size_t chunk = 64 * 1024;

// If both lookups fail, the entry keeps its name and the defaults of the message type.
VakuMessage_File entryOf(int dirfd, const char* name) {
  VakuMessage_File f;
  f.Name = name;
  struct stat st {};
  // Follow links so that a link to a directory (/bin on merged-/usr systems)
  // can be opened; a dangling link is shown as itself.
  if (::fstatat(dirfd, name, &st, 0) != 0 && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return f;
  f.Dir = S_ISDIR(st.st_mode);
  // The field is unsigned: a time before 1970 becomes 0 instead of wrapping to a huge value.
  f.Mtime = st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0;
  f.Size = f.Dir ? 0 : static_cast<uint64_t>(st.st_size);
  return f;
}

}  // namespace

std::optional<std::string> uploadBaseName(std::string_view name) {
  // "a/b.txt" gives "b.txt"; "a/" leaves nothing and is refused below.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // As a signed char, bytes from 0x80 up would be negative and count as control characters, so
  // UTF-8 names would be refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return std::string(name);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, or the loop could spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int receiveFile(int in, const std::string& base, std::uint64_t size) {
  int dir = ::open(uploadDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 1;
  // O_EXCL also refuses a link planted at the temporary name
  std::string temp;
  int fd = -1;
  // Only a name already taken is worth another number; any other error ends the loop at once.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    temp = ".didir-upload." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return 1;
  std::vector<char> buf(chunk);
  bool ok = true;
  for (std::uint64_t left = size; ok && left > 0;) {
    // Never asks for more than is left, so bytes after the file stay unread in `in`: 70000 bytes
    // are read as at most 65536, then the other 4464. A size of 0 skips the loop and stores an
    // empty file.
    ssize_t n = ::read(in, buf.data(), static_cast<size_t>(std::min<std::uint64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    ok = writeAll(fd, {buf.data(), static_cast<size_t>(n)});
    left -= static_cast<std::uint64_t>(n);
  }
  // The close comes first in the expression so that it happens even after a failure; its result
  // counts because a file system may report a write error only here.
  ok = ::close(fd) == 0 && ok;
  // rename() replaces a link at the final name rather than following it
  if (ok && ::renameat(dir, temp.c_str(), dir, base.c_str()) == 0) return 0;
  ::unlinkat(dir, temp.c_str(), 0);
  return 1;
}

int sendFile(const std::string& path, int out) {
  // O_NONBLOCK: opening a FIFO must not hang the child
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st {};
  // Checks the opened descriptor, not the path, so the answer holds for the very file that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 2;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<char> buf(chunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) return 0;
    if (!writeAll(out, {buf.data(), static_cast<size_t>(n)})) return 1;
  }
}

int sendListing(const std::string& dir, bool withParent, const std::string& sid, int out, std::size_t limit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 1;
  std::vector<VakuMessage_File> entries;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back(entryOf(::dirfd(d), e->d_name));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.Dir != b.Dir ? a.Dir : a.Name < b.Name; });
  VakuMessage msg;
  msg.Version = 2;
  msg.Type = VakuMessage_DOWNFILE;
  msg.Sid = sid;
  if (withParent) msg.Filelist.push_back(entryOf(::dirfd(d), ".."));
  ::closedir(d);
  // Starts with an allowance for the message's own fields. With a 36-byte sid and a limit of 1000,
  // used begins at 100; names of 10 bytes add 42 each, so 21 fit (982) and the next would make
  // 1024.
  size_t used = 64 + sid.size();
  for (auto& e : entries) {
    used += e.Name.size() + 32;  // a generous bound on one entry's encoded size
    // Stops at the first entry that does not fit, so the list is cut at its end and directories
    // outlast files.
    if (used > limit) break;
    msg.Filelist.push_back(std::move(e));
  }
  return writeAll(out, VakuMessageInit(msg)) ? 0 : 1;
}

std::string emptyListing(const std::string& sid) {
  VakuMessage msg;
  msg.Version = 2;
  msg.Type = VakuMessage_DOWNFILE;
  msg.Sid = sid;
  return VakuMessageInit(msg);
}

int removeStaleUploads() {
  int dir = ::open(uploadDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return 0;
  }
  int removed = 0;
  constexpr std::string_view prefix = ".didir-upload.";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    // ".didir-upload.<pid>.<attempt>", as receiveFile names them
    std::string_view rest = name.substr(prefix.size());
    auto dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) continue;
    std::string_view pidText = rest.substr(0, dot), attempt = rest.substr(dot + 1);
    // At most nine digits keeps the number within a 32-bit pid_t and keeps stol from throwing.
    if (pidText.find_first_not_of("0123456789") != std::string_view::npos ||
        attempt.find_first_not_of("0123456789") != std::string_view::npos || pidText.size() > 9)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(pidText)));
    // Signal 0 only tests for existence. ESRCH alone proves the process gone; EPERM means it
    // exists under another user.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to judge)
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}
