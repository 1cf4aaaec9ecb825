#!/usr/bin/env bash
# The one test command: checks the formatting, installs what is missing, builds, and runs every test.
#   build/        plain: the program, the tools, the benchmarks and the page; the tests that need a plain
#                 build (the window's, the page's, the development back end's, and those labelled slow,
#                 which take too long under the sanitizers); every GoogleTest executable of a full run
#   build-dev/    the program built for the development back end; the till's journeys (label "journey")
#   build-asan/   address and undefined-behaviour sanitizers; every unit and integration test
#   build-tsan/   thread sanitizer; the tests labelled "concurrency"
#   build-fuzz/   clang 16 with libFuzzer; each fuzz target for a bounded time
#   build-ccache/ the compiler cache that build/ fills and build-dev/ reads
#
# After the first build, each build runs in the background, at the lowest priority, while the tests of
# the build before it run: those wait on timers, sockets and the display for much of their time, and
# the build takes what they leave of the processors. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Each stage's heading says how long the run has taken so far, and the processor time of the steps
# that have ended (a background build's once it has been waited for), so that a slow stage shows in
# the log and the heaviest ones can be told apart on any number of processors.
hz=$(getconf CLK_TCK)
stage() {
  local ticks
  ticks=$(awk '{ print $16 + $17 }' "/proc/$$/stat")
  echo "== $* (at $((SECONDS / 60))m$((SECONDS % 60))s; processor time $((ticks / hz / 60))m$((ticks / hz % 60))s)"
}

bash scripts/install-deps.sh
source scripts/node-env.sh

# First, since it takes seconds: a file out of format fails the run before anything is built.
stage "formatting"
bash scripts/check-format.sh

jobs=$(nproc)
# The development build compiles the same sources with the same flags as build/ (only the page and its
# endpoints differ), so a compiler cache lets it take build/'s objects. The cache lives in the
# checkout and starts empty in a fresh one: the run takes what a fresh machine's would.
cached=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR="$root/build-ccache" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=5G
  cached=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The plain folders build the GoogleTest executables that run there alone: every other one runs under
# the sanitizers.
plain=(-DCMAKE_BUILD_TYPE=Debug -DQUORVEL_UNIT_TESTS=OFF "${cached[@]}")
# The sanitizer builds embed the plain build's page, built with the same choices, rather than build it
# again; and keep only the line tables of the debugging information, which is what their reports use
# (the rest takes a tenth of the compiler's time there).
sanitized=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUORVEL_PAGE_FROM="$root/build")

# build <folder> <targets> <cmake options...>: configures and builds; <targets> is "all" or a list.
build() {
  local dir=$1 targets=$2
  shift 2
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  if [ "$targets" = all ]; then
    cmake --build "$root/$dir" -j "$jobs"
  else
    # shellcheck disable=SC2086
    cmake --build "$root/$dir" -j "$jobs" --target $targets
  fi
}

# One build at a time in the background, in a process group of its own (so that a failure elsewhere
# ends all of it), its output kept until it is waited for.
background=
background_log=
trap '[ -n "$background" ] && kill -- "-$background" 2>/dev/null; true' EXIT
# build_beside <heading> <folder> <targets> <cmake options...>
build_beside() {
  local heading=$1 dir=$2
  background_log=$root/$dir.log
  stage "$heading, begun in the background"
  setsid nice -n 19 bash -c "$(declare -f build); root=\"\$1\" jobs=\"\$2\"; shift 2; build \"\$@\"" \
    build "$root" "$jobs" "${@:2}" >"$background_log" 2>&1 &
  background=$!
}
# wait_for_build <heading>: the background build's end; its output, and the run's end if it failed.
wait_for_build() {
  local status=0
  wait "$background" || status=$?
  background=
  cat "$background_log"
  if [ "$status" -ne 0 ]; then
    stage "$1 failed"
    exit "$status"
  fi
  stage "$1 done"
}

stage "build"
build build all "${plain[@]}"

build_beside "build for the development back end" build-dev "quorvel-till ostrel-sql input_floor" \
  "${plain[@]}" -DQUORVEL_BACKEND=local
stage "tests of the plain build"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 -LE full
wait_for_build "build for the development back end"

build_beside "build with address and undefined-behaviour sanitizers" build-asan unit_tests \
  "${sanitized[@]}" -DQUORVEL_SANITIZE=address,undefined
stage "the till's journeys against the development back end"
# Each journey runs in a network namespace of its own where the kernel grants one
# (tests/e2e/lib/own-network.sh), so several run at once; elsewhere they take the till's ports in turn.
journey_jobs=1
if unshare -rn sh -c 'ip link set lo up && ip route add default dev lo' 2>/dev/null; then journey_jobs=$((jobs > 3 ? jobs / 2 : 1)); fi
ctest --test-dir build-dev --output-on-failure --timeout 300 -L journey -j "$journey_jobs"
wait_for_build "build with address and undefined-behaviour sanitizers"

build_beside "build with thread sanitizer" build-tsan concurrency_tests \
  "${sanitized[@]}" -DQUORVEL_SANITIZE=thread
stage "tests under address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE 'slow|full|e2e|frontend|devbackend|layout'
wait_for_build "build with thread sanitizer"

build_beside "fuzz targets' build (clang 16, libFuzzer)" build-fuzz fuzz_targets \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON -DQUORVEL_FUZZ_SECONDS="${QUORVEL_FUZZ_SECONDS:-30}"
stage "concurrency tests under thread sanitizer"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L concurrency
wait_for_build "fuzz targets' build (clang 16, libFuzzer)"

stage "fuzz targets, bounded time each"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
stage "done"
