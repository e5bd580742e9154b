// The agent's handling of what the server sends it: a message decodes as
// the agent reads it; an upload's file name keeps only a safe last part; a
// directory whose entries carry the message's file names (any bytes a file
// system takes) lists back exactly, in order and within its size bound; and
// the device id and description that the agent puts in its address read back
// unchanged through the server's query parser.
//
// A listing request's directory is made from the message: each `filelist`
// entry becomes a file or directory of that name, size and time; `code` bit 0
// asks for the parent entry, `size` is the listing's byte bound.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "context.hpp"
#include "file_ops.hpp"
#include "net/query.hpp"
#include "options.hpp"
#include "vaku/vaku.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) { failFuzz("agent", what); }

void checkUploadName(const std::string& name) {
  std::optional<std::string> base = uploadBaseName(name);
  std::string last = name.substr(name.rfind('/') + 1);
  // No control character may reach a file name (or a log line).
  bool controls = std::any_of(last.begin(), last.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  bool safe = !last.empty() && last != "." && last != ".." && !controls;
  if (base.has_value() != safe) fail("upload name judged wrongly: " + name);
  if (base && *base != last) fail("upload name is not the last part: " + name);
}

const std::string& workDir() {
  static const std::string dir = [] {
    char path[] = "/tmp/didir-fuzz-agent.XXXXXX";
    if (!::mkdtemp(path)) fail("mkdtemp");
    return std::string(path);
  }();
  return dir;
}

bool isFileName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Makes the listed entries in a fresh directory; returns what a listing of
// it must show, directories first, each group by name.
std::vector<VakuMessage_File> makeDirectory(const std::string& dir, const std::vector<VakuMessage_File>& wanted) {
  if (::mkdir(dir.c_str(), 0700) != 0) fail(std::string("mkdir: ") + std::strerror(errno));
  std::vector<VakuMessage_File> made;
  std::set<std::string> names;
  for (const auto& f : wanted) {
    if (made.size() == 8 || !isFileName(f.Name) || !names.insert(f.Name).second) continue;
    std::string path = dir + "/" + f.Name;
    VakuMessage_File entry{f.Name, f.Dir, f.Mtime % 4'000'000'000, f.Dir ? 0 : f.Size % 5000};
    if (f.Dir) {
      if (::mkdir(path.c_str(), 0700) != 0) fail("mkdir entry");
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(entry.Size)) != 0) fail("create entry");
      ::close(fd);
    }
    timespec times[2] = {{static_cast<time_t>(entry.Mtime), 0}, {static_cast<time_t>(entry.Mtime), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("utimensat");
    made.push_back(entry);
  }
  std::sort(made.begin(), made.end(),
            [](const auto& a, const auto& b) { return a.Dir != b.Dir ? a.Dir : a.Name < b.Name; });
  return made;
}

void removeDirectory(const std::string& dir, const std::vector<VakuMessage_File>& made) {
  for (const auto& f : made) {
    std::string path = dir + "/" + f.Name;
    if ((f.Dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) fail("remove entry");
  }
  if (::rmdir(dir.c_str()) != 0) fail("rmdir");
}

void checkListing(const VakuMessage& m) {
  static unsigned round = 0;
  const std::string dir = workDir() + "/d" + std::to_string(round++);
  std::vector<VakuMessage_File> made = makeDirectory(dir, m.Filelist);
  const bool withParent = m.Code & 1;
  const size_t limit = m.Size;  // the agent's own is 1 MiB

  int out = ::memfd_create("listing", MFD_CLOEXEC);
  if (out < 0) fail("memfd_create");
  if (sendListing(dir, withParent, m.Sid, out, limit) != 0) fail("sendListing failed");
  std::string bytes(static_cast<size_t>(::lseek(out, 0, SEEK_CUR)), '\0');
  if (::pread(out, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) fail("pread");
  ::close(out);
  removeDirectory(dir, made);

  VakuMessage listing;
  if (!VakuMessageDecode(bytes, listing)) fail("the listing does not decode");
  if (listing.Type != VakuMessage_DOWNFILE || listing.Sid != m.Sid || listing.Version != 2 || listing.Code != 0)
    fail("the listing's header fields");
  std::vector<VakuMessage_File> got = listing.Filelist;
  if (withParent) {
    if (got.empty() || got.front().Name != ".." || !got.front().Dir) fail("no parent entry first");
    got.erase(got.begin());
  }
  if (got.size() > made.size() || !std::equal(got.begin(), got.end(), made.begin()))
    fail("the listing is not the directory's entries in order");
  if (limit >= (1 << 20) && got.size() != made.size()) fail("entries left out under the agent's own bound");
  VakuMessage bare = listing;
  bare.Filelist.resize(withParent ? 1 : 0);
  if (bytes.size() > std::max(limit, VakuMessageInit(bare).size())) fail("the listing exceeds its bound");
}

void checkAddress(const VakuMessage& m) {
  AgentOptions o;
  o.devid = m.Username;
  o.description = m.Password;
  o.hasKey = m.Code & 2;
  std::string target = connectTarget(o);
  if (!target.starts_with("/ws?")) fail("the address is not /ws");
  http::Values q = http::parseQuery(target.substr(4));
  // What the agent announces follows the three that every server reads.
  if (q.size() != (o.hasKey ? 5u : 4u) || http::firstValue(q, "devid") != o.devid ||
      http::firstValue(q, "device") != "1" || http::firstValue(q, "description") != o.description ||
      http::firstValue(q, "ext") != "flow,resume" || (o.hasKey && http::firstValue(q, "proof") != "ed25519"))
    fail("the address does not read back: " + target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VakuMessage m;
  if (!VakuMessageDecode(std::string_view(reinterpret_cast<const char*>(data), size), m)) return 0;  // ignored
  checkUploadName(m.Name);
  checkListing(m);
  checkAddress(m);
  VakuMessage empty;
  if (!VakuMessageDecode(emptyListing(m.Sid), empty) || empty.Sid != m.Sid || !empty.Filelist.empty())
    fail("the empty listing");
  return 0;
}
