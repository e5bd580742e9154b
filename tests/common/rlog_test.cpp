/*
 * Checks where log lines go and what they look like, given that the kind of standard output
 * decides between standard error and a log file. All tests but the one for the stamp run the code
 * in a forked child, while the parent collects the child's standard error and exit status. The
 * parent then reads that text or the log file, splits it into lines, takes off the time stamps and
 * compares the messages. Expectations stay in the parent, because a failure noted in the child's
 * memory would be lost when it exits.
 */
#include "common/rlog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class Stdout { terminal, pipe };

struct ChildResult {
  // This is not the exit code itself: on Linux an exit with 1 is reported as 256, so tests read it
  // through exitedWith.
  int status = -1;  // as waitpid reports it
  std::string stderrText;
};

// The sink checks the real standard output, so each case runs in a child
// whose standard output is a pseudo-terminal or a pipe; its standard error is
// a pipe read here. The child's alarm bounds every wait below.
ChildResult runChild(Stdout kind, const std::function<void()>& body) {
  int out[2] = {-1, -1};
  int terminal = -1, slave = -1;
  if (kind == Stdout::terminal) {
    if (::openpty(&terminal, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty failed";
  } else if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
  }
  int err[2];
  if (::pipe(err) != 0) ADD_FAILURE() << "pipe failed";
  // Empties the stdio output buffers before the fork. Otherwise the child would get a copy of
  // pending text, and one that leaves through exit would print it a second time.
  std::fflush(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    ::dup2(kind == Stdout::terminal ? slave : out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Changes that body makes in memory stay in the child; the parent sees just its output, its
    // files and its status. If body returns, _exit ends the child without running the test
    // program's exit handlers.
    body();
    ::_exit(0);
  }
  ::close(err[1]);
  if (kind == Stdout::terminal)
    ::close(slave);
  else
    ::close(out[1]);

  ChildResult result;
  char buffer[65536];
  // Drains the pipe before waiting for the child. The concurrent terminal case writes over 3
  // million bytes, far more than a pipe holds, so waiting first would leave the child stuck in
  // write and the parent in waitpid. End of file can arrive because the parent has closed its own
  // copy of err[1].
  for (;;) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    // A read interrupted by a signal has delivered nothing and is not the end of the stream, so it
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.stderrText.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  ::waitpid(pid, &result.status, 0);
  ::close(kind == Stdout::terminal ? terminal : out[0]);
  return result;
}

// False for a child ended by a signal, such as its alarm, because WEXITSTATUS means something only
// after a normal exit.
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// A file that cannot be opened reads as empty text, so tests that care about the difference ask
// fs::exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line feed ends a line and does not start another: "a\nb\n" gives "a" and "b", "a\n\n" gives
// "a" and an empty line, and empty text gives no lines at all.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start != text.size()) lines.push_back(text.substr(start));  // a torn last line
  return lines;
}

// The message of a line that starts with a well-formed stamp. (std::regex
// recurses per character, so only the short stamp goes through it.)
std::optional<std::string> messageOf(const std::string& line) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  // Ten characters of date, a space, eight of time and a space make 20.
  constexpr std::size_t stampSize = 20;
  // Checks the shape alone, so month 99 would pass here; messagesFrom compares the stamp with the
  // clock.
  if (line.size() < stampSize || !std::regex_match(line.substr(0, stampSize), stamp)) return std::nullopt;
  return line.substr(stampSize);
}

// Gives each test a new directory and a log path inside it where no file exists yet, so a test can
// tell whether the sink created one.
class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and the name is usable
    // only after the call.
    std::string pattern = (fs::temp_directory_path() / "rlog_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = dir / "vaku.log";
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  fs::path path;
};

