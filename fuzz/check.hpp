#pragma once
// How a fuzz target reports a broken property: a line, then abort(), which
// libFuzzer turns into a crash with the input saved.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

// Standard error as it was at start: with -close_fd_mask=2 libFuzzer keeps
// its own report but discards what the code under test writes there.
inline const int fuzzReportFd = ::dup(2);

[[noreturn]] inline void failFuzz(std::string_view target, std::string_view what) {
  std::string line = std::string(target) + ": " + std::string(what) + "\n";
  [[maybe_unused]] ssize_t n = ::write(fuzzReportFd, line.data(), line.size());
  std::abort();
}
