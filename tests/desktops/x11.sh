# The run on an X11 host, sourced by scripts/desktops: Xvfb, a session bus, and the window
# manager and tray host a family's file starts (xfce.sh, gnome.sh); then the app, driven as a
# user would (xdotool), read with xprop and xwininfo and over D-Bus, pictures by import.
# A family's file defines <family>_start DISPLAY (sets wm, and panel where it ends the tray),
# <family>_watcher and <family>_drop_tray; where a step differs from the plain one, also
# <family>_menu, <family>_open ITEM or <family>_quit ITEM (these answer 1 to leave it plain).
# The run that sources it sets and reads its variables (app, shots, host, wm, how ...).
# shellcheck shell=bash disable=SC2034,SC2154

run_x11() { # host, display, family
  local home
  log "== $1"
  home=$(mktemp -d /tmp/quillory-desktops-home.XXXXXX)
  x11_steps "$@" "$home" | collect "$1"
  rm -rf "$home"
}

# The whole screen, reduced to a 256-colour picture of 960 px width (small enough to keep).
shot() {
  import -display "$DISPLAY" -window root png:- 2>/dev/null |
    convert - -resize 960x -colors 256 "PNG8:$shots/$1.png" 2>/dev/null && echo "[$1](desktops/$1.png)"
}
# A shown window of ours by its role (`main`, `settings`); the fallback tray icon is titled
# "Quillory" too.
visible_window() {
  for w in $(xdotool search --onlyvisible --classname quillory 2>/dev/null); do
    xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q "\"$1\"" && { echo "$w"; return 0; }
  done
  return 1
}
# The XEmbed icon: our small window docked in the panel.
icon_window() {
  for w in $(xdotool search --onlyvisible --classname quillory 2>/dev/null); do
    width=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null | sed -n 's/^WIDTH=//p')
    [ -n "$width" ] && [ "$width" -lt 64 ] && { echo "$w"; return 0; }
  done
  return 1
}
# GTK's tooltip window of ours, once shown.
tooltip_window() {
  for w in $(xdotool search --onlyvisible --classname quillory 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q TOOLTIP && { echo "$w"; return 0; }
  done
  return 1
}
no_tooltip() { ! tooltip_window; }
# The XEmbed icon's tooltip as a user sees it: the pointer leaves, then rests on the icon until
# GTK shows the tooltip; the tooltip window alone is kept as a picture.
hover_tooltip() { # icon window, picture name
  local tip width
  xdotool mousemove 640 400
  wait_for 3 no_tooltip
  xdotool mousemove --window "$1" 6 6 sleep 0.1 mousemove --window "$1" 8 8
  if ! wait_for 5 tooltip_window; then
    echo "no tooltip shown within 5 s of hovering"
    return
  fi
  tip=$(tooltip_window)
  width=$(xwininfo -id "$tip" 2>/dev/null | sed -n 's/^ *Width: *//p')
  import -display "$DISPLAY" -window "$tip" "png:$shots/$2.png" 2>/dev/null
  echo "$width|[$2](desktops/$2.png)"
}
# A window's outer rectangle as the window manager placed it: its client area from xwininfo
# widened by the frame the manager reports (_NET_FRAME_EXTENTS: left, right, top, bottom).
geometry() {
  local info x y w h l=0 r=0 t=0 b=0
  info=$(xwininfo -id "$1" 2>/dev/null)
  x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  w=$(sed -n 's/^ *Width: *//p' <<<"$info")
  h=$(sed -n 's/^ *Height: *//p' <<<"$info")
  IFS=', ' read -r l r t b < <(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | grep -o '[0-9][0-9, ]*$')
  echo "x=$((x - ${l:-0})) y=$((y - ${t:-0})) $((w + ${l:-0} + ${r:-0}))x$((h + ${t:-0} + ${b:-0})) "
}

# Xvfb at 1280×800 and a session bus; what a family starts is ended with the run.
start_x() { # display
  Xvfb ":$1" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  started+=($!)
  export DISPLAY=":$1"
  wait_for 10 xdpyinfo || { log "Xvfb :$1 did not start"; return 1; }
  eval "$(dbus-launch --sh-syntax)"
  started+=("$DBUS_SESSION_BUS_PID")
}
wait_watcher() { # seconds, where
  wait_for "$1" gdbus call --session --dest org.kde.StatusNotifierWatcher \
    --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Peer.Ping ||
    log "no status notifier watcher $2"
}
hook() { # step, arguments...: the family's own step; 1 where it has none or leaves it plain
  declare -F "${family}_$1" >/dev/null || return 1
  "${family}_$1" "${@:2}"
}

x11_steps() ( # host, display, family, home
  host=$1 display=$2 family=$3 home=$4
  started=()
  trap 'for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done' EXIT
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  sni=1
  [ "$host" = xembed ] && sni=""
  "${family}_start" "$display" || exit 1
  if [ -z "$sni" ]; then
    # A bus of the app's own without a watcher: it falls back to the XEmbed tray.
    eval "$(dbus-launch --sh-syntax)"
    started+=("$DBUS_SESSION_BUS_PID")
  fi
  "$app" >"$home/app.log" 2>&1 &
  app_pid=$!
  pid_file="$XDG_DATA_HOME/Quillory/sidecar.pid"
  wait_for 30 test -s "$pid_file" || log "the service did not start"
  service=$(cat "$pid_file" 2>/dev/null)
  wait_for 20 visible_window main
  sleep 2
  main=$(visible_window main)

  # Icon and tooltips, as the host sees them.
  item="" icon=""
  if [ -n "$sni" ]; then
    item=$(wait_item "$app_pid" 10)
    if [ -n "$item" ]; then
      say icon "yes: $item registered with $("${family}_watcher") ($(shot "$host-icon"))"
      say idle "$(tooltip_title "$item")"
    else
      listed=$(registered_items 2>&1 | tr -d '\n')
      say icon "no: the watcher lists no item of ours, it holds $listed ($(shot "$host-icon"))"
    fi
  else
    icon=$(icon_window)
    if [ -n "$icon" ]; then
      say icon "yes: docked in the panel's tray, $(geometry "$icon")($(shot "$host-icon"))"
      # A right click on the docked icon, as a user does.
      xdotool mousemove --window "$icon" 6 6 click 3
      sleep 1
      say menu "right click on the icon: $(shot "$host-menu")"
      xdotool key Escape
      idle_tip=$(hover_tooltip "$icon" "$host-tooltip-idle")
      idle_width=${idle_tip%%|*}
      say idle "hover on the icon: a tooltip ${idle_width} px wide, ${idle_tip#*|}"
    else
      say icon "no docked icon ($(shot "$host-icon"))"
    fi
  fi
  if queue_job "$service"; then
    if [ -n "$sni" ]; then
      say_busy "$item"
    else
      sleep 2
    fi
    if [ -n "$icon" ]; then
      # No bus to read it from: the tooltip as a hover shows it, again until the refresher's
      # next pass. The busy text gains "· 生成中", so a wider window than the idle one is it.
      what="not the busy text"
      for _ in $(seq 1 8); do
        busy_tip=$(hover_tooltip "$icon" "$host-tooltip-busy")
        busy_width=${busy_tip%%|*}
        if [ "${busy_width:-0}" -gt "${idle_width:-0}" ] 2>/dev/null; then
          what="the busy text"
          break
        fi
        sleep 0.5
      done
      say busy "hover within 12 s of a queued job: a tooltip ${busy_width} px wide against ${idle_width} px idle, $what, ${busy_tip#*|}"
    fi
  fi

  # The menu, as the panel asks for it and as a host that calls ContextMenu does.
  if [ -n "$item" ]; then
    labels=$(menu_labels "$item")
    sni_call "$item" ContextMenu 600 400
    sleep 1
    menu="dbusmenu: $labels; ContextMenu(600, 400) pops it there: $(shot "$host-context-menu")"
    xdotool key Escape
    say menu "$menu$(hook menu)"
  fi

  # Close with the tray: hidden; open from the tray: shown.
  xdotool windowactivate --sync "$main" key --clearmodifiers alt+F4 2>/dev/null
  sleep 1
  if [ -z "$(visible_window main)" ]; then close_tray="hidden"; else close_tray="still shown"; fi
  if hook open "$item"; then
    :
  elif [ -n "$item" ]; then
    sni_call "$item" Activate 0 0
  elif [ -n "$icon" ]; then
    xdotool mousemove --window "$icon" 6 6 click 1 # a left click on the docked icon
  else
    "$app" >/dev/null 2>&1 # a second launch
  fi
  if wait_for 5 visible_window main; then open="shown ($(shot "$host-open"))"; else open="not shown"; fi
  say open "$open"
  main=$(visible_window main)

  # Settings: F10 opens the menu bar, the first item is "设置…".
  xdotool windowactivate --sync "$main" key F10 sleep 0.5 key Down sleep 0.3 key Return 2>/dev/null
  if wait_for 5 visible_window settings; then
    settings=$(visible_window settings)
    sleep 3 # the page drawn
    say settings "settings $(geometry "$settings")over main $(geometry "$main")on 1280x800 ($(shot "$host-settings"))"
    xdotool windowactivate --sync "$settings" key --clearmodifiers alt+F4 2>/dev/null
  else
    say settings "no settings window opened ($(shot "$host-settings"))"
  fi

  # Close without a tray: the tray host goes, then main is closed.
  "${family}_drop_tray"
  sleep 2
  main=$(visible_window main)
  if [ -n "$main" ]; then
    xdotool windowactivate --sync "$main" key --clearmodifiers alt+F4 2>/dev/null
    sleep 1
    state=$(xprop -id "$main" _NET_WM_STATE 2>/dev/null)
    case "$state" in
      *HIDDEN*) close_bare="minimised ($wm keeps it in its window list)" ;;
      *) [ -z "$(visible_window main)" ] && close_bare="hidden" || close_bare="still shown" ;;
    esac
  else
    close_bare="main was not shown after the panel went (it is shown when the tray goes)"
  fi
  say close "with tray: $close_tray; without: $close_bare"

  # Quit: the tray menu's "退出" as the panel sends it (the item's own menu object outlives
  # the panel); on XEmbed, with the panel gone, the exit request (TERM).
  if hook quit "$item"; then
    :
  elif [ -n "$item" ]; then
    click_quit "$item"
    how="退出 in the tray menu"
  else
    kill -TERM "$app_pid"
    how="TERM"
  fi
  alive=""
  if ! wait_gone "$app_pid"; then
    alive="app still running after 10 s (then ended with TERM), "
    kill -TERM "$app_pid"
  fi
  wait "$app_pid" 2>/dev/null
  say quit "$how: $alive$(leftovers "$service" "$pid_file" "still running")"
)
