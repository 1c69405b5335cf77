#!/usr/bin/env bash
# A release that does not prove itself, for the fault rows: the previous bundle (the built app)
# is kept beside a new one whose executable exits at start (`exit`) or never qualifies (`hang`),
# as an install leaves them, and the restart's guard runs. Each trial must end with the previous
# version's service answering, nothing beside the bundle and the release refused.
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
  case $kind in
    exit) printf '#!/bin/sh\nexit 1\n' >"$B/quillory" ;;
    hang) printf '#!/bin/sh\nexec sleep 100\n' >"$B/quillory" ;;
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
    if [ -f "$f" ]; then
      for port in $(lsof -a -p "$(cat "$f")" -iTCP -sTCP:LISTEN -Fn 2>/dev/null | sed -n 's/^n.*://p'); do
        curl -fsS -m 1 "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && ok=1
      done
    fi
    [ -n "$ok" ] && break
    sleep 0.1
  done
  ms=$(( (${EPOCHREALTIME//[.,]/} - t0) / 1000 ))
  [ -n "$ok" ] && restored=$((restored + 1)) && [ "$ms" -gt "$max_ms" ] && max_ms=$ms
  [ "$(ls -A "$w/apps")" = Quillory ] || litter=$((litter + 1))
  [ "$(cat "$B/.quillory-refused" 2>/dev/null)" = 9.9.9 ] && refused=$((refused + 1))
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
echo "kind=$kind trials=$trials restored=$restored litter=$litter refused=$refused max_ms=$max_ms"
