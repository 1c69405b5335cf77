#!/usr/bin/env bash
# The shell trials of scripts/faults, run inside a private session (scripts/with-session):
# starts the app from each bundle, ends it in each way and counts what it left running.
#   tests/faults/shell_trials.sh BUNDLES XDRIVE RESULT TRIALS [KINDS]
# Appends one line a trial to RESULT: "kind services others failed control pidfiles end_ms"
#   control   what the trial checked before it ended the app (per kind; 0 when nothing)
#   pidfiles  1 when sidecar.pid was left in the app's data folder
#   end_ms    ms from the ending (TERM, the quit input, the display's death) until the app was
#             gone; - when the app was SIGKILLed
set -euo pipefail
bundles=$1 xdrive=$2 result=$3 n=$4
kinds=${5:-menu-quit tray-quit sigterm kill kill-restart ignore-term grandchild display-lost network-wait ready-wait}

# Every app started here carries QUILLORY_FAULT_TAG=<trial> in its environment, and so do the
# service and anything the service starts: what still runs with a tag after its app ended is a
# leftover. Zombies have no readable environment and do not count.
tagged() { grep -lzx "QUILLORY_FAULT_TAG=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true; }
count_tagged() { # <tag> -> "services others"
  local s=0 o=0 pid
  for pid in $(tagged "$1"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = node ]; then s=$((s + 1)); else o=$((o + 1)); fi
  done
  echo "$s $o"
}

# wait_ready <tag> <services>: the service (and its grandchild) run and the service answers.
wait_ready() {
  local tag=$1 want=$2 i pid port
  for i in $(seq 300); do
    read -r s _ < <(count_tagged "$tag")
    if [ "$s" -ge "$want" ]; then
      for pid in $(tagged "$tag"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = node ] || continue
        for port in $(lsof -a -p "$pid" -iTCP -sTCP:LISTEN -Fn 2>/dev/null | sed -n 's/^n.*://p'); do
          curl -fsS -m 1 "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && { sleep 0.5; return 0; }
        done
      done
    fi
    sleep 0.1
  done
  return 1
}

# A process that ended but was not reaped yet (a zombie) counts as gone. Read without forking,
# so the time an ending takes is measured to about 10 ms.
alive() {
  local st
  { read -r st </proc/"$1"/stat; } 2>/dev/null || return 1
  st=${st##*) }
  [[ "$st" != Z* && "$st" != X* ]]
}
now_ms() { local t=${EPOCHREALTIME//[.,]/}; echo $((t / 1000)); }
# wait_gone <pid> <seconds>
wait_gone() {
  local end=$(($(now_ms) + $2 * 1000))
  while alive "$1"; do
    [ "$(now_ms)" -lt "$end" ] || return 1
    sleep 0.01
  done
}

# Each trial has a data folder of its own (XDG_DATA_HOME), so what it leaves there is its own.
start_app() { # <bundle> <tag> <data root> [VAR=value...]; sets app_pid
  local bundle=$1 tag=$2 data=$3
  shift 3
  (cd / && exec env QUILLORY_FAULT_TAG="$tag" XDG_DATA_HOME="$data" "$@" \
    "$bundles/$bundle/quillory" >>"$bundles/app.log" 2>&1) &
  app_pid=$!
}
pid_file_left() { [ -e "$1/Quillory/sidecar.pid" ] && echo 1 || echo 0; }
# quit <how> <pid>: ends the app and sets end_ms; fails when the app did not end in 20 s.
quit() {
  local t0
  t0=$(now_ms)
  case "$1" in
    menu) "$xdrive" key "$2" || true ;;
    tray) "$xdrive" tray-quit 10000 || true ;;
    term) kill -TERM "$2" ;;
  esac
  if ! wait_gone "$2" 20; then
    end_ms=-
    kill -KILL "$2" 2>/dev/null
    return 1
  fi
  end_ms=$(($(now_ms) - t0))
}

# A manifest server that accepts connections and never answers (TLS included): an update check
# against it waits on the network until it is stopped. Logs "open" and "close" per connection.
silent_server() { # <log>; sets silent_pid silent_port
  local log=$1 i
  : >"$log"
  node -e '
    const fs = require("node:fs"), net = require("node:net"), log = process.argv[1];
    const held = new Set();
    const server = net.createServer((s) => {
      held.add(s);
      fs.appendFileSync(log, "open\n");
      s.on("close", () => { held.delete(s); fs.appendFileSync(log, "close\n"); });
      s.on("error", () => {});
      s.resume(); // reads and drops what comes, so a client that hangs up is seen
    });
    server.listen(0, "127.0.0.1", () => fs.appendFileSync(log, `port ${server.address().port}\n`));
  ' "$log" &
  silent_pid=$!
  silent_port=
  for i in $(seq 100); do
    silent_port=$(sed -n 's/^port //p' "$log")
    [ -n "$silent_port" ] && return 0
    sleep 0.05
  done
  return 1
}
waiting_checks() { # <log>: connections open now
  local o c
  o=$(grep -c '^open$' "$1" || true) c=$(grep -c '^close$' "$1" || true)
  echo $((o - c))
}

# A display of the trial's own, so it can be killed under the app. Sets x_pid x_display.
own_display() { # <fd file>
  local i
  Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp 9>"$1" 2>/dev/null &
  x_pid=$!
  x_display=
  for i in $(seq 200); do
    x_display=$(tr -dc 0-9 <"$1")
    [ -n "$x_display" ] && return 0
    sleep 0.05
  done
  return 1
}
# clear_tagged <tag>...: ends what is left of a trial, so the next one starts clean.
clear_tagged() {
  local t p
  for t in "$@"; do for p in $(tagged "$t"); do kill -KILL "$p" 2>/dev/null || true; done; done
}
# poll <seconds> <command...>: true once the command is.
poll() {
  local end=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$end" ] || return 1
    sleep 0.05
  done
}
check_waiting() { [ "$(waiting_checks "$1")" -ge 1 ]; }
health_held() { grep -q '^held' "$1" 2>/dev/null; }

trial() { # <kind> <index>: prints the trial's result line
  local kind=$1 tag="fault-$1-$2-$RANDOM" bundle=standin services=1 how=term failed=0 pid
  local data control=0 s o t0 env=()
  data="$bundles/data/$tag"
  mkdir -p "$data"
  end_ms=-
  case "$kind" in
    menu-quit) how=menu ;;
    tray-quit) how=tray ;;
    ignore-term) bundle=ignore-term ;;
    grandchild | kill) bundle=grandchild services=2 ;;
    network-wait) bundle=network ;;
    ready-wait) bundle=slow-ready env=(FAULT_HEALTH_LOG="$data/health.log") ;;
  esac
  if [ "$kind" = display-lost ]; then
    if ! own_display "$data/display"; then
      echo "faults: $kind $2: no display of its own" >&2
      echo "$kind 0 0 1 0 0 -"
      return
    fi
    env=(DISPLAY=":$x_display")
  elif [ "$kind" = network-wait ]; then
    # The page's automatic update check at start goes to the silent server.
    if ! silent_server "$data/silent.log"; then
      echo "faults: $kind $2: no manifest server" >&2
      echo "$kind 0 0 1 0 0 -"
      return
    fi
    mkdir -p -m 700 "$data/Quillory"
    printf '{\n  "updateManifestUrl": "https://127.0.0.1:%s/latest.json"\n}' "$silent_port" \
      >"$data/Quillory/desktop.json"
  fi

  start_app "$bundle" "$tag" "$data" "${env[@]}"
  pid=$app_pid
  if [ "$kind" = ready-wait ]; then
    # The service holds /api/health for 10 s from its start; the app waits 8 s at most. The app
    # is ended while its readiness wait has asked and not been answered.
    if poll 20 health_held "$data/health.log"; then
      sleep 0.5
      health_held "$data/health.log" && ! grep -q '^answered' "$data/health.log" && control=1
      quit term "$pid" || { echo "faults: $kind $2: the app did not end" >&2; failed=1; }
    else
      echo "faults: $kind $2: the app did not ask the service for its health" >&2
      kill -KILL "$pid" 2>/dev/null
      failed=1
    fi
  elif ! wait_ready "$tag" "$services"; then
    echo "faults: $kind $2: the app did not get its service running" >&2
    kill -TERM "$pid" 2>/dev/null
    wait_gone "$pid" 20 || kill -KILL "$pid" 2>/dev/null
    failed=1
  elif [ "$kind" = display-lost ]; then
    [ "$(pid_file_left "$data")" = 1 ] && control=1
    t0=$(now_ms)
    kill -KILL "$x_pid"
    if wait_gone "$pid" 20; then
      end_ms=$(($(now_ms) - t0))
    else
      echo "faults: $kind $2: the app did not end" >&2
      kill -KILL "$pid" 2>/dev/null
      failed=1
    fi
  elif [ "$kind" = network-wait ]; then
    if poll 20 check_waiting "$data/silent.log"; then
      sleep 0.3
      check_waiting "$data/silent.log" && control=1
      quit term "$pid" || { echo "faults: $kind $2: the app did not end" >&2; failed=1; }
    else
      echo "faults: $kind $2: no update check reached the manifest server" >&2
      kill -KILL "$pid" 2>/dev/null
      failed=1
    fi
  elif [ "$kind" = kill ]; then
    # SIGKILL of the shell and no restart: whatever of its service runs 3 s later is left over.
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    sleep 3
    read -r s o < <(count_tagged "$tag")
    clear_tagged "$tag"
    echo "$kind $s $o $failed 0 $(pid_file_left "$data") -"
    rm -rf "$data"
    return
  elif [ "$kind" = kill-restart ]; then
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    # The control: the killed app's service still runs now; only the next start removes it.
    read -r control _ < <(count_tagged "$tag")
    local tag2="$tag-again" pid2 s2 o2
    start_app "$bundle" "$tag2" "$data"
    pid2=$app_pid
    wait_ready "$tag2" 1 || failed=1
    sleep 0.5
    read -r s o < <(count_tagged "$tag")
    quit term "$pid2" || failed=1
    wait "$pid2" 2>/dev/null || true
    sleep 0.5
    read -r s2 o2 < <(count_tagged "$tag2")
    s=$((s + s2)) o=$((o + o2))
    clear_tagged "$tag" "$tag2"
    echo "$kind $s $o $failed $control $(pid_file_left "$data") $end_ms"
    rm -rf "$data"
    return
  else
    quit "$how" "$pid" || { echo "faults: $kind $2: the app did not end" >&2; failed=1; }
  fi
  wait "$pid" 2>/dev/null || true
  sleep 0.5
  read -r s o < <(count_tagged "$tag")
  clear_tagged "$tag"
  if [ "$kind" = display-lost ]; then
    kill -KILL "$x_pid" 2>/dev/null || true
    wait "$x_pid" 2>/dev/null || true
  elif [ "$kind" = network-wait ]; then
    kill -KILL "$silent_pid" 2>/dev/null || true
    wait "$silent_pid" 2>/dev/null || true
  fi
  echo "$kind $s $o $failed $control $(pid_file_left "$data") $end_ms"
  rm -rf "$data"
}
for kind in $kinds; do
  for i in $(seq "$n"); do trial "$kind" "$i"; done | tee -a "$result"
done
