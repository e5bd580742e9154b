#include "login.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "children.hpp"
#include "file_ops.hpp"
#include "identity.hpp"
#include "log.hpp"

namespace {

// login(1)'s own delay after a failed attempt; PAM keeps the longest asked for.
constexpr unsigned failDelayMicros = 3'000'000;
constexpr size_t lineLimit = 512;

void say(std::string_view text) { writeAll(STDOUT_FILENO, text); }

// One line typed at the terminal, without its end; nullopt at the end of
// input (a hang-up). Longer lines are cut at lineLimit.
std::optional<std::string> readLine(bool echo) {
  termios saved{};
  bool restore = false;
  if (!echo && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    restore = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  std::string line;
  bool ended = false;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    if (c == '\n') break;
    if (line.size() < lineLimit) line += c;
  }
  if (restore) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    say("\n");  // the line end the user typed was not echoed
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (ended) {
    ::explicit_bzero(line.data(), line.size());
    return std::nullopt;
  }
  return line;
}

// The password read at our own prompt answers PAM's first hidden prompt;
// anything else a module asks (a new password, a second factor) is asked at
// the terminal.
struct Conversation {
  std::string password;
  bool passwordUsed = false;
} conversation;

int converse(int count, const pam_message** msgs, pam_response** out, void*) {
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = msgs[i]->msg_style;
    const char* text = msgs[i]->msg ? msgs[i]->msg : "";
    if (style == PAM_PROMPT_ECHO_OFF && !conversation.passwordUsed) {
      conversation.passwordUsed = true;
      replies[i].resp = ::strdup(conversation.password.c_str());
    } else if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
      say(text);
      auto line = readLine(style == PAM_PROMPT_ECHO_ON);
      if (!line) {
        for (int j = 0; j < i; ++j) std::free(replies[j].resp);
        std::free(replies);
        return PAM_CONV_ERR;
      }
      replies[i].resp = ::strdup(line->c_str());
      ::explicit_bzero(line->data(), line->size());
    } else if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) {
      say(text);
      say("\n");
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

pam_conv conv{converse, nullptr};

void report(int fd, std::string line) {
  line += '\n';
  writeAll(fd, line);
}

[[noreturn]] void giveUp(std::string_view why) {
  say("didir-agent: ");
  say(why);
  say("\n");
  ::_exit(1);
}

extern "C" void onTimeout(int) {
  constexpr char text[] = "\nLogin timed out.\n";
  (void)!::write(STDOUT_FILENO, text, sizeof text - 1);
  ::_exit(1);
}

volatile pid_t shellPid = 0;
extern "C" void forwardHangup(int sig) {
  if (shellPid > 0) ::kill(shellPid, sig);
}

// Authenticates `name`, checks the account and renews an expired password,
// as login does. The handle on success, else null (already ended).
pam_handle_t* authenticate(const std::string& service, const std::string& name) {
  pam_handle_t* pam = nullptr;
  if (::pam_start(service.c_str(), name.c_str(), &conv, &pam) != PAM_SUCCESS) return nullptr;
  if (const char* tty = ::ttyname(STDIN_FILENO)) ::pam_set_item(pam, PAM_TTY, tty);
  ::pam_fail_delay(pam, failDelayMicros);
  int rc = ::pam_authenticate(pam, 0);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(pam, 0);
  if (rc == PAM_NEW_AUTHTOK_REQD) rc = ::pam_chauthtok(pam, PAM_CHANGE_EXPIRED_AUTHTOK);
  if (rc != PAM_SUCCESS) {
    ::pam_end(pam, rc);
    return nullptr;
  }
  return pam;
}

[[noreturn]] void startShell(pam_handle_t* pam, const passwd& pw, int reportFd) {
  const bool root = ::geteuid() == 0;
  const std::string name = pw.pw_name, home = pw.pw_dir && *pw.pw_dir ? pw.pw_dir : "/";
  const std::string shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  const uid_t uid = pw.pw_uid;
  const gid_t gid = pw.pw_gid;
  // A non-root agent is already the user and holds no rights to set up a
  // PAM session (login records, limits, the login uid): it only checks.
  if (root) {
    if (::initgroups(name.c_str(), gid) != 0) giveUp("cannot set the user's groups");
    if (int rc = ::pam_open_session(pam, 0); rc != PAM_SUCCESS) giveUp(::pam_strerror(pam, rc));
    if (int rc = ::pam_setcred(pam, PAM_ESTABLISH_CRED); rc != PAM_SUCCESS) giveUp(::pam_strerror(pam, rc));
  }

  std::vector<std::string> env;
  if (const char* term = ::getenv("TERM")) env.push_back(std::string("TERM=") + term);
  env.push_back("HOME=" + home);
  env.push_back("SHELL=" + shell);
  env.push_back("USER=" + name);
  env.push_back("LOGNAME=" + name);
  env.push_back(uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                         : "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games");
  if (char** list = ::pam_getenvlist(pam)) {
    for (char** e = list; *e; ++e) {
      env.push_back(*e);
      std::free(*e);
    }
    std::free(list);
  }

  report(reportFd, "U" + std::to_string(uid));
  ::close(reportFd);
  ::alarm(0);
  ::signal(SIGALRM, SIG_DFL);

  // The shell leads a session of its own on the terminal; this process stays
  // behind it to close the PAM session at its end.
  ::signal(SIGHUP, SIG_IGN);
  ::ioctl(STDIN_FILENO, TIOCNOTTY);
  pid_t child = ::fork();
  if (child < 0) giveUp("cannot start the shell");
  if (child == 0) {
    resetChildSignals();
    ::setsid();
    ::ioctl(STDIN_FILENO, TIOCSCTTY, 0);
    if (root && (::setgid(gid) != 0 || ::setuid(uid) != 0)) giveUp("cannot become the user");
    if (::getuid() != uid || ::geteuid() != uid) giveUp("cannot become the user");
    if (::chdir(home.c_str()) != 0) {
      say("No directory, logging in with HOME=/\n");
      ::chdir("/");
      for (auto& e : env)
        if (e.rfind("HOME=", 0) == 0) e = "HOME=/";
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = "-" + shell.substr(shell.rfind('/') + 1);  // a login shell
    char* argv[] = {argv0.data(), nullptr};
    ::execve(shell.c_str(), argv, envp.data());
    giveUp("cannot run the shell " + shell + ": " + std::strerror(errno));
  }
  shellPid = child;
  struct sigaction forward {};
  forward.sa_handler = forwardHangup;
  ::sigaction(SIGHUP, &forward, nullptr);
  ::sigaction(SIGTERM, &forward, nullptr);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (root) {
    ::pam_setcred(pam, PAM_DELETE_CRED);
    ::pam_close_session(pam, 0);
  }
  ::pam_end(pam, PAM_SUCCESS);
  ::_exit(exitCode(status));
}

}  // namespace

void runLogin(const std::string& pamService, int reportFd) {
  ::signal(SIGALRM, onTimeout);
  ::alarm(loginTimeoutSeconds);
  for (int failures = 0; failures < loginTries;) {
    say("login: ");
    auto name = readLine(true);
    if (!name) ::_exit(1);
    if (name->empty()) continue;
    say("Password: ");
    auto password = readLine(false);
    if (!password) ::_exit(1);
    conversation.password = std::move(*password);
    conversation.passwordUsed = false;
    pam_handle_t* pam = authenticate(pamService, *name);
    ::explicit_bzero(conversation.password.data(), conversation.password.size());
    if (pam) {
      const void* item = nullptr;
      // A module may have mapped the name; the account is PAM's final one.
      const char* user =
          ::pam_get_item(pam, PAM_USER, &item) == PAM_SUCCESS && item ? static_cast<const char*>(item) : name->c_str();
      const passwd* pw = ::getpwnam(user);
      // Only root can start a shell as someone other than itself.
      if (pw && (::geteuid() == 0 || pw->pw_uid == ::geteuid())) startShell(pam, *pw, reportFd);
      ::pam_end(pam, PAM_USER_UNKNOWN);
    }
    ++failures;
    report(reportFd, "F" + *name);  // a typed line holds no line feed
    say("\nLogin incorrect\n");
  }
  say("Maximum number of tries exceeded (" + std::to_string(loginTries) + ")\n");
  ::_exit(1);
}

std::optional<LoginReport> parseLoginReport(std::string_view line) {
  if (line.empty()) return std::nullopt;
  std::string_view rest = line.substr(1);
  if (line[0] == 'F') return LoginReport{LoginReport::failed, std::string(rest)};
  if (line[0] != 'U') return std::nullopt;
  unsigned long uid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return LoginReport{LoginReport::loggedIn, {}, static_cast<uid_t>(uid)};
}
