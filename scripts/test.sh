#!/usr/bin/env bash
# The one test command: installs what is missing, checks the format (scripts/check-format.sh), builds,
# and runs every test.
#   build/        the ordinary build; every test but the full runs (label "full", run by hand)
#   build-dev/    the program built for the development back end; the till's journeys (label "journey")
#   build-asan/   address and undefined-behaviour sanitizers; every unit test
#   build-tsan/   thread sanitizer; the tests labelled "concurrency"
#   build-fuzz/   clang 16 with libFuzzer; each fuzz target for a bounded time
#   build-ccache/ the compiler cache that build/ fills and build-dev/ reads
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
source scripts/node-env.sh

jobs=$(nproc)
# The development build compiles the same sources with the same flags as build/ (only the page and its
# endpoints differ), so a compiler cache lets it take build/'s objects. The cache lives in the
# checkout and starts empty in a fresh one: the run takes what a fresh machine's would.
cached=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR="$root/build-ccache" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=5G
  cached=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Each stage's heading says how long the run has taken so far, so that a slow stage shows in the log.
stage() { echo "== $* (at $((SECONDS / 60))m$((SECONDS % 60))s)"; }
configure_and_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

# First, before any build: it takes seconds, and a file out of format fails the run all the same.
stage "format and lint"
bash scripts/check-format.sh

stage "build"
configure_and_build build -DCMAKE_BUILD_TYPE=Debug "${cached[@]}"
stage "tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 -LE full

stage "build for the development back end"
cmake -S "$root" -B "$root/build-dev" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_BACKEND=local "${cached[@]}" >/dev/null
cmake --build "$root/build-dev" -j "$jobs" --target quorvel-till ostrel-sql input_floor
stage "the till's journeys against the development back end"
# Each journey runs in a network namespace of its own where the kernel grants one
# (tests/e2e/lib/own-network.sh), so several run at once; elsewhere they take the till's ports in turn.
journey_jobs=1
if unshare -rn sh -c 'ip link set lo up && ip route add default dev lo' 2>/dev/null; then journey_jobs=$(( jobs > 3 ? jobs / 2 : 1 )); fi
ctest --test-dir build-dev --output-on-failure --timeout 300 -L journey -j "$journey_jobs"

stage "build with address and undefined-behaviour sanitizers"
configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=address,undefined
stage "tests under address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE 'slow|full|e2e|frontend|devbackend'

stage "build with thread sanitizer"
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=thread >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target concurrency_tests
stage "concurrency tests under thread sanitizer"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L concurrency

stage "fuzz targets (clang 16, libFuzzer, bounded time each)"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON -DQUORVEL_FUZZ_SECONDS="${QUORVEL_FUZZ_SECONDS:-30}" >/dev/null
cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz_targets
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
stage "done"
