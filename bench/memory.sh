#!/usr/bin/env bash
# Memory of the shell's UI process against the bare page floor (bench/workbench_floor.c: a
# GTK 3 + WebKitGTK window that starts the same workbench and loads its page), side by side in
# one run, every program with WEBKIT_DISABLE_DMABUF_RENDERER=1 as the shell sets it.
#
#   bench/memory.sh SHELL_EXECUTABLE [OTHER_SHELL_EXECUTABLE]     prints a Markdown table
#   RUNS=5 SETTLE_SECONDS=5 bench/memory.sh build/quillory /tmp/old/quillory
#
# Figures per program (medians over RUNS alternating starts, each with an empty home), taken
# SETTLE_SECONDS after the workbench page finished loading:
#   start      the page shown, nothing else done;
#   settings   then the settings window opened (menu) and closed (Ctrl+W);
#   check      a start from a bundle (marker file) whose manifest address is a loopback HTTPS
#              server: the workbench page's own check at start runs one update check. The
#              server's certificate is from a throw-away CA the updater does not trust, so the
#              check ends in the TLS handshake, as a check against an unreachable host would.
# PSS is bench_pss's: pages split among this run's own processes only (the UI process, its web
# and network processes, the node service), from /proc/<pid>/pagemap, so other WebKit programs
# on the machine do not move it. Needs root (page-frame numbers), xdotool, openssl and node.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${MEMORY_BENCH_INNER:-}" ] && [ -z "${DISPLAY:-}" ]; then
  export MEMORY_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$0" "$@"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  export MEMORY_BENCH_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

shells=()
for s in "$@"; do shells+=("$(realpath "$s")"); done
[ ${#shells[@]} -ge 1 ] || { echo "usage: bench/memory.sh SHELL_EXECUTABLE [OTHER_SHELL]" >&2; exit 2; }
bin=$(dirname "${shells[0]}")
workbench=$(realpath "$bin/resources/workbench")
runs=${RUNS:-3}
settle=${SETTLE_SECONDS:-5}
for f in startup_probe.so workbench_floor pss; do
  [ -e "$bin/bench_$f" ] || { echo "memory.sh: $bin/bench_$f is missing (build the bench targets)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/quillory-memory.XXXXXX)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export WEBKIT_DISABLE_DMABUF_RENDERER=1

# A loopback HTTPS manifest server for the "check" figure.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
mkdir -p "$work/www"
echo '{"version":"0.0.1","platforms":{}}' >"$work/www/latest.json"
node tests/unit/updates/https_server.mjs "$work/server.pem" "$work/server.key" "$work/www" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
port=$(head -1 "$work/server.out")

# A bundle of each shell: the executable, its updater module and resources, and the marker.
for i in "${!shells[@]}"; do
  b="$work/bundle$i/Quillory"
  mkdir -p "$b"
  cp "${shells[$i]}" "$b/quillory"
  [ ! -e "$(dirname "${shells[$i]}")/lib/quillory-updater.so" ] ||
    cp -r "$(dirname "${shells[$i]}")/lib" "$b/"
  mkdir -p "$b/resources"
  ln -s "$workbench" "$b/resources/workbench"
  : >"$b/.quillory-bundle"
done

tree() { # <pid>: it and all its descendants
  echo "$1"
  local c
  for c in $(ps -o pid= --ppid "$1"); do tree "$c"; done
}

# start <program...>: starts it with an empty home, waits for the workbench page; sets pid.
start() {
  local out="$work/probe.out" home
  rm -f "$out"
  home=$(mktemp -d "$work/home.XXXXXX")
  if [ -n "${manifest:-}" ]; then
    mkdir -p "$home/data/Quillory"
    printf '{\n  "updateManifestUrl": "%s"\n}\n' "$manifest" >"$home/data/Quillory/desktop.json"
  fi
  HOME="$home" XDG_DATA_HOME="$home/data" STARTUP_PROBE_OUT="$out" \
    LD_PRELOAD="$bin/bench_startup_probe.so" "$@" >"$work/run.log" 2>&1 &
  pid=$!
  local tries=0
  until grep -q '^finished [0-9]* http://127.0.0.1' "$out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 3000 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "memory.sh: $1 never showed its page" >&2
      tail -5 "$work/run.log" >&2
      return 1
    fi
    sleep 0.01
  done
  sleep "$settle"
}
stop() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# The updater's libraries: libcurl and what it pulls in, libarchive, libsodium.
updater_libs='/lib(curl|ssl|crypto|gnutls|nettle|hogweed|p11-kit|ldap|lber|sasl2|ssh2?|psl|rtmp|nghttp2|idn2|brotlidec|archive|sodium)[.-]'
# measure <name>: appends "UI_PSS UI_RSS UI_PRIVATE RUN_PSS UPDATER_LIBS" (KiB) to $work/<name>
measure() {
  local libs
  libs=$(awk '{ print $6 }' "/proc/$pid/maps" | grep -E "$updater_libs" | sort -u | wc -l)
  "$bin/bench_pss" $(tree "$pid") >"$work/pss.out"
  awk -v ui="$pid" -v l="$libs" '$1 == ui { p = $2; r = $3; v = $4 } { t += $2 }
    END { print p, r, v, t, l }' "$work/pss.out" >>"$work/$1"
}
# The menu's first item (设置…) by keyboard, then Ctrl+W on the settings window.
settings_round() {
  local main
  main=$(xdotool search --sync --onlyvisible --pid "$pid" --name Quillory | head -1)
  xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus --sync "$main"
  xdotool key --clearmodifiers F10 Down Return
  sleep 3
  xdotool key --clearmodifiers ctrl+w
  sleep "$settle"
}

for run in $(seq "$runs"); do
  manifest=""
  start "$bin/bench_workbench_floor" "$workbench"
  measure floor.start
  stop
  for i in "${!shells[@]}"; do
    manifest=""
    start "${shells[$i]}"
    measure "shell$i.start"
    settings_round
    measure "shell$i.settings"
    stop
    manifest="https://127.0.0.1:$port/latest.json"
    start "$work/bundle$i/Quillory/quillory"
    measure "shell$i.check"
    stop
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (!NR) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { [ -s "$work/$1" ] && awk -v c="$2" '{ print $c }' "$work/$1" | median || echo "-"; }
mib() { awk -v k="$1" 'BEGIN { if (k == "-") print "-"; else printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b != "-") printf "%.2f×", b / a; else print "-" }'; }

floor_pss=$(col floor.start 1)
echo "| program ($runs runs, medians) | state | UI PSS MiB | × floor | UI RSS MiB | UI private MiB | run PSS MiB | updater libs mapped |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
echo "| page floor | start | $(mib "$floor_pss") | 1.00× | $(mib "$(col floor.start 2)") | $(mib "$(col floor.start 3)") | $(mib "$(col floor.start 4)") | $(col floor.start 5) |"
for i in "${!shells[@]}"; do
  for state in start settings check; do
    f="shell$i.$state"
    echo "| ${shells[$i]} | $state | $(mib "$(col "$f" 1)") | $(ratio "$floor_pss" "$(col "$f" 1)") | $(mib "$(col "$f" 2)") | $(mib "$(col "$f" 3)") | $(mib "$(col "$f" 4)") | $(col "$f" 5) |"
  done
done
