#!/usr/bin/env bash
# Configures and builds with Ninja, in one of two build trees:
#   scripts/build.sh [--test]  build/: the test build (BC_TEST_BUILD=ON): the program with its test
#                              facilities (automation, developer tools, __test_* operations), the
#                              tools, tests and benchmarks;
#   scripts/build.sh --app     build/app: the program as users run it (BC_TEST_BUILD=OFF), and
#                              nothing else.
# Further arguments go to cmake's configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=build test_build=ON targets=()
case "${1:-}" in
  --test) shift ;;
  --app)
    shift
    dir=build/app test_build=OFF targets=(brindlecrest)
    ;;
esac
# A tree not yet configured, or configured the other way, is configured for its flavour.
if [[ ! -f $dir/build.ninja ]] || ! grep -qx "BC_TEST_BUILD:BOOL=$test_build" "$dir/CMakeCache.txt"; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_TEST_BUILD="$test_build" "$@" >/dev/null
fi
# Ninja's status, not grep's: grep fails when there is nothing to print.
set +e
ninja -C "$dir" --quiet "${targets[@]}" 2>&1 | grep -v '^ninja: no work to do'
status=${PIPESTATUS[0]}
set -e
exit "$status"
