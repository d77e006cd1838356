#!/usr/bin/env bash
# scripts/third-party-notices.mjs on a small web UI of its own and real Debian packages: the
# packages installed for running are there with every license file, the build tools are not;
# a library is traced to its package's copyright file (also under the merged /usr); and an
# npm package without a license file, or a file no package owns, fails instead of being left out.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gen() { node "$root/scripts/third-party-notices.mjs" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

# name version dir license-file text
package() {
  mkdir -p "$work/web/$3"
  printf '{"name": "%s", "version": "%s", "license": "MIT"}\n' "$1" "$2" >"$work/web/$3/package.json"
  [[ -n "$4" ]] && printf '%s\r\n' "$5" >"$work/web/$3/$4"
  return 0
}
mkdir -p "$work/web"
cat >"$work/web/package-lock.json" <<'EOF'
{"name": "w", "lockfileVersion": 3, "packages": {
  "": {"name": "w", "dependencies": {"runtime-a": "1"}},
  "node_modules/runtime-a": {"version": "1.0.0", "license": "MIT"},
  "node_modules/@scope/runtime-b": {"version": "2.0.0", "license": "MIT"},
  "node_modules/runtime-a/node_modules/nested-c": {"version": "3.0.0", "license": "MIT"},
  "node_modules/build-tool": {"version": "4.0.0", "dev": true, "license": "MIT"},
  "node_modules/test-helper": {"version": "5.0.0", "devOptional": true, "license": "MIT"},
  "node_modules/other-platform": {"version": "6.0.0", "optional": true, "license": "MIT"}
}}
EOF
package runtime-a 1.0.0 node_modules/runtime-a LICENSE "Copyright A-holder"
printf 'Extra NOTICE of A\n' >"$work/web/node_modules/runtime-a/NOTICE"
package @scope/runtime-b 2.0.0 node_modules/@scope/runtime-b LICENCE.md "Copyright B-holder"
package nested-c 3.0.0 node_modules/runtime-a/node_modules/nested-c COPYING "Copyright C-holder"
package build-tool 4.0.0 node_modules/build-tool LICENSE "Copyright build-tool-holder"
package test-helper 5.0.0 node_modules/test-helper LICENSE "Copyright helper-holder"

# Linker names as the build passes them; dpkg has zlib under /lib, the merged /usr's other name.
lib=$(pkg-config --variable=libdir libsodium)/libsodium.so
zlib=$(gcc -print-file-name=libz.so)
[[ -e "$lib" && -e "$zlib" ]] || fail "libsodium and zlib are expected on the build machine"
sodium_pkg=$(dpkg-query -S "$(readlink -f "$lib")" | cut -d: -f1)
zlib_pkg=zlib1g

gen "$work/out.txt" "$work/web" "$lib" "$zlib" /usr/include/sodium.h || fail "the generator failed"
out=$(cat "$work/out.txt")
for want in "  runtime-a 1.0.0 (MIT)" "  @scope/runtime-b 2.0.0 (MIT)" "  nested-c 3.0.0 (MIT)" \
  "Copyright A-holder" "Extra NOTICE of A" "Copyright B-holder" "Copyright C-holder" \
  "/usr/share/doc/$zlib_pkg/copyright"; do
  grep -qF -- "$want" <<<"$out" || fail "missing: $want"
done
for unwanted in build-tool test-helper other-platform $'\r'; do
  grep -qF -- "$unwanted" <<<"$out" && fail "should not be there: $(printf %q "$unwanted")"
done
# The copyright files whole, each once: the library and its headers' package share one text.
grep -qE "^  libsodium-dev [^,]+, $sodium_pkg [^,]+\$" <<<"$out" || fail "libsodium's packages are not listed together"
for pkg in "$sodium_pkg" "$zlib_pkg"; do
  first=$(sed -n '/[^[:space:]]/{p;q}' "/usr/share/doc/$pkg/copyright")
  last=$(sed -n '/[^[:space:]]/h; ${x;p}' "/usr/share/doc/$pkg/copyright" | sed 's/[[:space:]]*$//')
  grep -qF -- "$first" <<<"$out" || fail "$pkg: first line missing"
  grep -qF -- "$last" <<<"$out" || fail "$pkg: last line missing"
done
count=$(grep -cxF -- "$(grep -m 1 '^Upstream-Name:' "/usr/share/doc/$sodium_pkg/copyright")" <<<"$out")
((count == 1)) || fail "libsodium's copyright text appears $count times"

# Each of these must fail the build, naming what is missing.
rm "$work/web/node_modules/@scope/runtime-b/LICENCE.md"
if msg=$(gen "$work/bad.txt" "$work/web" 2>&1); then fail "a package without a license file was accepted"; fi
grep -qF "@scope/runtime-b ships no license file" <<<"$msg" || fail "unexpected message: $msg"
printf 'x\n' >"$work/web/node_modules/@scope/runtime-b/LICENSE"
rm -r "$work/web/node_modules/runtime-a/node_modules/nested-c"
if msg=$(gen "$work/bad.txt" "$work/web" 2>&1); then fail "a package that is not installed was accepted"; fi
grep -qF "nested-c is not installed" <<<"$msg" || fail "unexpected message: $msg"
package nested-c 3.0.0 node_modules/runtime-a/node_modules/nested-c COPYING "Copyright C-holder"
printf 'local\n' >"$work/unowned.so"
if msg=$(gen "$work/bad.txt" "$work/web" "$work/unowned.so" 2>&1); then fail "an unowned file was accepted"; fi
grep -qF "no Debian package owns $work/unowned.so" <<<"$msg" || fail "unexpected message: $msg"
[[ ! -e "$work/bad.txt" ]] || fail "a failed run wrote its output"
echo "1 passed, 0 failed"
