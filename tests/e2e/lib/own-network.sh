#!/bin/sh
# Runs a command in a network namespace of its own, with only its own loopback up, so that journeys
# run side by side: each has the till's fixed back-end ports, its display's socket and its driver's
# port to itself. The default route goes to loopback too: with no route out, the webview reports the
# page offline (navigator.onLine), as a till unplugged would be. Where the kernel grants no
# namespace, the command runs on the machine's loopback, where the ports' lock (lib/dev-backend.mjs)
# takes the journeys one at a time.
#   own-network.sh node --test journey.test.mjs
up='ip link set lo up && ip route add default dev lo'
if unshare -rn sh -c "$up" 2>/dev/null; then
  exec unshare -rn sh -c "$up"' && exec "$@"' own-network "$@"
fi
exec "$@"
