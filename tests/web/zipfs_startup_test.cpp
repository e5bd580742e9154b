// The server with a damaged web-assets archive built in: one fatal line and
// exit status 1, before it listens.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/server_process.hpp"

namespace {

// "$&" puts back the matched character behind a backslash, so "app.js" becomes "app\.js" and its
// dot matches only a dot.
std::string escapeRegex(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(ZipFsStartup, DamagedArchiveEndsTheServerWithAFatalLine) {
  const struct {
    const char* binary;
    std::string fatal;
  } cases[] = {
      {BADZIP_EMPTY_BIN, "zip: no archive data is present"},
      {BADZIP_NOTZIP_BIN, "zip: not a valid zip file"},
      {BADZIP_CRC_BIN, "\"static/js/app.js\": zip: checksum error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    auto [status, err] = runWithPty({c.binary, "-port", "0"});
    EXPECT_EQ(status, 1) << err;
    // regex_match below needs the entire line to fit: a date and time, one space, then the message
    // with nothing after it.
    const std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + escapeRegex(c.fatal));
    // Both flags gather over the whole output, so other lines may surround the fatal one, but
    // "Listen on" may appear nowhere.
    bool found = false, listened = false;
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) {
      found = found || std::regex_match(l, line);
      listened = listened || l.find("Listen on") != std::string::npos;
    }
    EXPECT_TRUE(found) << err;
    EXPECT_FALSE(listened) << err;
  }
}

}  // namespace
