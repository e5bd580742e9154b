#pragma once
// The agent's log: stamped lines on standard error (a service manager keeps
// them); operands joined by single blanks.

#include "common/rlog.hpp"

template <class... T>
void agentLog(const T&... operands) {
  diagnostic(rlog_detail::joinOperands(operands...));
}
