/*
 * Admits, drops and evicts pending connections under one mutex. The list keeps them in order of
 * admission and the map counts them for each address; `listed` makes removal happen once, whoever
 * asks first.
 */
#include "net/pending_connections.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace http {

void PendingConnection::leave() {
  stop = nullptr;
  if (auto t = table.lock()) t->remove(*this);
}

std::shared_ptr<PendingConnection> PendingConnections::admit(std::string address,
                                                             boost::asio::any_io_executor executor) {
  auto c = std::make_shared<PendingConnection>();
  std::lock_guard lock(mutex);
  int64_t& held = byAddress[address];
  if (held >= perAddress) {
    // `[]` above has made an entry of 0; with a limit of 0 it would otherwise stay behind.
    if (held == 0) byAddress.erase(address);
    return nullptr;
  }
  ++held;
  c->address = std::move(address);
  c->executor = std::move(executor);
  c->table = weak_from_this();
  c->at = newestLast.insert(newestLast.end(), c);
  c->listed = true;
  return c;
}

void PendingConnections::remove(PendingConnection& c) {
  std::lock_guard lock(mutex);
  if (!c.listed) return;
  c.listed = false;
  newestLast.erase(c.at);
  auto it = byAddress.find(c.address);
  if (it != byAddress.end() && --it->second <= 0) byAddress.erase(it);
}

std::string PendingConnections::closeNewest() {
  std::shared_ptr<PendingConnection> newest;
  {
    std::lock_guard lock(mutex);
    if (newestLast.empty()) return {};
    newest = newestLast.back();
  }
  // Taken out before the close is posted, so a second call right after picks another connection
  // and the address has room at once.
  remove(*newest);
  // On its strand, where its socket lives; `stop` is empty there once the
  // socket has moved on.
  boost::asio::post(newest->executor, [newest] {
    if (auto stop = std::exchange(newest->stop, nullptr)) stop();
  });
  return newest->address;
}

}  // namespace http
