#!/usr/bin/env bash
# The tray for real: TorvaneManager in its own X server (Xvfb, a display number of
# its own) with an XEmbed tray host (trayer) on a private session bus. The icon is
# embedded; a right click opens the menu, whose second entry shows the window
# ("Restore") and whose last one ends the program ("Exit", status 0); a double
# click shows and hides the main window; both buttons' dialogs open. Screenshots go
# to OUT (tray only; menu open; main window; each dialog, the account dialog for a
# new account and for one signing in with OAuth2).
#
# Usage: tray-end-to-end.sh BIN_DIR OUT_DIR
set -euo pipefail

BIN=$(cd "$1" && pwd)
OUT=$2
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

# A private session bus: nothing started here outlives the test.
if [ -z "${TORVANE_TRAY_TEST_BUS:-}" ]; then
  export TORVANE_TRAY_TEST_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi

WORK=$(mktemp -d /tmp/torvane-tray.XXXXXX)
export XDG_RUNTIME_DIR=$WORK/runtime XDG_CACHE_HOME=$WORK/cache XDG_CONFIG_HOME=$WORK/config
mkdir -m 0700 -p "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
export TORVANE_ROOT=$WORK/root
unset QT_QPA_PLATFORM http_proxy HTTP_PROXY all_proxy ALL_PROXY
PIDS=()
cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT

# shellcheck source=x-desktop.sh
. "$(dirname "$0")/x-desktop.sh"

fail() {
  echo "tray test: $*" >&2
  [ -n "${DISPLAY:-}" ] && { import -window root "$OUT/failure.png" 2>/dev/null; xwininfo -root -tree >&2 2>/dev/null; }
  exit 1
}

# A configuration with one account, so the dialogs show something.
mkdir -p "$TORVANE_ROOT/etc" "$TORVANE_ROOT/data"
echo 5b1c0d6e7f8a49b2a3c4d5e6f7a8b9c0 > "$TORVANE_ROOT/etc/machine-id"
"$BIN/torvane-config" datadir "$TORVANE_ROOT/data/" >/dev/null
"$BIN/torvane-config" init >/dev/null
"$BIN/torvane-config" settings set ExchangeServer=127.0.0.1 SMTPPort=2525 CheckLog=yes >/dev/null
# The first one signs in with OAuth2 at Microsoft, so its dialog shows the sign-in group in use.
"$BIN/torvane-config" account add AccountName=Microsoft Pop3Server=127.0.0.1 Pop3UserName=office@office.example \
  Pop3AuthMethod=1 OAuthProvider=2 OAuthClientID=office-client OAuthTenant=office.example \
  Pop3DomainName=office.example SMTPDomainName=office.local >/dev/null
echo secret | "$BIN/torvane-config" account add AccountName=Office Pop3Server=127.0.0.1 Pop3UserName=office \
  Pop3Password=- Pop3DomainName=provider.example SMTPDomainName=office.local >/dev/null
mkdir -p "$TORVANE_ROOT/etc/torvane" && echo 0 > "$TORVANE_ROOT/etc/torvane/online"

start_x_desktop

"$BIN/TorvaneManager" >"$WORK/manager.log" 2>&1 &
MANAGER=$!
PIDS+=($MANAGER)

await 60 icon_window || fail "the tray icon was not embedded ($(cat "$WORK/manager.log"))"
ICON=$(icon_window)
eval "$(xdotool getwindowgeometry --shell "$ICON")"
ICON_X=$((X + WIDTH / 2)); ICON_Y=$((Y + HEIGHT / 2))
[ "$WIDTH" -gt 0 ] || fail "icon has no size"
shot() { import -window root "$OUT/$1.png"; }


# Only the tray: the window is hidden at start.
main_visible >/dev/null && fail "main window shown at start"
shot 01-tray

# Right click: the menu opens at the mouse.
open_menu || fail "no menu after a right click"
shot 02-menu
xdotool key Escape
await 60 not popup_open || fail "menu did not close"

