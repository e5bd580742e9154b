// didir-agent against the real server on loopback, with a scripted browser
// on the other side of each session.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/agent_harness.hpp"
#include "device.hpp"
#include "file_ops.hpp"
#include "log.hpp"
#include "options.hpp"
#include "pam_pool.hpp"
#include "support/http_client.hpp"

namespace {

// Built on the first call, so a run that never asks for it creates no user. Every later caller
// shares the same one.
TestUser& testUser() {
  static TestUser user;  // removed at exit
  return user;
}

std::string tmpPath(const std::string& name) { return "/tmp/" + name; }

// Declared ahead of the code that creates the file, so the file goes away even when a failed
// ASSERT returns early. If the file was never made, the unlink fails and nothing notices.
struct FileGone {
  std::string path;
  ~FileGone() { ::unlink(path.c_str()); }
};

// The pid of the shell behind a terminal. (\075 is "=": the echo of the
// typed line does not hold "pid=".)
pid_t shellPid(Browser& b) {
  // Searching starts at the output seen so far; without the mark, a second call on the same
  // terminal would find the first call's answer.
  size_t mark = b.screen().size();
  b.type("printf 'pid\\075%s\\075\\n' $$\n");
  if (!b.waitOutput("pid=", 5s, mark)) return -1;
  auto at = b.screen().find("pid=", mark);
  // Output may arrive in pieces. For a shell with pid 1234 the screen shows "pid=1234=", and the
  // second "=" proves that all the digits are there. stoi then stops at that "=". A time-out
  // returns -1, which is why callers check for a pid above 1 before using it.
  if (!b.waitOutput("=", 5s, at + 4)) return -1;
  return std::stoi(b.screen().substr(at + 4));
}

// --- pure pieces

TEST(AgentPieces, ConnectTargetPercentEncodesItsValues) {
  AgentOptions o;
  o.devid = "dev 1/ä&x=y";
  o.description = "a+b%c~._-";
  // Values are encoded byte by byte: the space becomes %20 and "ä" its two UTF-8 bytes, %C3%A4.
  // The characters ".", "_", "~" and "-" stay as they are, and so does the comma in ext, which is
  // not one of the caller's values.
  EXPECT_EQ(connectTarget(o), "/ws?devid=dev%201%2F%C3%A4%26x%3Dy&device=1&description=a%2Bb%25c~._-&ext=flow,resume");
  o.host = "::1";
  o.port = 443;
  o.tls = true;
  // The 16 characters compared are exactly the scheme, the bracketed address, the port and the
  // first slash. An IPv6 host needs the brackets, or its colons would run into the one before the
  // port.
  EXPECT_EQ(connectUrl(o).substr(0, 16), "wss://[::1]:443/");
}

TEST(AgentPieces, UploadNamesKeepOnlyTheirLastPart) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
  };
  // No value means the name is refused. Only what follows the last slash is judged: "dir\n/plain"
  // passes because its newline is in the part that is dropped, while "a/b/" leaves nothing and
  // fails. A backslash is an ordinary character here, and bytes above 0x7f are allowed. The name
  // with a NUL is given its length, since a plain literal would end at "a".
  const Case cases[] = {
      {"notes.txt", "notes.txt"},
      {"../../etc/x", "x"},
      {"/etc/passwd", "passwd"},
      {"a/b/", std::nullopt},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"..hidden", "..hidden"},
      {"back\\slash", "back\\slash"},
      {"nl\nname", std::nullopt},
      {"cr\rname", std::nullopt},
      {"tab\tname", std::nullopt},
      {"esc\x1b[31mname", std::nullopt},
      {"del\x7fname", std::nullopt},
      {"dir\n/plain", "plain"},
      {"ümlaut", "ümlaut"},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadBaseName(c.name), c.stored) << c.name;
}

TEST(AgentPieces, LogLinesShowControlCharactersEscaped) {
  // The NUL case is built with an explicit length of 5, or the string would end after "nul" and
  // the case would test nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text ä", "plain text ä"},
      {"nl\nname", "nl\\nname"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"esc\x1b[2J", "esc\\x1b[2J"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"back\\n", "back\\\\n"},  // a typed backslash cannot pass for an escape
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(escapeControls(text), logged) << logged;
}

TEST(AgentPieces, RetryDelayDoublesFromOneToThirtySecondsWithJitter) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The bases run 1, 2, 4, 8, 16 and then 30, because 1 << 5 is 32 and gets capped. Limiting the
    // shift to 5 keeps it small for later attempts as well.
    double base = std::min(30.0, static_cast<double>(1 << std::min(attempt, 5)));
    // The second argument is the random fraction: 0.0 gives 80% of the base and values near 1
    // approach 120%. For attempt 3 the base is 8 s, so the delay lies between 6400 and 9600 ms;
    // from attempt 5 on, between 24000 and 36000 ms.
    EXPECT_EQ(retryDelay(attempt, 0.0).count(), static_cast<long>(base * 800)) << attempt;
    EXPECT_LE(retryDelay(attempt, 0.999999).count(), static_cast<long>(base * 1200)) << attempt;
  }
}

