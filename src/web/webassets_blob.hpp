#pragma once
// The web-assets archive built into the program.

#include <string_view>

// The archive's bytes; empty when the build put none in.
std::string_view webAssetsArchive();
