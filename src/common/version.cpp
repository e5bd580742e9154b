/*
 * Builds two texts: the dotted release number from the header's constants, and a line naming the
 * compiler and the target. The preprocessor picks the parts of that line, so it describes the
 * build and not the machine it runs on.
 */
#include "common/version.hpp"

#include <cstdio>

std::string didir_version() {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d", didirVersionMajor, didirVersionMinor, didirVersionPatch);
  return text;
}

// Every branch starts the line with a fixed prefix, so it is never empty when its last character
// is tested.
std::string toolchainLine() {
#if defined(__clang__)
  std::string line = "clang++ version: " + std::string(__clang_version__);
#elif defined(__GNUC__)
  std::string line = "g++ version: " + std::string(__VERSION__);
#else
  std::string line = "c++ version: unknown";
#endif
  // clang's release text ends in a blank; the line has exactly one before the target.
  while (line.back() == ' ') line.pop_back();
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#elif defined(__arm__)
  const char* arch = "arm";
#else
  const char* arch = "unknown";
#endif
#if defined(__linux__)
  const char* os = "linux";
#else
  const char* os = "unknown";
#endif
  return line + " " + os + "/" + arch;
}
