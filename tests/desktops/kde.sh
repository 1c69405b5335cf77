#!/bin/bash
# KDE Plasma on Wayland: KWin on a virtual 1280×800 output with plasmashell's panel and system
# tray. Run by scripts/desktops as the throw-away user in a session bus of its own; reports
# "column text" lines. Keys and clicks reach plasmashell and the app through KWin's fake input
# (kwin-input.c beside this file, built here); windows are read through KWin's scripting API,
# pictures by spectacle.
#   kde.sh HOST APP SHOTS
# shellcheck source-path=SCRIPTDIR
set -u
host=$1 app=$2 out=$3
here=$(dirname "$0")
. "$here/common.sh"
HOME=$(mktemp -d /tmp/quillory-kde-home.XXXXXX) XDG_RUNTIME_DIR=$(mktemp -d)
export HOME XDG_RUNTIME_DIR NO_AT_BRIDGE=1
chmod 700 "$XDG_RUNTIME_DIR"
shot() {
  spectacle -b -n -f -o "$out/$host-$1.png" >/dev/null 2>&1
  [ -s "$out/$host-$1.png" ] && echo "[$host-$1](desktops/$host-$1.png)" || echo "no picture"
}
tools=$HOME/tools
mkdir -p "$tools"
protocol=/usr/share/plasma-wayland-protocols/fake-input.xml
wayland-scanner client-header "$protocol" "$tools/fake-input-client.h" &&
  wayland-scanner private-code "$protocol" "$tools/fake-input.c" &&
  gcc -O2 -o "$tools/kwin-input" -I"$tools" "$here/kwin-input.c" "$tools/fake-input.c" \
    -lwayland-client || {
  say log "kwin-input did not build"
  rm -rf "$HOME" "$XDG_RUNTIME_DIR"
  exit 1
}
input() { "$tools/kwin-input" "$@" 2>>"$HOME/input.err"; }
# The installed kwin_wayland carries a file capability that a container's bounding set refuses
# to run; a copy has none. KWin loads its own Qt platform only under its own name.
mkdir -p "$HOME/bin" && cp /usr/bin/kwin_wayland "$HOME/bin/kwin_wayland"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
# KWin offers its fake input only to programs whose desktop file asks for it. Its permission
# checks stay on otherwise: without them plasmashell is not taken for the shell, and KWin
# refuses it the activation tokens it asks for on a click.
mkdir -p "$HOME/.local/share/applications"
printf '[Desktop Entry]\nType=Application\nName=kwin-input\nExec=%s\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n' \
  "$tools/kwin-input" >"$HOME/.local/share/applications/kwin-input.desktop"
kbuildsycoca5 >/dev/null 2>&1
KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 "$HOME/bin/kwin_wayland" --virtual --width 1280 --height 800 --no-lockscreen \
  --socket wayland-kde >"$HOME/kwin.log" 2>&1 &
kwin_pid=$!
wait_for 20 test -e "$XDG_RUNTIME_DIR/wayland-kde"
export WAYLAND_DISPLAY=wayland-kde QT_QPA_PLATFORM=wayland
# Services the bus starts (the activity manager plasmashell needs) get the session's display.
dbus-update-activation-environment WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_RUNTIME_DIR HOME \
  XDG_SESSION_TYPE XDG_CURRENT_DESKTOP KDE_FULL_SESSION KDE_SESSION_VERSION 2>/dev/null
