#!/bin/bash
# sway on a headless 1280×800 output with swaybar or waybar as the tray host. Run by
# scripts/desktops as the throw-away user (sway refuses root) in a session bus of its own;
# reports "column text" lines. Keys come from a virtual keyboard (wtype), windows are read from
# sway's tree, pictures by grim.
#   sway.sh BAR APP SHOTS
# shellcheck source-path=SCRIPTDIR
set -u
bar=$1 app=$2 out=$3
. "$(dirname "$0")/common.sh"
HOME=$(mktemp -d /tmp/quillory-sway-home.XXXXXX) XDG_RUNTIME_DIR=$(mktemp -d)
export HOME XDG_RUNTIME_DIR NO_AT_BRIDGE=1
chmod 700 "$XDG_RUNTIME_DIR"
shot() { grim "$out/$bar-$1.png" 2>/dev/null && echo "[$bar-$1](desktops/$bar-$1.png)"; }
main_shown() { swaymsg -t get_tree | grep -q '"app_id": "quillory"'; }
mkdir -p "$HOME/.config/waybar"
echo '{"position":"top","height":26,"modules-right":["tray","clock"],"tray":{"spacing":6}}' \
  >"$HOME/.config/waybar/config"
printf 'output HEADLESS-1 resolution 1280x800\nbar {\n  swaybar_command %s\n  position top\n  tray_output *\n}\n' \
  "$bar" >"$HOME/sway.cfg"
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$HOME/sway.cfg" \
  >"$HOME/sway.log" 2>&1 &
sway_pid=$!
wait_for 10 compgen -G "$XDG_RUNTIME_DIR/wayland-?"
WAYLAND_DISPLAY=$(basename "$(ls "$XDG_RUNTIME_DIR"/wayland-? | head -1)")
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.* | head -1)
export WAYLAND_DISPLAY SWAYSOCK
sleep 3
bar_pid=$(pgrep -u "$(id -u)" -x "$bar" | head -1)
GDK_BACKEND=wayland "$app" >"$HOME/app.log" 2>&1 &
app_pid=$!
pid_file="$HOME/.local/share/Quillory/sidecar.pid"
wait_for 30 test -s "$pid_file"
service=$(cat "$pid_file" 2>/dev/null)
sleep 4
item=$(item_service "$app_pid")
if [ -n "$item" ]; then say icon "yes: $item registered with the bar's watcher ($(shot icon))"; else say icon "no item registered ($(shot icon))"; fi
say idle "$(tooltip_title "$item")"
queue_job "$service"
say_busy "$item"
sni_call "$item" ContextMenu 1200 10
sleep 1.5
# The stand-in window the menu hangs from, as sway keeps it: it must draw no frame of sway's.
stand_in=$(swaymsg -t get_tree | python3 -c '
import json, sys
out = []
def walk(n):
    if n.get("app_id") == "quillory" and n.get("name") not in ("Quillory", "设置"):
        out.append("border %s" % n.get("border"))
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        walk(c)
walk(json.load(sys.stdin))
print(", ".join(out) or "none")
')
say menu "ContextMenu (the bar's right click): $(shot context-menu); the stand-in window in sway's tree: $stand_in"
# Focus elsewhere dismisses the menu (as a click outside it does), then sway asks main to close.
swaymsg '[title="^Quillory$"] focus' >/dev/null 2>&1
sleep 0.5
swaymsg '[title="^Quillory$"] kill' >/dev/null 2>&1
sleep 1.5
main_shown && closed="still shown" || closed="hidden"
sni_call "$item" Activate 0 0
sleep 1.5
main_shown && say open "shown ($(shot open))" || say open "not shown ($(shot open))"
# Settings: F10 opens main's menu bar, its first item is "设置…"; the keys come from a virtual
# keyboard (wtype). Outer rectangles as sway lays them out, title bar included.
swaymsg '[title="^Quillory$"] focus' >/dev/null 2>&1
sleep 0.5
# The virtual keyboard is the seat's only keyboard: the app binds it only once it exists, so the
# keys wait a moment after it appears, and it stays until the last one is taken.
wtype -s 1500 -k F10 -s 700 -k Down -s 500 -k Return -s 800 -k space -s 1500 2>"$HOME/wtype.err"
sleep 3
rects=$(swaymsg -t get_tree | python3 -c '
import json, sys
found = {}
def walk(n):
    if n.get("app_id") == "quillory" and n.get("name") in ("设置", "Quillory"):
        r = n["rect"]
        found[n["name"]] = "x=%d y=%d %dx%d" % (r["x"], r["y"], r["width"], r["height"])
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        walk(c)
walk(json.load(sys.stdin))
if "设置" in found:
    print("settings %s over main %s on 1280x800" % (found["设置"], found.get("Quillory", "not shown")))
')
if [ -n "$rects" ]; then
  say settings "$rects ($(shot settings))"
  swaymsg '[title="^设置$"] kill' >/dev/null 2>&1
  sleep 1
else
  say settings "no settings window opened$(head -c 200 "$HOME/wtype.err" | tr '\n' ' ' | sed 's/^./: wtype said &/') ($(shot settings))"
fi
[ -n "$bar_pid" ] && kill "$bar_pid"
sleep 2
main_shown && { swaymsg '[title="^Quillory$"] kill' >/dev/null 2>&1; sleep 1.5; }
main_shown && bare="still shown" || bare="hidden (sway ignores minimising)"
say close "with tray: $closed; without: $bare"
click_quit "$item"
wait_gone "$app_pid"
q="退出 in the tray menu:"
kill -0 "$app_pid" 2>/dev/null && q="$q app still running,"
say quit "$q $(leftovers "$service" "$pid_file")"
kill "$sway_pid" 2>/dev/null
rm -rf "$HOME" "$XDG_RUNTIME_DIR"
