#!/usr/bin/env bash
# The tray for real: TorvaneManager in its own X server (Xvfb, a display number of
# its own) on a private session bus. It starts before any tray host: its main window
# is shown. Then an XEmbed tray host (trayer) comes: the icon is embedded, and a
# double click hides the window to the tray. A right click opens the menu, whose
# second entry shows the window ("Restore") and whose last one ends the program
# ("Exit", status 0); a double click shows and hides the main window; both buttons'
# dialogs open, and the sign-in windows of the account dialog (device code and
# browser) against a loopback provider. A second start, with a tray host there and
# fonts at 125 % (120 dpi), stays hidden at start and shows the dialogs again.
# Screenshots of each step go to OUT.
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

# A loopback OAuth2 provider for the sign-in windows: a device code that is never
# granted (every poll is "authorization_pending"); each request's path is logged.
/usr/bin/python3 - "$WORK/provider" 3>&- <<'PY' &
import http.server, json, sys
base = sys.argv[1]
class Provider(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(base + ".log", "a") as log:
            log.write(self.path + "\n")
        if self.path == "/devicecode":
            status, body = 200, {"device_code": "device-1", "user_code": "WDJB-MJHT", "interval": 1,
                                 "verification_uri": "http://127.0.0.1:%d/device" % self.server.server_port,
                                 "expires_in": 900}
        else:
            status, body = 400, {"error": "authorization_pending"}
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Provider)
with open(base + ".port.tmp", "w") as f:
    f.write(str(server.server_port))
import os; os.rename(base + ".port.tmp", base + ".port")
server.serve_forever()
PY
PIDS+=($!)
await 60 test -s "$WORK/provider.port" || fail "the loopback provider did not start"
PROVIDER=http://127.0.0.1:$(cat "$WORK/provider.port")
token_polls() {
  local n
  n=$(grep -c '^/token$' "$WORK/provider.log" 2>/dev/null) || true
  echo "${n:-0}"
}

# The desktop's browser: it only notes the address it is asked to open.
mkdir -p "$WORK/bin"
printf '#!/bin/sh\necho "$1" >> "%s/browser.log"\n' "$WORK" > "$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH"

# A configuration with three accounts, so the dialogs show something: Microsoft (device
# code), a password account, Google (browser), the OAuth2 ones at the loopback provider.
mkdir -p "$TORVANE_ROOT/etc" "$TORVANE_ROOT/data"
echo 5b1c0d6e7f8a49b2a3c4d5e6f7a8b9c0 > "$TORVANE_ROOT/etc/machine-id"
"$BIN/torvane-config" datadir "$TORVANE_ROOT/data/" >/dev/null
"$BIN/torvane-config" init >/dev/null
"$BIN/torvane-config" settings set ExchangeServer=127.0.0.1 SMTPPort=2525 CheckLog=yes >/dev/null
"$BIN/torvane-config" account add AccountName=Microsoft Pop3Server=127.0.0.1 Pop3UserName=office@office.example \
  Pop3AuthMethod=1 OAuthProvider=2 OAuthClientID=office-client OAuthTenant=office.example \
  "OAuthDeviceURL=$PROVIDER/devicecode" "OAuthTokenURL=$PROVIDER/token" \
  Pop3DomainName=office.example SMTPDomainName=office.local >/dev/null
echo secret | "$BIN/torvane-config" account add AccountName=Office Pop3Server=127.0.0.1 Pop3UserName=office \
  Pop3Password=- Pop3DomainName=provider.example SMTPDomainName=office.local >/dev/null
"$BIN/torvane-config" account add AccountName=Google Pop3Server=127.0.0.1 Pop3UserName=office@gmail.example \
  Pop3AuthMethod=1 OAuthProvider=1 OAuthClientID=google-client \
  "OAuthAuthURL=$PROVIDER/authorize" "OAuthTokenURL=$PROVIDER/token" \
  Pop3DomainName=gmail.example SMTPDomainName=office.local >/dev/null
mkdir -p "$TORVANE_ROOT/etc/torvane" && echo 0 > "$TORVANE_ROOT/etc/torvane/online"