// The second write has no line feed and must come out without one: at this level the sink passes
// text on as given, and ending lines is the logger's work.
TEST_F(LogFile, TerminalGetsLinesOnStandardErrorAndFileIsUntouched) {
  const ChildResult child = runChild(Stdout::terminal, [&] {
    VakuLog sink(path.string());
    sink.Write("first\n");
    sink.Write("second, no line feed");
  });
  ASSERT_TRUE(exitedWith(child.status, 0));
  EXPECT_EQ(child.stderrText, "first\nsecond, no line feed");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogFile, PipeGetsNothingAndLinesGoToTheFile) {
  ::umask(022);
  const ChildResult child = runChild(Stdout::pipe, [&] {
    ::umask(0);
    VakuLog sink(path.string());
    sink.Write("first\n");
    fs::remove(path);  // someone else removes it: the next line recreates it
    sink.Write("second\n");
    sink.Write("third\n");
  });
  ASSERT_TRUE(exitedWith(child.status, 0));
  EXPECT_EQ(child.stderrText, "");
  // "second" survives only if the sink finds the file by its path again; written to the deleted
  // file, it would be lost along with "first".
  EXPECT_EQ(readFile(path), "second\nthird\n");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The child cleared its mask, so no permission bits are taken off at creation. Under the
  // parent's 022 a file created with 0666 would show 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

// Losing a line is not an error for the program: the child must still exit with 0 and print
// nothing, and the missing directory is not created.
TEST_F(LogFile, LineIsDroppedWhenTheFileCannotBeOpenedOrThereIsNone) {
  const fs::path missing = dir / "missing" / "vaku.log";
  const ChildResult child = runChild(Stdout::pipe, [&] {
    VakuLog(missing.string()).Write("lost\n");
    VakuLog("").Write("lost too\n");
  });
  ASSERT_TRUE(exitedWith(child.status, 0));
  EXPECT_EQ(child.stderrText, "");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_empty(dir));
}

// The size that counts is the one before the write. A file of exactly 1048576 bytes keeps its
// content although the new line's 9 bytes take it past the limit; one byte more and it is emptied
// first.
TEST_F(LogFile, EmptiedOnlyOnceItHoldsMoreThanOneMebibyte) {
  struct Case {
    std::size_t size;
    bool emptied;
  };
  for (const Case c :
       {Case{10, false}, Case{1048575, false}, Case{1048576, false}, Case{1048577, true}, Case{3000000, true}}) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const std::string before(c.size, 'x');
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << before; }
    const ChildResult child = runChild(Stdout::pipe, [&] { VakuLog(path.string()).Write("new line\n"); });
    ASSERT_TRUE(exitedWith(child.status, 0));
    // Comparing truth values keeps a failure from printing up to three million characters. A file
    // that matches neither form fails one of the two checks.
    EXPECT_EQ(readFile(path) == "new line\n", c.emptied);
    EXPECT_EQ(readFile(path) == before + "new line\n", !c.emptied);
  }
}

