#!/usr/bin/env bash
# Installs what building and testing need on Debian 12; quiet and quick when nothing is missing.
# --test adds what the tests need; --bench adds that and the benchmarks' reference programs;
# --fuzz adds the fuzz build's compiler (clang 19 with its libFuzzer and sanitizer runtimes: clang 14
# and 16 refuse libstdc++ 12's std::expected).
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev sqlite3 libsodium-dev nlohmann-json3-dev libasio-dev libspdlog-dev libfmt-dev
  libssh-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libcurl4-gnutls-dev
  libsecret-1-dev libicu-dev libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev brotli
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nodejs
)
TEST_PACKAGES=(
  openssh-server openssh-client openssh-sftp-server xvfb xauth webkit2gtk-driver
  dbus dbus-x11 gnome-keyring libsecret-tools minisign curl procps iproute2
  clang-format-14
)

# The reference terminals of the whole-program benchmarks (bench/terminal_bench.cpp).
BENCH_PACKAGES=(xterm python3-gi gir1.2-vte-2.91 gir1.2-gtk-3.0)

# The fuzz build (scripts/fuzz.sh).
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev)

want=("${APT_PACKAGES[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${TEST_PACKAGES[@]}"); fi
if [[ "${1:-}" == "--fuzz" ]]; then want+=("${FUZZ_PACKAGES[@]}"); fi
if [[ "${1:-}" == "--bench" ]]; then want+=("${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm ships with the nodejs package where node comes from its upstream repository.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end packages, pinned by the lock file.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/webui/package.json" ]]; then
  if [[ ! -d "$root/webui/node_modules" || "$root/webui/package-lock.json" -nt "$root/webui/node_modules/.package-lock.json" ]]; then
    (cd "$root/webui" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
