#!/bin/sh
# Runs a command in a network namespace of its own, with only its own loopback up, so that journeys
# run side by side: each has the till's fixed back-end ports, its display's sockets and its driver's
# port to itself. The default route goes to loopback too: with no route out, the webview reports the
# page offline (navigator.onLine), as a till unplugged would be. Where the kernel grants no
# namespace, the command runs on the machine's loopback, where the ports' lock (lib/dev-backend.mjs)
# takes the journeys one at a time.
#   own-network.sh node --test journey.test.mjs
#
# The folder of the X servers' sockets is its own too (a mount namespace with a tmpfs there). An X
# server's abstract socket belongs to its namespace, its path socket and lock file to the machine:
# side-by-side journeys' Xvfbs were seen to share a display number, one's path socket replacing the
# other's, and removed with the lock when either ended. The programs take the abstract socket; the
# tests' own X client (lib/x11.mjs) takes the path, which Node cannot reach by the abstract name.
up='ip link set lo up && ip route add default dev lo'
sockets='mount -t tmpfs -o mode=1777 none /tmp/.X11-unix'
mkdir -p /tmp/.X11-unix 2>/dev/null
if unshare -rnm sh -c "$sockets && $up" 2>/dev/null; then
  exec unshare -rnm sh -c "$sockets && $up"' && exec "$@"' own-network "$@"
fi
if unshare -rn sh -c "$up" 2>/dev/null; then
  exec unshare -rn sh -c "$up"' && exec "$@"' own-network "$@"
fi
exec "$@"
