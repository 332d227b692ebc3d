#!/bin/bash
# Screenshots of every window of the desktop manager, of the message boxes it asks and
# answers with, and of the steps of adding a mailbox from its address, drawn by a real
# X server (Xvfb, 1366 x 768) at 100 % and at 125 %, for a person to look at. The
# behaviour tests named below run under it with TORVANE_SCREENSHOTS set, so every
# shot is taken in the middle of a real test, which must pass as well.
#   dialog-shots.sh BIN_DIR [FOLDER]     (default FOLDER: ./dialog-shots)
set -euo pipefail
Bin=$1
Out=$(realpath -m "${2:-dialog-shots}")
rm -rf "$Out"
mkdir -p "$Out"
Work=$(mktemp -d)
Xpid=""
trap '[ -n "$Xpid" ] && kill "$Xpid" 2>/dev/null; wait 2>/dev/null; rm -rf "$Work"' EXIT
mkdir -m 0700 "$Work/runtime"
# Xvfb writes its display number into the pipe once it accepts clients.
mkfifo "$Work/display"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$Work/display" &
Xpid=$!
read -r -t 30 Display <"$Work/display" || { echo "dialog-shots: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$Display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$Work/runtime" XDG_CACHE_HOME="$Work"
export QTEST_FUNCTION_TIMEOUT=120000

# Suite, then the test functions (with a data row where one row shows it).
Runs=(
  "Layout everyWindowFitsASmallScreen addingAMailboxFitsASmallScreen"
  "CheckAccount addFindsTheSettingsAndChecksAtOnce"
  "Keeping endingAsksAboutUnsavedEdits:tray_Exit,_Save deleteAsksAndItsFilesGoWithTheSave:saved"
  "Progress failedMailboxesAreNamed stopHalfWayAgainstDovecot"
  "SignInFlow browserFlowSavesANewAccountFirst deviceFlowShowsTheCode"
)
Status=0
for Scale in 1 1.25; do
  for Run in "${Runs[@]}"; do
    read -r -a Args <<<"$Run"
    Args=("${Args[@]//_/ }")
    QT_SCALE_FACTOR=$Scale TORVANE_SCREENSHOTS="$Out" dbus-run-session -- "$Bin/test_manager" "${Args[@]}" -silent ||
      { echo "dialog-shots: ${Args[*]} failed at scale $Scale" >&2; Status=1; }
  done
done
Count=$(find "$Out" -name '*.png' | wc -l)
echo "dialog-shots: $Count screenshots in $Out"
[ "$Count" -gt 0 ] || Status=1
exit $Status
