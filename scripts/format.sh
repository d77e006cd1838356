#!/usr/bin/env bash
# Formats the C++ sources (clang-format 14, .clang-format) and the web UI's TypeScript (Prettier,
# webui/.prettierrc) in place. With --check nothing is changed: the files that differ are listed
# and the exit status is non-zero. scripts/deps.sh --test installs both formatters.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

# Another clang-format release lays out the same code differently: only 14 gives the checked style.
clang_format=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 && "$candidate" --version | grep -q 'version 14\.'; then
    clang_format=$(command -v "$candidate")
    break
  fi
done
if [[ -z "$clang_format" ]]; then
  echo "clang-format 14 is missing: run bash scripts/deps.sh --test" >&2
  exit 1
fi
prettier="$root/webui/node_modules/.bin/prettier"
if [[ ! -x "$prettier" ]]; then
  echo "Prettier is missing (webui/node_modules): run bash scripts/deps.sh --test" >&2
  exit 1
fi

# Tracked files and new ones not yet added, so a fresh file is formatted before its first commit.
cpp_dirs=()
for d in src tests tools bench fuzz; do [[ -d "$d" ]] && cpp_dirs+=("$d"); done
cpp_files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    [[ -f "$f" ]] && cpp_files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- "${cpp_dirs[@]}" |
             grep -z -E '\.(cpp|hpp)$' | sort -z -u)
else
  while IFS= read -r -d '' f; do cpp_files+=("$f"); done \
    < <(find "${cpp_dirs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
fi
web_paths=()
for p in src bench vite.config.ts; do [[ -e "webui/$p" ]] && web_paths+=("$p"); done
jobs=$(nproc 2>/dev/null || echo 2)

if ((${#cpp_files[@]} == 0)); then
  echo "no C++ sources found under ${cpp_dirs[*]:-src tests tools bench}" >&2
  exit 1
fi

if ((check == 0)); then
  printf '%s\0' "${cpp_files[@]}" | xargs -0 -r -n 16 -P "$jobs" "$clang_format" -i --style=file
  (cd webui && "$prettier" --write --log-level warn "${web_paths[@]}")
  exit 0
fi

# Each file that clang-format would change, by name (its first complaint about each file).
cpp_status=0
cpp_report=$(printf '%s\0' "${cpp_files[@]}" |
  xargs -0 -r -n 16 -P "$jobs" "$clang_format" --style=file --dry-run --Werror --ferror-limit=1 2>&1) || cpp_status=$?
differs=$(sed -n -E 's/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' <<<"$cpp_report" | sort -u)
if ((cpp_status != 0)) && [[ -z "$differs" ]]; then
  echo "clang-format failed:" >&2
  echo "$cpp_report" >&2
  exit 1
fi
web_status=0
web_differs=$(cd webui && "$prettier" --list-different "${web_paths[@]}") || web_status=$?
# --list-different exits 1 when files differ; anything else is Prettier failing.
if ((web_status > 1)); then
  echo "Prettier failed (status $web_status)" >&2
  exit 1
fi
if [[ -n "$web_differs" ]]; then
  differs+=${differs:+$'\n'}$(sed 's|^|webui/|' <<<"$web_differs")
fi
if [[ -n "$differs" ]]; then
  echo "not formatted (run bash scripts/format.sh):"
  sed 's/^/  /' <<<"$differs"
  exit 1
fi
echo "formatted: ${#cpp_files[@]} C++ files and the web UI sources"
