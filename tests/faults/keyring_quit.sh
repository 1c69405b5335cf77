#!/usr/bin/env bash
# Quit while a keyring call hangs. Each trial starts the app against a Secret Service that owns
# its name and never answers (gnome-keyring-daemon on a private bus, stopped with SIGSTOP), with
# a key left in secrets.json so the start-up migration asks the keyring at once; SIGTERM comes
# 0.5 s after the start-up step has run (desktop.json is written), while that call waits. Prints one line a trial, "trial end_ms control"
# (end_ms: the time from TERM until the app is gone, "-" when it had not gone after 30 s and was
# killed; control 1: at TERM the app ran, the key was still in secrets.json and no service had
# started, so the start-up was held by the keyring; end_ms counts only then), then the median
# and the slowest of the trials with control 1. Run by hand, inside a session with a display:
#   scripts/with-session tests/faults/keyring_quit.sh [APP] [TRIALS]
# APP defaults to build/quillory, TRIALS to 20.
set -euo pipefail
cd "$(dirname "$0")/../.."
app=$(realpath "${1:-build/quillory}")
trials=${2:-20}
for tool in dbus-daemon gnome-keyring-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "keyring_quit: $tool is needed" >&2; exit 2; }
done

alive() {
  local st
  { read -r st </proc/"$1"/stat; } 2>/dev/null || return 1
  st=${st##*) }
  [[ "$st" != Z* && "$st" != X* ]]
}
has_service() { # <pid>: a node child runs
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$child"/comm 2>/dev/null)" = node ] && return 0
  done
  return 1
}
now_ms() { local t=${EPOCHREALTIME//[.,]/}; echo $((t / 1000)); }

trial() { # <index>: prints "index end_ms"
  local tmp bus address bus_pid keyring app_pid t0 end_ms=- i control=0
  tmp=$(mktemp -d /tmp/quillory-keyring-quit.XXXXXX)
  mkdir -p "$tmp/run" "$tmp/data/Quillory"
  chmod 700 "$tmp/run" "$tmp/data/Quillory"
  local session=(env -u GNOME_KEYRING_CONTROL HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run")
  bus=$("${session[@]}" dbus-daemon --session --fork --print-address=1 --print-pid=1)
  address=$(sed -n 1p <<<"$bus")
  bus_pid=$(sed -n 2p <<<"$bus")
  local env=("${session[@]}" DBUS_SESSION_BUS_ADDRESS="$address")
  # Activated by the first call, then stopped: it owns the name and never answers.
  "${env[@]}" gdbus call --session --dest org.freedesktop.secrets --object-path \
    /org/freedesktop/secrets --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || true
  keyring=$("${env[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path \
    /org/freedesktop/DBus --method org.freedesktop.DBus.GetConnectionUnixProcessID \
    org.freedesktop.secrets 2>/dev/null | tr -dc '0-9 ' | awk '{print $NF}')
  if [ -z "$keyring" ]; then
    echo "keyring_quit: trial $1: no keyring on the private bus" >&2
    kill "$bus_pid" 2>/dev/null || true
    rm -rf "$tmp"
    echo "$1 - 0"
    return
  fi
  kill -STOP "$keyring"
  printf '{\n  "provider.openai": "sk-fault-1234"\n}' >"$tmp/data/Quillory/secrets.json"
  chmod 600 "$tmp/data/Quillory/secrets.json"

  "${env[@]}" XDG_DATA_HOME="$tmp/data" "$app" >>"$tmp/app.log" 2>&1 &
  app_pid=$!
  # The start-up step has run (it writes desktop.json on the loop, with the exit handling in
  # place); the migration then asks the keyring at once.
  for i in $(seq 400); do
    [ -e "$tmp/data/Quillory/desktop.json" ] && break
    sleep 0.05
  done
  sleep 0.5
  if alive "$app_pid" && grep -q sk-fault "$tmp/data/Quillory/secrets.json" 2>/dev/null &&
    ! has_service "$app_pid"; then
    control=1
  fi
  t0=$(now_ms)
  kill -TERM "$app_pid" 2>/dev/null || true
  for i in $(seq 3000); do
    alive "$app_pid" || { end_ms=$(($(now_ms) - t0)); break; }
    sleep 0.01
  done
  if [ "$end_ms" = - ]; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  wait "$app_pid" 2>/dev/null || true
  kill -KILL "$keyring" 2>/dev/null || true
  kill "$bus_pid" 2>/dev/null || true
  # A service the app left (when it had to be killed) is ended by its group guard.
  rm -rf "$tmp"
  echo "$1 $end_ms $control"
}

results=()
for n in $(seq "$trials"); do
  line=$(trial "$n")
  echo "$line"
  read -r _ ms ok <<<"$line"
  if [ "$ok" = 1 ]; then results+=("$ms"); else results+=(skipped); fi
done
valid=$(printf '%s\n' "${results[@]}" | grep -vc '^skipped$' || true)
printf '%s\n' "${results[@]}" | grep -v '^skipped$' | grep -v '^-$' | sort -n | awk \
  -v n="$trials" -v valid="$valid" '
  { v[NR] = $1 }
  END {
    if (NR == 0) { printf "trials %d, held by the keyring %d, none ended\n", n, valid; exit }
    over = 0; for (i = 1; i <= NR; i++) if (v[i] > 1000) over++
    printf "trials %d, held by the keyring %d, median %d ms, slowest %d ms, over 1 s or not ended: %d\n",
      n, valid, v[int((NR + 1) / 2)], v[NR], over + (valid - NR)
  }'
