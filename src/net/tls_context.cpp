/*
 * Builds the server's TLS context from two PEM files and returns it ready for handshakes. The
 * certificate chain goes in before the key, because the key is checked against the certificate
 * already loaded. Each failure returns null with a text in `error`; OpenSSL's own reasons come
 * from its per-thread error queue, which is emptied on the way.
 */
#include "net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string_view>

#include "common/read_file.hpp"

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Takes the earliest queued error, usually the root cause, and drops the rest so that a later call
// on this thread does not report them. With an empty queue the text is `what` alone.
std::string openSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeTlsContext(const std::string& certFile, const std::string& keyFile,
                                                   std::string& error) {
  std::string cert, key;
  if (!readFileText(certFile, cert, error) || !readFileText(keyFile, key, error)) return nullptr;
  // Tells a file with no PEM block at all from one whose block does not parse, which OpenSSL
  // reports further down.
  if (cert.find("-----BEGIN") == std::string::npos) {
    error = "tls: failed to find any PEM data in certificate input";
    return nullptr;
  }
  if (key.find("-----BEGIN") == std::string::npos) {
    error = "tls: failed to find any PEM data in key input";
    return nullptr;
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);  // OpenSSL frees its record buffers while idle
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) {
    error = openSslError("tls: failed to parse certificate");
    return nullptr;
  }
  // The BIO reads `key` in place without copying, so the string must outlive it.
  BIO* keyBio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (!pkey) {
    error = openSslError("tls: failed to parse private key");
    return nullptr;
  }
  // OpenSSL refuses a key that is not the certificate's already here.
  int used = SSL_CTX_use_PrivateKey(ctx->native_handle(), pkey);
  // The context holds its own reference after a successful call, so ours is dropped whatever the
  // result.
  EVP_PKEY_free(pkey);
  if (used != 1 || SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    error = "tls: private key does not match public key";
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
        // Each name follows its length byte: 3 bytes for h2 and 9 for http/1.1, so 12 without the
        // literal's closing zero. It is static because the chosen name must stay readable after
        // the callback returns.
        static const unsigned char offered[] = "\x02h2\x08http/1.1";
        unsigned char* selected = nullptr;
        // Our list is the first one given, so h2 wins whatever order the client prefers. With no
        // name in common, NOACK lets the handshake go on without ALPN.
        if (SSL_select_next_proto(&selected, outlen, offered, sizeof offered - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

}  // namespace http
