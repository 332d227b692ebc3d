#!/bin/bash
# Screenshots of every window of the desktop manager at 100 % and 125 %, drawn by a
# real X server (Xvfb, 1366 x 768), for a person to look at: the Layout suite leaves
# them in the folder given (default: ./dialog-shots).
#   dialog-shots.sh BIN_DIR [FOLDER]
set -euo pipefail
Bin=$1
Out=$(realpath -m "${2:-dialog-shots}")
mkdir -p "$Out"
Work=$(mktemp -d)
trap 'kill "$Xpid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$Work"' EXIT
mkdir -m 0700 "$Work/runtime"
exec 4>"$Work/display"
Xvfb -displayfd 4 -screen 0 1366x768x24 -nolisten tcp &
Xpid=$!
for _ in $(seq 100); do [ -s "$Work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$Work/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$Work/runtime" XDG_CACHE_HOME="$Work"
for Scale in 1 1.25; do
  QT_SCALE_FACTOR=$Scale TORVANE_SCREENSHOTS="$Out" dbus-run-session -- "$Bin/test_manager" Layout everyWindowFitsASmallScreen
done
ls "$Out"