TEST(AgentPieces, OptionsParseOrExplainWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a part of it; empty: accepted
  };
  // The accepted case mixes "-name value" with "--name=value", so both spellings must work side by
  // side. The ports 0 and 70000 lie just outside and far outside the valid range. The two
  // certificate options are refused without -tls, and a program of blanks counts as none.
  const Case cases[] = {
      {{"-host", "h", "--port=99", "-tls", "-ca", "/x.pem", "-program", "/bin/sh -i"}, ""},
      {{"-port", "0"}, "-port"},
      {{"-port", "70000"}, "-port"},
      {{"-port"}, "needs an argument"},
      {{"-nope"}, "not defined: -nope"},
      {{"-ca", "/x.pem"}, "need -tls"},
      {{"-dangerously-skip-tls-verify"}, "need -tls"},
      {{"-program", "  "}, "-program"},
      {{"stray"}, "unexpected argument"},
  };
  // The first argument labels a failure, so each case needs at least one.
  for (const auto& c : cases) {
    AgentParse r = parseAgentOptions(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "") << c.args[0];
    } else {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.args[0] << ": " << r.error;
    }
  }
  AgentParse r = parseAgentOptions({"-host", "h", "--port=99", "-tls", "-program", "/bin/sh -i"});
  EXPECT_EQ(r.options.port, 99);
  EXPECT_TRUE(r.options.tls);
  // The program's value is split at spaces into an argument vector, so "/bin/sh -i" becomes two
  // entries.
  EXPECT_EQ(r.options.program, (std::vector<std::string>{"/bin/sh", "-i"}));
}

// --- registration

TEST(AgentConnection, RegistersAndComesBackAfterAServerRestart) {
  // This test restarts its server, so it has one of its own and does not use the one shared by the
  // ShellAgent tests.
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  const std::string devid = randomName("dev ä/&=");
  AgentProcess agent(server.port(), devid, {"-program", "/bin/sh", "-description", "rack 4 & shelf=2"});
  ASSERT_TRUE(agent.waitConnected());
  // The server decoded both values back to the agent's own.
  EXPECT_TRUE(server.waitForLine("New device:id('" + devid + "'), description('rack 4 & shelf=2')"));
  {
    auto b = Browser::open(server.port(), devid);
    ASSERT_TRUE(b);
    // The sum is worked out by the shell. The terminal's echo of the typed line shows "$((20+1))",
    // so only real output can match "up-21". The other echo commands in these tests rely on the
    // same trick.
    b->type("echo up-$((20+1))\n");
    EXPECT_TRUE(b->waitOutput("up-21"));
  }

  // A second agent under the same id is refused, and says why.
  {
    // The first agent is still connected here, so the id is taken. The twin lives only for this
    // block and is gone before the restart.
    AgentProcess twin(server.port(), devid, {"-program", "/bin/sh"});
    EXPECT_TRUE(twin.proc().waitForLine("already connected?", 5s));
  }

  // The running agent was given its port when it started, so it can only come back if the
  // restarted server listens on that same port.
  server.restart();
  ASSERT_TRUE(server.waitReady());
  auto lost = agent.proc().waitForLine("connection lost:", 5s);
  ASSERT_TRUE(lost);
  EXPECT_NE(lost->find("retrying in"), std::string::npos) << *lost;
  // The first retry comes after 0.8 to 1.2 s and the next after up to 2.4 s more, so 10 s leaves
  // room for several attempts.
  ASSERT_TRUE(agent.waitConnected(10s));
  auto b = Browser::open(server.port(), devid);
  ASSERT_TRUE(b);
  b->type("echo back-$((40+2))\n");
  EXPECT_TRUE(b->waitOutput("back-42"));
  pid_t shell = shellPid(*b);
  ASSERT_GT(shell, 1);

  // Stopping the agent hangs its terminals up and leaves on purpose.
  agent.proc().signal(SIGTERM);
  // An exit code of 0 shows that the agent handled SIGTERM and finished by itself; a process
  // killed by the signal would have no such code.
  EXPECT_EQ(agent.proc().waitExit(3s), 0);
  EXPECT_TRUE(waitProcessGone(shell, 3s));
  EXPECT_TRUE(b->waitClosed(3s));
}

