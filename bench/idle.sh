#!/usr/bin/env bash
# Exec -> workbench page, then idle CPU and memory, for the shell against two bare GTK 3 +
# WebKitGTK floors: `splash floor` (bench/startup_floor.c, the splash page from a custom scheme)
# and `page floor` (bench/workbench_floor.c: starts the same workbench under node and loads its
# page, as the shell does). Timings are medians over RUNS starts (alternating); the idle figures
# come from one more start of each, left alone IDLE_SECONDS after its page loaded.
#
#   bench/idle.sh SHELL_EXECUTABLE          prints a Markdown table
#   RUNS=5 IDLE_SECONDS=60 bench/idle.sh build-release/quillory
#   KEEP_HOME=1 ...   each kind keeps one home across its starts (default: a fresh one each)
#
# The shell finds its workbench beside itself (resources/workbench); the page floor is given the
# same folder. Without a display it runs itself under Xvfb and a private D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${IDLE_BENCH_INNER:-}" ] && [ -z "${DISPLAY:-}" ]; then
  export IDLE_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$0" "$@"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  export IDLE_BENCH_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

shell_bin=$(realpath "${1:?usage: bench/idle.sh SHELL_EXECUTABLE}")
workbench=$(realpath "$(dirname "$shell_bin")/resources/workbench")
runs=${RUNS:-3}
idle=${IDLE_SECONDS:-60}
work=$(mktemp -d /tmp/quillory-idle.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The floors and the probe are built beside the shell (CMake targets bench_*).
bin=$(dirname "$shell_bin")
for f in startup_probe.so startup_floor workbench_floor; do
  [ -e "$bin/bench_$f" ] || { echo "idle.sh: $bin/bench_$f is missing (build the bench targets)" >&2; exit 1; }
done
ln -s "$bin/bench_startup_probe.so" "$work/probe.so"
ln -s "$bin/bench_startup_floor" "$work/startup_floor"
ln -s "$bin/bench_workbench_floor" "$work/workbench_floor"
tick=$(getconf CLK_TCK)

kib() { awk -v key="$1" '$1 == key ":" { s += $2 } END { print s + 0 }' "${@:2}" 2>/dev/null || echo 0; }
ticks() { awk '{ sub(/.*\) /, ""); split($0, f, " "); s += f[12] + f[13] } END { print s + 0 }' "$@" 2>/dev/null || echo 0; }
# pids on standard input -> /proc/<pid>/<file> (no pids: nothing, never /proc/<file>)
paths() { sed -n "s|^\([0-9][0-9]*\)\$|/proc/\1/$1|p"; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (!NR) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The UI process's children by kind: web, network, service.
children() { # <pid> <kind>
  local child comm
  for child in $(ps -o pid= --ppid "$1"); do
    comm=$(cat "/proc/$child/comm" 2>/dev/null || true)
    case "$2:$comm" in
      web:WebKitWebProces | network:WebKitNetworkP* | service:node) echo "$child" ;;
    esac
  done
}

# start <kind>: starts it and waits for its target page; sets pid, first_ms, page_ms.
start() {
  local kind=$1 out="$work/probe.out" home want
  rm -f "$out"
  # KEEP_HOME=1: each kind keeps one home across its starts, as a user's starts do (what the
  # first start leaves, such as the shell's kept Node version answer, is there for the rest).
  if [ "${KEEP_HOME:-0}" = 1 ]; then
    home="$work/home.$kind"
    mkdir -p "$home"
  else
    home=$(mktemp -d "$work/home.XXXXXX")
  fi
  case "$kind" in
    shell) set -- "$shell_bin"; want='http://127.0.0.1' ;;
    splash) set -- "$work/startup_floor" "$(pwd)/ui"; want='floor://' ;;
    page) set -- "$work/workbench_floor" "$workbench"; want='http://127.0.0.1' ;;
  esac
  local start_ns=$(( ${EPOCHREALTIME//[.,]/} * 1000 ))
  HOME="$home" XDG_DATA_HOME="$home/data" STARTUP_PROBE_OUT="$out" LD_PRELOAD="$work/probe.so" \
    "$@" >"$work/$kind.log" 2>&1 &
  pid=$!
  local tries=0
  until grep -q "^finished [0-9]* $want" "$out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 3000 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "idle.sh: $kind never showed its page" >&2
      tail -5 "$work/$kind.log" >&2
      stop
      return 1
    fi
    sleep 0.01
  done
  # The splash: the first load-finished of an embedded page (none when the page was left
  # before it finished loading).
  local splash page any
  any=$(awk '$1 == "finished" { print $2; exit }' "$out")
  any_ms=$(( (any - start_ns) / 1000000 ))
  splash=$(awk '$1 == "finished" && ($3 ~ /^(floor|quillory):/) { print $2; exit }' "$out")
  page=$(awk -v w="$want" '$1 == "finished" && index($3, w) == 1 { print $2; exit }' "$out")
  first_ms=""
  [ -z "$splash" ] || first_ms=$(( (splash - start_ns) / 1000000 ))
  page_ms=$(( (page - start_ns) / 1000000 ))
}
stop() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

kinds=(splash page shell)
for k in "${kinds[@]}"; do : >"$work/$k.first"; : >"$work/$k.page"; : >"$work/$k.any"; done
for i in $(seq "$runs"); do
  for k in "${kinds[@]}"; do
    start "$k"
    [ -z "$first_ms" ] || echo "$first_ms" >>"$work/$k.first"
    echo "$any_ms" >>"$work/$k.any"
    [ "$k" = splash ] || echo "$page_ms" >>"$work/$k.page"
    stop
  done
done

# Idle: CPU over the window and memory at its end, per process group.
for k in "${kinds[@]}"; do
  start "$k"
  sleep 3
  groups=(ui web network service)
  declare -A t0=() t1=()
  pids_of() { if [ "$1" = ui ]; then echo "$pid"; else children "$pid" "$1"; fi; }
  for g in "${groups[@]}"; do t0[$g]=$(ticks $(pids_of "$g" | paths stat) /dev/null); done
  sleep "$idle"
  {
    for g in "${groups[@]}"; do
      files=$(pids_of "$g")
      if [ -z "$files" ]; then
        echo "$g - - -"
        continue
      fi
      t1[$g]=$(ticks $(paths stat <<<"$files") /dev/null)
      rss=$(kib VmRSS $(paths status <<<"$files") /dev/null)
      pss=$(kib Pss $(paths smaps_rollup <<<"$files") /dev/null)
      awk -v g="$g" -v a="${t0[$g]}" -v b="${t1[$g]}" -v hz="$tick" -v s="$idle" -v r="$rss" -v p="$pss" \
        'BEGIN { printf "%s %.2f %.1f %.1f\n", g, 100 * (b - a) / hz / s, r / 1024, p / 1024 }'
    done
  } >"$work/$k.idle"
  stop
done

value() { awk -v g="$2" -v c="$3" '$1 == g { print $c }' "$work/$1.idle"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b != "-") printf "%.2f", b / a; else print "-" }'; }
row() { # <name> <splash> <page> <shell> <ratio against>
  local against=$3
  [ "$5" = splash ] && against=$2
  echo "| $1 | $2 | $3 | $4 | $(ratio "$against" "$4") |"
}
echo "| measure | splash floor | page floor | shell | shell / floor |"
echo "|---|---|---|---|---|"
row "exec → first load-finished of any page, ms (median of $runs)" "$(median <"$work/splash.any")" \
  "$(median <"$work/page.any")" "$(median <"$work/shell.any")" splash
row "exec → splash load-finished, ms (median of the $(wc -l <"$work/shell.first") of $runs starts whose splash finished loading)" \
  "$(median <"$work/splash.first")" "-" "$(median <"$work/shell.first")" splash
row "exec → workbench page load-finished, ms (median of $runs)" "-" "$(median <"$work/page.page")" \
  "$(median <"$work/shell.page")" page
for g in ui web network service; do
  name=$g
  [ "$g" = ui ] && name="UI process"
  [ "$g" = web ] && name="web process(es)"
  [ "$g" = network ] && name="network process"
  [ "$g" = service ] && name="workbench service (node)"
  row "$name: idle CPU % over ${idle} s" "$(value splash "$g" 2)" "$(value page "$g" 2)" "$(value shell "$g" 2)" page
  row "$name: RSS MiB" "$(value splash "$g" 3)" "$(value page "$g" 3)" "$(value shell "$g" 3)" page
  row "$name: PSS MiB" "$(value splash "$g" 4)" "$(value page "$g" 4)" "$(value shell "$g" 4)" page
done
