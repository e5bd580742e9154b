#pragma once
// Keeping together everything one command starts, so that its time-out ends
// all of it, children that called setsid or forked twice included. Where the
// agent may make cgroups (cgroup v2, as root or delegated) each command runs
// in a group of its own, ended with cgroup.kill. Elsewhere a keeper process
// stands between the agent and the command as a child subreaper: every
// process of the command that loses its parent becomes the keeper's, and
// the keeper ends them all when told to.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Containment {
 public:
  // Finds the agent's own cgroup v2 group and checks that groups can be made
  // in it; removes empty groups an earlier agent left there.
  static Containment probe();
  // The process's one, probed when first asked for.
  static std::shared_ptr<Containment> shared();

  bool usesCgroups() const { return !base_.empty(); }
  std::string describe() const;
  // A fresh group for one command; empty when none could be made (the
  // command then runs under a keeper).
  std::string newGroup();
  // Ends every process still in `group` (when `kill`) and removes the group,
  // now or, while processes are still leaving it, at a later call.
  void releaseGroup(const std::string& group, bool kill);

 private:
  void removeLeftovers();
  std::string base_;  // the agent's own group's directory; empty: no cgroups
  unsigned next_ = 0;
  std::vector<std::string> leftover_;  // released groups not yet empty
};

// In the forked command child, before anything else: moves itself into `group`.
bool joinGroup(const std::string& group);

// In a forked child: becomes the keeper of the command that `start` runs in a
// child of its own (`start` never returns). Exits with the command's exit
// status, or 128 + its signal; on SIGTERM ends the command and every process
// it left behind, then exits with 137.
[[noreturn]] void keepCommand(const std::function<void()>& start);
