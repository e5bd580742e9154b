/*
 * Forks a child that takes on the user's identity before it runs the work, while the parent passes
 * the pid to ctx.children.
 */
#include "worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::shared_ptr<ChildExit> forkWorker(AgentContext& ctx, const Identity& user, int in, int out,
                                      const std::function<int()>& work) {
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    resetChildSignals();
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : devnull, 0);
    ::dup2(out >= 0 ? out : devnull, 1);
    // Comes after both dup2 calls, since `in` and `out` may themselves be among the descriptors
    // closed here.
    closeFdsFrom(3);
    ::umask(077);
    if (::chdir("/") != 0 || !becomeUser(user)) ::_exit(126);
    ::_exit(work());
  }
  return ctx.children.watch(pid);
}
