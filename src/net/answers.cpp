/*
 * Replaces a failed handler's half-set response with a plain 500.
 */
#include "net/answers.hpp"

#include "net/message.hpp"

namespace http {

void internalError(Response& res) {
  res = Response();
  plainError(res, 500, "Internal Server Error");
}

}  // namespace http
