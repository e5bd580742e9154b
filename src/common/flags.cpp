/*
 * Turns command-line arguments into Options, following the conventions of Go's flag package. The
 * flags table drives both sides: usageText prints it, and parseFlags looks names up in it and
 * stores values through its member pointers. parseFlags stops at the first fault and returns the
 * complaint with the usage text. parseCommandLine is the layer for main: it prints such output to
 * standard error and ends the process with status 2.
 */
#include "common/flags.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

namespace {

enum class Kind { string, integer };

// kind decides which member pointer parseFlags follows; the other one is null. An entry whose kind
// and pointer disagree would make it write through a null member pointer.
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view description;
  // Only printed, never applied: the initial value in Options has to agree with it.
  std::string_view defaultText;             // shown in the usage text unless empty
  std::string Options::*text;               // for Kind::string
  std::int64_t Options::*number = nullptr;  // for Kind::integer
};

// In name order, as the usage text lists them.
const Flag flags[] = {
    {"advertise", Kind::string, "HOST:PORT where the other nodes reach this one (with -redis)", "",
     &Options::advertise},
    {"audit", Kind::string, "file the audit trail is appended to, one JSON object per line", "", &Options::audit},
    {"buffer-budget", Kind::integer,
     "MiB of message bytes buffered for all connections together; 0: a quarter of the memory", "", nullptr,
     &Options::bufferBudget},
    {"cert", Kind::string, "certFile Path", "", &Options::cert},
    {"cluster-secret", Kind::string, "file of the secret that authenticates requests between nodes (with -redis)", "",
     &Options::clusterSecret},
    {"conns-per-addr", Kind::integer, "connections from one address that are not WebSocket sessions yet", "4096",
     nullptr, &Options::connsPerAddr},
    {"devices", Kind::string, "file of the devices allowed to connect, one devid public-key line each", "",
     &Options::devices},
    {"diag-addr", Kind::string, "HOST:PORT of the diagnostic listener (/metrics, /healthz, /readyz); off when empty",
     "", &Options::diagAddr},
    {"drain-timeout", Kind::integer, "seconds that a drain on SIGTERM or SIGINT may take before the server exits", "8",
     nullptr, &Options::drainTimeout},
    {"key", Kind::string, "keyFile Path", "", &Options::key},
    {"node", Kind::string, "this node's name among the nodes sharing -redis; the host name when empty", "",
     &Options::node},
    {"port", Kind::integer, "http service port", "5912", nullptr, &Options::port},
    {"redis", Kind::string,
     "redis://[[user]:password@]host[:port][/db], or rediss://…[?cacert=FILE] for TLS, of the registry shared by "
     "several nodes; one node alone when empty",
     "", &Options::redis},
    {"resume-grace", Kind::integer,
     "seconds that a terminal session whose browser went away waits for it to come back; 0: it ends at once", "300",
     nullptr, &Options::resumeGrace},
    {"threads", Kind::integer, "event loops (threads) to run; 0: one per CPU the process may use, at most 8", "",
     nullptr, &Options::threads},
    {"users", Kind::string, "file of web users, one name:crypt-hash line each", "", &Options::users},
};

const Flag* findFlag(std::string_view name) {
  for (const Flag& flag : flags)
    if (flag.name == name) return &flag;
  return nullptr;
}

enum class NumberError { none, syntax, range };

// Decimal, "0x"/"0X" hexadecimal or "0" octal, with an optional sign. As in
// Go's strconv, digits are read in order and the first fault decides.
NumberError parseInteger(std::string_view s, std::int64_t& result) {
  // result is assigned only on success; every error return leaves it untouched.
  if (s.empty()) return NumberError::syntax;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return NumberError::syntax;
  }
  unsigned base = 10;
  if (s.front() == '0') {
    // A prefix needs at least one digit after it. "0x" alone goes to the octal branch, where 'x'
    // counts as digit 33 and is a syntax error. "0" alone leaves nothing to read and gives 0.
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t maxUnsigned = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, as ten times that is 18446744073709551620, just above the maximum.
  const std::uint64_t cutoff = maxUnsigned / base + 1;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      digit = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = static_cast<unsigned>(c - 'A') + 10;
    else
      return NumberError::syntax;
    if (digit >= base) return NumberError::syntax;
    if (n >= cutoff) return NumberError::range;
    n *= base;
    // The product fits, but the digit can still wrap the sum: 18446744073709551610 + 9 becomes 3,
    // which is less than n.
    const std::uint64_t next = n + digit;
    if (next < n) return NumberError::range;
    n = next;
  }
  // The magnitude is read unsigned because 2^63 is valid with a minus sign and out of range
  // without one.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (!negative && n >= limit) return NumberError::range;
  if (negative && n > limit) return NumberError::range;
  // Negates in unsigned arithmetic, since negating 2^63 as a signed number would overflow. Here it
  // maps to itself and converts to the lowest int64_t.
  result = negative ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
  return NumberError::none;
}

