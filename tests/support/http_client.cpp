#include "support/http_client.hpp"

#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpResult::header(std::string_view name) const {
  // strncasecmp looks at n.size() characters only, so without the length check a stored "Content"
  // would match a search for "Content-Type".
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

size_t HttpResult::count(std::string_view name) const {
  size_t c = 0;
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) ++c;
  return c;
}

namespace {

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const HttpCall& call, HttpResult& result) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  // insert adds a field without replacing one, so repeated names in call.headers are all sent.
  for (const auto& [n, v] : call.headers) req.insert(n, v);
  // An empty POST still gets "Content-Length: 0" from prepare_payload, while an empty GET goes out
  // without a length.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH") {
    req.body() = call.body;
    req.prepare_payload();
  }
  co_await bhttp::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 << 20);
  // A HEAD answer may announce a Content-Length yet carry no body; without skip the parser would
  // wait for those bytes until the timeout.
  parser.skip(call.method == "HEAD");
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  auto& res = parser.get();
  result.status = static_cast<int>(res.result_int());
  for (const auto& f : res) result.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  result.body = std::move(res.body());
}

asio::awaitable<void> run(int port, const HttpCall& call, HttpResult& result) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcpStream(ex);
  // The deadline is set once and moves with the stream into tlsStream, so connect, handshake and
  // exchange share call.timeout.
  tcpStream.expires_after(call.timeout);
  co_await tcpStream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), asio::use_awaitable);
  if (!call.tls) {
    co_await exchange(tcpStream, call, result);
    co_return;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<beast::tcp_stream> tlsStream(std::move(tcpStream), ctx);
  co_await tlsStream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await exchange(tlsStream, call, result);
}

}  // namespace

HttpResult httpRequest(int port, const HttpCall& call) {
  asio::io_context ioc;
  HttpResult result;
  asio::co_spawn(ioc, run(port, call, result), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      result.error = ex.what();
      result.status = 0;
    }
  });
  ioc.run();
  return result;
}

std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  std::string out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(ioc);
        stream.expires_after(timeout);
        co_await stream.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), asio::use_awaitable);
        co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
        char buf[4096];
        for (;;) {
          // The tuple form delivers the close or the timeout as ec, so what arrived before it is
          // still returned. A failed connect throws instead; detached drops the exception and the
          // caller gets an empty string.
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          out.append(buf, n);
          if (ec) break;
        }
      },
      asio::detached);
  ioc.run();
  return out;
}
