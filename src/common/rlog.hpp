#pragma once
// The process logger `rlog` and its sink. This folder (common/) holds what
// every part of the server and the agent share: the logger, the command-line
// parser, JSON text, the version and whole-file reading. It includes nothing
// of the project outside itself.

#include <cstdarg>
#include <ctime>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

// Where log lines go: standard error while standard output is a terminal,
// otherwise appended to `file`, which is emptied once it has grown past 1 MiB.
// Keeps no state between lines and never reports a failure.
class VakuLog {
 public:
  explicit VakuLog(std::string file);

  void Write(std::string_view bytes);

 private:
  std::string file;  // empty: lines are written only to a terminal
};

// "YYYY/MM/DD HH:MM:SS " in local time: the stamp in front of every line.
std::string logStamp(std::time_t when);

// `text` with every control character written as an escape (\n, \r, \t,
// \xHH): no outside text can start a log line of its own. Every logger line
// passes through it.
void appendEscaped(std::string& out, std::string_view text);

// The HTTP layer's own diagnostics: the same stamp, straight to standard
// error, never through the sink.
void diagnostic(std::string_view message);

// The text of an exception that escaped a task, whatever its type.
std::string exceptionText(std::exception_ptr e);
// A completion handler for co_spawn: an escaped exception becomes one
// diagnostic line "where: text"; nothing ends the process.
void reportEscaped(std::string_view where, std::exception_ptr e);

namespace rlog_detail {

void appendSigned(std::string& out, long long value);
void appendUnsigned(std::string& out, unsigned long long value);
void appendFloat(std::string& out, double value);

// An operand's default text.
template <class T>
void appendOperand(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += value;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    appendSigned(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    appendUnsigned(out, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    appendFloat(out, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (requires { value.message(); }) {  // error codes
    out += value.message();
  } else if constexpr (requires { value.what(); }) {  // exceptions
    out += value.what();
  } else {
    std::ostringstream text;
    text << value;
    out += text.str();
  }
}

// The operands' texts with a blank between every two.
template <class... T>
std::string joinOperands(const T&... operands) {
  std::string out;
  bool first = true;
  [[maybe_unused]] auto add = [&](const auto& operand) {
    if (!first) out += ' ';
    first = false;
    appendOperand(out, operand);
  };
  (add(operands), ...);
  return out;
}

}  // namespace rlog_detail

// A line logger over a sink: every call stamps the time, builds one whole
// line and hands it to the sink once, under the logger's own lock.
class Logger {
 public:
  explicit Logger(VakuLog sink);

  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // The operands' default texts with a blank between every two.
  template <class... T>
  void println(const T&... operands) {
    const std::time_t when = std::time(nullptr);
    output(when, rlog_detail::joinOperands(operands...));
  }

  // Writes the operand's text as a line, then ends the process with status 1.
  template <class T>
  [[noreturn]] void fatal(const T& operand) {
    const std::time_t when = std::time(nullptr);
    fatalLine(when, rlog_detail::joinOperands(operand));
  }
  [[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The whole line for a message stamped `when`, written once.
  void output(std::time_t when, std::string_view message);
  [[noreturn]] void fatalLine(std::time_t when, std::string_view message);

 private:
  std::mutex mutex;
  std::string line;  // reused under `mutex`
  VakuLog sink;
};

// The process logger's one instance, over "/var/log/vaku.log"; never destroyed.
Logger& processLogger();

// `rlog` forwards to processLogger(). It is a constant, so it is usable from
// any static initialiser and at exit.
class ProcessLog {
 public:
  void printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  template <class... T>
  void println(const T&... operands) const {
    processLogger().println(operands...);
  }

  template <class T>
  [[noreturn]] void fatal(const T& operand) const {
    processLogger().fatal(operand);
  }
  [[noreturn]] void fatalf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

inline constexpr ProcessLog rlog{};
