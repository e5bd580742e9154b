#pragma once
// The devices allowed to connect (-devices FILE): one "devid key [comment]"
// line each. Read at start-up and again by reload().

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DeviceKeyFile {
  std::map<std::string, std::string, std::less<>> keys;  // devid -> raw Ed25519 public key
  std::vector<std::string> problems;                     // "FILE:LINE: why", one per skipped line
};

DeviceKeyFile parseDeviceKeys(std::string_view text, std::string_view path);

class DeviceKeys {
 public:
  // Reads `path`, logging each skipped line; empty text on success, else why
  // the file could not be read (and the keys stay as they were).
  std::string load(const std::string& path);
  // Rereads the file that load() read.
  std::string reload();
  // Whether devices must prove a key (a file was given).
  bool required() const;
  // The key `devid` must prove, or none.
  std::optional<std::string> keyOf(std::string_view devid) const;

 private:
  mutable std::mutex mutex;  // guards the fields below
  std::string path;
  bool isRequired = false;
  std::map<std::string, std::string, std::less<>> keys;
};

extern DeviceKeys deviceKeys;
