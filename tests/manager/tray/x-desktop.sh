# Shared by the tray test and scripts/manager: a private X desktop (Xvfb on a free
# display number, trayer as an XEmbed tray host) and the queries that find
# TorvaneManager's windows in it. Source it; the caller defines WORK (a private
# folder), PIDS (an array of the children to end) and fail().

# Waits up to $1 seconds for the command that follows to succeed.
await() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

# Starts Xvfb (a screen of ${X_SCREEN:-1024x768}); exports DISPLAY.
start_x_server() {
  # The X server picks a free display number and reports it. -noreset: by default an X
  # server resets when its last client leaves, and a client that connects during the
  # reset (the program, right after xwininfo's probe) is turned away.
  exec 4>"$WORK/display"
  Xvfb -displayfd 4 -screen 0 "${X_SCREEN:-1024x768}x24" -nolisten tcp -noreset >/dev/null 2>&1 3>&- &
  PIDS+=($!)
  exec 4>&-
  await 60 grep -q '[0-9]' "$WORK/display" || fail "Xvfb did not start"
  export DISPLAY=:$(tr -dc '0-9' < "$WORK/display")
  await 60 xwininfo -root || fail "no X server on $DISPLAY"
}

# Starts trayer, the tray host, on the running X server.
start_tray_host() {
  trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel --height 36 \
         --SetDockType true --transparent false --expand false >"$WORK/trayer.log" 2>&1 3>&- &
  PIDS+=($!)
  await 60 xdotool search --class trayer || fail "no tray host ($(cat "$WORK/trayer.log"))"
}

# Starts Xvfb and trayer; exports DISPLAY.
start_x_desktop() {
  start_x_server
  start_tray_host
}

# The icon: a window of the program inside trayer's panel.
icon_window() {
  local w t
  for t in $(xdotool search --class trayer); do
    for w in $(xwininfo -tree -id "$t" | awk '/^ +0x[0-9a-f]+ /{print $1}'); do
      if [ "$(xdotool getwindowpid "$w" 2>/dev/null)" = "$MANAGER" ]; then echo $((w)); return 0; fi
    done
  done
  return 1
}

# A pop-up (the menu) is an override-redirect window.
popup() { xwininfo -id "$1" 2>/dev/null | grep -q 'Override Redirect State: yes'; }
# Windows of the program shown under a title: not the tray icon's own window (it
# bears the program's name too) and not a pop-up.
visible_named() {
  local w found=1
  for w in $(xdotool search --all --onlyvisible --pid "$MANAGER" --name "^$1\$" 2>/dev/null); do
    [ "$w" = "$ICON" ] && continue
    popup "$w" && continue
    echo "$w"; found=0
  done
  return $found
}
main_visible() { visible_named Torvane; }
popup_open() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$MANAGER" 2>/dev/null); do
    [ "$w" != "$ICON" ] && popup "$w" && return 0
  done
  return 1
}
not() { ! "$@"; }

# Opens the tray menu with a right click on the icon at ICON_X, ICON_Y. A click that
# meets a busy program (a double click just before) is tried again.
open_menu() {
  local attempt
  for attempt in 1 2 3; do
    xdotool mousemove "$ICON_X" "$ICON_Y" click 3
    await 20 popup_open && return 0
  done
  return 1
}
