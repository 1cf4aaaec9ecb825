#!/bin/sh
# Runs the program the driver should start ($E2E_REAL_BINARY) and writes its exit status to
# $E2E_EXIT_STATUS_FILE, so that a test can see how the program ended.
"$E2E_REAL_BINARY" "$@"
status=$?
echo "$status" > "$E2E_EXIT_STATUS_FILE"
exit "$status"
