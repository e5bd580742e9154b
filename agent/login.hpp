#pragma once
// The agent as the login program of its terminals: in a child forked onto the
// terminal, it asks for the user name and password, checks them with PAM,
// opens the PAM session and starts the user's login shell, as login(1) and
// sshd do. It tells the agent what happened over a pipe, one line each:
//   F<name>  an attempt failed for the name typed (the agent's log escapes it)
//   U<uid>   the user is logged in; the shell starts now
// so the agent knows exactly whose rights a session's file work runs with.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

inline constexpr int loginTries = 3;  // then the session ends, as login's do
inline constexpr unsigned loginTimeoutSeconds = 60;

// In the child on the terminal (its standard input, output and error), with
// the report pipe on `reportFd`. Never returns: it exits with the shell's
// status, or 1 when nobody logged in.
[[noreturn]] void runLogin(const std::string& pamService, int reportFd);

// One report line, parsed.
struct LoginReport {
  enum Kind { failed, loggedIn } kind;
  std::string name;  // failed: the name tried
  uid_t uid = 0;     // loggedIn
};
std::optional<LoginReport> parseLoginReport(std::string_view line);
