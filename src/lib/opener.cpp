/*
 * Sends each open request to the installed opener, or to a spawned xdg-open when none is set; one
 * mutex guards the shared opener slot.
 */
#include "lib/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace bc::opener {
namespace {

std::mutex mu;
OpenFn& current() {
  static OpenFn fn;
  return fn;
}

// xdg-open hands the target to the desktop and returns, so waiting for it is short.
Status xdg_open(const std::string& target) {
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0)
    return fail(AppError::validation(std::string("could not start xdg-open: ") + std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(AppError::validation("xdg-open could not open " + target));
  return {};
}

}  // namespace

// The opener is copied under the lock and called after its release, so an opener that is slow or
// calls set does not block on mu.
Status open(const std::string& target) {
  OpenFn fn;
  {
    std::lock_guard lock(mu);
    fn = current();
  }
  return fn ? fn(target) : xdg_open(target);
}

// An empty function brings xdg-open back.
void set(OpenFn fn) {
  std::lock_guard lock(mu);
  current() = std::move(fn);
}

}  // namespace bc::opener
