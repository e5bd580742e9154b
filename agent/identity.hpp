#pragma once
// Whose rights a child process runs with, and the helpers every forked child needs.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string name;
  std::string home;
  std::string shell;
};

// The agent's own user, as it runs.
Identity ownIdentity();
// A user of the password database, with the groups it belongs to.
std::optional<Identity> identityOf(uid_t uid);
std::optional<Identity> identityOf(const std::string& name);

// In a forked child: take on `id`'s user, group and supplementary groups for
// good. A process that is not root can only stay itself. False on failure.
bool becomeUser(const Identity& id);

// In a forked child, first thing: default dispositions and an empty mask,
// since the parent's handlers would write into its own signal pipe.
void resetChildSignals();
// Closes every descriptor from `lowest` on.
void closeFdsFrom(int lowest);