shot() { import -window root "$OUT/$1.png"; }
first() { local w; w=$("$@"); echo "${w%%$'\n'*}"; }
# The four picture buttons share the window's width; the row takes its upper part.
click_button() {  # index 0..3
  eval "$(xdotool getwindowgeometry --shell "$MAIN")"
  xdotool mousemove $((X + WIDTH * (2 * $1 + 1) / 8)) $((Y + HEIGHT * 2 / 5)) click 1
}
find_icon() {
  await 60 icon_window || fail "the tray icon was not embedded ($(cat "$WORK/manager.log"))"
  ICON=$(icon_window)
  eval "$(xdotool getwindowgeometry --shell "$ICON")"
  ICON_X=$((X + WIDTH / 2)); ICON_Y=$((Y + HEIGHT / 2))
  [ "$WIDTH" -gt 0 ] || fail "icon has no size"
}
# Edit Accounts, then the account dialog of the account picked with KEY in the list
# ("Add" when KEY is "add"); leaves EDIT and DETAILS.
open_account() {
  click_button 1
  await 60 visible_named "Edit Accounts" || fail "no Edit Accounts dialog"
  EDIT=$(first visible_named "Edit Accounts")
  eval "$(xdotool getwindowgeometry --shell "$EDIT")"
  # The click goes to the list's empty part, which moves no selection.
  if [ "$1" = add ]; then
    xdotool mousemove $((X + 20)) $((Y + HEIGHT - 60)) click 1 key Tab space
  else
    xdotool mousemove $((X + 20)) $((Y + HEIGHT - 60)) click 1 key "$1" Tab Tab space
  fi
  await 60 visible_named "Account Details" || fail "the account details did not open"
  DETAILS=$(first visible_named "Account Details")
}
close_account() {  # Cancel, the last button at the bottom right; then Close
  eval "$(xdotool getwindowgeometry --shell "$DETAILS")"
  xdotool mousemove $((X + WIDTH - 52)) $((Y + HEIGHT - 22)) click 1
  await 60 not visible_named "Account Details" || fail "account details did not close"
  eval "$(xdotool getwindowgeometry --shell "$EDIT")"
  xdotool mousemove $((X + WIDTH - 51)) $((Y + HEIGHT - 22)) click 1
  await 60 not visible_named "Edit Accounts" || fail "Edit Accounts did not close"
}
# Window $1 looks different from $WORK/before.png (taken by before_keys).
changed() {
  import -window "$1" "$WORK/now.png"
  [ "$(compare -metric AE "$WORK/before.png" "$WORK/now.png" null: 2>&1)" != 0 ]
}
# Presses keys in window $1 and waits until it has redrawn.
keys_in() {
  local window=$1; shift
  import -window "$window" "$WORK/before.png"
  xdotool key "$@"
  await 60 changed "$window" || fail "no change after $*"
}
# "Sign In…" (Alt+S, on the Sign-in page) in the account dialog: the sign-in window,
# once it shows what it waits for ($1: a command that succeeds then); Escape cancels it.
sign_in_shot() {
  xdotool key alt+s
  await 60 visible_named "Sign In" || fail "no sign-in window"
  # shellcheck disable=SC2086 # $1 is a command with its arguments
  await 60 $1 || fail "the sign-in window did not get to its wait"
  shot "$2"
  xdotool key Escape
  await 60 not visible_named "Sign In" || fail "the sign-in window did not close"
}
polls_from() { [ "$(token_polls)" -gt "$1" ]; }

start_x_server

# No tray host yet: the main window is shown, since nothing else could reach it.
"$BIN/TorvaneManager" --autostart >"$WORK/manager.log" 2>&1 &
MANAGER=$!
PIDS+=($MANAGER)
ICON=none
await 60 main_visible || fail "no main window without a tray ($(cat "$WORK/manager.log"))"
shot 00-no-tray
# The tray host comes: the icon is embedded, the window stays until it is hidden.
start_tray_host
find_icon
main_visible >/dev/null || fail "the main window went when the tray came"
xdotool mousemove "$ICON_X" "$ICON_Y" click --repeat 2 --delay 80 1
await 60 not main_visible || fail "main window not hidden by a double click once the tray came"
shot 01-tray

# Right click: the menu opens at the mouse.
open_menu || fail "no menu after a right click"
shot 02-menu
xdotool key Escape
await 60 not popup_open || fail "menu did not close"

