#!/usr/bin/env bash
# Installs what is missing, builds the test build (build/, BC_TEST_BUILD=ON), and runs every test
# (unit, integration, e2e).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" --test
bash "$root/scripts/build.sh" --test
cd "$root"
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 "$@"
