#pragma once
// The agent's log: stamped lines on standard error (a service manager keeps
// them); operands joined by single blanks.

#include <string>
#include <string_view>

#include "common/rlog.hpp"

// Control characters as \n, \r, \t or \xNN, and a backslash doubled, so that
// a name from outside can neither split a line nor pass for a printed escape.
std::string escapeControls(std::string_view text);

template <class... T>
void agentLog(const T&... operands) {
  diagnostic(escapeControls(rlog_detail::joinOperands(operands...)));
}
