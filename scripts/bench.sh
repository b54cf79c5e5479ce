#!/usr/bin/env bash
# Runs every benchmark program in build/release/bench; each prints its own ratios.
# BENCH_QUICK=1 asks the programs that know it (bench_relay) for a short run.
set -euo pipefail
shopt -s nullglob
ran=0
for b in build/release/bench/*/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b"
  ran=1
done
((ran)) || echo "No benchmark programs are built yet."
