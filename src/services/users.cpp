#include "services/users.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

UsersFile parseUsers(std::string_view text, std::string_view fileName) {
  UsersFile file;
  size_t lineNumber = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;

    auto problem = [&](std::string_view what) {
      file.problems.push_back("users file " + std::string(fileName) + " line " + std::to_string(lineNumber) + ": " +
                              std::string(what) + ", skipped");
    };
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) {
      problem("not a name:hash line");
      continue;
    }
    std::string name(line.substr(0, colon));
    std::string hash(line.substr(colon + 1));
    // Traditional DES hashes are not taken: they have no "$" prefix, and any
    // 13 letters and digits (a password written in clear, say) pass as one.
    int salt = crypt_checksalt(hash.c_str());
    bool isHash = salt == CRYPT_SALT_OK || (salt == CRYPT_SALT_METHOD_LEGACY && hash.front() == '$');
    if (!isHash || hash.find(':') != std::string::npos) {
      problem("not a crypt(3) hash");
      continue;
    }
    if (!file.users.emplace(std::move(name), std::move(hash)).second) problem("user named before");
  }
  return file;
}

bool checkPassword(const UserTable& users, std::string_view name, std::string_view password) {
  if (users.empty()) return false;
  auto it = users.find(name);
  bool isKnown = it != users.end();
  // An unknown name is checked against some user's hash, so that the answer
  // takes as long and tells nothing about which names exist.
  const std::string& hash = isKnown ? it->second : users.begin()->second;
  // crypt(3) reads a C string: a password with a NUL byte would be cut short.
  if (password.find('\0') != std::string_view::npos) isKnown = false;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), hash.c_str(), data.get());
  bool isSame =
      out && out[0] != '*' && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return isKnown && isSame;
}
