#!/usr/bin/env bash
# Start-up benchmark: time from exec to the first page's load-finished event and to the
# workbench page's load-finished event, and peak RSS (and PSS) of the UI process and of its web
# process, alternating, medians over the runs, for three programs:
#   floor  a bare GTK 3 + WebKitGTK window loading the same splash page, ui/, from a custom scheme
#   svc    the same window that also starts the same workbench service (node server.js), polls
#          its /api/health every 20 ms and then loads its page (bench/startup_service_floor.c)
#   shell  the shell
# The workbench ratio is shell / svc; the splash ratio shell / floor. The UI process's peak RSS is
# read twice: at the first load-finished (the splash alone) and 2 s after the last page awaited.
#
#   bench/startup.sh [shell executable]     (default: build-gtk/quillory, else build/quillory)
#   RUNS=9 bench/startup.sh
#
# Without a display it runs itself under Xvfb and a private D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${STARTUP_BENCH_INNER:-}" ] && [ -z "${DISPLAY:-}" ]; then
  export STARTUP_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$0" "$@"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  export STARTUP_BENCH_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

shell_bin=${1:-}
if [ -z "$shell_bin" ]; then
  for candidate in build-gtk/quillory build/quillory; do
    [ -x "$candidate" ] && { shell_bin=$candidate; break; }
  done
fi
[ -x "${shell_bin:-}" ] || { echo "startup.sh: no shell executable (build it first)" >&2; exit 1; }
runs=${RUNS:-7}

work=$(mktemp -d /tmp/quillory-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The floors and the probe are built beside the shell (CMake targets bench_*).
bin=$(dirname "$shell_bin")
for f in bench_startup_probe.so bench_startup_floor bench_startup_service_floor; do
  [ -e "$bin/$f" ] || { echo "startup.sh: $bin/$f is missing (build the bench targets)" >&2; exit 1; }
done
ln -s "$(realpath "$bin/bench_startup_probe.so")" "$work/probe.so"
ln -s "$(realpath "$bin/bench_startup_floor")" "$work/floor"
ln -s "$(realpath "$bin/bench_startup_service_floor")" "$work/svc"
workbench=$(cd dev/workbench && pwd)

kib() { awk -v key="$1" '$1 == key ":" { print $2 }' "$2" 2>/dev/null || true; }

# measure <label> <awaited> <command...>: awaited is "splash" (the first load-finished) or
# "page" (the first load-finished of a page on 127.0.0.1). Prints "ms load_ms page_ms ui_rss0
# ui_rss ui_pss web_rss web_pss first_uri" (MiB; page_ms 0 when not awaited) or fails.
measure() {
  local label=$1 awaited=$2 out="$work/probe.out" home pattern='^finished'
  shift 2
  [ "$awaited" = page ] && pattern='^finished [0-9]* http://127\.0\.0\.1:'
  rm -f "$out"
  home=$(mktemp -d "$work/home.XXXXXX")
  local start=$EPOCHREALTIME
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" STARTUP_PROBE_OUT="$out" \
    LD_PRELOAD="$work/probe.so" "$@" >"$work/last.log" 2>&1 &
  local pid=$!
  local tries=0
  until grep -q "$pattern" "$out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 3000 ] || ! kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo "startup.sh: $label never finished a page:" >&2
      tail -5 "$work/last.log" >&2
      return 1
    fi
    sleep 0.01
  done
  local finished_ns uri load_ns page_ns=0
  read -r _ finished_ns uri < <(grep -m1 '^finished' "$out")
  read -r _ load_ns _ < <(grep -m1 '^load' "$out")
  [ "$awaited" = page ] && read -r _ page_ns _ < <(grep -m1 "$pattern" "$out")
  local early_rss
  early_rss=$(kib VmHWM "/proc/$pid/status")
  sleep 2
  local ui_rss ui_pss web_rss=0 web_pss=0 child
  ui_rss=$(kib VmHWM "/proc/$pid/status")
  ui_pss=$(kib Pss "/proc/$pid/smaps_rollup")
  for child in $(ps -o pid= --ppid "$pid"); do
    if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = "WebKitWebProces" ]; then
      web_rss=$((web_rss + $(kib VmHWM "/proc/$child/status")))
      web_pss=$((web_pss + $(kib Pss "/proc/$child/smaps_rollup")))
    fi
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local start_ns=$(( ${start//[.,]/} * 1000 ))
  local page_ms=0
  [ "$page_ns" != 0 ] && page_ms=$((page_ns - start_ns))
  awk -v ns=$((finished_ns - start_ns)) -v l=$((load_ns - start_ns)) -v p="$page_ms" \
    -v a="$ui_rss" -v b="$ui_pss" -v c="$web_rss" -v d="$web_pss" -v e="$early_rss" -v u="$uri" \
    'BEGIN { printf "%.0f %.0f %.0f %.1f %.1f %.1f %.1f %.1f %s\n", ns / 1e6, l / 1e6, p / 1e6, e / 1024, a / 1024, b / 1024, c / 1024, d / 1024, u }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "shell: $shell_bin; runs: $runs; display: $DISPLAY; $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-5s %8s %8s %8s %8s %8s %8s %8s %8s  %s\n' kind run "ms" "load_ms" "page_ms" "ui_rss0" "ui_rss" "ui_pss" "web_rss" "web_pss" "first page"
for kind in floor svc shell; do : > "$work/$kind.txt"; done
for i in $(seq "$runs"); do
  for kind in floor svc shell; do
    data=$(mktemp -d "$work/data.XXXXXX")
    case $kind in
      floor) line=$(measure floor splash "$work/floor" "$(pwd)/ui") ;;
      svc) line=$(measure svc page "$work/svc" "$(pwd)/ui" "$workbench" "$data") ;;
      shell) line=$(measure shell page "$shell_bin") ;;
    esac
    echo "$line" >> "$work/$kind.txt"
    read -r ms l p e a b c d u <<< "$line"
    printf '%-6s %-5s %8s %8s %8s %8s %8s %8s %8s %8s  %s\n' "$kind" "$i" "$ms" "$l" "$p" "$e" "$a" "$b" "$c" "$d" "$u"
  done
done

echo
printf '%-26s %9s %9s %9s %11s %11s\n' "median" floor svc shell shell/floor shell/svc
col=1
for name in "ms to first load-finished" "ms to first load request" "ms to workbench page" "UI RSS at splash MiB" "UI peak RSS MiB" "UI PSS MiB" "web peak RSS MiB" "web PSS MiB"; do
  f=$(cut -d' ' -f$col "$work/floor.txt" | median)
  v=$(cut -d' ' -f$col "$work/svc.txt" | median)
  s=$(cut -d' ' -f$col "$work/shell.txt" | median)
  awk -v n="$name" -v f="$f" -v v="$v" -v s="$s" 'BEGIN {
    printf "%-26s %9.1f %9.1f %9.1f %11s %11s\n", n, f, v, s,
      (f > 0 ? sprintf("%.2f", s / f) : "-"), (v > 0 ? sprintf("%.2f", s / v) : "-") }'
  col=$((col + 1))
done
