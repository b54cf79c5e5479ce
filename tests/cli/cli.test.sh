#!/bin/sh
# A program's own options: --version and --help answer on standard output with status 0 (without a
# display, and before anything starts); an unknown option or argument is refused on standard error
# with status 2, naming itself and pointing to --help.
#
#   cli.test.sh PROGRAM NAME VERSION_FILE
set -u
program=$1
name=$2
version=$(sed -n 1p "$3")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/veldrin-cli-XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
failed=0

# run ARGS...: status in $status, output in $tmp/out and $tmp/err; no display, no session bus.
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$program" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  status=$?
}

check() {
  if ! eval "$2"; then
    echo "cli test ($name $1): failed: $2" >&2
    echo "  status $status, stdout: $(cat "$tmp/out")" >&2
    echo "  stderr: $(cat "$tmp/err")" >&2
    failed=1
  fi
}

run --version
check --version '[ "$status" -eq 0 ] && [ "$(cat "$tmp/out")" = "$name $version" ] && [ ! -s "$tmp/err" ]'

run --help
check --help '[ "$status" -eq 0 ] && [ ! -s "$tmp/err" ] && grep -qi "^usage: $name" "$tmp/out" && grep -q -- "--version" "$tmp/out"'

for bad in --no-such-option -x stray; do
  run "$bad"
  check "$bad" '[ "$status" -eq 2 ] && [ ! -s "$tmp/out" ] && grep -q -- "$bad" "$tmp/err" && grep -q -- "--help" "$tmp/err"'
done

exit "$failed"
