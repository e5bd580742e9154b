/*
 * Turns the command line into AgentOptions and those into the URL the agent connects to. One table
 * of flags drives both the parser and the usage text; the parser looks each argument up there,
 * finds its value and hands both to apply, stopping at the first complaint. Options left empty are
 * filled in by a separate step, which has to run before the URL is built, since the device id and
 * description go into its query.
 */
#include "options.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace {

// takesValue decides whether the parser may consume the following argument as the value.
struct Flag {
  const char* name;
  bool takesValue;
  const char* help;
};

// A row added here also needs a branch in apply; without one the flag is accepted and has no
// effect.
constexpr Flag flags[] = {
    {"host", true, "server host name or address (default localhost)"},
    {"port", true, "server port (default 5912)"},
    {"tls", false, "connect with wss:// and verify the server's certificate"},
    {"ca", true, "PEM file of the certificate authorities to trust (default: the system's store)"},
    {"dangerously-skip-tls-verify", false,
     "accept any server certificate: anyone on the path can read and change the traffic"},
    {"devid", true, "device id (default: the host name)"},
    {"description", true, "device description (default: system, release and machine)"},
    {"program", true,
     "terminal program and its arguments, split at blanks, run as the agent's own user; file transfers "
     "then have that user's rights (default: a login prompt checked with PAM)"},
    {"pam-service", true, "PAM service that checks terminal logins and command credentials (default login)"},
    {"key", true,
     "the device's Ed25519 key, made on first start (default device.key under $STATE_DIRECTORY, "
     "/var/lib/didir-agent for root, else ~/.local/state/didir-agent)"},
    {"print-key", false, "print the line that enrolls this device in the server's -devices file, and end"},
    {"help", false, "show this text"},
};

const Flag* findFlag(std::string_view name) {
  if (name == "h") name = "help";
  for (const Flag& f : flags)
    if (name == f.name) return &f;
  return nullptr;
}

std::vector<std::string> splitBlanks(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool parseBool(std::string_view v, bool& out) {
  // The comma expression stores the result and then yields true; on failure `out` keeps its value.
  if (v == "true" || v == "1") return out = true, true;
  if (v == "false" || v == "0") return out = false, true;
  return false;
}

// Applies one flag; returns the complaint or "".
std::string apply(AgentParse& r, const Flag& f, std::string_view value, bool hasValue) {
  AgentOptions& o = r.options;
  std::string_view name = f.name;
  if (!f.takesValue) {
    // A bare switch means on. "-tls=false" turns it off, but in "-tls false" the second word is an
    // argument of its own, which the parser rejects as unexpected.
    bool on = true;
    if (hasValue && !parseBool(value, on)) return "invalid boolean value \"" + std::string(value) + "\" for -" + f.name;
    if (name == "tls")
      o.tls = on;
    else if (name == "dangerously-skip-tls-verify")
      o.skipVerify = on;
    else if (name == "help")
      r.help = on;
    else if (name == "print-key")
      o.printKey = on;
    return "";
  }
  if (name == "host")
    o.host = value;
  else if (name == "port") {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole text must be a number from 1 to 65535: "80x" stops before the end, an empty value
    // sets ec, and 70000 fits in `v` but fails the range check that protects the cast below.
    if (ec != std::errc() || end != value.data() + value.size() || v == 0 || v > 65535)
      return "invalid value \"" + std::string(value) + "\" for -port";
    o.port = static_cast<std::uint16_t>(v);
  } else if (name == "ca")
    o.caFile = value;
  else if (name == "devid")
    o.devid = value;
  else if (name == "description")
    o.description = value;
  else if (name == "program") {
    // Quotes have no meaning here: "sh -c 'a b'" becomes the four words sh, -c, 'a and b'.
    o.program = splitBlanks(value);
    if (o.program.empty()) return "-program needs a program";
  } else if (name == "pam-service")
    o.pamService = value;
  else if (name == "key") {
    if (value.empty()) return "-key must not be empty";
    o.keyFile = value;
  }
  return "";
}

}  // namespace

AgentParse parseAgentOptions(const std::vector<std::string>& args) {
  AgentParse r;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      r.error = "unexpected argument \"" + std::string(arg) + "\"";
      return r;
    }
    // A bare "--" leaves an empty name, which findFlag does not know, so it is an error and not an
    // end of options.
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg, value;
    bool hasValue = false;
    // Only the first '=' separates: "-description=a=b" gives the value "a=b".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    const Flag* f = findFlag(name);
    if (!f) {
      r.error = "flag provided but not defined: -" + std::string(name);
      return r;
    }
    if (f->takesValue && !hasValue) {
      if (i + 1 >= args.size()) {
        r.error = "flag needs an argument: -" + std::string(name);
        return r;
      }
      // Taken as it is, even with a leading dash: "-ca -tls" sets caFile to "-tls" and leaves TLS
      // off.
      value = args[++i];
      hasValue = true;
    }
    if (std::string e = apply(r, *f, value, hasValue); !e.empty()) {
      r.error = e;
      return r;
    }
  }
  // Checked after the loop, so that -tls may come after the flags that need it.
  if (r.error.empty() && !r.options.tls && (!r.options.caFile.empty() || r.options.skipVerify))
    r.error = "-ca and -dangerously-skip-tls-verify need -tls";
  if (r.error.empty() && r.options.host.empty()) r.error = "-host must not be empty";
  return r;
}

std::string agentUsage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag& f : flags) {
    out += "  -";
    out += f.name;
    if (f.takesValue) out += " value";
    out += "\n    \t";
    out += f.help;
    out += '\n';
  }
  return out;
}

void fillDefaults(AgentOptions& o) {
  if (o.devid.empty()) {
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts it
    // off.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0) o.devid = name;
    if (o.devid.empty()) o.devid = "localhost";
  }
  if (o.keyFile.empty()) {
    std::string dir;
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state)
      dir = std::string(state).substr(0, std::string(state).find(':'));  // systemd may list several
    else if (::geteuid() == 0)
      dir = "/var/lib/didir-agent";
    else if (const char* home = std::getenv("HOME"); home && *home)
      dir = std::string(home) + "/.local/state/didir-agent";
    else
      dir = ".";
    o.keyFile = dir + "/device.key";
  }
  if (o.description.empty()) {
    utsname u{};
    // If uname fails, the description stays empty and is sent that way.
    if (::uname(&u) == 0) o.description = std::string(u.sysname) + " " + u.release + " " + u.machine;
  }
}

std::string percentEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: as a negative char, one above 0x7F would index before the start of
  // `hex`.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: a blank, 0x20, becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string connectTarget(const AgentOptions& o) {
  // ext: the protocol extensions this agent speaks (docs/protocol.md).
  return "/ws?devid=" + percentEncode(o.devid) + "&device=1&description=" + percentEncode(o.description) +
         "&ext=flow,resume" + (o.hasKey ? "&proof=ed25519" : "");
}

std::string connectUrl(const AgentOptions& o) {
  // A colon can only mean an IPv6 address, as the port is a separate option. "::1" becomes
  // "[::1]:5912", which keeps the address apart from the port.
  bool v6 = o.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + o.host + "]" : o.host;
  return (o.tls ? "wss://" : "ws://") + host + ":" + std::to_string(o.port) + connectTarget(o);
}
