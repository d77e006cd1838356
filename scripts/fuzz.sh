#!/usr/bin/env bash
# Runs one fuzz target for a while: scripts/fuzz.sh NAME SECONDS [libFuzzer options...]
# Builds the targets with clang 19 and libFuzzer (ASan and UBSan) into build-fuzz/, then fuzzes
# fuzz/<NAME>.cpp starting from its seed corpus and regressions. New inputs go to
# build-fuzz/corpus/NAME (the seeds are never rewritten); a failing input is written to
# build-fuzz/artifacts/NAME/ and belongs in fuzz/regressions/NAME/ once the fault is mended.
# `scripts/fuzz.sh --list` names the targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [[ "${1:-}" == "--list" ]]; then
  for f in fuzz/*.cpp; do basename "$f" .cpp; done
  exit 0
fi
if (($# < 2)); then
  echo "usage: $0 NAME SECONDS [libFuzzer options...] | $0 --list" >&2
  exit 2
fi
name=$1
seconds=$2
shift 2
if [[ ! -f "fuzz/$name.cpp" ]]; then
  echo "no fuzz target fuzz/$name.cpp (see $0 --list)" >&2
  exit 2
fi

bash scripts/deps.sh --fuzz
jobs=${BC_FUZZ_JOBS:-3}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The rest of the program comes from the ordinary build's core library (build/, as scripts/build.sh).
core_build=${BC_CORE_BUILD_DIR:-build}
if [[ ! -f "$core_build/build.ninja" ]]; then
  cmake -S . -B "$core_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_TEST_BUILD=ON "${launcher[@]}" >/dev/null
fi
ninja -C "$core_build" -j "$jobs" bc_core
build=${BC_FUZZ_BUILD_DIR:-build-fuzz}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_FUZZ=ON -DBC_BUILD_WEBUI=OFF \
    -DBC_FUZZ_CORE_LIBRARY="$root/$core_build/libbc_core.a" \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" >/dev/null
fi
ninja -C "$build" -j "$jobs" "fuzz_$name"

work="$build/corpus/$name"
artifacts="$build/artifacts/$name"
mkdir -p "$work" "$artifacts" "fuzz/corpus/$name"
inputs=("$work" "fuzz/corpus/$name")
[[ -d "fuzz/regressions/$name" ]] && inputs+=("fuzz/regressions/$name")
exec "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1 \
  -rss_limit_mb=2048 -timeout=10 "$@" "${inputs[@]}"
