#pragma once
// Forked children that do one piece of file work with a user's rights.

#include <functional>
#include <memory>

#include "context.hpp"

// Runs `work` in a child that has become `user`, with its standard input on
// `in` and its standard output on `out` (-1: /dev/null) and no other of the
// agent's descriptors; the child exits with what `work` returns, or 126 when
// it could not become `user`. Null when fork failed.
std::shared_ptr<ChildExit> forkWorker(AgentContext& ctx, const Identity& user, int in, int out,
                                      const std::function<int()>& work);