# Double click shows the main window, a second one hides it again.
xdotool mousemove "$ICON_X" "$ICON_Y" click --repeat 2 --delay 80 1
await 60 main_visible || fail "no main window after a double click"
MAIN=$(main_visible); MAIN=${MAIN%%$'\n'*}
shot 03-main-window
xdotool mousemove "$ICON_X" "$ICON_Y" click --repeat 2 --delay 80 1
await 60 not main_visible || fail "main window not hidden by a second double click"

# The menu's second entry is "Restore".
open_menu || fail "no menu"
xdotool key Down Down Return
await 60 main_visible || fail "Restore did not show the main window"
MAIN=$(main_visible); MAIN=${MAIN%%$'\n'*}
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
MAIN_X=$X; MAIN_Y=$Y

# "Edit Accounts" (second button): its dialog, then "Add" opens the account details.
click_button() {  # index 0..3 of the four picture buttons
  xdotool mousemove $((MAIN_X + 14 + $1 * 110 + 52)) $((MAIN_Y + 14 + 42)) click 1
}
click_button 1
await 60 visible_named "Edit Accounts" || fail "no Edit Accounts dialog"
EDIT=$(visible_named "Edit Accounts"); EDIT=${EDIT%%$'\n'*}
shot 04-edit-accounts
eval "$(xdotool getwindowgeometry --shell "$EDIT")"
xdotool mousemove $((X + 20)) $((Y + 60)) key Tab space
await 60 visible_named "Account Details" || fail "Add did not open the account details"
shot 05-account-details
DETAILS=$(visible_named "Account Details"); DETAILS=${DETAILS%%$'\n'*}
eval "$(xdotool getwindowgeometry --shell "$DETAILS")"
# Cancel, the last button at the bottom right.
xdotool mousemove $((X + WIDTH - 52)) $((Y + HEIGHT - 22)) click 1
await 60 not visible_named "Account Details" || fail "account details did not close"
# "Edit " (list, "Add", "Edit ") on the current account, the first: OAuth2. The click
# goes to the list's empty part, which moves no selection.
eval "$(xdotool getwindowgeometry --shell "$EDIT")"
xdotool mousemove $((X + 20)) $((Y + HEIGHT - 60)) click 1 key Tab Tab space
await 60 visible_named "Account Details" || fail "Edit did not open the account details"
shot 05b-account-details-oauth2
DETAILS=$(visible_named "Account Details"); DETAILS=${DETAILS%%$'\n'*}
eval "$(xdotool getwindowgeometry --shell "$DETAILS")"
xdotool mousemove $((X + WIDTH - 52)) $((Y + HEIGHT - 22)) click 1
await 60 not visible_named "Account Details" || fail "account details did not close"
eval "$(xdotool getwindowgeometry --shell "$EDIT")"
xdotool mousemove $((X + WIDTH - 51)) $((Y + HEIGHT - 22)) click 1
await 60 not visible_named "Edit Accounts" || fail "Edit Accounts did not close"

# "Schedule" (third button).
click_button 2
await 60 visible_named "Schedule Pop3 Access" || fail "no schedule dialog"
shot 06-schedule
SCHED=$(visible_named "Schedule Pop3 Access"); SCHED=${SCHED%%$'\n'*}
eval "$(xdotool getwindowgeometry --shell "$SCHED")"
xdotool mousemove $((X + WIDTH - 50)) $((Y + HEIGHT - 22)) click 1
await 60 not visible_named "Schedule Pop3 Access" || fail "schedule dialog did not close"

# The menu's last entry is "Exit": the program ends with status 0.
open_menu || fail "no menu"
xdotool key Up Return
status=0
wait "$MANAGER" || status=$?
[ "$status" -eq 0 ] || fail "TorvaneManager ended with status $status"
echo "tray test: passed; screenshots in $OUT"
