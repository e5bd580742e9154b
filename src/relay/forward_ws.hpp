#pragma once
// A user's "/ws" that reached a node other than its device's (the node set
// changed under the balancer's hash): its messages are passed, as they are,
// to and from a WebSocket that this node opens to the device's node.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

class WsStream;

// Headers that mark a node's own "/ws" to another node: the cluster secret,
// and the user whose login this node checked.
inline constexpr const char* clusterSecretHeader = "X-Didir-Cluster-Secret";
inline constexpr const char* clusterUserHeader = "X-Didir-User";

// Until either side ends; the other then gets the same close code. `query`
// is the user's own, sent on unchanged.
boost::asio::awaitable<void> forwardWs(std::unique_ptr<WsStream> browser, std::string address, std::string query,
                                       std::string user, std::string secret);
