# Helpers of the desktops suite, written once: sourced by scripts/desktops, by the X11 hosts'
# files and by the files that run as the throw-away user (sway.sh, kde.sh).
# shellcheck shell=bash

log() { echo "desktops: $*" >&2; }
# A host family reports one cell a line on its output, "column text" (and "log text" for the
# log); scripts/desktops files them under the host.
say() { echo "$1 $2"; }
wait_for() { # seconds, command...
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
wait_gone() { # pid: up to 10 s
  for _ in $(seq 1 100); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# The status notifier item, as a host reads it over the session bus.
registered_items() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems
}
item_service() { # app pid: the bus name the watcher holds for our item
  registered_items 2>/dev/null | grep -o "org.kde.StatusNotifierItem-$1-[0-9]*" | head -1
}
wait_item() { # app pid, seconds: the item once the watcher lists it (the host may still be
  # taking it in, or have dropped it while the app registers again)
  local item=""
  for _ in $(seq 1 $(($2 * 5))); do
    item=$(item_service "$1")
    [ -n "$item" ] && break
    sleep 0.2
  done
  echo "$item"
}
tooltip_title() { # item
  gdbus call --session --dest "$1" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip 2>/dev/null |
    sed -n "s/.*\[\], '\([^']*\)'.*/\1/p"
}
sni_call() { # item, method, arguments...: a call a host makes on the item
  local item=$1 method=$2
  shift 2
  gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
    --method "org.kde.StatusNotifierItem.$method" "$@" >/dev/null 2>&1
}
menu_labels() { # item: the labels of the dbusmenu layout a host draws, each with a space after it
  gdbus call --session --dest "$1" --object-path /MenuBar \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null |
    grep -o "'label': <'[^']*'>" | sed "s/'label': <'\([^']*\)'>/\1/" | tr '\n' ' '
}
click_quit() { # item: "退出" of the tray menu as a host sends it (dbusmenu Event)
  gdbus call --session --dest "$1" --object-path /MenuBar --method com.canonical.dbusmenu.Event \
    -- 2 clicked '<0>' 0 >/dev/null 2>&1
}

# A demo job for the stand-in workbench (POST /api/jobs to the service of this pid); fails when
# the service listens nowhere.
queue_job() { # service pid
  local port
  port=$(ss -ltnp 2>/dev/null | grep "pid=$1," | grep -o '127.0.0.1:[0-9]*' | head -1 | cut -d: -f2)
  [ -n "$port" ] || return 1
  curl -s -X POST -H 'Content-Type: application/json' -d '{}' \
    "http://127.0.0.1:$port/api/jobs" >/dev/null
}
say_busy() { # item: the busy tooltip, read until it shows
  local busy=""
  for _ in $(seq 1 60); do
    busy=$(tooltip_title "$1")
    [ "$busy" = "Quillory · 生成中" ] && break
    sleep 0.2
  done
  say busy "${busy:-no answer} (within 12 s of a queued job)"
}
leftovers() { # service pid, pid file[, what a running service is]: what the app left behind
  local q
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then q="service $1 ${3:-left}"; else q="no service left"; fi
  if [ -e "$2" ]; then q="$q, sidecar.pid left"; else q="$q, no sidecar.pid"; fi
  echo "$q"
}
