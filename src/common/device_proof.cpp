/*
 * Produces and checks the texts and signatures of the device-key proof. signedText lays out the
 * message, verify checks an Ed25519 signature over a message, and keyText and parseKeyText convert
 * a raw public key to and from its text form. Malformed input is answered with nullopt or false.
 */
#include "common/device_proof.hpp"

#include <openssl/evp.h>

#include <memory>

namespace proof {

std::string signedText(std::string_view devid, std::string_view nonceHex, std::string_view bindingHex) {
  std::string text = "didir-device-proof-1\n";
  // The line feeds keep fields apart: "ab" with "c" and "a" with "bc" give different texts,
  // provided that no field contains a line feed itself.
  text.append(devid).push_back('\n');
  text.append(nonceHex).push_back('\n');
  text.append(bindingHex).push_back('\n');
  return text;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  // Accepts just what hex() writes, so upper-case digits are refused. Empty text gives an empty
  // string, not nullopt.
  if (text.size() % 2) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string keyText(std::string_view raw) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: 32
  // bytes need 34 / 3 * 4 = 44 characters and one more. The resize to n cuts the NUL off.
  std::string out((raw.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return std::string(keyPrefix) + out;
}

std::optional<std::string> parseKeyText(std::string_view text) {
  if (!text.starts_with(keyPrefix)) return std::nullopt;
  text.remove_prefix(keyPrefix.size());
  if (text.size() != 44 || text.back() != '=') return std::nullopt;  // 32 bytes
  std::string out(33, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n != 33) return std::nullopt;  // DecodeBlock counts the padding as a byte
  out.resize(32);
  // The 43 characters before '=' carry 258 bits for a 256-bit key. Encoding again refuses texts
  // whose two spare bits are not zero, so each key has one spelling.
  if (keyText(out) != std::string(keyPrefix) + std::string(text)) return std::nullopt;
  return out;
}

bool verify(std::string_view raw, std::string_view message, std::string_view signature) {
  if (raw.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                  raw.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest is null because Ed25519 does its own hashing; OpenSSL then takes the message in a
  // single EVP_DigestVerify call, where only 1 means a match.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace proof
