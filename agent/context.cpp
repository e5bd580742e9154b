/*
 * Sets the version in the caller's message, then serialises it.
 */
#include "context.hpp"

#include "vaku/vaku.hpp"

std::string encodeMessage(VakuMessage& msg) {
  msg.Version = 2;
  return VakuMessageInit(msg);
}
