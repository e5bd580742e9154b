#pragma once
// Login sessions and the login throttle in the registry's Redis (-redis), so
// that a cookie from one node is valid on every node and guesses are counted
// across them. The idle limit is the key's expiry, refreshed by each use.
// Each call answers none when Redis cannot: the caller then uses this
// node's own tables, which is what keeps logins working while Redis is away.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace shared {

// Files the session `id` of `user`; false when Redis cannot.
boost::asio::awaitable<bool> fileSession(std::string id, std::string user);
// The user of session `id` (refreshing it), an empty optional inside when
// there is no such session; none when Redis cannot answer.
boost::asio::awaitable<std::optional<std::optional<std::string>>> sessionUser(std::string id);

// How long the address or the user must still wait; none when Redis cannot answer.
boost::asio::awaitable<std::optional<std::chrono::milliseconds>> throttleWait(std::string address, std::string user);
// False when Redis did not take it.
boost::asio::awaitable<bool> throttleFailed(std::string address, std::string user);
boost::asio::awaitable<void> throttleSucceeded(std::string address, std::string user);

}  // namespace shared
