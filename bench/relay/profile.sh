#!/usr/bin/env bash
# Profiles the agent side of bench_relay (not part of `make bench`):
#  1. its memory map and threads at rest, before and after a load (from /proc);
#  2. its resident memory with glibc's malloc arenas capped, against the default;
#  3. instruction costs per cell with callgrind, collected only while an agent cell runs.
#
#   bench/relay/profile.sh [OUT_DIR]   (default build/release/bench/relay/profile)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/build/release/bench/relay/bench_relay
out=${1:-$root/build/release/bench/relay/profile}
mkdir -p "$out"
[[ -x "$bin" ]] || { echo "build bench_relay first (make release)"; exit 1; }

hook=$out/hook.sh
cat >"$hook" <<'EOF'
#!/usr/bin/env bash
# hook WHEN PID PHASE STREAMS, called by bench_relay
set -u
case "$1" in
  before) [[ -n "${PROFILE_CG:-}" ]] && { callgrind_control -z "$2"; callgrind_control -i on "$2"; } >/dev/null ;;
  after) [[ -n "${PROFILE_CG:-}" ]] && { callgrind_control -i off "$2"; callgrind_control -d "$3-$4" "$2"; } >/dev/null ;;
  idle | rest)
    [[ -n "${PROFILE_CG:-}" ]] && exit 0
    cp "/proc/$2/smaps" "$PROFILE_OUT/smaps.$1"
    cp "/proc/$2/status" "$PROFILE_OUT/status.$1"
    for t in /proc/$2/task/*; do echo "$(basename "$t") $(cat "$t/comm")"; done >"$PROFILE_OUT/threads.$1"
    ;;
esac
exit 0
EOF
chmod +x "$hook"
export PROFILE_OUT=$out

# Resident memory by mapping: each library, and the largest anonymous mappings (heap, malloc
# arenas of 64 MiB, thread stacks of 8 MiB) with their sizes.
summarize() {
  python3 - "$1" <<'PY'
import re, sys
rows, cur = [], None
for line in open(sys.argv[1]):
    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
    if m:
        cur = {"size": (int(m.group(2), 16) - int(m.group(1), 16)) // 1024, "name": m.group(4) or "[anon]", "rss": 0}
        rows.append(cur)
    elif line.startswith("Rss:") and cur:
        cur["rss"] = int(line.split()[1])
by = {}
for r in rows:
    n = r["name"].rsplit("/", 1)[-1]
    by[n] = by.get(n, 0) + r["rss"]
print("   %6d KiB total" % sum(by.values()))
for n, v in sorted(by.items(), key=lambda x: -x[1])[:14]:
    print("   %6d KiB  %s" % (v, n))
anon = sorted((r for r in rows if r["name"] in ("[anon]", "[heap]")), key=lambda r: -r["rss"])
print("   largest anonymous mappings (rss of size):",
      ", ".join("%d/%d" % (r["rss"], r["size"]) for r in anon[:12]))
PY
}

echo "== 1. memory and threads at rest (quick run, 1/64/256 streams)"
BENCH_VERBOSE=1 BENCH_HOOK=$hook "$bin" --quick --paths agent --streams 1,64,256 >"$out/mem.txt" 2>&1 || true
grep -E "^cell" "$out/mem.txt" || true
grep -E "RSS|threads" "$out/mem.txt" || true
for w in idle rest; do
  echo "-- $w: $(grep -E '^(VmRSS|RssAnon|RssFile|Threads)' "$out/status.$w" | tr -s ' \t' ' ' | paste -sd ';')"
  summarize "$out/smaps.$w"
  echo "   threads: $(awk '{print $2}' "$out/threads.$w" | sort | uniq -c | tr -s ' ' | paste -sd ',')"
done

echo "== 2. malloc arenas capped at 2 (same quick run)"
MALLOC_ARENA_MAX=2 "$bin" --quick --paths agent --streams 1,64,256 2>&1 | grep -E "RSS" || true

echo "== 3. callgrind: instructions per cell (flood and whole at 1 and 64 streams)"
rm -f "$out"/cg.out*
BENCH_VERBOSE=1 PROFILE_CG=1 BENCH_HOOK=$hook \
  BENCH_AGENT_WRAP="valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$out/cg.out" \
  "$bin" --rounds 1 --paths agent --streams 1,64 --phases flood,whole --flood 1 --whole 1 >"$out/cg.txt" 2>&1 || true
grep -E "^cell|faults" "$out/cg.txt" || true
for f in "$out"/cg.out.*; do
  [[ -s "$f" ]] || continue
  echo "-- $(grep -m1 '^cmd:\|^desc: Trigger' "$f" | tail -1) ($f)"
  echo "   inclusive:"
  callgrind_annotate --inclusive=yes --threshold=99 "$f" 2>/dev/null | grep -E "PROGRAM TOTALS|^ *[0-9,]+ " | head -60
  echo "   self:"
  callgrind_annotate --threshold=95 "$f" 2>/dev/null | grep -E "^ *[0-9,]+ " | head -40
done