// One code point of well-formed UTF-8 (no overlong forms, no surrogates).
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& width) {
  // s must not be empty, as its first byte is read unchecked. width may already be changed when
  // nullopt is returned, so a caller must not skip by it then.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  char32_t lowest;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms of ASCII,
  // and leads above 0xF4 would pass 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    lowest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < width) return std::nullopt;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for widths 2, 3 and 4.
  // For C3 A9 that leaves 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
  char32_t r = lead & (0x7F >> width);
  for (std::size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (byte(i) & 0x3F);
  }
  // Catches the overlong forms that the lead byte does not reveal: E0 80 80 decodes to 0, below
  // the 0x800 that three bytes must reach.
  if (r < lowest || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
  return r;
}

// Non-ASCII code points that are not printable: controls, format characters,
// separators other than the ASCII blank, private use and noncharacters.
// Unassigned code points are not known here and pass as printable.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // The mask matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, char32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  // Highest digit first, padded with zeros to exactly the given count; higher bits of value are
  // dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// The value as Go's %q shows it.
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    std::size_t width = 1;
    char32_t r = c;
    if (c >= 0x80) {
      const auto decoded = decodeUtf8(s, width);
      // A byte that starts no valid sequence is escaped alone and reading resumes at the next one,
      // so a truncated E2 82 comes out as "\xe2\x82".
      if (!decoded) {
        out += "\\x";
        appendHex(out, c, 2);
        s.remove_prefix(1);
        continue;
      }
      r = *decoded;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      // Copies the original bytes instead of encoding r again; s still starts at this character
      // because it is advanced at the end of the loop.
      out.append(s.data(), width);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace

std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const Flag& flag : flags) {
    out += "  -";
    out += flag.name;
    out += flag.kind == Kind::string ? " string" : " int";
    out += "\n    \t";
    out += flag.description;
    if (!flag.defaultText.empty()) {
      out += " (default ";
      out += flag.defaultText;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

ParseResult parseFlags(const std::vector<std::string>& args, std::string_view program) {
  ParseResult result;
  const auto fail = [&](std::string complaint) {
    // Options set by earlier arguments stay in the returned result; parseCommandLine does not use
    // them unless ok() holds.
    result.output = std::move(complaint) + "\n" + usageText(program);
    return result;
  };

  for (std::size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    // The first argument without a dash, or a lone "-", ends the options. Nothing after it is
    // looked at.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" is consumed and ends the options
    }
    std::string_view name = arg.substr(dashes);
    // Refuses forms such as "---port" and "-=5", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    // Moves past the flag now, so that args[i] below is the argument that may serve as its value.
    ++i;

    std::optional<std::string_view> value;
    // Only the first '=' separates, so a value may contain more of them, as "cacert=FILE" in a
    // -redis URL does. "-cert=" gives an empty value, which differs from none: the next argument
    // is not consumed.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const Flag* flag = findFlag(name);
    if (!flag) {
      if (name == "h" || name == "help") {
        result.output = usageText(program);
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like: "-cert -key" stores "-key" as the value of cert.
      value = args[i++];
    }

    if (flag->kind == Kind::string) {
      result.options.*(flag->text) = std::string(*value);
      continue;
    }
    std::int64_t number = 0;
    switch (parseInteger(*value, number)) {
      case NumberError::none:
        result.options.*(flag->number) = number;
        break;
      case NumberError::syntax:
        return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": parse error");
      case NumberError::range:
        return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": value out of range");
    }
  }
  return result;
}

Options parseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult result = parseFlags(args, argc > 0 ? argv[0] : "");
  if (result.ok()) return std::move(result.options);

  std::string_view text = result.output;
  while (!text.empty()) {
    // A write may take only part of the text, so the rest is offered again, also after an
    // interrupting signal. Other failures end the loop, and the exit status still tells of the
    // refusal.
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  std::exit(2);
}
