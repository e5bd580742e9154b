#pragma once
// The web user every test server knows, and logging in as it: a user's "/ws"
// needs a login session's cookie.

#include <string>

inline const std::string testWebUser = "tester", testWebPassword = "tester-pass";

// A users file naming testWebUser, made once per test process, removed at exit.
const std::string& testUsersFile();

// "sid=…" of a fresh login session as testWebUser on 127.0.0.1:`port`; empty
// when the login was refused.
std::string testLoginCookie(int port, bool tls = false);

// "sid=…" of a fresh login session as `name`; empty when refused.
std::string loginCookie(int port, const std::string& name, const std::string& password, bool tls = false);

// A users file for a test of two users: testWebUser and `name`. The caller
// removes it.
std::string usersFileWith(const std::string& name, const std::string& password);
