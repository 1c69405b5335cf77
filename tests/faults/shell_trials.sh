#!/usr/bin/env bash
# The shell trials of scripts/faults, run inside a private session (scripts/with-session):
# starts the app from each bundle, ends it in each way and counts what it left running.
#   tests/faults/shell_trials.sh BUNDLES XDRIVE RESULT TRIALS
# Appends one line a trial to RESULT: "kind services others failed [control]".
set -euo pipefail
bundles=$1 xdrive=$2 result=$3 n=$4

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

# A process that ended but was not reaped yet (a zombie) counts as gone.
alive() { local st; st=$(ps -o stat= -p "$1" 2>/dev/null) && [[ "$st" != Z* ]]; }
# wait_gone <pid> <seconds>
wait_gone() {
  local i
  for i in $(seq $(($2 * 20))); do alive "$1" || return 0; sleep 0.05; done
  return 1
}

start_app() { # <bundle> <tag>; sets app_pid
  (cd / && QUILLORY_FAULT_TAG=$2 exec "$bundles/$1/quillory" >>"$bundles/app.log" 2>&1) &
  app_pid=$!
}
# quit <how> <pid>: ends the app; prints nothing, fails when the app did not end.
quit() {
  case "$1" in
    menu) "$xdrive" key "$2" || true ;;
    tray) "$xdrive" tray-quit 10000 || true ;;
    term) kill -TERM "$2" ;;
  esac
  wait_gone "$2" 20 || { kill -KILL "$2" 2>/dev/null; return 1; }
}
trial() { # <kind> <index>: prints "kind services others failed"
  local kind=$1 tag="fault-$1-$2-$RANDOM" bundle=standin services=1 how=term failed=0 pid
  case "$kind" in
    menu-quit) how=menu ;;
    tray-quit) how=tray ;;
    ignore-term) bundle=ignore-term ;;
    grandchild | kill) bundle=grandchild services=2 ;;
  esac
  start_app "$bundle" "$tag"
  pid=$app_pid
  if ! wait_ready "$tag" "$services"; then
    echo "faults: $kind $2: the app did not get its service running" >&2
    kill -TERM "$pid" 2>/dev/null; wait_gone "$pid" 20 || kill -KILL "$pid" 2>/dev/null
    failed=1
  elif [ "$kind" = kill ]; then
    # SIGKILL of the shell and no restart: whatever of its service runs 3 s later is left over.
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    sleep 3
    read -r s o < <(count_tagged "$tag")
    for p in $(tagged "$tag"); do kill -KILL "$p" 2>/dev/null || true; done
    echo "$kind $s $o $failed"
    return
  elif [ "$kind" = kill-restart ]; then
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    # The control: the killed app's service still runs now; only the next start removes it.
    read -r before _ < <(count_tagged "$tag")
    local tag2="$tag-again" pid2
    start_app "$bundle" "$tag2"
    pid2=$app_pid
    wait_ready "$tag2" 1 || failed=1
    sleep 0.5
    read -r s o < <(count_tagged "$tag")
    quit term "$pid2" || failed=1
    wait "$pid2" 2>/dev/null || true
    sleep 0.5
    read -r s2 o2 < <(count_tagged "$tag2")
    s=$((s + s2)) o=$((o + o2))
    for p in $(tagged "$tag") $(tagged "$tag2"); do kill -KILL "$p" 2>/dev/null || true; done
    echo "$kind $s $o $failed $before"
    return
  else
    quit "$how" "$pid" || { echo "faults: $kind $2: the app did not end" >&2; failed=1; }
  fi
  wait "$pid" 2>/dev/null || true
  sleep 0.5
  read -r s o < <(count_tagged "$tag")
  # Clear what is left so the next trial starts clean.
  for p in $(tagged "$tag"); do kill -KILL "$p" 2>/dev/null || true; done
  echo "$kind $s $o $failed"
}
for kind in menu-quit tray-quit sigterm kill kill-restart ignore-term grandchild; do
  for i in $(seq "$n"); do trial "$kind" "$i"; done | tee -a "$result"
done
