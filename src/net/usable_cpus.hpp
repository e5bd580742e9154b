#pragma once
// How many CPUs this process may keep busy: the CPUs its affinity mask allows,
// fewer when a cgroup (v2) quota in cpu.max grants less time than that.

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct UsableCpus {
  unsigned allowed = 1;         // CPUs in the affinity mask
  std::optional<double> quota;  // CPUs' worth of time the tightest cpu.max grants; none: no limit
  unsigned count() const;       // at least 1
};

UsableCpus usableCpus();

// The CPUs' worth that one cpu.max text ("QUOTA PERIOD" or "max PERIOD") grants; none for "max" or a malformed text.
std::optional<double> cpuMaxQuota(std::string_view text);

// The tightest quota from `cgroupRoot` (the cgroup v2 mount) along the path
// that /proc/self/cgroup's "0::" line names, from the process's own group up.
std::optional<double> cgroupQuota(const std::string& cgroupRoot, std::string_view procSelfCgroup);

}  // namespace http
