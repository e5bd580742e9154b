/*
 * Sends one POST over a new plain TCP connection and reads the whole response, as a single
 * coroutine that resolves, connects, writes and reads in turn. Failures come back as error codes
 * and end it early with the outcome reached so far, which stays `unreachable` unless a step ran
 * out of time. A response with any HTTP status counts as `answered`.
 */
#include "net/http_post.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

asio::awaitable<PostResult> post(const std::string& address, const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body, std::chrono::steady_clock::time_point deadline) {
  constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
  PostResult result;
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets are then cut to leave "::1" for the resolver.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return result;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, useTuple);
  if (rec) co_return result;
  beast::tcp_stream stream(ex);
  // Set once as an absolute time, so connect, write and read share what is left of it.
  stream.expires_at(deadline);
  // Errors other than the stream's timeout, such as a refused or reset connection, leave the
  // outcome `unreachable`.
  auto timedOut = [&](boost::system::error_code ec) {
    if (ec == beast::error::timeout) result.outcome = PostResult::Outcome::timedOut;
    return result;
  };
  auto [cec, ep] = co_await stream.async_connect(endpoints, useTuple);
  if (cec) co_return timedOut(cec);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
  req.set(bhttp::field::host, address);
  // `set` replaces a field of the same name, so a caller's Host wins over `address`.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Derives Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  auto [wec, written] = co_await bhttp::async_write(stream, req, useTuple);
  if (wec) co_return timedOut(wec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A longer body fails the read, and the result is then `unreachable` with no status.
  parser.body_limit(16 * 1024 * 1024);
  auto [rdec, read] = co_await bhttp::async_read(stream, buffer, parser, useTuple);
  if (rdec) co_return timedOut(rdec);
  result.outcome = PostResult::Outcome::answered;
  result.status = static_cast<int>(parser.get().result_int());
  result.body = std::move(parser.get().body());
  // The answer is already complete, so an error while shutting down doesn't change the result.
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return result;
}

}  // namespace http
