#pragma once
// The device's Ed25519 key: made on first start, kept in a 0600 PEM file,
// used to answer the server's challenge (docs/protocol.md "Device keys").

#include <memory>
#include <string>
#include <string_view>

struct DeviceKey;  // an EVP_PKEY behind a handle of our own

class KeyHandle {
 public:
  // Loads `path`, or makes a key and writes it there (and its folder, 0700)
  // when the file does not exist. Null with `error` set on failure.
  static std::shared_ptr<KeyHandle> loadOrCreate(const std::string& path, std::string& error, bool& created);
  ~KeyHandle();

  std::string publicRaw() const;                     // the 32 raw bytes
  std::string sign(std::string_view message) const;  // 64 bytes; empty on failure

 private:
  explicit KeyHandle(void* pkey) : pkey(pkey) {}
  void* pkey;  // EVP_PKEY*
};

// The answer to a challenge message, or empty when `challenge` is not one.
std::string answerChallenge(const KeyHandle& key, std::string_view challenge, const std::string& devid,
                            const std::string& tlsBinding);
