/*
 * Starts the agent as a child process and plays a browser against it through the server. Once
 * Browser::open has paired a session, messages are read through Browser::next, which adds terminal
 * output to screen_ and drops what the caller did not ask for. The file helpers and waitOutput
 * therefore share one stream: a message passed over by one is gone for the next, while terminal
 * text stays searchable. The remaining helpers set up a login user and a private mount namespace,
 * and look at files and processes.
 */
#include "agent/agent_harness.hpp"

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "options.hpp"

namespace {

std::mt19937_64& rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

// A folder for the agents' device keys that any user may write to, removed at exit.
const std::string& keyDir() {
  struct Dir {
    std::string path;
    ~Dir() {
      std::error_code ec;
      // With an error_code, a failed removal does not throw; an exception leaving a destructor
      // would end the process.
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "didir-agent-keys-XXXXXX").string();
    // mkdtemp writes the chosen name into tmpl and creates the folder with mode 0700; the chmod is
    // what opens it to other users.
    if (::mkdtemp(tmpl.data())) ::chmod(tmpl.c_str(), 0777);
    // Built straight into the static: a temporary Dir would remove the folder again in its
    // destructor.
    return Dir{tmpl};
  }();
  return dir.path;
}

}  // namespace

AgentProcess::AgentProcess(int serverPort, std::string devid, std::vector<std::string> extra,
                           std::vector<std::string> wrapper)
    : devid_(std::move(devid)) {
  std::vector<std::string> args{"-host", "127.0.0.1", "-port", std::to_string(serverPort), "-devid", devid_};
  args.insert(args.end(), extra.begin(), extra.end());
  // A key file named in `extra` is kept, so a test can start two agents with the same key;
  // otherwise the path is a new one.
  if (std::find(args.begin(), args.end(), "-key") == args.end()) {
    args.push_back("-key");
    args.push_back(keyDir() + "/" + std::to_string(rng()()) + ".key");
  }
  if (wrapper.empty()) {
    proc_ = std::make_unique<ServerProcess>(args, DIDIR_AGENT_BIN);
    return;
  }
  // wrapper[0] is the program to run; the rest of it comes before the agent's binary, which
  // privateMounts' shell receives as $0.
  std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
  all.push_back(DIDIR_AGENT_BIN);
  all.insert(all.end(), args.begin(), args.end());
  proc_ = std::make_unique<ServerProcess>(all, wrapper[0]);
}

AgentProcess::~AgentProcess() {
  proc_->signal(SIGTERM);
  proc_->waitExit(3s);
}

bool AgentProcess::waitConnected(std::chrono::milliseconds timeout) {
  return proc_->waitForLine("connected to", timeout).has_value();
}

// Each try is a new connection. Only a LOGINACK with a code other than OK leads to another one; a
// failed connect or a different first message gives null at once. The deadline is checked between
// tries, so the call can outlast `timeout`.
std::unique_ptr<Browser> Browser::open(int port, const std::string& devid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the broker has taken the device in, the answer is OFFLINE.
    auto ws = WsClient::connect(port, "devid=" + percentEncode(devid));
    if (!ws) return nullptr;
    auto in = ws->next(3s);
    VakuMessage m;
    if (!in || !VakuMessageDecode(in->data, m) || m.Type != VakuMessage_LOGINACK) return nullptr;
    if (m.Code == VakuMessage_OK) {
      auto b = std::unique_ptr<Browser>(new Browser);
      b->ws_ = std::move(ws);
      b->sid_ = m.Sid;
      return b;
    }
    ws->waitClosed(2s);  // the server closes a refused browser after 500 ms
  }
  return nullptr;
}

void Browser::send(VakuMessage m) {
  m.Version = 2;
  m.Sid = sid_;
  ws_->post(VakuMessageInit(m));
}

void Browser::type(std::string text) {
  VakuMessage m;
  m.Type = VakuMessage_TTY;
  m.Data = std::move(text);
  send(std::move(m));
}

// The time left is worked out anew for each read, so unwanted messages do not extend the timeout.
std::optional<VakuMessage> Browser::next(const std::function<bool(const VakuMessage&)>& want,
                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto in = ws_->next(left);
    if (!in) return std::nullopt;
    VakuMessage m;
    if (!VakuMessageDecode(in->data, m)) continue;
    // Added before `want` runs, because waitOutput's condition searches screen_ and must see the
    // message just read.
    if (m.Type == VakuMessage_TTY) screen_ += m.Data;
    if (m.Type == VakuMessage_UPFILE && m.Code == VakuMessage_RATELIMIT) ++rateLimits_;
    if (want(m)) return m;
  }
}

std::optional<VakuMessage> Browser::nextFile(VakuMessage_Type type, std::chrono::milliseconds timeout) {
  return next([&](const VakuMessage& m) { return m.Type == type && m.Code != VakuMessage_RATELIMIT; }, timeout);
}

// Searches the joined output, so text split over several messages is found too. The match must
// begin at or after `from`, and output already read counts without waiting.
bool Browser::waitOutput(std::string_view text, std::chrono::milliseconds timeout, size_t from) {
  auto found = [&] { return screen_.size() > from && screen_.find(text, from) != std::string::npos; };
  if (found()) return true;
  next([&](const VakuMessage&) { return found(); }, timeout);
  return found();
}

