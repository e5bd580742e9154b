/*
 * Works out how many CPUs the process may keep busy. usableCpus gathers the affinity mask and the
 * tightest cgroup v2 quota, and count combines them into a whole number of at least one.
 */
#include "net/usable_cpus.hpp"

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace http {

namespace {

// A file that cannot be opened gives an empty text, which cpuMaxQuota takes as no limit.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// With 8 CPUs allowed, a quota of 1.5 gives 2 and 0.5 gives 1. The small subtraction keeps
// rounding noise just above 2.0 from becoming 3.
unsigned UsableCpus::count() const {
  unsigned n = allowed;
  // A quota of 1.5 CPUs keeps two threads busy half the time each: round up.
  if (quota) n = std::min<unsigned>(n, static_cast<unsigned>(std::ceil(*quota - 1e-9)));
  return std::max(n, 1u);
}

// "150000 100000" gives 1.5; "max 100000", an empty text or a malformed number gives none.
std::optional<double> cpuMaxQuota(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  std::istringstream in(line);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || period <= 0 || quota == "max") return std::nullopt;
  char* end = nullptr;
  long long q = std::strtoll(quota.c_str(), &end, 10);
  if (*end != '\0' || q <= 0) return std::nullopt;
  return static_cast<double>(q) / static_cast<double>(period);
}

std::optional<double> cgroupQuota(const std::string& cgroupRoot, std::string_view procSelfCgroup) {
  std::string path;
  bool found = false;
  for (size_t at = 0; at < procSelfCgroup.size();) {
    size_t end = procSelfCgroup.find('\n', at);
    if (end == std::string_view::npos) end = procSelfCgroup.size();
    std::string_view line = procSelfCgroup.substr(at, end - at);
    if (line.starts_with("0::")) {
      path = std::string(line.substr(3));
      found = true;
    }
    at = end + 1;
  }
  if (!found) return std::nullopt;  // no cgroup v2 hierarchy
  std::optional<double> tightest;
  // A limit on an ancestor binds its children too, so "/a/b" is read at /a/b, /a and the root, and
  // the smallest quota wins.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (auto q = cpuMaxQuota(fileText(cgroupRoot + path + "/cpu.max")); q && (!tightest || *q < *tightest))
      tightest = q;
    if (path.empty()) break;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
  return tightest;
}

UsableCpus usableCpus() {
  UsableCpus cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cpus.allowed = static_cast<unsigned>(CPU_COUNT(&set));
  else
    cpus.allowed = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when it does not know.
  cpus.allowed = std::max(cpus.allowed, 1u);
  cpus.quota = cgroupQuota("/sys/fs/cgroup", fileText("/proc/self/cgroup"));
  return cpus;
}

}  // namespace http
