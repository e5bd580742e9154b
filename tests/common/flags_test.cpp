/*
 * Feeds parseFlags a table of argument lists and compares the result with what each row expects.
 * Where a row expects no output, the parsed options are compared field by field; otherwise the
 * text meant for standard error must match to the last byte. Small builders make the expected
 * options from the defaults, and failing rows pair one complaint line with the shared usage text.
 * A separate test runs parseCommandLine in a child process, because a bad command line ends the
 * process there.
 */
#include "common/flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/usage_text.hpp"

namespace {

// The heading must carry the same program name that the loop below hands to parseFlags, since
// outputs are compared whole.
const std::string usage = std::string("Usage of ./didir:\n") + usageOptions;

struct Case {
  std::vector<std::string> args;
  Options options;     // when output is empty
  std::string output;  // exact text for standard error
};

// Changes one field of a default Options, so a row built with it also expects the other compared
// fields to keep their defaults.
Options port(std::int64_t value) {
  Options options;
  options.port = value;
  return options;
}

Options files(std::string cert, std::string key, std::string users) {
  Options options;
  options.cert = std::move(cert);
  options.key = std::move(key);
  options.users = std::move(users);
  return options;
}

Options threads(std::int64_t value) {
  Options options;
  options.threads = value;
  return options;
}

Options diag(std::string addr, std::int64_t drainTimeout) {
  Options options;
  options.diagAddr = std::move(addr);
  options.drainTimeout = drainTimeout;
  return options;
}

// The numbers are expected just as typed: "64" and "8" on the command line give 64 and 8, with no
// unit applied at this stage.
Options bounds(std::int64_t budget, std::int64_t perAddr) {
  Options options;
  options.bufferBudget = budget;
  options.connsPerAddr = perAddr;
  return options;
}

// A refused command line yields its complaint, one line feed and then the whole usage text; a help
// request yields the usage text alone.
std::string complaint(const std::string& line) { return line + "\n" + usage; }

// Number rows fix how a prefix picks the base: "0x1f90" is 8080, "010" is octal 8, and "08" is a
// parse error because 8 is no octal digit. When an option is repeated the last value wins, so
// "-port=1 -port=2" gives 2.
TEST(ParseFlags, CommandLines) {
  // The two ends are not symmetric: -9223372036854775808 is accepted, while the same digits
  // without the sign are one past the maximum and out of range.
  constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {{}, port(5912), ""},
      {{"-port=8080"}, port(8080), ""},
      {{"--port", "8080"}, port(8080), ""},
      {{"-port", "0x1f90"}, port(8080), ""},
      {{"--port=0X1F90"}, port(8080), ""},
      {{"-port", "010"}, port(8), ""},
      {{"-port", "0"}, port(0), ""},
      {{"-port", "-0x10"}, port(-16), ""},
      {{"-port", "+7"}, port(7), ""},
      {{"-port", "-9223372036854775808"}, port(int64Min), ""},
      {{"-port", "0x7fffffffffffffff"}, port(int64Max), ""},
      {{"-port=1", "-port=2"}, port(2), ""},
      {{"-threads", "3"}, threads(3), ""},
      {{"-threads=-2"}, threads(-2), ""},  // main refuses it
      {{"-cert", "c.pem", "--key=k.pem", "-users", "u.txt"}, files("c.pem", "k.pem", "u.txt"), ""},
      // A value is the next argument even when it looks like an option.
      {{"-cert", "-key"}, files("-key", "", ""), ""},
      {{"-port", "-1"}, port(-1), ""},
      {{"-cert=", "-key=a=b"}, files("", "a=b", ""), ""},
      // What follows "--", a lone "-" or the first non-option is ignored.
      {{"-port", "1", "--", "-port", "2"}, port(1), ""},
      {{"-port", "1", "serve", "-port=2", "-nope"}, port(1), ""},
      {{"-", "-port=2"}, port(5912), ""},
      {{"", "-port=2"}, port(5912), ""},
      {{"-buffer-budget", "64", "--conns-per-addr=8"}, bounds(64, 8), ""},

      {{"-port", "abc"}, {}, complaint("invalid value \"abc\" for flag -port: parse error")},
      {{"-port="}, {}, complaint("invalid value \"\" for flag -port: parse error")},
      {{"-port", "08"}, {}, complaint("invalid value \"08\" for flag -port: parse error")},
      {{"-port", "0x"}, {}, complaint("invalid value \"0x\" for flag -port: parse error")},
      {{"-port", "-"}, {}, complaint("invalid value \"-\" for flag -port: parse error")},
      {{"-port", "1.5"}, {}, complaint("invalid value \"1.5\" for flag -port: parse error")},
      {{"-port", "99999999999999999999"},
       {},
       complaint("invalid value \"99999999999999999999\" for flag -port: value out of range")},
      {{"-port", "9223372036854775808"},
       {},
       complaint("invalid value \"9223372036854775808\" for flag -port: value out of range")},
      {{"-port", "-9223372036854775809"},
       {},
       complaint("invalid value \"-9223372036854775809\" for flag -port: value out of range")},
      // Digits are read in order: overflow is found before the bad digit.
      {{"-port", "99999999999999999999x"},
       {},
       complaint("invalid value \"99999999999999999999x\" for flag -port: value out of range")},
      {{"-port", "a\"b\\c\x01\n\t\x7f\xff\xc3\xa9\xc2\x85"},
       {},
       complaint("invalid value \"a\\\"b\\\\c\\x01\\n\\t\\x7f\\xff\xc3\xa9\\u0085\" for flag -port: parse error")},
      {{"-nope"}, {}, complaint("flag provided but not defined: -nope")},
      {{"--nope=3"}, {}, complaint("flag provided but not defined: -nope")},
      {{"-port"}, {}, complaint("flag needs an argument: -port")},
      {{"-port=1", "--cert"}, {}, complaint("flag needs an argument: -cert")},
      {{"---x"}, {}, complaint("bad flag syntax: ---x")},
      {{"-=x"}, {}, complaint("bad flag syntax: -=x")},
      {{"--=x"}, {}, complaint("bad flag syntax: --=x")},
      // The first fault ends parsing, help requests included.
      {{"-port", "abc", "-h"}, {}, complaint("invalid value \"abc\" for flag -port: parse error")},

      {{"-h"}, {}, usage},
      {{"-help"}, {}, usage},
      {{"--help"}, {}, usage},
      {{"-h=1", "-nope"}, {}, usage},
  };

