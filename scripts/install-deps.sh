#!/usr/bin/env bash
# Installs what building, running and testing the till needs on a Debian 12 machine. Safe to run again:
# it installs only what is missing, runs `apt-get update` at most once, and uses sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ccache lld git ca-certificates openssl python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasio-dev libcurl4-openssl-dev libssl-dev libbrotli-dev libicu-dev
  clang-16 libclang-rt-16-dev nlohmann-json3-dev
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth iproute2
  clang-format
)
# Node.js and npm may come from elsewhere than Debian; their commands count as installed.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "install-deps: installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The SQLite amalgamation lives in a cache outside the tree (see cmake/Sqlite.cmake).
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}
bash scripts/fetch-sqlite.sh "$cache_root/quorvel-till/sqlite-3.51.3"

# The page's build and the development back end need Node.js 20.19 or later. Where the machine's is older
# (Debian 12's is 18: then it serves only to fetch with), a pinned one goes into the cache, and
# scripts/node-env.sh puts it first on PATH.
source scripts/node-env.sh
if ! quorvel_node_recent; then
  echo "install-deps: node $(node --version) is older than 20.19; fetching the pinned Node.js"
  bash scripts/fetch-node.sh "$quorvel_pinned_node_home"
fi
