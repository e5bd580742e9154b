#pragma once
// Web users and the credential check behind "/login".

#include <map>
#include <string>
#include <string_view>
#include <vector>

// User name to crypt(3) hash.
using UserTable = std::map<std::string, std::string, std::less<>>;

struct UsersFile {
  UserTable users;
  std::vector<std::string> problems;  // one text per skipped line, naming the file and line
};

// "name:hash" lines; blank lines and lines starting with "#" are ignored.
UsersFile parseUsers(std::string_view text, std::string_view fileName);

// Accepts when `name` is in `users` and `password` hashes to its entry.
// Takes about as long for an unknown name as for a known one.
bool checkPassword(const UserTable& users, std::string_view name, std::string_view password);