TEST(AgentConnection, TlsVerifiesTheServerUnlessLoudlyToldNotTo) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/didir-tls-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  // The certificate signs itself and names only the address 127.0.0.1. That is why it can serve as
  // its own -ca file, and why connecting to "localhost" has to fail. With -nodes the key is stored
  // without a passphrase, so the server can load it unattended.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=didir-test "
      "-addext subjectAltName=IP:127.0.0.1 -days 1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ServerProcess server({"-cert", cert, "-key", key});
  ASSERT_TRUE(server.waitReady());
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string expect;  // the log line that shows the outcome
  };
  const Case cases[] = {
      {"system store only", {"-tls"}, "certificate verify failed"},
      {"the signing certificate", {"-tls", "-ca", cert}, "connected to wss://127.0.0.1:"},
      {"another host name", {"-tls", "-ca", cert, "-host", "localhost"}, "certificate verify failed"},
      {"verification off",
       {"-tls", "-dangerously-skip-tls-verify"},
       "WARNING: the server's certificate was not verified"},
  };
  std::vector<std::unique_ptr<AgentProcess>> agents;
  // All agents are started before the first wait, so their connection attempts overlap and the
  // waits do not add up.
  for (const auto& c : cases)
    agents.push_back(std::make_unique<AgentProcess>(server.port(), randomName("tls-"), c.args));
  for (size_t i = 0; i < agents.size(); ++i)
    EXPECT_TRUE(agents[i]->proc().waitForLine(cases[i].expect, 5s)) << cases[i].what;
  // The agents end before the certificate that some of them were given by path is deleted.
  agents.clear();
  ::unlink(cert.c_str());
  ::unlink(key.c_str());
  ::rmdir(dir);
}

// --- one agent running /bin/sh for the tests below

class ShellAgent : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Server and agent are shared by all its tests, so each test
  // opens its own terminal and picks random file names to stay clear of the others.
  static void SetUpTestSuite() {
    server = new ServerProcess();
    ASSERT_TRUE(server->waitReady());
    agent = new AgentProcess(server->port(), randomName("shell-"), {"-program", "/bin/sh"});
    ASSERT_TRUE(agent->waitConnected());
  }
  static void TearDownTestSuite() {
    // A sanitizer report from the agent fails the suite even when it lived on.
    for (const auto& line : agent->proc().lines()) EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
    // The log lines are read above because they belong to the agent object and go with it. The
    // agent is deleted before the server it is connected to.
    delete agent;
    delete server;
  }
  // Prints both logs only when the test failed, as the processes' own output is otherwise not
  // shown with the failure.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& line : agent->proc().lines()) std::cerr << "agent: " << line << "\n";
    for (const auto& line : server->lines()) std::cerr << "server: " << line << "\n";
  }
  std::unique_ptr<Browser> openTerminal() { return Browser::open(server->port(), agent->devid()); }

  static ServerProcess* server;
  static AgentProcess* agent;
};
ServerProcess* ShellAgent::server = nullptr;
AgentProcess* ShellAgent::agent = nullptr;

TEST_F(ShellAgent, TerminalEchoesResizesAndEndsWhenItsProgramEnds) {
  auto b = openTerminal();
  ASSERT_TRUE(b);
  b->type("echo hi-$((6*7))\n");
  EXPECT_TRUE(b->waitOutput("hi-42"));

  // Sent ahead of the stty command on the same connection, so the new size should be in force by
  // the time the shell reads the command.
  VakuMessage size;
  size.Type = VakuMessage_WINSIZE;
  size.Cols = 101;
  size.Rows = 33;
  b->send(size);
  size_t mark = b->screen().size();
  b->type("stty size\n");
  // stty prints rows before columns, the reverse of the order in which the message is filled in
  // above.
  EXPECT_TRUE(b->waitOutput("33 101", 5s, mark)) << b->screen();

  // The program's end is the session's: the agent's LOGOUT makes the server
  // close the browser's connection.
  b->type("exit\n");
  EXPECT_TRUE(b->waitClosed(5s));
}

TEST_F(ShellAgent, TypedInputArrivesWholeAndInOrder) {
  auto b = openTerminal();
  ASSERT_TRUE(b);
  const std::string path = tmpPath(randomName("didir-typed-"));
  FileGone cleanup{path};
  // Printable bytes, many messages of many sizes: far more than the
  // terminal's own buffer, so writing it has to wait for the reader.
  std::string text = randomBytes(300000);
  // Maps each byte to the range from 32 to 126, space to tilde. For example 200 % 95 is 10, giving
  // character 42, "*". No control characters remain for the terminal to act on.
  for (auto& c : text) c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 95);
  // "ready-5" is printed only after stty has switched off echo and line editing, so waiting for it
  // keeps the text from being echoed or cut into lines. head stops by itself after exactly
  // text.size() bytes; if any byte got lost it would go on waiting and "done-2" would not appear.
  b->type("stty raw -echo; echo ready-$((2+3)); head -c " + std::to_string(text.size()) + " > " + path +
          "; stty sane; echo done-$((1+1))\n");
  ASSERT_TRUE(b->waitOutput("ready-5"));
  // Message lengths run 1, 8, 57, 400, 2801, 3620 and so on, never above 3997. pos must advance by
  // the length just sent before n changes. substr shortens the last piece to what is left.
  for (size_t pos = 0, n = 1; pos < text.size(); pos += n, n = n * 7 % 3997 + 1) b->type(text.substr(pos, n));
  ASSERT_TRUE(b->waitOutput("done-2", 10s));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 300000 bytes.
  EXPECT_TRUE(readFile(path) == text);
}

