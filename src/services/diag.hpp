#pragma once
// The diagnostic listener's routes (-diag-addr): "/metrics" in the
// Prometheus text format, "/healthz" (the process serves) and "/readyz"
// (it takes new connections: 503 while draining). Never on the public port.

#include <memory>

#include "net/router.hpp"

// `eventLoops`: how many loops serve connections, for the metrics.
std::shared_ptr<http::Router> makeDiagRouter(unsigned eventLoops);
