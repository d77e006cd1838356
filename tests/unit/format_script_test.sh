#!/usr/bin/env bash
# scripts/format.sh on a small copy of the tree (no git): --check names each unformatted C++ and
# TypeScript file and fails without touching them; a plain run fixes them so --check then passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/scripts" "$work/src/util" "$work/tests/unit" "$work/webui/src"
cp "$root/scripts/format.sh" "$work/scripts/"
cp "$root/.clang-format" "$work/"
cp "$root/webui/.prettierrc" "$root/webui/.prettierignore" "$work/webui/"
ln -s "$root/webui/node_modules" "$work/webui/node_modules"

printf '#include "util/b.hpp"\n\nnamespace bc {\nint  f( ) {return 1;}\n}  // namespace bc\n' >"$work/src/util/a.cpp"
printf '#include <vector>\n#include "util/a.hpp"\n#include "util/b.hpp"\n\nnamespace bc {}  // namespace bc\n' \
  >"$work/src/util/b.cpp"
printf '#include <gtest/gtest.h>\n\nTEST(A, B) { EXPECT_EQ(1, 1); }\n' >"$work/tests/unit/a_test.cpp"
printf 'export const f = (a:number)=>{ return a+1 }\n' >"$work/webui/src/a.ts"
printf '.a { color: red; } .b { color: blue; }\n' >"$work/webui/src/a.css"
mkdir "$work/.before"
cp -r "$work/src" "$work/.before/src"
cp -r "$work/webui/src" "$work/.before/web"

fail() { echo "FAIL: $*"; exit 1; }

status=0
out=$(bash "$work/scripts/format.sh" --check) || status=$?
((status == 1)) || fail "--check exited $status on unformatted files"
for f in src/util/a.cpp src/util/b.cpp webui/src/a.ts; do
  grep -qx "  $f" <<<"$out" || fail "--check did not name $f: $out"
done
for f in tests/unit/a_test.cpp webui/src/a.css; do
  grep -q "$f" <<<"$out" && fail "--check named $f, which is formatted or not the formatter's: $out"
done
diff -r "$work/.before/src" "$work/src" >/dev/null || fail "--check changed a C++ file"
diff -r "$work/.before/web" "$work/webui/src" >/dev/null || fail "--check changed a web file"

bash "$work/scripts/format.sh"
out=$(bash "$work/scripts/format.sh" --check) || fail "--check after formatting: $out"
# The file's own header first, then the standard library, then the project's headers.
expected=$'#include "util/b.hpp"\n\n#include <vector>\n\n#include "util/a.hpp"'
[[ $(head -5 "$work/src/util/b.cpp") == "$expected" ]] || fail "include order: $(head -5 "$work/src/util/b.cpp")"
cmp -s "$work/.before/web/a.css" "$work/webui/src/a.css" || fail "a style sheet was reformatted"
echo "1 passed, 0 failed"
