/*
 * Writes users files of "name:hash" lines, the hash made by the openssl command, and turns a name
 * and password into a session cookie through the server's login form. The second kind of file
 * starts with the first one's line, so the standard test user can log in under either file.
 */
#include "support/web_login.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/http_client.hpp"

namespace {

// Takes the first line openssl prints, without its line end. The result is empty when the command
// can't be started or prints nothing.
std::string passwordHash(const std::string& password, const std::string& salt) {
  std::string hash;
  if (FILE* p = ::popen(("openssl passwd -6 -salt " + salt + " " + password).c_str(), "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, p)) hash = line;
    ::pclose(p);
  }
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

}  // namespace

const std::string& testUsersFile() {
  struct File {
    std::string path;
    ~File() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  static const File file{
      (std::filesystem::temp_directory_path() / ("didir-test-users-" + std::to_string(::getpid()))).string()};
  // Initialised after `file`, whose path it needs. Being static, both run on the first call only,
  // so later calls just return the path.
  static const bool written = [] {
    std::ofstream(file.path) << testWebUser << ":" << passwordHash(testWebPassword, "testsalt") << "\n";
    return true;
  }();
  (void)written;
  return file.path;
}

std::string usersFileWith(const std::string& name, const std::string& password) {
  std::string path =
      (std::filesystem::temp_directory_path() / ("didir-users-" + name + "-" + std::to_string(::getpid()))).string();
  std::ifstream in(testUsersFile());
  std::string line;
  std::getline(in, line);
  std::ofstream(path) << line << "\n" << name << ":" << passwordHash(password, "othersalt") << "\n";
  return path;
}

std::string loginCookie(int port, const std::string& name, const std::string& password, bool tls) {
  HttpCall login;
  login.method = "POST";
  login.target = "/login";
  login.tls = tls;
  login.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Both values go in as they stand, without percent-encoding, so an "&" or "+" in a password
  // would reach the server as something else.
  login.body = "username=" + name + "&password=" + password;
  HttpResult r = httpRequest(port, login);
  // Only a 200 whose body is exactly 32 characters counts as a login; that body becomes the
  // cookie's value.
  if (r.status != 200 || r.body.size() != 32) return {};
  return "sid=" + r.body;
}

std::string testLoginCookie(int port, bool tls) { return loginCookie(port, testWebUser, testWebPassword, tls); }
