#!/usr/bin/env bash
# Installs what is missing, builds, and starts the till in its window.
#   scripts/run.sh             the demo: the till built for the development back end on this machine
#                              (-DQUORVEL_BACKEND=local), with that back end and its demo store, started
#                              here unless something already answers on 127.0.0.1:3011 and stopped
#                              when the till exits
#   scripts/run.sh --release   the till built with the release endpoints, alone
#   xvfb-run -a scripts/run.sh [--release]   without a desktop (the window then lives on the virtual display)
# The till keeps its data in $XDG_DATA_HOME/com.quorvelhq.till (or ~/.local/share/...).
# QUORVEL_DEV_BACKEND_CLI names another back-end program to start in place of tools/dev-backend/cli.mjs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case "${1:-}" in
  "") backend=local build=$root/build-run-local targets=(quorvel-till dev_backend_packages) ;;
  --release) backend=release build=$root/build-run targets=(quorvel-till) ;;
  *)
    echo "usage: scripts/run.sh [--release]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh
source scripts/node-env.sh

# An optimised build with debug information, in a folder of its own for each set of endpoints, so that
# it never mixes with the tests' Debug build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BACKEND="$backend" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
till=$build/src/app/quorvel-till

if [ "$backend" = release ]; then
  exec "$till"
fi

# Whether anything accepts a connection on the back end's port.
port_answers() {
  node -e '
    const socket = require("node:net").connect(3011, "127.0.0.1");
    socket.setTimeout(2000, () => process.exit(1));
    socket.on("connect", () => process.exit(0)).on("error", () => process.exit(1));'
}

# What this script started, stopped in turn when it exits, however it exits.
backend_pid='' backend_in='' till_pid=''
stop_started() {
  if [ -n "$till_pid" ]; then kill -TERM "$till_pid" 2>/dev/null || true; fi
  if [ -n "$backend_pid" ]; then
    # The back end also ends when its standard input closes: the pipe this script holds.
    exec {backend_in}>&-
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if port_answers; then
  echo "run.sh: something already answers on 127.0.0.1:3011; the till will use it"
else
  cli=${QUORVEL_DEV_BACKEND_CLI:-$root/tools/dev-backend/cli.mjs}
  # Its standard input is a pipe held by this script alone, so that it goes with this script even when
  # this script is killed outright. Its first line of output, its ports as JSON, says it is ready.
  coproc DEV_BACKEND { exec node "$cli"; }
  backend_pid=$DEV_BACKEND_PID
  backend_in=${DEV_BACKEND[1]}
  # A copy of its output's pipe that a subshell may read: bash closes a coprocess's own in subshells.
  exec {backend_out}<&"${DEV_BACKEND[0]}"
  if ! IFS= read -r -t 60 ports <&"$backend_out"; then
    echo "run.sh: the development back end ($cli) ended or stayed silent before it was ready" >&2
    exit 1
  fi
  echo "run.sh: development back end ready: $ports"
  # Whatever it prints later goes on to this terminal.
  cat <&"$backend_out" &
fi

# In the background, so that a signal to this script is handled while the till runs.
"$till" &
till_pid=$!
status=0
wait "$till_pid" || status=$?
till_pid=''
exit "$status"
