/*
 * Formats log lines, makes control characters visible and writes them to the terminal or to a
 * file. The Logger functions take the time, expand the format and hand both to output(), which
 * builds the line under a lock and passes it to VakuLog::Write(). ProcessLog forwards to the one
 * logger that processLogger() keeps. diagnostic() and reportEscaped() go round the logger and
 * write straight to standard error.
 */
#include "common/rlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// In bytes. It is compared before a line is added, so the file can end up past it by that line.
constexpr off_t sizeLimit = 1048576;

// Stops quietly on the first error: nobody is told about a lost line.
void writeAll(int fd, std::string_view bytes) {
  // write() may take just part of the bytes; the loop goes on with the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes without a terminating zero and returns the place after the last digit, so that calls can
// be chained. 7 gives "07".
char* putTwoDigits(char* out, int value) {
  *out++ = static_cast<char>('0' + value / 10 % 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

// Collects the digits from the lowest up, pads to four and copies them out in reverse: 987 is
// stored as 7, 8, 9, 0 and comes out as "0987".
char* putYear(char* out, int year) {
  if (year < 0) {
    *out++ = '-';
    year = -year;
  }
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + year % 10);
    year /= 10;
  } while (year > 0);
  while (count < 4) digits[count++] = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

// The text has no terminating zero, so `size` must go with it. A four-digit year makes 20 bytes,
// the closing space included.
struct Stamp {
  char text[40];
  std::size_t size;
};

Stamp makeStamp(std::time_t when) {
  std::tm t{};
  // The reentrant form is needed because threads make their stamps before they take the logger's
  // lock.
  localtime_r(&when, &t);
  Stamp stamp;
  char* p = putYear(stamp.text, t.tm_year + 1900);
  *p++ = '/';
  p = putTwoDigits(p, t.tm_mon + 1);
  *p++ = '/';
  p = putTwoDigits(p, t.tm_mday);
  *p++ = ' ';
  p = putTwoDigits(p, t.tm_hour);
  *p++ = ':';
  p = putTwoDigits(p, t.tm_min);
  *p++ = ':';
  p = putTwoDigits(p, t.tm_sec);
  *p++ = ' ';
  stamp.size = static_cast<std::size_t>(p - stamp.text);
  return stamp;
}

// Expands a printf format to a string of any length. Up to 511 bytes fit the buffer on the stack;
// longer text is formatted a second time into a string of the measured size. A format error gives
// an empty message.
std::string formatMessage(const char* format, va_list args) {
  char small[512];
  va_list copy;
  // The first pass uses up the list it is given, so it works on a copy and leaves `args` for the
  // second.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n), '\0');
  // The extra byte is for the terminating zero, which lands on the string's own.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

bool endsInLineFeed(std::string_view message) { return !message.empty() && message.back() == '\n'; }

}  // namespace

VakuLog::VakuLog(std::string file) : file(std::move(file)) {}

// Writes one finished line. Standard output is what gets tested, but a terminal's line goes to
// standard error. Otherwise the file is opened and closed for each line, so one that was moved or
// deleted is made anew at the next line. An empty file name or a failed open drops the line.
void VakuLog::Write(std::string_view bytes) {
  // Asked anew for every line: the terminal may come and go.
  if (::isatty(STDOUT_FILENO)) {
    writeAll(STDERR_FILENO, bytes);
    return;
  }
  if (file.empty()) return;

  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;

  // When the size cannot be read the line is still written, unemptied.
  struct stat info;
  // The whole content goes, not just the oldest lines: a file of 1048577 bytes is left with this
  // one line, while one of exactly 1048576 still grows. O_APPEND makes the write start at the new
  // end.
  if (::fstat(fd, &info) == 0 && info.st_size > sizeLimit) {
    [[maybe_unused]] const int ignored = ::ftruncate(fd, 0);
  }
  writeAll(fd, bytes);
  ::close(fd);
}

std::string logStamp(std::time_t when) {
  const Stamp stamp = makeStamp(when);
  return std::string(stamp.text, stamp.size);
}

// Writes to standard error even when the log goes to a file, and takes no lock. The line is built
// first so that it normally leaves in a single write.
void diagnostic(std::string_view message) {
  const Stamp stamp = makeStamp(std::time(nullptr));
  std::string line;
  line.reserve(stamp.size + message.size() + 1);
  line.append(stamp.text, stamp.size);
  if (endsInLineFeed(message)) message.remove_suffix(1);
  appendEscaped(line, message);
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

namespace rlog_detail {

void appendSigned(std::string& out, long long value) {
  // Enough for the longest value, 20 characters with its sign.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendUnsigned(std::string& out, unsigned long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The shortest digits that read back as the same value; exponent form when
// the decimal exponent is below -4 or at least 6, as "%v" does in Go.
void appendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char text[64];
  // Without a precision to_chars gives the shortest exact form, and its exponent then decides the
  // layout. 123456 gives 1.23456e+05, exponent 5, and is rewritten as 123456; 1234567 gives
  // 1.234567e+06 and stays so.
  auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(text, static_cast<std::size_t>(end - text));
  std::string_view exponentText = scientific.substr(scientific.find('e') + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out += scientific;
    return;
  }
  // This overwrites the buffer that `scientific` points into, so that view must not be used after
  // it.
  end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  out.append(text, end);
}

}  // namespace rlog_detail

Logger::Logger(VakuLog sink) : sink(std::move(sink)) {}

void Logger::printf(const char* format, ...) {
  // Taken before formatting and before any wait for the lock, so the stamp tells when the call was
  // made; lines from several threads may therefore stand slightly out of order.
  const std::time_t when = std::time(nullptr);
  va_list args;
  va_start(args, format);
  const std::string message = formatMessage(format, args);
  va_end(args);
  output(when, message);
}

// Uses up `args`; the caller still has to call va_end on it.
void Logger::vprintf(const char* format, va_list args) {
  const std::time_t when = std::time(nullptr);
  output(when, formatMessage(format, args));
}

void Logger::fatalf(const char* format, ...) {
  const std::time_t when = std::time(nullptr);
  va_list args;
  va_start(args, format);
  const std::string message = formatMessage(format, args);
  va_end(args);
  fatalLine(when, message);
}

void Logger::output(std::time_t when, std::string_view message) {
  const Stamp stamp = makeStamp(when);
  // A line feed of the caller's own at the very end is the line's end; any
  // other control character came from outside and is shown, never obeyed.
  if (endsInLineFeed(message)) message.remove_suffix(1);
  // The lock covers both the shared `line` buffer, reused from call to call, and the write, so
  // lines of different threads do not mix.
  std::lock_guard lock(mutex);
  line.assign(stamp.text, stamp.size);
  appendEscaped(line, message);
  line += '\n';
  sink.Write(line);
}

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. An escape byte, 0x1b,
// becomes \x1b.
void appendEscaped(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
  }
}

void Logger::fatalLine(std::time_t when, std::string_view message) {
  output(when, message);
  // The line is already in the system's hands and the file closed; exit at
  // once, without running destructors under threads that still serve.
  ::_exit(1);
}

Logger& processLogger() {
  // Never destroyed, so that a line logged during exit still finds it.
  static Logger& logger = *new Logger(VakuLog("/var/log/vaku.log"));
  return logger;
}

void ProcessLog::printf(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  processLogger().vprintf(format, args);
  va_end(args);
}

// Formats here and calls fatalLine(), because Logger::fatalf() takes variable arguments and cannot
// be handed a va_list.
void ProcessLog::fatalf(const char* format, ...) const {
  const std::time_t when = std::time(nullptr);
  va_list args;
  va_start(args, format);
  const std::string message = formatMessage(format, args);
  va_end(args);
  processLogger().fatalLine(when, message);
}

// `e` must hold an exception, since rethrowing a null pointer is undefined; reportEscaped() tests
// for that first.
std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void reportEscaped(std::string_view where, std::exception_ptr e) {
  if (e) diagnostic(std::string(where) + ": " + exceptionText(e));
}