# Double click shows the main window, a second one hides it again.
xdotool mousemove "$ICON_X" "$ICON_Y" click --repeat 2 --delay 80 1
await 60 main_visible || fail "no main window after a double click"
MAIN=$(first main_visible)
shot 03-main-window
xdotool mousemove "$ICON_X" "$ICON_Y" click --repeat 2 --delay 80 1
await 60 not main_visible || fail "main window not hidden by a second double click"

# The menu's second entry is "Restore".
open_menu || fail "no menu"
xdotool key Down Down Return
await 60 main_visible || fail "Restore did not show the main window"
MAIN=$(first main_visible)

# "Edit Accounts": the dialog, the account details of a new account, of the Microsoft
# account (device code) with its sign-in window, of the Google account (browser) with its.
open_account add
shot 05-account-details
eval "$(xdotool getwindowgeometry --shell "$EDIT")"
close_account
open_account Home
shot 05b-account-details-oauth2
keys_in "$DETAILS" alt+c
shot 05c-account-secure-connection
keys_in "$DETAILS" alt+g
shot 05d-account-sign-in
before=$(token_polls)
sign_in_shot "polls_from $before" 05e-sign-in-device-code
close_account
open_account End
keys_in "$DETAILS" alt+g
sign_in_shot "test -s $WORK/browser.log" 05f-sign-in-browser
grep -q "^$PROVIDER/authorize?" "$WORK/browser.log" || fail "the browser was not sent to the provider ($(cat "$WORK/browser.log"))"
close_account
click_button 1
await 60 visible_named "Edit Accounts" || fail "no Edit Accounts dialog"
EDIT=$(first visible_named "Edit Accounts")
shot 04-edit-accounts
eval "$(xdotool getwindowgeometry --shell "$EDIT")"
xdotool mousemove $((X + WIDTH - 51)) $((Y + HEIGHT - 22)) click 1
await 60 not visible_named "Edit Accounts" || fail "Edit Accounts did not close"

# "Schedule" (third button).
click_button 2
await 60 visible_named "Schedule Pop3 Access" || fail "no schedule dialog"
shot 06-schedule
SCHED=$(first visible_named "Schedule Pop3 Access")
eval "$(xdotool getwindowgeometry --shell "$SCHED")"
xdotool mousemove $((X + WIDTH - 50)) $((Y + HEIGHT - 22)) click 1
await 60 not visible_named "Schedule Pop3 Access" || fail "schedule dialog did not close"

# The menu's last entry is "Exit": the program ends with status 0.
open_menu || fail "no menu"
xdotool key Up Return
status=0
wait "$MANAGER" || status=$?
[ "$status" -eq 0 ] || fail "TorvaneManager ended with status $status"

# Again with the tray host there, fonts at 125 %: only the tray at start.
QT_FONT_DPI=120 "$BIN/TorvaneManager" --autostart >"$WORK/manager.log" 2>&1 &
MANAGER=$!
PIDS+=($MANAGER)
find_icon
main_visible >/dev/null && fail "main window shown at start with a tray"
xdotool mousemove "$ICON_X" "$ICON_Y" click --repeat 2 --delay 80 1
await 60 main_visible || fail "no main window after a double click"
MAIN=$(first main_visible)
shot 07-main-window-125
click_button 1
await 60 visible_named "Edit Accounts" || fail "no Edit Accounts dialog"
shot 08-edit-accounts-125
xdotool key Escape
await 60 not visible_named "Edit Accounts" || fail "Edit Accounts did not close"
open_account Home
shot 09-account-details-125
keys_in "$DETAILS" alt+g
shot 09b-account-sign-in-125
before=$(token_polls)
sign_in_shot "polls_from $before" 10-sign-in-device-code-125
close_account
click_button 2
await 60 visible_named "Schedule Pop3 Access" || fail "no schedule dialog"
shot 11-schedule-125
xdotool key Escape
await 60 not visible_named "Schedule Pop3 Access" || fail "schedule dialog did not close"
open_menu || fail "no menu"
xdotool key Up Return
status=0
wait "$MANAGER" || status=$?
[ "$status" -eq 0 ] || fail "TorvaneManager ended with status $status"
echo "tray test: passed; screenshots in $OUT"
