#include "support/web_login.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/http_client.hpp"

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
  static const bool written = [] {
    std::string hash;
    if (FILE* p = ::popen(("openssl passwd -6 -salt testsalt " + testWebPassword).c_str(), "r")) {
      char line[256];
      if (std::fgets(line, sizeof line, p)) hash = line;
      ::pclose(p);
    }
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    std::ofstream(file.path) << testWebUser << ":" << hash << "\n";
    return true;
  }();
  (void)written;
  return file.path;
}

std::string testLoginCookie(int port, bool tls) {
  HttpCall login;
  login.method = "POST";
  login.target = "/login";
  login.tls = tls;
  login.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  login.body = "username=" + testWebUser + "&password=" + testWebPassword;
  HttpResult r = httpRequest(port, login);
  if (r.status != 200 || r.body.size() != 32) return {};
  return "sid=" + r.body;
}