TEST_F(ShellAgent, BrowserLeavingHangsUpTheTerminal) {
  auto b = openTerminal();
  ASSERT_TRUE(b);
  pid_t shell = shellPid(*b);
  ASSERT_GT(shell, 1);
  // Nothing is typed and no exit is requested: the shell can only end because the agent learns
  // that its browser has gone.
  b->ws().drop();
  EXPECT_TRUE(waitProcessGone(shell, 5s));
}

TEST_F(ShellAgent, ManyTerminalsAtOnceEachSeeOnlyTheirOwn) {
  std::vector<std::unique_ptr<Browser>> terms;
  for (int i = 0; i < 4; ++i) {
    terms.push_back(openTerminal());
    ASSERT_TRUE(terms.back());
  }
  // Terminal 2 is sent "echo mark-2-$((2*1000))" and must show "mark-2-2000".
  for (int i = 0; i < 4; ++i)
    terms[i]->type("echo mark-" + std::to_string(i) + "-$((" + std::to_string(i) + "*1000))\n");
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(terms[i]->waitOutput("mark-" + std::to_string(i) + "-" + std::to_string(i * 1000)));
    for (int j = 0; j < 4; ++j) {
      if (j == i) continue;
      // The search leaves out the number at the end, so it also catches the echo of a line typed
      // in another terminal, not only that line's output.
      EXPECT_EQ(terms[i]->screen().find("mark-" + std::to_string(j) + "-"), std::string::npos);
    }
  }
}

TEST_F(ShellAgent, UploadsStoreTheExactBytesInTmp) {
  auto b = openTerminal();
  ASSERT_TRUE(b);
  // Size 0 has no data at all, 8193 is one byte more than 8192, and the last size is a large one
  // that is no multiple of 8192, so it ends in a short piece.
  for (size_t size : {size_t{0}, size_t{8192}, size_t{8193}, size_t{5 * 1024 * 1024 + 77}}) {
    const std::string name = randomName("didir-up-");
    FileGone cleanup{tmpPath(name)};
    const std::string bytes = randomBytes(size);
    auto answer = upload(*b, name, bytes);
    ASSERT_TRUE(answer) << size;
    EXPECT_EQ(answer->Code, VakuMessage_END) << size;
    // Read right after the answer: when END arrives, the whole file must already be in place under
    // its final name.
    EXPECT_EQ(readFile(tmpPath(name)), bytes) << size;
  }
  EXPECT_TRUE(tmpEntries(".didir-upload.").empty());
}

TEST_F(ShellAgent, UploadNamesNeverLeaveTmpNorFollowALink) {
  auto b = openTerminal();
  ASSERT_TRUE(b);
  const std::string name = randomName("didir-esc-");
  FileGone cleanup{tmpPath(name)};
  // Taken relative to /tmp, this name would lead to /etc. Only its last part may count, so the
  // file must turn up in /tmp and not in /etc.
  auto answer = upload(*b, "../../etc/" + name, "escaped?");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Code, VakuMessage_END);
  EXPECT_EQ(readFile(tmpPath(name)), "escaped?");
  EXPECT_FALSE(readFile("/etc/" + name));

  // A link planted under the name is replaced, its target left alone.
  const std::string target = tmpPath(randomName("didir-target-"));
  FileGone cleanTarget{target};
  ASSERT_TRUE(writeFile(target, "keep me"));
  const std::string linkName = randomName("didir-link-");
  FileGone cleanLink{tmpPath(linkName)};
  ASSERT_EQ(::symlink(target.c_str(), tmpPath(linkName).c_str()), 0);
  answer = upload(*b, linkName, "new bytes");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Code, VakuMessage_END);
  EXPECT_EQ(readFile(target), "keep me");
  // lstat looks at the name itself. stat would follow a link and report the regular file behind
  // it, so the check would pass even with the link still there.
  struct stat st {};
  ASSERT_EQ(::lstat(tmpPath(linkName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(tmpPath(linkName)), "new bytes");

  // These are all names that uploadBaseName refuses. They share one terminal, so this also shows
  // that a refusal does not end the session.
  for (const std::string bad : {"..", "a/", "", "nl\nname", "esc\x1bname"}) {
    answer = upload(*b, bad, "x");
    ASSERT_TRUE(answer) << bad;
    EXPECT_EQ(answer->Code, VakuMessage_CANCELED) << bad;
  }
  EXPECT_FALSE(readFile(tmpPath("nl\nname")));
  EXPECT_FALSE(readFile(tmpPath("esc\x1bname")));
  EXPECT_TRUE(tmpEntries(".didir-upload.").empty());
}

TEST_F(ShellAgent, UnfinishedUploadsLeaveNothingBehind) {
  // Each way an upload can stop before its last byte.
  enum class Stop { cancel, tooMuchData, browserLeaves };
  // Each round opens its own terminal, because the last way of stopping ends the session.
  for (Stop how : {Stop::cancel, Stop::tooMuchData, Stop::browserLeaves}) {
    auto b = openTerminal();
    ASSERT_TRUE(b);
    const std::string name = randomName("didir-part-");
    FileGone cleanup{tmpPath(name)};
    VakuMessage start;
    start.Type = VakuMessage_UPFILE;
    start.Name = name;
    // The two chunks sent below make 16384 bytes, well short of this, so the upload is still open
    // when it is stopped.
    start.Size = 100000;
    b->send(start);
    VakuMessage chunk;
    chunk.Type = VakuMessage_UPFILE;
    chunk.Code = VakuMessage_FILEDATA;
    chunk.Data = randomBytes(8192);
    b->send(chunk);
    // Garbage on the way is ignored: a truncated message for the session.
    std::string garbage = VakuMessageInit([&] {
      VakuMessage m;
      // Version and session id are filled in by hand because these bytes go out through ws().post
      // and not through b->send.
      m.Version = 2;
      m.Type = VakuMessage_UPFILE;
      m.Sid = b->sid();
      m.Code = VakuMessage_FILEDATA;
      m.Data = "tail";
      return m;
    }());
    garbage.resize(garbage.size() - 2);
    b->ws().post(garbage);
    b->send(chunk);
    // Everything queued must have left before the next step. Otherwise drop() could cut the
    // connection before the agent had seen an upload at all.
    ASSERT_TRUE(b->ws().waitSent(5s));
    switch (how) {
      case Stop::cancel: {
        VakuMessage cancel;
        cancel.Type = VakuMessage_UPFILE;
        cancel.Code = VakuMessage_CANCELED;
        b->send(cancel);
        // The log line shows that the agent has dealt with the cancel. Checking the files below
        // without waiting for it would be a race.
        EXPECT_TRUE(agent->proc().waitForLine("upload of " + name + " canceled", 5s));
        break;
      }
      case Stop::tooMuchData: {
        // With the 16384 bytes already sent this comes to 116384, more than the 100000 announced.
        // The agent has to give up the upload and say so.
        chunk.Data = randomBytes(100000);
        b->send(chunk);
        auto answer = b->nextFile(VakuMessage_UPFILE);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Code, VakuMessage_CANCELED);
        break;
      }
      case Stop::browserLeaves:
        b->ws().drop();
        EXPECT_TRUE(agent->proc().waitForLine("upload of " + name + " canceled", 5s));
        break;
    }
    EXPECT_FALSE(readFile(tmpPath(name))) << static_cast<int>(how);
    EXPECT_TRUE(tmpEntries(".didir-upload.").empty()) << static_cast<int>(how);
  }
  // The agent is still there for the next session.
  auto b = openTerminal();
  ASSERT_TRUE(b);
}

