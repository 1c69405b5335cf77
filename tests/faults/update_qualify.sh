#!/usr/bin/env bash
# A release that does not prove itself, for the fault rows: the previous bundle (the built app)
# is kept beside a new one, as an install leaves them, and the restart's guard runs. The new
# release's executable exits at start (`exit`) or never qualifies (`hang`); or the new release
# is the real app whose shell crashes once its window is up (`crash`: SIGSEGV once it recorded
# that its shell started, its service held back so the page cannot have loaded yet), whose
# service never answers (`service`: it never listens), or whose workbench serves a page that
# fails to load (`page`: its page file is gone, so the page answers with an error status). Each
# trial must end with the previous version's service answering, nothing beside the bundle and
# the release refused.
#
#   update_qualify.sh SOURCE_ROOT KIND TRIALS WORKDIR
# prints "kind=K trials=N restored=N litter=N refused=N max_ms=N" (time from the restart to the
# previous version's service answering). Needs build/quillory; runs inside scripts/with-session.
set -u
if [ -z "${QUALIFY_TRIALS_INNER:-}" ]; then
  export QUALIFY_TRIALS_INNER=1
  exec "$1/scripts/with-session" "$0" "$@"
fi
root=$1 kind=$2 trials=$3 work=$4
restored=0 litter=0 refused=0 max_ms=0
for i in $(seq "$trials"); do
  w=$work/t
  rm -rf "$w" && mkdir -p "$w/apps" "$w/data"
  export XDG_DATA_HOME=$w/data
  B=$w/apps/Quillory S=$w/apps/.quillory-update.Trial1
  mkdir -p "$S/old/resources" "$S/old/lib" "$B"
  cp "$root/build/quillory" "$S/old/"
  cp "$root/build/lib/quillory-updater.so" "$S/old/lib/"
  cp -rL "$root/dev/workbench" "$S/old/resources/workbench"
  : >"$S/old/.quillory-bundle"
  real_app() { # <executable name>: the built app in the new bundle under that name
    mkdir -p "$B/lib" "$B/resources"
    cp "$root/build/quillory" "$B/$1"
    cp "$root/build/lib/quillory-updater.so" "$B/lib/"
    cp -rL "$root/dev/workbench" "$B/resources/workbench"
  }
  case $kind in
    exit) printf '#!/bin/sh\nexit 1\n' >"$B/quillory" ;;
    hang) printf '#!/bin/sh\nexec sleep 100\n' >"$B/quillory" ;;
    page)
      real_app quillory
      rm "$B/resources/workbench/public/index.html"
      ;;
    service)
      real_app quillory
      # Starts and stays, but never listens: no health answer ever comes.
      echo 'setInterval(() => {}, 1 << 30);' >"$B/resources/workbench/server.js"
      ;;
    crash)
      real_app quillory-real
      # The guard watches this script; it crashes as the app does, once the window is up.
      cat >"$B/quillory" <<CRASH
#!/bin/sh
WORKBENCH_READY_AFTER_MS=5000 "$B/quillory-real" &
app=\$!
for _ in \$(seq 3000); do grep -qx shell "$S/record" 2>/dev/null && break; sleep 0.01; done
kill -SEGV \$app
wait \$app
kill -SEGV \$\$
CRASH
      ;;
    *) echo "update_qualify.sh: unknown kind $kind" >&2; exit 2 ;;
  esac
  chmod +x "$B/quillory"
  : >"$B/.quillory-bundle"
  printf Quillory >"$S/target"
  echo 9.9.9 >"$S/pending"
  t0=${EPOCHREALTIME//[.,]/}
  "$S/old/quillory" --guard-update "$S" >>"$work/app.log" 2>&1 &
  pid=$!
  ok=""
  for _ in $(seq 600); do
    f=$w/data/Quillory/sidecar.pid
    # The previous version's own service: the guard has become that app (it starts it in its
    # own place), so the service is the guard's child; a new release's service is a grandchild.
    if [ -f "$f" ] && [ "$(ps -o ppid= -p "$(cat "$f")" 2>/dev/null | tr -d ' ')" = "$pid" ]; then
      for port in $(lsof -a -p "$(cat "$f")" -iTCP -sTCP:LISTEN -Fn 2>/dev/null | sed -n 's/^n.*://p'); do
        curl -fsS -m 1 "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && ok=1
      done
    fi
    [ -n "$ok" ] && break
    sleep 0.1
  done
  ms=$(( (${EPOCHREALTIME//[.,]/} - t0) / 1000 ))
  [ -n "$ok" ] && restored=$((restored + 1)) && [ "$ms" -gt "$max_ms" ] && max_ms=$ms
  if [ -z "$ok" ]; then
    # Kept for a look: the folders, and what the processes of this trial still are.
    cp -a "$w" "$work/failed-$i"
    ps -eo pid,ppid,pgid,etime,args >"$work/failed-$i/ps.txt"
    echo "update_qualify.sh: trial $i: the previous version's service did not answer (kept as failed-$i)" >&2
  fi
  [ "$(ls -A "$w/apps")" = Quillory ] || litter=$((litter + 1))
  [ "$(cat "$B/.quillory-refused" 2>/dev/null)" = 9.9.9 ] && refused=$((refused + 1))
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
echo "kind=$kind trials=$trials restored=$restored litter=$litter refused=$refused max_ms=$max_ms"
