/*
 * Makes session ids by hashing a device id with a number drawn from one process-wide generator.
 * The mutex covers seeding and drawing, since both change the generator's state; sidFor touches no
 * shared state and gives the same id for the same input.
 */
#include "relay/session_id.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <string>

namespace {

std::mutex randMutex;
std::mt19937_64 randGen;

}  // namespace

void seedSessionIds(uint64_t seed) {
  std::lock_guard lock(randMutex);
  randGen.seed(seed);
}

std::string generateSID(std::string_view devid) {
  double draw;
  {
    std::lock_guard lock(randMutex);
    draw = static_cast<double>(randGen() >> 11) * 0x1.0p-53;  // [0, 1)
  }
  return sidFor(devid, static_cast<float>(draw));
}

std::string sidFor(std::string_view devid, float draw) {
  char number[32];
  // A draw of 0.5 is written 5.000000e-01, so for device abc the text hashed is abc5.000000e-01.
  std::snprintf(number, sizeof number, "%.6e", static_cast<double>(draw));
  std::string input(devid);
  input += number;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string sid;
  sid.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    sid += hex[digest[i] >> 4];
    sid += hex[digest[i] & 15];
  }
  return sid;
}