TEST_F(ShellAgent, ListsDirectoriesAndSendsFilesByteForByte) {
  auto b = openTerminal();
  ASSERT_TRUE(b);
  // An empty path lists the root directory. It has no ".." entry, whereas other directories list
  // ".." first.
  auto root = listing(*b, "");
  ASSERT_TRUE(root);
  EXPECT_FALSE(findEntry(*root, ".."));
  const VakuMessage_File* tmp = findEntry(*root, "tmp");
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(tmp->Dir);

  const std::string dir = tmpPath(randomName("didir-dir-"));
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string bytes = randomBytes(3 * 1024 * 1024 + 5);
  ASSERT_TRUE(writeFile(dir + "/data.bin", bytes));
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  auto inDir = listing(*b, dir + "/");
  ASSERT_TRUE(inDir);
  // The three are "..", data.bin and sub. Only the place of ".." is checked; the others are looked
  // up by name, so their order does not matter.
  ASSERT_EQ(inDir->size(), 3u);
  EXPECT_EQ((*inDir)[0].Name, "..");
  const VakuMessage_File* data = findEntry(*inDir, "data.bin");
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->Dir);
  EXPECT_EQ(data->Size, bytes.size());
  // A lower bound that a freshly written file surely exceeds, while a time left at zero fails.
  EXPECT_GT(data->Mtime, 1500000000u);
  ASSERT_TRUE(findEntry(*inDir, "sub"));
  EXPECT_TRUE(findEntry(*inDir, "sub")->Dir);

  std::string got;
  // Compared with true and not just tested, because download can also answer false, as the
  // unreadable paths below do, or give no answer.
  EXPECT_EQ(download(*b, dir + "/data.bin", got), true);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);

  auto empty = listing(*b, dir + "/no-such-dir/");
  // A directory that does not exist still gets an answer, with an empty list, so the browser is
  // not left waiting.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A missing file, a directory and a device. /dev/zero has no end, so sending it like a file
  // would never finish.
  for (const std::string& unreadable : {dir + "/missing", dir + "/sub", std::string("/dev/zero")})
    EXPECT_EQ(download(*b, unreadable, got), false) << unreadable;

  ::unlink((dir + "/data.bin").c_str());
  ::rmdir((dir + "/sub").c_str());
  ::rmdir(dir.c_str());
}

