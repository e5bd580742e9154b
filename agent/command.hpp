#pragma once
// COMMAND requests: the credentials checked with PAM (pam_pool.hpp), the
// program run as that user and contained (containment.hpp), its exit code
// and outputs sent back under the request's id before the server's own 5 s
// deadline.

#include <memory>

#include "context.hpp"
#include "out_queue.hpp"

struct VakuMessage;
class PamPool;
class Containment;

// What the commands of one agent share.
struct CommandBounds {
  std::shared_ptr<PamPool> pam;
  std::shared_ptr<Containment> containment;
};

void runCommand(AgentContext& ctx, std::shared_ptr<OutQueue> out, CommandBounds bounds, VakuMessage request);
