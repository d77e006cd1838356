/*
 * Makes the process non-dumpable, then sets its core-file limit to zero; the first failure ends
 * the call.
 */
#include "lib/process.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace bc::process {

Status exclude_from_core_dumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail(AppError::io(std::string("could not make the process non-dumpable: ") + std::strerror(errno)));
  // Soft and hard limit are both 0, so an unprivileged process cannot raise the limit again later.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    return fail(AppError::io(std::string("could not turn off core files: ") + std::strerror(errno)));
  return {};
}

}  // namespace bc::process
