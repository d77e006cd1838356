#!/usr/bin/env bash
# Builds the tests under the sanitizers, each in a build directory of its own, and runs them:
#   build-asan/ (BC_SANITIZE=address,undefined): the unit and integration labels;
#   build-tsan/ (BC_SANITIZE=thread): the SSH, SFTP, forward, transfer and peer-network (QUIC node,
#   sync, server) tests, where threads meet.
# scripts/sanitize.sh [asan|tsan]... runs the named ones (both by default). Exits non-zero when a
# build fails or a sanitizer reports anything (every report is an error: halt_on_error).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh --test >/dev/null

jobs=${BC_SANITIZE_JOBS:-3}
which=("$@")
((${#which[@]})) || which=(asan tsan)
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

# The test programs of the given ctest labels (and the tools the integration tests run).
build_tests() {
  local dir=$1 pattern=$2
  local targets
  targets=$(ninja -C "$dir" -t targets all | sed -n -E 's/^([A-Za-z0-9_.-]+): (phony|CXX_EXECUTABLE_LINKER).*/\1/p' |
    grep -E "$pattern" | sort -u)
  # shellcheck disable=SC2086
  ninja -C "$dir" -j "$jobs" $targets
}

status=0
for kind in "${which[@]}"; do
  case "$kind" in
    asan)
      dir=build-asan
      cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_TEST_BUILD=ON \
        -DBC_SANITIZE=address,undefined "${launcher[@]}" >/dev/null
      build_tests "$dir" '^(unit_|integration_|fuzz_.*_replay$|bc-invoke$|bc-store-writer$|brindlecrest-relay$)'
      export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
      export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
      ctest --test-dir "$dir" -L 'unit|integration' -E '_NOT_BUILT|^(format_|third_party|webui_)' \
        --output-on-failure -j "$jobs" --timeout 900 || status=1
      ;;
    tsan)
      dir=build-tsan
      cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_TEST_BUILD=ON \
        -DBC_SANITIZE=thread "${launcher[@]}" >/dev/null
      build_tests "$dir" '^(unit_(sftp|socks|ssh|forward|net|memory_transport).*|integration_(ssh|sftp|transfer|quic|net).*|bc-invoke)$'
      export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
      # Only the programs built above have tests to run; the others stand as *_NOT_BUILT, and the
      # corpus replays are not built here. The gigabyte transfers take the same paths as the
      # smaller ones, at a size that thread checking slows past their deadlines.
      ctest --test-dir "$dir" -L 'unit|integration' \
        -E '_NOT_BUILT|^(format_|third_party|webui_|fuzz_replay)|Bytes1073741824|ASessionsTransfersAreCancelledTogether' \
        --output-on-failure -j "$jobs" --timeout 900 || status=1
      ;;
    *)
      echo "usage: $0 [asan|tsan]..." >&2
      exit 2
      ;;
  esac
done
exit $status
