#!/usr/bin/env bash
# Configures and builds into build/ (Ninja). Extra arguments go to cmake's configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
# Ninja's status, not grep's: grep fails when there is nothing to print.
set +e
ninja -C build --quiet 2>&1 | grep -v '^ninja: no work to do'
status=${PIPESTATUS[0]}
set -e
exit "$status"