kded5 >"$HOME/kded.log" 2>&1 &  # the status notifier watcher
kded_pid=$!
sleep 2
plasmashell >"$HOME/plasma.log" 2>&1 &
shell_pid=$!
hosted() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    IsStatusNotifierHostRegistered 2>/dev/null | grep -q true
}
wait_for 40 hosted
sleep 5  # the panel drawn
# KWin's scripting: a script is loaded, run, and what it prints is read back from KWin's log.
kwin_js() {
  local tag="Q$RANDOM$RANDOM" file id
  file="$HOME/$tag.js"
  printf '%s\n' "$1" | sed "s/@TAG@/$tag/g" >"$file"
  id=$(gdbus call --session --dest org.kde.KWin --object-path /Scripting \
    --method org.kde.kwin.Scripting.loadScript "$file" "$tag" | grep -o '[0-9]\+' | head -1)
  gdbus call --session --dest org.kde.KWin --object-path "/$id" --method org.kde.kwin.Script.run >/dev/null
  sleep 0.5
  gdbus call --session --dest org.kde.KWin --object-path /Scripting \
    --method org.kde.kwin.Scripting.unloadScript "$tag" >/dev/null
  grep -a "^js: $tag " "$HOME/kwin.log" | sed "s/^js: $tag //"
}
# Our windows: caption, outer rectangle (frame included) and state, one a line.
windows() {
  kwin_js 'var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++) {
  var c = cs[i], g = c.frameGeometry;
  if (c.resourceClass != "quillory") continue;
  print("@TAG@ " + c.caption + "|x=" + g.x + " y=" + g.y + " " + g.width + "x" + g.height +
        "|" + (c.minimized ? "minimised" : "normal") + "|" + (c == workspace.activeClient ? "active" : "not active"));
}'
}
window() { windows | grep "^$1|"; }
active() {
  kwin_js 'var a = workspace.activeClient;
print("@TAG@ " + (a ? a.resourceClass + " \"" + a.caption + "\"" : "none"));'
}
close_window() {
  kwin_js "var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++)
  if (cs[i].resourceClass == \"quillory\" && cs[i].caption == \"$1\") cs[i].closeWindow();" >/dev/null
}
main_shown() { window Quillory | grep -q '|normal|'; }

spectacle -b -n -f -o "$HOME/before.png" >/dev/null 2>&1
dbus-monitor --session "type='method_call',interface='org.kde.StatusNotifierItem'" \
  >"$HOME/monitor.log" 2>&1 &
monitor_pid=$!
GDK_BACKEND=wayland "$app" >"$HOME/app.log" 2>&1 &
app_pid=$!
pid_file="$HOME/.local/share/Quillory/sidecar.pid"
wait_for 30 test -s "$pid_file"
service=$(cat "$pid_file" 2>/dev/null)
item=$(wait_item "$app_pid" 15)
sleep 4
# Where plasmashell drew the icon: what changed in the tray part of the panel (left of the
# clock) since before the app started. The new icon comes first in the tray and the ones after
# it may shift, so the change's left end is the icon (about 22 px wide).
spectacle -b -n -f -o "$HOME/after.png" >/dev/null 2>&1
box=$(convert "$HOME/before.png" "$HOME/after.png" -compose difference -composite \
  -crop 480x44+640+756 +repage -threshold 12% -trim -format '%w %h %X %Y' info: 2>/dev/null)
icon_x="" icon_y=""
if read -r bw bh bx by <<<"$box" && [ "${bw:-0}" -gt 4 ] && [ "${bw:-0}" -lt 160 ]; then
  icon_x=$((640 + ${bx#+} + (bw < 20 ? bw / 2 : 10))) icon_y=$((756 + ${by#+} + bh / 2))
fi
if [ -n "$item" ]; then
  where="drawn at ($icon_x, $icon_y)"
  [ -z "$icon_x" ] && where="not found in the panel's picture (changed: ${box:-nothing})"
  say icon "yes: $item registered with kded5's watcher, plasmashell's tray is its host, $where ($(shot icon))"
else
  say icon "no item registered ($(shot icon))"
fi
say idle "$(tooltip_title "$item")"
queue_job "$service"
say_busy "$item"

# The menu: the dbusmenu layout plasmashell draws, and a real right click on the icon.
labels=$(menu_labels "$item")
menu="dbusmenu: ${labels% }"
if [ -n "$icon_x" ]; then
  input move "$icon_x" "$icon_y" sleep 200 click 273 sleep 1500
  menu="$menu; right click on the icon: $(shot menu)"
  input key 1 sleep 500  # Escape
fi
say menu "$menu"

# Close with the tray: KWin asks main to close.
close_window Quillory
sleep 1.5
main_shown && closed="still shown" || closed="hidden"
# The host's calls to the item (Get* aside) since a mark in the monitor's log.
calls_since() {
  tail -n +"$(($1 + 1))" "$HOME/monitor.log" | grep '^method call' | grep -o 'member=[A-Za-z]*' |
    sed 's/member=//' | grep -v '^Get' | tr '\n' ' ' | sed 's/ $//'
}
mark() { wc -l <"$HOME/monitor.log"; }
# Open: a left click on the icon; plasmashell asks for an activation token first, then activates.
from=$(mark)
if [ -n "$icon_x" ]; then
  how="left click on the icon"
  input move "$icon_x" "$icon_y" sleep 200 click 272 sleep 300 move 640 300
else
  how="Activate over D-Bus"
  sni_call "$item" Activate 0 0
fi
wait_for 5 main_shown
sleep 1
calls=$(calls_since "$from")
token_note="plasmashell's calls to the item: ${calls:-none}"
if main_shown; then
  say open "$how: shown, $(window Quillory | cut -d'|' -f4) (KWin's active window: $(active)); $token_note ($(shot open))"
else
  say open "$how: not shown; $token_note ($(shot open))"
fi

# Settings: F10 opens main's menu bar, its first item is "设置…".
input key 68 sleep 700 key 108 sleep 500 key 28 sleep 3000
settings=$(window 设置 | cut -d'|' -f2)
if [ -n "$settings" ]; then
  say settings "settings $settings over main $(window Quillory | cut -d'|' -f2) on 1280x800 ($(shot settings))"
  close_window 设置
  sleep 1
else
  say settings "no settings window opened ($(shot settings))"
fi

# Open again while another program has the focus (KRunner's window) and main is shown behind
# it: the click brings main forward only if KWin takes the app's activation as the host's.
gdbus call --session --dest org.kde.krunner --object-path /App --method org.kde.krunner.App.display \
  >/dev/null 2>&1
sleep 2
before=$(active)
from=$(mark)
if [ -n "$icon_x" ]; then
  input move "$icon_x" "$icon_y" sleep 200 click 272 sleep 300 move 640 300 sleep 1500
  say open2 "main shown and KWin's active window $before; after a left click on the icon (plasmashell's calls to the item: $(calls_since "$from")) the active window is $(active) ($(shot open-over-other))"
fi

# Close without a tray: plasmashell goes, then KWin asks main to close.
kill "$shell_pid" 2>/dev/null
sleep 3
close_window Quillory
sleep 1.5
state=$(window Quillory | cut -d'|' -f3)
case "$state" in
  minimised) bare="minimised (KWin keeps it in its window list)" ;;
  normal) bare="still shown" ;;
  *) bare="hidden" ;;
esac
say close "with tray: $closed; without: $bare"

click_quit "$item"
wait_gone "$app_pid"
q="退出 in the tray menu:"
kill -0 "$app_pid" 2>/dev/null && { q="$q app still running,"; kill "$app_pid"; }
say quit "$q $(leftovers "$service" "$pid_file")"
for f in app kwin plasma monitor; do cp "$HOME/$f.log" "$out/$host-$f.log" 2>/dev/null; done
kill "$monitor_pid" "$kded_pid" "$kwin_pid" 2>/dev/null
sleep 1
rm -rf "$HOME" "$XDG_RUNTIME_DIR"
