# xfce4-panel under xfwm4, run by x11.sh: the panel is the status notifier host (host xfce), or,
# for an app on a bus with no watcher, an XEmbed system tray that docks its icon (host xembed).
# The run that sources it sets and reads its variables (app, shots, host, wm, how ...).
# shellcheck shell=bash disable=SC2034,SC2154

xfce_start() { # display
  start_x "$1" || return 1
  # The panel's defaults, so it does not ask how to start on its first run.
  mkdir -p "$HOME/.config/xfce4/xfconf/xfce-perchannel-xml"
  cp /etc/xdg/xfce4/panel/default.xml \
    "$HOME/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" 2>/dev/null
  xfwm4 --compositor=off >/dev/null 2>&1 &
  started+=($!)
  wm=xfwm4
  xfce4-panel >/dev/null 2>&1 &
  panel=$!
  started+=("$panel")
  wait_watcher 15 "on the panel"
  sleep 2
}
xfce_watcher() { echo "the panel's watcher"; }
xfce_drop_tray() { kill "$panel" 2>/dev/null; }