TEST_F(ShellAgent, LargeDownloadIsPacedAndCanBeCanceled) {
  auto b = openTerminal();
  ASSERT_TRUE(b);
  const std::string path = tmpPath(randomName("didir-big-"));
  FileGone cleanup{path};
  // Twice the agent's whole peak memory below: held at once, it would show.
  constexpr off_t bigSize = 48 * 1024 * 1024;
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file takes almost no disk space and reads as
    // zeros. The check for other bytes after the download relies on that.
    ASSERT_EQ(::ftruncate(fd, bigSize), 0);
    ::close(fd);
  }
  std::string got;
  ASSERT_EQ(download(*b, path, got, 30s), true);
  EXPECT_EQ(got.size(), static_cast<size_t>(bigSize));
  EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
  // The file passed through the agent a piece at a time. (AddressSanitizer
  // keeps freed memory in quarantine, so the peak says nothing there.)
#if !defined(__SANITIZE_ADDRESS__)
  auto status = readFile("/proc/" + std::to_string(agent->proc().pid()) + "/status");
  ASSERT_TRUE(status);
  auto at = status->find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  // VmHWM is the highest resident memory since the process started, so earlier tests on the shared
  // agent count too. The 6 skips "VmHWM:"; stol passes over the blanks and stops before the unit.
  long peakKiB = std::stol(status->substr(at + 6));
  EXPECT_LT(peakKiB, 24 * 1024) << *status;
#endif

  // Canceled after the first pieces: no END follows.
  VakuMessage req;
  req.Type = VakuMessage_DOWNFILE;
  req.Name = path;
  b->send(req);
  // Waiting for the first piece makes sure that the download is running when the cancel is sent.
  auto first = b->nextFile(VakuMessage_DOWNFILE);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Code, VakuMessage_FILEDATA);
  VakuMessage cancel;
  cancel.Type = VakuMessage_DOWNFILE;
  cancel.Code = VakuMessage_CANCELED;
  b->send(cancel);
  EXPECT_TRUE(agent->proc().waitForLine("download of " + path + " canceled", 5s));
  // Whatever was on the way arrives; then the stream stops, with no END.
  auto end = b->next(
      [](const VakuMessage& m) { return m.Type == VakuMessage_DOWNFILE && m.Code != VakuMessage_FILEDATA; }, 1s);
  EXPECT_FALSE(end);
}

// --- commands through "/cmd"

struct CmdOutcome {
  // Stays -1 when the reply is not a 200 with a JSON object, so a failed request cannot be
  // mistaken for an answer from the agent.
  int err = -1;
  int code = 0;
  std::string out, errText;
  std::chrono::milliseconds took{};
};

// Sends one command through the server's HTTP side and blocks until the reply or the 10 s
// time-out. It works only on its arguments and locals, and the tests call it from several threads
// at once.
CmdOutcome runCmd(int port, const std::string& devid, const std::string& user, const std::string& password,
                  const std::string& cmd, std::vector<std::string> params = {},
                  std::map<std::string, std::string> env = {}) {
  boost::json::object req{{"devid", devid}, {"cmd", cmd}, {"username", user}, {"password", password}};
  boost::json::array p;
  for (auto& s : params) p.emplace_back(s);
  req["params"] = p;
  boost::json::object e;
  for (auto& [k, v] : env) e[k] = v;
  req["env"] = e;
  auto started = std::chrono::steady_clock::now();
  HttpResult r =
      httpRequest(port, {.method = "POST", .target = "/cmd", .body = boost::json::serialize(req), .timeout = 10s});
  CmdOutcome o;
  // Set before the early returns below, so even a failed request reports how long it took.
  o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (r.status != 200) return o;
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return o;
  auto& obj = v.as_object();
  o.err = static_cast<int>(obj.at("err").as_int64());
  o.code = static_cast<int>(obj.at("code").as_int64());
  o.out = obj.at("stdout").as_string().c_str();
  o.errText = obj.at("stderr").as_string().c_str();
  return o;
}

