#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, libFuzzer, ASan + UBSan) and runs them.
#   fuzz/run.sh regress [SECONDS]  every target over its committed corpus, then SECONDS of fuzzing each
#                                  (default 10); what `make test` runs
#   fuzz/run.sh fuzz [SECONDS]     SECONDS of fuzzing per target (default 300); `make fuzz`
#   fuzz/run.sh build              only builds the targets (`make test` does it before ctest starts,
#                                  so the clang build never competes with running tests)
# New inputs go to the build tree, never into the committed corpora; a finding is saved as
# <build>/findings/<target>-crash-* and fails the run. Findings become tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-fuzz}
secs=${2:-$([[ $mode == regress ]] && echo 10 || echo 300)}
build=${VELDRIN_FUZZ_BUILD:-$root/build/fuzz}
targets=(sse replies bridge time relay head)

if [[ ! -f $build/build.ninja ]]; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  CXX=clang++-14 cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
[[ $mode == build ]] && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
mkdir -p "$build/findings"
status=0
for t in "${targets[@]}"; do
  bin=$build/${t}_fuzzer
  seeds=$root/fuzz/corpus/$t
  work=$build/corpus/$t
  mkdir -p "$work"
  flags=(-rss_limit_mb=4096 -timeout=60 -artifact_prefix="$build/findings/$t-" -print_final_stats=0)
  if [[ $mode == regress ]]; then
    # <target>-large holds inputs too slow to start every fuzzing run from (megabyte messages).
    inputs=("$seeds"/*)
    if [[ -d $seeds-large ]]; then inputs+=("$seeds-large"/*); fi
    echo "== $t: ${#inputs[@]} committed inputs"
    if ! "$bin" "${flags[@]}" "${inputs[@]}" >"$build/$t.regress.log" 2>&1; then
      tail -n 30 "$build/$t.regress.log"
      status=1
      continue
    fi
  fi
  echo "== $t: fuzzing for ${secs}s"
  if ! (cd "$build" && "$bin" "${flags[@]}" -max_total_time="$secs" "$work" "$seeds" >"$build/$t.fuzz.log" 2>&1); then
    tail -n 30 "$build/$t.fuzz.log"
    status=1
    continue
  fi
  grep -E '^Done [0-9]+ runs' "$build/$t.fuzz.log" | tail -n 1 || true
done
exit $status
