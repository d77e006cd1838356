// Keeping the program's memory out of core files: checked in a child process, so the test runner
// itself stays dumpable.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/process.hpp"

namespace bc {
namespace {

// What the child found, one bit per failed check.
enum Failed { kCall = 1, kDumpable = 2, kSoftLimit = 4, kHardLimit = 8, kRaised = 16 };

int excluded_child() {
  int failed = 0;
  if (!process::exclude_from_core_dumps()) failed |= kCall;
  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failed |= kDumpable;
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  if (core.rlim_cur != 0) failed |= kSoftLimit;
  if (core.rlim_max != 0) failed |= kHardLimit;
  // The limit cannot be raised again by the process (only lowered limits are kept).
  const rlimit again{RLIM_INFINITY, RLIM_INFINITY};
  if (::geteuid() != 0 && ::setrlimit(RLIMIT_CORE, &again) == 0) failed |= kRaised;
  return failed;
}

TEST(CoreDumps, AnExcludedProcessIsNotDumpableAndHasNoCoreLimit) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "a test process starts dumpable";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(excluded_child());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace bc