// /proc keeps a command line as arguments that each end in a NUL, so the text to look for must
// contain those NULs as well. Processes that vanish during the scan cannot be read and are
// skipped. If several match, the last one seen is returned.
std::optional<pid_t> findProcess(std::string_view cmdline) {
  std::optional<pid_t> found;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      auto text = readFile(std::string("/proc/") + e->d_name + "/cmdline");
      if (text && *text == cmdline) found = std::atoi(e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

TEST_F(ShellAgent, CommandsRunAsTheCheckedUserOrSayWhyNot) {
  struct Case {
    std::string what;
    bool needsUser;  // a real user with a known password: the test must run as root
    std::string user, password, cmd;
    std::vector<std::string> params;
    std::map<std::string, std::string> env;
    int err, code;
    std::string out, errText;
  };
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_TRUE(testUser().ok());
  }
  // Without root the cases that need a real login are skipped, so the empty password is never
  // used. The name still is: the wrong-password case then runs against "nobody".
  const std::string u = root ? testUser().name() : "nobody", pw = root ? testUser().password() : "";
  const std::string uid = root ? std::to_string(testUser().uid()) : "";
  // In the second case id ends its line and printf adds none, so the expected output is the uid, a
  // newline and the greeting. The odd duration 29.125 makes that sleep recognizable among all
  // processes later on.
  const std::vector<Case> cases = {
      {"outputs and exit code",
       true,
       u,
       pw,
       "sh",
       {"-c", "echo out; echo err >&2; exit 3"},
       {},
       VakuMessage_NONE,
       3,
       "out\n",
       "err\n"},
      {"as that user, with its environment",
       true,
       u,
       pw,
       "sh",
       {"-c", "id -u; printf %s \"$GREETING\""},
       {{"GREETING", "hi there"}},
       VakuMessage_NONE,
       0,
       uid + "\nhi there",
       ""},
      {"unknown program", true, u, pw, "no-such-program-didir", {}, {}, VakuMessage_NOTFOUND, 0, "", ""},
      {"too long", true, u, pw, "sleep", {"29.125"}, {}, VakuMessage_TIMEOUT, 0, "", ""},
      {"wrong password", false, u, "wrong", "id", {}, {}, VakuMessage_PERMISSION, 0, "", ""},
      {"root with a wrong password", false, "root", "wrong", "id", {}, {}, VakuMessage_PERMISSION, 0, "", ""},
  };
  // Each case waits on its own (PAM's delay after a failure, the time-out).
  std::vector<std::future<CmdOutcome>> running;
  for (const auto& c : cases) {
    if (c.needsUser && !root) continue;
    // c refers to an element of cases, which outlives the futures, so the reference captured here
    // stays valid after the loop has moved on.
    running.push_back(std::async(std::launch::async, [&] {
      return runCmd(server->port(), agent->devid(), c.user, c.password, c.cmd, c.params, c.env);
    }));
  }
  size_t i = 0;
  for (const auto& c : cases) {
    // Must skip exactly the cases skipped when starting, or i would pair a result with the wrong
    // case.
    if (c.needsUser && !root) continue;
    CmdOutcome o = running[i++].get();
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_EQ(o.code, c.code) << c.what;
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.errText, c.errText) << c.what;
    // The agent answers before the server's own 5 s deadline.
    EXPECT_LT(o.took, 4900ms) << c.what;
  }
  if (root) {
    EXPECT_TRUE(agent->proc().waitForLine("sleep as " + u + ": TIMEOUT", 1s));
    // The length is 13: "sleep" and its NUL make 6, "29.125" and its NUL make 7. The literal is
    // split because "\0" followed directly by "2" would be read as the octal escape \02. Finding
    // no such process is fine too, as it has then already ended.
    if (auto left = findProcess(std::string("sleep\0"
                                            "29.125\0",
                                            13))) {
      EXPECT_TRUE(waitProcessGone(*left, 2s));
    }
  }
}

