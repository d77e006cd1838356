#pragma once
// Keeping the process's memory (unlocked keys, typed passwords) out of core files and away from
// other processes of the same user.
#include "util/error.hpp"

namespace bc::process {

// Marks the process as not dumpable (no core file; no ptrace attach and no reading of its memory
// or /proc entries by other unprivileged processes) and sets its core-file size limit to 0, so
// that a crash reporter honouring the limit keeps nothing either. Release builds call it at
// start; test builds stay dumpable, since the end-to-end harness reads the program's /proc
// entries (environment, open sockets).
Status exclude_from_core_dumps();

}  // namespace bc::process
