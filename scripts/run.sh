#!/usr/bin/env bash
# Installs what is missing, builds, and starts the till in its window.
#   scripts/run.sh               on a desktop
#   xvfb-run -a scripts/run.sh   without one (the window then lives on the virtual display)
# The till keeps its data in $XDG_DATA_HOME/com.quorvelhq.till (or ~/.local/share/...).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
source scripts/node-env.sh

# An optimised build with debug information, in a folder of its own so that it never mixes with the
# tests' Debug build.
cmake -S "$root" -B "$root/build-run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build-run" -j "$(nproc)" --target quorvel-till

exec "$root/build-run/src/app/quorvel-till"
