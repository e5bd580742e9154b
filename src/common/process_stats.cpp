/*
 * Reads the process's own figures from /proc and system calls and adds them to an exposition.
 * writeProcessStats() takes its raw numbers from one line of /proc/self/stat, then converts ticks
 * to seconds and pages to bytes. Nothing is cached, so each call reads the files again.
 */
#include "common/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "common/exposition.hpp"

namespace {

// Reads to the end of the stream instead of asking for a size, because files in /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string readProc(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint64_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  uint64_t n = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // less the one that reads the folder
}

// Seconds since the epoch at which the system booted, or 0 when no "btime" line is found.
double bootTime() {
  std::istringstream stat(readProc("/proc/stat"));
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double t = 0;
      stat >> t;
      return t;
    }
    // A line longer than 4096 bytes takes several rounds; its leftover numbers are read as keys
    // and match nothing.
    stat.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

void writeProcessStats(Exposition& e) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // proc(5): the fields after the command's closing parenthesis, from the 3rd on.
  std::string stat = readProc("/proc/self/stat");
  // The command name may itself hold spaces and parentheses, so the search is for the last ')'. In
  // "42 (a) b) S 1" the fields then start at "S".
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  // `i` is the field's number in proc(5). Fields 14, 15 and 22 are in clock ticks, 23 in bytes and
  // 24 in pages.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
    if (i == 22) start = std::stod(field);
    if (i == 23) vsize = std::stod(field);
    if (i == 24) {
      rss = std::stod(field);
      break;
    }
  }
  e.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  e.sample("process_cpu_seconds_total", "", (utime + stime) / ticks);
  e.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  e.sample("process_resident_memory_bytes", "", rss * page);
  e.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  e.sample("process_virtual_memory_bytes", "", vsize);
  e.family("process_open_fds", "gauge", "Number of open file descriptors.");
  e.sample("process_open_fds", "", openDescriptors());
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    e.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    e.sample("process_max_fds", "", static_cast<uint64_t>(limit.rlim_cur));
  }
  e.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  // The start is counted in ticks since boot: at 100 ticks a second, 12345 means 123.45 s after
  // bootTime().
  e.sample("process_start_time_seconds", "", bootTime() + start / ticks);
}