// In a TZ string the offset is what must be added to local time to reach UTC, so "-5:30" lies
// east: 15:20:12 UTC becomes 20:50:12, and "10" gives 05:20:12. The last row shows that the year
// is padded to four digits.
TEST(LogStamp, LocalDateAndTime) {
  const char* saved = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate what getenv returned; after that, the
  // pointer serves only to tell whether TZ was set.
  const std::string savedTz = saved ? saved : "";
  struct Case {
    const char* tz;
    std::time_t when;
    const char* stamp;
  };
  for (const Case c : {
           Case{"UTC0", 1529335212, "2018/06/18 15:20:12 "},
           Case{"<+0530>-5:30", 1529335212, "2018/06/18 20:50:12 "},
           Case{"<-10>10", 1529335212, "2018/06/18 05:20:12 "},
           Case{"UTC0", 981173106, "2001/02/03 04:05:06 "},
           Case{"UTC0", 946684799, "1999/12/31 23:59:59 "},
           Case{"UTC0", -62135596800, "0001/01/01 00:00:00 "},
       }) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // tzset has just made the C library take up the new zone; without it a conversion might go on
    // using the previous one.
    EXPECT_EQ(logStamp(c.when), c.stamp) << c.tz << " " << c.when;
  }
  // Later tests share this process, so the zone is put back, and a variable that was unset becomes
  // unset again instead of empty.
  if (saved)
    ::setenv("TZ", savedTz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// Runs `body` against a logger over the test's file, then gives the file's
// lines with their stamps checked and removed.
class LoggerFile : public LogFile {
 protected:
  // Reads the clock before and after the child and accepts a stamp for any second between them,
  // both ends included. A child that runs from second 100 into 101 may thus carry either stamp.
  // The logger is built inside the child, where standard output is already the pipe.
  std::vector<std::string> messagesFrom(const std::function<void(Logger&)>& body) {
    const std::time_t before = std::time(nullptr);
    const ChildResult child = runChild(Stdout::pipe, [&] {
      Logger logger(VakuLog(path.string()));
      body(logger);
    });
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(exitedWith(child.status, 0));
    std::vector<std::string> messages;
    for (const std::string& line : splitLines(readFile(path))) {
      const auto message = messageOf(line);
      // A bad line is reported and left out of the result, and the lines after it are still
      // checked.
      if (!message) {
        ADD_FAILURE() << "not a stamped line: " << line;
        continue;
      }
      bool inTime = false;
      for (std::time_t t = before; t <= after; ++t) inTime = inTime || line.starts_with(logStamp(t));
      EXPECT_TRUE(inTime) << line;
      messages.push_back(*message);
    }
    return messages;
  }
};

// println puts a space between any two arguments, so "Listen on: " before 5912 leaves two spaces,
// and so does an empty argument. A line feed at the end of the message is not doubled. Doubles
// keep their digits: 1234567.0 gives 1.234567e+06, where a default stream would round to
// 1.23457e+06.
TEST_F(LoggerFile, OneLinePerCall) {
  struct Case {
    std::function<void(Logger&)> call;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {[](Logger& l) { l.printf("New session: %s", "0123abcd"); }, {"New session: 0123abcd"}},
      {[](Logger& l) { l.printf("%d%% of %s\n", 5, "x"); }, {"5% of x"}},
      {[](Logger& l) { l.printf("%s", std::string(5000, 'z').c_str()); }, {std::string(5000, 'z')}},
      {[](Logger& l) { l.printf("%s", ""); }, {""}},
      {[](Logger& l) { l.println("Listen on: ", 5912, "SSL off"); }, {"Listen on:  5912 SSL off"}},
      {[](Logger& l) { l.println("didir version:", std::string("2.1.1")); }, {"didir version: 2.1.1"}},
      {[](Logger& l) { l.println(); }, {""}},
      {[](Logger& l) { l.println("a", "", "b"); }, {"a  b"}},
      {[](Logger& l) { l.println("ends\n"); }, {"ends"}},
      {[](Logger& l) { l.println(true, -3, 7u, 'c', std::string_view("sv")); }, {"true -3 7 c sv"}},
      {[](Logger& l) { l.println(1.5, 100.0, 1e6, 123456.0, 1234567.0, 0.0001, 0.00001); },
       {"1.5 100 1e+06 123456 1.234567e+06 0.0001 1e-05"}},
      {[](Logger& l) { l.println(std::make_error_code(std::errc::address_in_use)); },
       {std::make_error_code(std::errc::address_in_use).message()}},
      {[](Logger& l) {
         l.println("one");
         l.printf("two");
       },
       {"one", "two"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // The sink appends, so lines left by the case before would be counted in this one.
    fs::remove(path);
    EXPECT_EQ(messagesFrom(cases[i].call), cases[i].messages);
    // Every line ends in exactly one line feed and nothing else is there.
    const std::string text = readFile(path);
    EXPECT_TRUE(text.ends_with('\n'));
    // Even an empty message has its stamp on the line, so two line feeds in a row can only mean a
    // doubled ending.
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
  }
}

// Lines longer than a pipe writes at once, so that two unserialised writes
// to the terminal's standard error would tear them.
TEST_F(LogFile, ConcurrentCallsWriteWholeLines) {
  constexpr int threads = 8;
  struct Case {
    Stdout kind;
    int perThread;
    std::size_t length;
  };
  // With 8 threads the file gets 1600 short lines, and standard error gets 160 lines of over 20000
  // bytes, well above the 4096 that Linux writes to a pipe in one piece.
  for (const Case c : {Case{Stdout::pipe, 200, 60}, Case{Stdout::terminal, 20, 20000}}) {
    const Stdout kind = c.kind;
    const int perThread = c.perThread;
    const std::size_t length = c.length;
    SCOPED_TRACE(kind == Stdout::pipe ? "file" : "terminal");
    fs::remove(path);
    const ChildResult child = runChild(kind, [&] {
      Logger logger(VakuLog(path.string()));
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
          for (int i = 0; i < perThread; ++i) {
            // Each thread fills its lines with its own letter, so a piece of another thread's line
            // shows up as a foreign letter. printf and println alternate but produce the same
            // text, which lets one comparison below serve both.
            const std::string tail(length, static_cast<char>('a' + t));
            if (i % 2)
              logger.printf("%d %d %s", t, i, tail.c_str());
            else
              logger.println(t, i, tail);
          }
        });
      // The workers use the logger by reference, so they must finish before it goes out of scope.
      for (std::thread& w : workers) w.join();
    });
    ASSERT_TRUE(exitedWith(child.status, 0));
    const std::string text = kind == Stdout::pipe ? readFile(path) : child.stderrText;

    std::map<std::pair<int, int>, int> seen;
    for (const std::string& line : splitLines(text)) {
      const auto message = messageOf(line);
      ASSERT_TRUE(message) << line.substr(0, 80);
      std::istringstream fields(*message);
      int t = -1, i = -1;
      std::string tail, rest;
      fields >> t >> i >> tail;
      // A fourth field would mean that two lines ran together.
      ASSERT_TRUE(t >= 0 && t < threads && !(fields >> rest)) << line.substr(0, 80);
      EXPECT_EQ(*message,
                std::to_string(t) + " " + std::to_string(i) + " " + std::string(length, static_cast<char>('a' + t)));
      ++seen[{t, i}];
    }
    // The number of distinct pairs shows that no line was lost, and the counts below that none was
    // written twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << " " << key.second;
  }
}

TEST_F(LogFile, FatalWritesItsLineThenExitsWithStatusOne) {
  struct Case {
    const char* name;
    Stdout kind;
    std::function<void()> body;
  };
  const std::vector<Case> cases = {
      {"logger over a file", Stdout::pipe,
       [&] {
         Logger logger(VakuLog(path.string()));
         logger.fatal("listen tcp :5912: bind: address already in use");
       }},
      {"logger, formatted", Stdout::pipe,
       [&] {
         Logger logger(VakuLog(path.string()));
         logger.fatalf("listen tcp :%d: bind: address already in use", 5912);
       }},
      {"process logger on a terminal", Stdout::terminal,
       [] { rlog.fatal(std::string("listen tcp :5912: bind: address already in use")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    // fatal must not return: if it did, the _exit(0) after the body would give status 0 where 1 is
    // expected.
    const ChildResult child = runChild(c.kind, [&] {
      c.body();
      ::_exit(0);
    });
    EXPECT_TRUE(exitedWith(child.status, 1)) << child.status;
    // rlog is tried only on a terminal, where its line comes back through standard error, so the
    // test need not know of any file behind it.
    const std::string text = c.kind == Stdout::pipe ? readFile(path) : child.stderrText;
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(messageOf(lines[0]), "listen tcp :5912: bind: address already in use") << lines[0];
  }
}

// On a terminal both channels end in standard error, so the three lines must appear there in call
// order, the diagnostic stamped like the others.
TEST(ProcessLogger, TerminalLineThroughRlogAndDiagnosticOnStandardError) {
  const ChildResult child = runChild(Stdout::terminal, [] {
    rlog.printf("didir version: %s", "2.1.1");
    rlog.println("Listen on: ", 5912, "SSL off");
    diagnostic("http: TLS handshake error from 127.0.0.1:5000: EOF");
  });
  ASSERT_TRUE(exitedWith(child.status, 0));
  const std::vector<std::string> lines = splitLines(child.stderrText);
  ASSERT_EQ(lines.size(), 3u) << child.stderrText;
  const char* expected[] = {"didir version: 2.1.1", "Listen on:  5912 SSL off",
                            "http: TLS handshake error from 127.0.0.1:5000: EOF"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(messageOf(lines[i]), expected[i]) << lines[i];
  }
}

// With standard output not a terminal, diagnostics still go to standard error.
TEST(Diagnostic, GoesToStandardErrorWhateverStandardOutputIs) {
  const ChildResult child = runChild(Stdout::pipe, [] { diagnostic("accept error: retrying in 5ms\n"); });
  ASSERT_TRUE(exitedWith(child.status, 0));
  EXPECT_EQ(splitLines(child.stderrText).size(), 1u) << child.stderrText;
  ASSERT_TRUE(child.stderrText.ends_with("\n"));
  // The final line feed is cut off first, because messageOf returns all that follows the stamp and
  // would keep it in the message.
  EXPECT_EQ(messageOf(child.stderrText.substr(0, child.stderrText.size() - 1)), "accept error: retrying in 5ms");
}

}  // namespace
