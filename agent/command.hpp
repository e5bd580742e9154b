#pragma once
// COMMAND requests: the credentials checked with PAM, the program run as that
// user, its exit code and outputs sent back under the request's id before
// the server's own 5 s deadline.

#include <memory>

#include "context.hpp"
#include "out_queue.hpp"

struct VakuMessage;

void runCommand(AgentContext& ctx, std::shared_ptr<OutQueue> out, VakuMessage request);
