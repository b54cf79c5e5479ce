#!/usr/bin/env bash
# Formats the tracked C++ sources (src, tests, tools, bench, fuzz) as .clang-format has them.
#
#   scripts/format.sh           rewrite the files that differ, in place
#   scripts/format.sh --check   change nothing; list the files that differ and exit 1 if there are any
#
# Needs git and clang-format 14 (scripts/install-deps.sh installs it), no build. Other clang-format
# versions lay out some constructs differently, so the version is fixed; CLANG_FORMAT=path overrides it.
set -euo pipefail

usage() { echo "usage: $0 [--check]" >&2; exit 2; }

check=0
case $# in
  0) ;;
  1) [[ "$1" == "--check" ]] || usage; check=1 ;;
  *) usage ;;
esac

cf=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$cf" >/dev/null 2>&1; then
  echo "$0: $cf not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Tracked files only: build trees, generated protobuf code and node_modules are never tracked.
files=()
while IFS= read -r -d '' f; do
  # A tracked file deleted in the working tree has nothing to format.
  if [[ -f "$f" ]]; then files+=("$f"); fi
done < <(git ls-files -z -- {src,tests,tools,bench,fuzz}/'*'.{cpp,h})
if ((${#files[@]} == 0)); then
  echo "$0: no tracked C++ files found under $root" >&2
  exit 2
fi

if ((check == 0)); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 2 "$cf" -i --style=file
  exit 0
fi

# Without -Werror a file that differs is a warning, so a non-zero status means clang-format itself
# failed (a bad .clang-format, a crash), which is reported as such rather than as unformatted files.
# Each batch writes to a file of its own so that parallel batches never interleave their lines.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 2 sh -c \
    'dir=$1 cf=$2; shift 2; exec "$cf" --dry-run --ferror-limit=1 --style=file "$@" 2>"$(mktemp "$dir/batch.XXXXXX")"' \
    sh "$out" "$cf"; then
  cat "$out"/batch.* >&2
  echo "$0: $cf failed" >&2
  exit 2
fi
report=$(cat "$out"/batch.*)
# One warning per file that differs, at its first such line: "path:line:column: warning: ...".
differ=$(sed -nE 's/^(.+):([0-9]+):[0-9]+: warning: .*\[-Wclang-format-violations\]$/\1:\2/p' <<<"$report" | sort)

if [[ -n "$differ" ]]; then
  echo "Not formatted as .clang-format has them (file:first line that differs); scripts/format.sh fixes them:"
  sed 's/^/  /' <<<"$differ"
  exit 1
fi
echo "All ${#files[@]} C++ files are formatted."
