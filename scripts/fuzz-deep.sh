#!/usr/bin/env bash
# Fuzzing at depth: builds build-fuzz (clang 16, libFuzzer, address and undefined-behaviour
# sanitizers) and runs every fuzz target of the ctest label "fuzz" for a number of executions rather
# than a time, several at once, each with its corpus kept between runs in build-fuzz/corpus/<target>
# (outside git), seeded from the target's committed seeds. Prints per target the executions, the wall
# time and the corpus size; exits non-zero when any target fails, naming the input it saved.
#
#   scripts/fuzz-deep.sh                    every target, 10 million executions each, 3 at a time
#   FUZZ_RUNS=100000 FUZZ_JOBS=2 scripts/fuzz-deep.sh url_parse_fuzz json_reader_fuzz   these, in this order
#
# FUZZ_ASAN_OPTIONS adds to the sanitizer's options. A target that allocates much per input (the sync
# stream's framings allocate coroutine frames for every line) runs about 2.5 times as fast with
# quarantine_size_mb=32: a use after free is then caught within the last 32 MB freed rather than
# 256 MB, which is still many inputs' worth.
#
# The page's reply fuzzer (page_replies_fuzz, Node over the page's own functions, not libFuzzer) runs
# its own count, PAGE_FUZZ_RUNS: each of its executions calls every reader of the page once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/node-env.sh

runs=${FUZZ_RUNS:-10000000}
page_runs=${PAGE_FUZZ_RUNS:-200000}
jobs=${FUZZ_JOBS:-3}
build=$root/build-fuzz
corpus_root=$build/corpus
logs=$build/deep-logs
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

echo "== build-fuzz (clang 16, libFuzzer, address and undefined-behaviour sanitizers)"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets

# Each fuzz test as "name<TAB>program<TAB>seed dir...", from ctest's own list: the seeds are the
# test's folder arguments after the build folder's work corpus.
targets=$(ctest --test-dir "$build" -L fuzz --show-only=json-v1 | python3 -c '
import json, os, sys
for test in json.load(sys.stdin)["tests"]:
    command = test["command"]
    program = next(c for c in command if os.path.basename(c) in ("node", test["name"]))
    dirs = [c for c in command[1:] if os.path.isdir(c)]
    print("\t".join([test["name"], program, *dirs[1:]]))
')
# Named targets run in the order named (put the slowest first, so that the last to start are short).
if [[ $# -gt 0 ]]; then
  all=$targets
  targets=$(for name in "$@"; do awk -F'\t' -v want="$name" '$1 == want' <<<"$all"; done)
fi
[[ -n $targets ]] || { echo "no fuzz target to run" >&2; exit 1; }

mkdir -p "$corpus_root" "$logs"
run_target() {
  local name=$1 program=$2
  shift 2
  local corpus=$corpus_root/$name artifacts=$build/artifacts/$name/ log=$logs/$name.log
  mkdir -p "$corpus" "$artifacts"
  local start end status=0
  start=$(date +%s.%N)
  if [[ $(basename "$program") == node ]]; then
    "$program" "$root/frontend/fuzz/run.mjs" -runs="$page_runs" "$corpus" "$@" >"$log" 2>&1 || status=$?
  else
    ASAN_OPTIONS=abort_on_error=1:detect_leaks=1${FUZZ_ASAN_OPTIONS:+:$FUZZ_ASAN_OPTIONS} UBSAN_OPTIONS=print_stacktrace=1 \
      "$program" -runs="$runs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$corpus" "$@" >"$log" 2>&1 || status=$?
  fi
  end=$(date +%s.%N)
  local executions
  if [[ $(basename "$program") == node ]]; then
    executions=$(sed -n 's/^DONE executions: \([0-9]*\).*/\1/p' "$log" | tail -1)
  else
    executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$log" | tail -1)
  fi
  printf '%s\t%s\t%s\t%.0f\t%s\t%s\t%s\n' "$name" "$status" "${executions:-?}" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    "$(find "$corpus" -type f | wc -l)" "$(du -sk "$corpus" | cut -f1)" "$log" >"$logs/$name.result"
  echo "finished $name (exit $status) after $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }') s"
}
export -f run_target
export runs page_runs build corpus_root logs root FUZZ_ASAN_OPTIONS

echo "== $(wc -l <<<"$targets") targets, $runs executions each ($page_runs for the page's), $jobs at a time; load: $(uptime)"
# Only these targets' results are replaced: a run of some targets keeps the others' last figures.
cut -f1 <<<"$targets" | while read -r name; do rm -f "$logs/$name.result"; done
started=$(date +%s)
# One line per target; xargs keeps `jobs` of them running.
tr '\t' ' ' <<<"$targets" | xargs -P "$jobs" -L 1 bash -c 'run_target "$@"' _ || true

echo "== results (wall $(( $(date +%s) - started )) s; load at the end: $(uptime))"
printf '%-28s %6s %12s %8s %8s %10s\n' target exit executions seconds inputs corpus_kB
failed=0
for result in "$logs"/*.result; do
  IFS=$'\t' read -r name status executions seconds inputs kilobytes log <"$result"
  printf '%-28s %6s %12s %8s %8s %10s\n' "$name" "$status" "$executions" "$seconds" "$inputs" "$kilobytes"
  if [[ $status != 0 ]]; then
    failed=1
    echo "   $name failed; its log: $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written|FAILURE|  )' "$log" | head -20 | sed 's/^/   /'
  fi
done
exit $failed
