#!/usr/bin/env bash
# Installs what is missing, builds the program as users run it (build/app, without the test
# build's automation, developer tools and test operations), and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" --app
exec "$root/build/app/brindlecrest" "$@"
