/*
 * Parses a text file of device ids and public keys into a map and answers lookups from it. Reading
 * and parsing run without the lock, which is taken only to swap in the finished map, so a lookup
 * does not wait for the disk. A reload repeats load() with the remembered path, and does nothing
 * until one load has succeeded.
 */
#include "relay/device_keys.hpp"

#include "common/device_proof.hpp"
#include "common/read_file.hpp"
#include "common/rlog.hpp"

DeviceKeys deviceKeys;

DeviceKeyFile parseDeviceKeys(std::string_view text, std::string_view path) {
  DeviceKeyFile file;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed: end is npos, the line takes the rest, and the
    // emptied text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto skipBlanks = [&] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    auto word = [&] {
      skipBlanks();
      std::size_t n = line.find_first_of(" \t");
      std::string_view w = line.substr(0, n);
      line = n == std::string_view::npos ? std::string_view() : line.substr(n);
      return w;
    };
    skipBlanks();
    if (line.empty() || line.front() == '#') continue;
    auto problem = [&](const std::string& why) {
      file.problems.push_back(std::string(path) + ":" + std::to_string(number) + ": " + why);
    };
    std::string_view devid = word(), keyWord = word();
    if (keyWord.empty()) {
      problem("expected \"devid key [comment]\"");
      continue;
    }
    auto key = proof::parseKeyText(keyWord);
    if (!key) {
      problem("not an ed25519: key");
      continue;
    }
    // Compares with accepted keys only, so a line with a bad key does not block a later good line
    // for the same id.
    if (file.keys.contains(devid)) {
      problem("device " + std::string(devid) + " named twice; the first line counts");
      continue;
    }
    file.keys.emplace(std::string(devid), std::move(*key));
  }
  return file;
}

std::string DeviceKeys::load(const std::string& file) {
  std::string text, error;
  if (!readFileText(file, text, error)) return error;
  DeviceKeyFile parsed = parseDeviceKeys(text, file);
  for (const std::string& p : parsed.problems) rlog.println(p);
  std::lock_guard lock(mutex);
  path = file;
  // Set even when no line was usable: keys are then required and keyOf() finds none.
  isRequired = true;
  keys = std::move(parsed.keys);
  return {};
}

std::string DeviceKeys::reload() {
  std::string file;
  {
    // load() locks the same non-recursive mutex, so this lock must end before the call.
    std::lock_guard lock(mutex);
    if (!isRequired) return {};
    file = path;
  }
  return load(file);
}

bool DeviceKeys::required() const {
  std::lock_guard lock(mutex);
  return isRequired;
}

std::optional<std::string> DeviceKeys::keyOf(std::string_view devid) const {
  std::lock_guard lock(mutex);
  auto it = keys.find(devid);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}
