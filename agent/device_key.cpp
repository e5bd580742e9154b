/*
 * Loads or creates the agent's Ed25519 key and signs the server's challenges with it.
 * loadOrCreate() returns a handle that owns the OpenSSL key and frees it when the last share goes.
 * answerChallenge() takes the nonce from the challenge, has the handle sign it together with the
 * device id and TLS binding, and builds the reply as JSON; an empty string means no answer.
 */
#include "device_key.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/device_proof.hpp"

namespace {

EVP_PKEY* key(void* p) { return static_cast<EVP_PKEY*>(p); }

// Finds the literal "name":" and returns the text up to the next quote, so {"type":"challenge"}
// gives challenge for type. A space after the colon means no match, and escapes are not decoded.
std::string jsonField(std::string_view text, std::string_view name) {
  std::string pattern = "\"" + std::string(name) + "\":\"";
  std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return {};
  text.remove_prefix(at + pattern.size());
  return std::string(text.substr(0, text.find('"')));
}

}  // namespace

KeyHandle::~KeyHandle() { EVP_PKEY_free(key(pkey)); }

std::shared_ptr<KeyHandle> KeyHandle::loadOrCreate(const std::string& path, std::string& error, bool& created) {
  created = false;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!k || EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(k);
      error = path + ": not an Ed25519 private key in PEM form";
      return nullptr;
    }
    return std::shared_ptr<KeyHandle>(new KeyHandle(k));
  }
  // Only a missing file leads to a new key; one that exists but cannot be opened is an error, so
  // it is not replaced.
  if (errno != ENOENT) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      error = dir.string() + ": " + ec.message();
      return nullptr;
    }
    ::chmod(dir.c_str(), 0700);
  }
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) {
    error = "cannot make an Ed25519 key";
    return nullptr;
  }
  // From here the handle owns k, so the error returns below free it.
  auto handle = std::shared_ptr<KeyHandle>(new KeyHandle(k));
  // O_EXCL: two agents starting at once must not overwrite each other's key.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "w");
  bool ok = f && PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Buffered bytes may be written only by fclose(), so its result counts too.
  if (f) ok = std::fclose(f) == 0 && ok;
  // A partial file would make the next start fail on an invalid key.
  if (!ok) {
    ::unlink(path.c_str());
    error = path + ": cannot write the key";
    return nullptr;
  }
  created = true;
  return handle;
}

std::string KeyHandle::publicRaw() const {
  std::string out(32, '\0');
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key(pkey), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) return {};
  out.resize(n);
  return out;
}

std::string KeyHandle::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key(pkey)) != 1) return {};
  std::string out(64, '\0');
  size_t n = out.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  out.resize(n);
  return out;
}

std::string answerChallenge(const KeyHandle& k, std::string_view challenge, const std::string& devid,
                            const std::string& tlsBinding) {
  if (jsonField(challenge, "type") != "challenge") return {};
  std::string nonce = jsonField(challenge, "nonce");
  // Two hex digits stand for each byte, so the expected length is doubled.
  if (nonce.size() != 2 * proof::nonceLength || !proof::unhex(nonce)) return {};
  std::string signature = k.sign(proof::signedText(devid, nonce, proof::hex(tlsBinding)));
  if (signature.empty()) return {};
  return R"({"type":"proof","signature":")" + proof::hex(signature) + "\"}";
}
