#pragma once
// Session ids: 32 lowercase hex digits, the MD5 of the device id and a
// pseudo-random draw.

#include <cstdint>
#include <string>
#include <string_view>

// Seeds the generator behind session ids; start-up passes the Unix time in seconds.
void seedSessionIds(uint64_t seed);
// MD5 of `devid` followed by a fresh draw in [0, 1).
std::string generateSID(std::string_view devid);
// The same for a given draw: `draw` is written as single precision in "%.6e" form.
std::string sidFor(std::string_view devid, float draw);