  for (const Case& c : cases) {
    std::string shown;
    // Brackets keep an empty argument visible in a failure: {"", "-port=2"} is shown as "args: []
    // [-port=2]".
    for (const std::string& arg : c.args) shown += " [" + arg + "]";
    SCOPED_TRACE("args:" + shown);
    const ParseResult result = parseFlags(c.args, "./didir");
    EXPECT_EQ(result.output, c.output);
    // After a complaint or a help request the options are not compared, so these rows say nothing
    // about what parseFlags leaves in them.
    if (!c.output.empty()) continue;
    // A new option needs its own comparison here, or a row could expect a wrong value for it and
    // still pass.
    EXPECT_EQ(result.options.port, c.options.port);
    EXPECT_EQ(result.options.cert, c.options.cert);
    EXPECT_EQ(result.options.key, c.options.key);
    EXPECT_EQ(result.options.users, c.options.users);
    EXPECT_EQ(result.options.diagAddr, c.options.diagAddr);
    EXPECT_EQ(result.options.drainTimeout, c.options.drainTimeout);
    EXPECT_EQ(result.options.threads, c.options.threads);
    EXPECT_EQ(result.options.bufferBudget, c.options.bufferBudget);
    EXPECT_EQ(result.options.connsPerAddr, c.options.connsPerAddr);
  }
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and matches
// the child's standard error against the pattern.
TEST(ParseCommandLine, FailureExitsWithStatusTwo) {
  std::string program = "/opt/didir/bin/didir";
  std::string option = "-port";
  std::string value = "abc";
  // argv takes pointers to writable characters, hence the named strings above rather than
  // literals. The count passed is 3: the closing null is not an argument.
  char* argv[] = {program.data(), option.data(), value.data(), nullptr};
  EXPECT_EXIT(
      parseCommandLine(3, argv), testing::ExitedWithCode(2),
      "^invalid value \"abc\" for flag -port: parse error\nUsage of /opt/didir/bin/didir:\n  -advertise string\n");
}

}  // namespace
