#pragma once
// The device-key proof both ends compute: the signed text, the TLS binding's
// exporter label and the key text of the server's -devices file.

#include <optional>
#include <string>
#include <string_view>

namespace proof {

// RFC 5705 exporter label; 32 bytes, no context.
inline constexpr std::string_view exporterLabel = "EXPORTER-didir-device-proof";
inline constexpr std::size_t exporterLength = 32;
inline constexpr std::size_t nonceLength = 32;
inline constexpr std::string_view keyPrefix = "ed25519:";

// What the device signs: fixed prefix, device id, nonce and TLS binding (both
// hex, the binding empty over plain TCP), each ending in a line feed.
std::string signedText(std::string_view devid, std::string_view nonceHex, std::string_view bindingHex);

std::string hex(std::string_view bytes);
std::optional<std::string> unhex(std::string_view text);

// "ed25519:" and the 32 raw key bytes in base64; none when `text` is not that.
std::string keyText(std::string_view rawPublicKey);
std::optional<std::string> parseKeyText(std::string_view text);

// Ed25519 verification (RFC 8032) of `signature` over `message`.
bool verify(std::string_view rawPublicKey, std::string_view message, std::string_view signature);

}  // namespace proof
