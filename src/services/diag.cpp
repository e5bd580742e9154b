/*
 * Builds the router for the plain-text metrics, health and readiness answers. Its handlers read
 * the drain state and the registry's state at the time of each request and store nothing
 * themselves. All but the 404 answer go through textAnswer, which fills in the whole response.
 */
#include "services/diag.hpp"

#include "common/metrics.hpp"
#include "net/redis.hpp"
#include "relay/registry.hpp"
#include "services/lifecycle.hpp"

namespace {

void textAnswer(http::Response& res, int status, std::string body) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  res.body = std::move(body);
}

}  // namespace

std::shared_ptr<http::Router> makeDiagRouter(unsigned eventLoops) {
  auto router = std::make_shared<http::Router>();
  router->isCounted = false;
  router->handle("/metrics", [eventLoops](http::Response& res, http::Request&) -> boost::asio::awaitable<void> {
    // The registry's client is asked for its count only when the registry is enabled; otherwise
    // the count is 0.
    textAnswer(res, 200,
               metrics::scrape({.eventLoops = eventLoops,
                                .draining = isDraining(),
                                .registry = registry.enabled(),
                                .registryUp = registry.up(),
                                .registryCommands = registry.enabled() ? registry.client().sent() : 0}));
    // Has to follow textAnswer, which sets the general text type and would overwrite this one.
    res.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    co_return;
  });
  // Looks at neither the drain nor the registry, so it keeps answering 200 while /readyz says 503.
  router->handle("/healthz", [](http::Response& res, http::Request&) -> boost::asio::awaitable<void> {
    textAnswer(res, 200, "ok\n");
    co_return;
  });
  router->handle("/readyz", [](http::Response& res, http::Request&) -> boost::asio::awaitable<void> {
    // Draining is tested first, so it gives 503 whatever the registry's state.
    if (isDraining())
      textAnswer(res, 503, "draining\n");
    else if (registry.enabled() && !registry.up())
      // Still ready: this node's devices work without Redis, and a balancer
      // that took every node out while Redis is away would stop them all.
      textAnswer(res, 200, "ready; registry unavailable\n");
    else
      textAnswer(res, 200, "ready\n");
    co_return;
  });
  router->handle("/", [](http::Response& res, http::Request&) -> boost::asio::awaitable<void> {
    http::plainError(res, 404, "404 page not found");
    co_return;
  });
  return router;
}