std::optional<VakuMessage> upload(Browser& b, const std::string& name, const std::string& bytes) {
  VakuMessage start;
  start.Type = VakuMessage_UPFILE;
  start.Name = name;
  start.Size = static_cast<uint32_t>(bytes.size());
  b.send(start);
  size_t pos = 0;
  // 20,000 bytes go as 8192, 8192 and 3616; 16,384 go as two chunks, with no empty one after them.
  do {  // an empty file still goes as one empty chunk
    VakuMessage chunk;
    chunk.Type = VakuMessage_UPFILE;
    chunk.Code = VakuMessage_FILEDATA;
    chunk.Data = bytes.substr(pos, 8192);
    pos += chunk.Data.size();
    b.send(chunk);
  } while (pos < bytes.size());
  return b.nextFile(VakuMessage_UPFILE, 20s);
}

// The timeout holds for each message, not for the whole transfer. Without a true result, `bytes`
// may hold the part that came.
std::optional<bool> download(Browser& b, const std::string& name, std::string& bytes,
                             std::chrono::milliseconds timeout) {
  VakuMessage req;
  req.Type = VakuMessage_DOWNFILE;
  req.Name = name;
  b.send(req);
  bytes.clear();
  for (;;) {
    auto m = b.nextFile(VakuMessage_DOWNFILE, timeout);
    if (!m) return std::nullopt;
    if (m->Code == VakuMessage_FILEDATA)
      bytes += m->Data;
    else if (m->Code == VakuMessage_END)
      return true;
    else if (m->Code == VakuMessage_CANCELED)
      return false;
  }
}

std::optional<std::vector<VakuMessage_File>> listing(Browser& b, const std::string& name) {
  VakuMessage req;
  req.Type = VakuMessage_DOWNFILE;
  req.Name = name;
  b.send(req);
  // A CANCELED is passed over here, so a refused request ends as nullopt after next's default
  // timeout.
  auto m = b.next([](const VakuMessage& m) { return m.Type == VakuMessage_DOWNFILE && m.Code == VakuMessage_START; });
  if (!m) return std::nullopt;
  return m->Filelist;
}

// The pointer leads into `list` and is valid only as long as that vector lives unchanged.
const VakuMessage_File* findEntry(const std::vector<VakuMessage_File>& list, std::string_view name) {
  for (const auto& f : list)
    if (f.Name == name) return &f;
  return nullptr;
}

TestUser::TestUser() {
  if (::geteuid() != 0) return;
  // Set before useradd runs, so the destructor also cleans up after a later step failed; without
  // root it stays empty and nothing is deleted.
  name_ = randomName("didirt");
  password_ = "Pw-" + randomName("") + "!";
  std::string add = "useradd -m -s /bin/sh " + name_ + " >/dev/null 2>&1";
  if (std::system(add.c_str()) != 0) return;
  FILE* p = ::popen("chpasswd", "w");
  if (!p) return;
  std::fprintf(p, "%s:%s\n", name_.c_str(), password_.c_str());
  // Closing the pipe sends the buffered line and its end of input, then waits for chpasswd's exit
  // status.
  if (::pclose(p) != 0) return;
  if (const passwd* pw = ::getpwnam(name_.c_str())) {
    uid_ = pw->pw_uid;
    ok_ = true;
  }
}

TestUser::~TestUser() {
  if (name_.empty()) return;
  std::string del = "userdel -r -f " + name_ + " >/dev/null 2>&1";
  (void)std::system(del.c_str());
}

std::vector<std::string> privateMounts(const std::string& setup, std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root for a private mount namespace";
    return {};
  }
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    *why = "unshare cannot make a private mount namespace here";
    return {};
  }
  // exec keeps the process id, so signals reach the agent itself; a failing `setup` keeps it from
  // starting.
  return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", setup + " && exec \"$0\" \"$@\""};
}

bool answerLikeThePage(Browser& b, const std::string& user, const std::string& password,
                       std::chrono::milliseconds timeout) {
  bool sentUser = false, sentPassword = false;
  // Every TTY message counts toward the three, with or without a prompt.
  for (int count = 1; count <= 3 && !(sentUser && sentPassword); ++count) {
    auto m = b.next([](const VakuMessage& m) { return m.Type == VakuMessage_TTY; }, timeout);
    if (!m) return false;
    if (m->Data.find("login:") != std::string::npos) {
      b.type(user + "\n");
      sentUser = true;
    } else if (m->Data.find("Password:") != std::string::npos) {
      b.type(password + "\n");
      sentPassword = true;
    }
  }
  return sentUser && sentPassword;
}

std::chrono::milliseconds cpuTime(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  // utime and stime are fields 14 and 15; the name in parentheses may hold blanks.
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::string field;
  // The text after the last ')' begins at field 3, so eleven reads leave the stream at utime.
  for (int i = 3; i < 14; ++i) rest >> field;
  long long user = 0, system = 0;
  rest >> user >> system;
  // Clock ticks to milliseconds: 250 ticks at 100 per second give 2500.
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng()());
  return out;
}

std::string randomName(std::string_view prefix) {
  char text[17];
  // The mask leaves 32 bits, so the suffix has exactly eight hex digits: 0x2a becomes 0000002a.
  std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(rng()() & 0xffffffffULL));
  return std::string(prefix) + text;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  // An empty file sets failbit on `s` only, and the result is an empty string, not nullopt.
  s << in.rdbuf();
  return s.str();
}

bool writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<std::string> tmpEntries(std::string_view prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir("/tmp")) {
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

bool waitProcessGone(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd turns readable when its process ends, which also works for processes that waitpid
  // cannot wait for. ESRCH means it had already gone; a timeout or another error gives false.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  bool gone = ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  ::close(fd);
  return gone;
}
