# Sourced by the scripts that run node or npm, before CMake configures: `source scripts/node-env.sh`.
#
# Vite 7 and bson 7 need Node.js 20.19 or later; Debian 12's own is 18. On such a machine
# scripts/install-deps.sh fetches a pinned Node.js with its npm into the cache (scripts/fetch-node.sh);
# this puts that one's bin/ first on PATH, so that CMake's find_program, npm and the scripts npm starts
# all find it. Where the machine's node is recent enough, or nothing was fetched, PATH stays as it is.

quorvel_pinned_node_home="${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-till/node-20.20.2"

# quorvel_node_recent: whether the first node on PATH is 20.19 or later.
quorvel_node_recent() {
  local version
  version=$(node --version 2>/dev/null) || return 1
  [[ $version =~ ^v([0-9]+)\.([0-9]+)\. ]] || return 1
  ((BASH_REMATCH[1] > 20 || (BASH_REMATCH[1] == 20 && BASH_REMATCH[2] >= 19)))
}

if ! quorvel_node_recent && [ -x "$quorvel_pinned_node_home/bin/node" ] &&
  [ -f "$quorvel_pinned_node_home/.quorvel-fetched" ]; then
  export PATH="$quorvel_pinned_node_home/bin:$PATH"
fi
