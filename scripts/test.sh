#!/usr/bin/env bash
# The whole test run: concurrency tests under ThreadSanitizer, then every test under AddressSanitizer +
# UBSan. Ends with one line adding up both ctest runs.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

run_ctest() {  # <build dir> <log> [ctest args...]
  local dir=$1 log=$2
  shift 2
  (cd "$dir" && ctest --output-on-failure --no-label-summary -j "$jobs" "$@") 2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}

passed=0 failed=0 status=0
count() {  # adds "N% tests passed, F tests failed out of T" from a log
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [[ -z "$line" ]]; then
    failed=$((failed + 1))
    return
  fi
  local f t
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
}

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

echo "== ThreadSanitizer: concurrency tests"
make --no-print-directory tsan || exit 1
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  run_ctest build/tsan "$logs/tsan" -L concurrency || status=1
count "$logs/tsan"

echo "== AddressSanitizer + UBSan: all tests"
make --no-print-directory asan || exit 1
# The fuzz targets (a clang tree of their own) are built here, not inside a test beside others.
if command -v clang++-14 >/dev/null; then
  VELDRIN_FUZZ_BUILD=$root/build/asan/fuzz-targets bash fuzz/run.sh build || exit 1
fi
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  run_ctest build/asan "$logs/asan" || status=1
count "$logs/asan"

echo
echo "total: $passed passed, $failed failed"
exit $status
