# GNOME Shell as the X11 window manager and top bar, run by x11.sh, with the AppIndicator
# extension as the status notifier host. The shell asks the system bus for logind and friends:
# a private bus stands in, so it starts without them (and without touching the machine's own).
# The extension draws the item's menu itself: the icon is clicked for real in the top bar.
# The run that sources it sets and reads its variables (app, shots, host, wm, how ...).
# shellcheck shell=bash disable=SC2034,SC2154

gnome_extension=ubuntu-appindicators@ubuntu.com
# Where the extension puts the only item in the top bar at 1280 px, and its menu's "打开工作台"
# and "退出".
gnome_icon_x=1209 gnome_icon_y=15 gnome_open_x=1127 gnome_open_y=66 gnome_quit_x=1105 gnome_quit_y=107

gnome_start() { # display
  dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/system_bus" >/dev/null 2>&1 &
  started+=($!)
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/system_bus"
  start_x "$1" || return 1
  gsettings set org.gnome.shell disable-user-extensions false
  gsettings set org.gnome.shell enabled-extensions "['$gnome_extension']"
  gsettings set org.gnome.desktop.notifications show-banners false
  XDG_SESSION_TYPE=x11 XDG_CURRENT_DESKTOP=GNOME gnome-shell --x11 --replace >"$HOME/shell.log" 2>&1 &
  started+=($!)
  wm=mutter
  wait_watcher 30 "in the shell"
  sleep 3
  xdotool key Escape # the shell starts in its overview
  sleep 1
}
# The extension reads every property when the item registers; a null among them is what it
# reports as "Argument two may not be null".
gnome_proxy_errors() {
  local nulls
  nulls=$(grep -c 'may not be null' "$HOME/shell.log" 2>/dev/null)
  echo "${nulls:-0}"
}
gnome_watcher() { echo "the shell's watcher, $(gnome_proxy_errors) proxy errors in the shell's log"; }
gnome_menu() { # a right click on the icon in the top bar
  xdotool mousemove $gnome_icon_x $gnome_icon_y click 3
  sleep 1
  echo "; right click on the icon in the top bar: $(shot "$host-menu")"
  xdotool key Escape
}
gnome_open() { # item: the extension opens the item's menu on a left click (a double click is
  # Activate); the user picks "打开工作台" in it
  [ -n "$1" ] || return 1
  xdotool mousemove $gnome_icon_x $gnome_icon_y click 1
  sleep 1
  xdotool mousemove $gnome_open_x $gnome_open_y click 1
  return 0
}
# Without a tray: the extension switched off.
gnome_drop_tray() { gsettings set org.gnome.shell enabled-extensions "[]"; }
gnome_quit() { # item: the extension on again (a tray to quit from), a right click, then "退出"
  [ -n "$1" ] || return 1
  gsettings set org.gnome.shell enabled-extensions "['$gnome_extension']"
  sleep 4
  again=$(item_service "$app_pid")
  say again "the extension switched off and on again under the app: ${again:-no item} registered, $(gnome_proxy_errors) proxy errors in the shell's log so far"
  xdotool mousemove $gnome_icon_x $gnome_icon_y click 3
  sleep 1
  how="退出 clicked in the extension's menu ($(shot "$host-quit-menu"))"
  xdotool mousemove $gnome_quit_x $gnome_quit_y click 1
  return 0
}
