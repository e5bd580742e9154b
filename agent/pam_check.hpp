#pragma once
// The credential check for commands: PAM's authentication and account
// management for one user and password. Blocking (the PAM stack may sleep
// after a failure), so it runs only in a forked child.

#include <string>

bool pamAccepts(const std::string& service, const std::string& user, const std::string& password);