TEST(AgentCommands, TimeOutEndsEverythingTheCommandStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a user whose password PAM checks";
  ASSERT_TRUE(testUser().ok());
  std::string why;
  struct Case {
    std::string what;
    // A command line the agent is started under. Empty means it is started directly.
    std::vector<std::string> wrapper;
    std::string logged;  // how the agent says it contains commands
  };
  std::vector<Case> cases = {{"in a cgroup", {}, "each in a cgroup of its own"}};
  // Without cgroup v2 in sight the agent falls back to its keeper.
  if (auto hidden = privateMounts("mount -t tmpfs none /sys/fs/cgroup", &why); !hidden.empty())
    cases.push_back({"under a keeper", hidden, "each under a keeper process"});
  else
    std::printf("keeper case skipped: %s\n", why.c_str());
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  std::vector<std::unique_ptr<AgentProcess>> agents;
  std::vector<std::future<CmdOutcome>> outcomes;
  for (const auto& c : cases) {
    agents.push_back(std::make_unique<AgentProcess>(server.port(), randomName("contain-"),
                                                    std::vector<std::string>{"-program", "/bin/sh"}, c.wrapper));
    ASSERT_TRUE(agents.back()->waitConnected()) << c.what;
    // The agent is connected before the broker has taken it in: "/cmd" in between answers DEV_OFFLINE.
    ASSERT_TRUE(waitUntil([&] { return !server.linesWith("New device:id('" + agents.back()->devid() + "')").empty(); },
                          10s))
        << c.what;
    // A child in a session of its own, one whose parent has already gone,
    // and the command itself: each says its pid. Both cases at once.
    outcomes.push_back(std::async(std::launch::async, [&server, devid = agents.back()->devid()] {
      // setsid puts the first sleep in a new session. The inner sh prints the pid of its sleep and
      // exits, leaving that sleep without its parent. exec keeps the pid, so the one printed by
      // "echo $$" is that of the last sleep. The device id is copied into the lambda because
      // agents.back() names another agent in the next round.
      return runCmd(server.port(), devid, testUser().name(), testUser().password(), "sh",
                    {"-c", "setsid sleep 61.25 & echo $!; sh -c 'sleep 61.5 & echo $!'; echo $$; exec sleep 29.75"});
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    CmdOutcome o = outcomes[i].get();
    // The agent decides for itself how it contains commands. If it settled on another way than
    // this case is about, the result proves nothing here and the case is passed over.
    if (agents[i]->proc().linesWith("commands are contained " + c.logged).empty()) {
      std::printf("%s: not on this machine (%s)\n", c.what.c_str(),
                  agents[i]->proc().linesWith("commands are contained").at(0).c_str());
      continue;
    }
    EXPECT_EQ(o.err, VakuMessage_TIMEOUT);
    // Output written before the time-out is still delivered with it, which is how the pids get
    // here.
    std::istringstream pids(o.out);
    int seen = 0;
    for (pid_t pid; pids >> pid; ++seen) EXPECT_TRUE(waitProcessGone(pid, 3s)) << "pid " << pid << " still runs";
    // Without this count, an empty output would pass, as the loop above would have nothing to
    // check.
    EXPECT_EQ(seen, 3) << o.out;
  }
}

TEST(AgentCommands, CredentialChecksAreBoundedAndAFailureSlowsTheNextGuess) {
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  AgentProcess agent(server.port(), randomName("guess-"), {"-program", "/bin/sh"});
  ASSERT_TRUE(agent.waitConnected());
  // Starts at once on its own thread and returns the future. User and password are copied, since
  // the strings passed in may be gone before the thread reads them.
  auto guess = [&](const std::string& user, const std::string& password) {
    return std::async(std::launch::async,
                      [&, user, password] { return runCmd(server.port(), agent.devid(), user, password, "id"); });
  };

  // Right after a failed check the next one for that user first waits out
  // the delay (with PAM's own delay on top it may not finish in time);
  // another user's check goes ahead.
  EXPECT_EQ(guess("root", "wrong-0").get().err, VakuMessage_PERMISSION);
  // Both are started together, so the shorter time of the second shows that the delay is kept per
  // user and does not hold up everyone.
  auto againFuture = guess("root", "wrong-1"), otherFuture = guess("nobody", "wrong-2");
  CmdOutcome again = againFuture.get(), other = otherFuture.get();
  EXPECT_TRUE(again.err == VakuMessage_TIMEOUT || again.err == VakuMessage_PERMISSION) << again.err;
  EXPECT_GE(again.took, PamPool::failureDelay - 200ms);  // counted from the failure, before its answer arrived
  EXPECT_EQ(other.err, VakuMessage_PERMISSION);
  EXPECT_LT(other.took, again.took);

  // Many guesses at once: only the pool's few are checked, the others are
  // turned away before the server's deadline.
  std::vector<std::future<CmdOutcome>> flood;
  // "daemon" has not been tried before in this test, so no delay from an earlier failure is
  // pending for it.
  for (int i = 0; i < 12; ++i) flood.push_back(guess("daemon", "wrong-" + std::to_string(i)));
  size_t checked = 0;
  for (auto& f : flood) {
    CmdOutcome o = f.get();
    EXPECT_TRUE(o.err == VakuMessage_PERMISSION || o.err == VakuMessage_TIMEOUT) << o.err;
    EXPECT_LT(o.took, 4900ms);
    // PERMISSION means that the password was really checked and found wrong; TIMEOUT means that
    // the guess was turned away. The comparison adds 1 or 0.
    checked += o.err == VakuMessage_PERMISSION;
  }
  EXPECT_GE(checked, 1u);
  EXPECT_LE(checked, PamPool::slots);
}

TEST(AgentStartup, RemovesUploadTemporariesWhoseProcessIsGone) {
  pid_t dead = ::fork();
  // _exit skips the static destructors and exit handlers inherited from the test process, such as
  // the removal of the test user. The waitpid below matters as well: until the child is reaped,
  // its pid still exists.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  // The second pid is that of the test itself, which is sure to be running when the agent looks.
  const std::string gone = std::to_string(dead), alive = std::to_string(::getpid());
  // The agent's own names have the form ".didir-upload.", a pid, a dot and a number. A name that
  // differs from this is left alone, even if it contains the dead pid.
  const struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".didir-upload." + gone + ".0", true},   {".didir-upload." + gone + ".7", true},
      {".didir-upload." + alive + ".0", false},  // its upload may still be running
      {".didir-upload.x" + gone + ".0", false},  // not a name the agent gives
      {".didir-upload." + gone, false},
  };
  // Removes whatever is left, including the files the agent has to keep. Unlinking those it
  // already removed fails without effect.
  struct AllGone {
    std::vector<std::string> paths;
    ~AllGone() {
      for (const auto& p : paths) ::unlink(p.c_str());
    }
  } cleanup;
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(tmpPath(c.name), "partial"));
    cleanup.paths.push_back(tmpPath(c.name));
  }
  ServerProcess server;
  ASSERT_TRUE(server.waitReady());
  AgentProcess agent(server.port(), randomName("stale-"), {"-program", "/bin/sh"});
  ASSERT_TRUE(agent.waitConnected());  // cleaned up before it connects
  for (const auto& c : cases) EXPECT_EQ(!readFile(tmpPath(c.name)), c.removed) << c.name;
}

}  // namespace
