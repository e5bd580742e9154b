#pragma once

#include <string>

inline constexpr int didirVersionMajor = 2, didirVersionMinor = 1, didirVersionPatch = 1;

// "2.1.1"
std::string didir_version();

// The build toolchain, its release and the target, e.g. "g++ version: 12.2.0 linux/amd64".
std::string toolchainLine();
