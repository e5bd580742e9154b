#pragma once
// The server's TLS settings: certificate chain and key read once at start,
// TLS 1.2 and later, ALPN offering "h2" and "http/1.1", record buffers
// released while idle.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace http {

// Null with the reason in `error` when a file cannot be read or parsed, or
// the key is not the certificate's.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const std::string& certFile, const std::string& keyFile,
                                                          std::string& error);

}  // namespace http
