#!/usr/bin/env bash
# Update installs killed part-way, for scripts/faults. An installed bundle (old) is updated to a
# signed package (new) by the executable's install helper mode
#   quillory --apply-update BUNDLE PACKAGE SIGNATURE VERSION
# which is SIGKILLed at a random moment; then the bundle folder must still start (old or new)
# and nothing may be left beside it.
#
#   update_install.sh --available SOURCE_ROOT      0 when the tree has the install helper mode
#   update_install.sh SOURCE_ROOT TRIALS WORKDIR   prints "trials=N broken=N old=N new=N litter=N"
# Builds its own copy of the shell (build-faults/) with a throw-away signing key built in, and
# runs the bundles inside scripts/with-session.
set -euo pipefail

if [ "${1:-}" = --available ]; then
  grep -q 'kApplyUpdateFlag' "$2/src/lib/updates/install.h" 2>/dev/null
  exit
fi

if [ -z "${UPDATE_TRIALS_INNER:-}" ]; then
  root=$1 trials=$2 work=$3
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  # A key kept in WORKDIR is used again (a new key means rebuilding the shell).
  [ -f "$work/test.key" ] || minisign -G -W -p "$work/test.pub" -s "$work/test.key" >/dev/null
  pub=$(sed -n 2p "$work/test.pub")
  command -v ccache >/dev/null && export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  (cd "$root" && cmake --preset faults "-DQUILLORY_UPDATE_PUBKEY=$pub" \
    -DQUILLORY_UPDATE_SPARE_PUBKEY= >/dev/null)
  cmake --build "$root/build-faults" --target quillory >&2
  # The old bundle, and the new one packed and signed as version 9.9.9.
  rm -rf "$work/old" "$work/new"
  for which in old new; do
    mkdir -p "$work/$which/Quillory/resources"
    cp "$root/build-faults/quillory" "$work/$which/Quillory/quillory"
    cp -r "$root/build-faults/lib" "$work/$which/Quillory/lib"
    cp -rL "$root/dev/workbench" "$work/$which/Quillory/resources/workbench"
    echo "$which" >"$work/$which/Quillory/resources/workbench/WHICH"
    : >"$work/$which/Quillory/.quillory-bundle"
  done
  tar -C "$work/new" -czf "$work/package.tar.gz" Quillory
  minisign -S -s "$work/test.key" -m "$work/package.tar.gz" -x "$work/package.minisig" \
    -t "version:9.9.9" >/dev/null
  # The helper is handed the signature as the manifest carries it: Base64 of the .minisig text.
  base64 -w0 "$work/package.minisig" >"$work/package.sig"
  export UPDATE_TRIALS_INNER=1
  exec "$root/scripts/with-session" "$0" "$root" "$trials" "$work"
fi

root=$1 trials=$2 work=$3
apply() { # <bundle folder>: runs the helper mode in the background; sets helper
  "$1/quillory" --apply-update "$1" "$work/package.tar.gz" "$work/package.sig" 9.9.9 \
    >>"$work/helper.log" 2>&1 &
  helper=$!
}
# starts <bundle folder>: the bundle's app starts and its service answers; prints old/new.
# Fails with 2 when the executable or the service script is missing, 3 when the app ended on
# its own, 1 when no service answered within 20 s.
starts() {
  local b=$1 pid i port which=""
  [ -x "$b/quillory" ] && [ -f "$b/resources/workbench/server.js" ] || return 2
  which=$(cat "$b/resources/workbench/WHICH" 2>/dev/null || true)
  (cd / && exec "$b/quillory" >>"$work/app.log" 2>&1) &
  pid=$!
  for i in $(seq 200); do
    for port in $(for s in $(pgrep -P "$pid" -x node); do
      lsof -a -p "$s" -iTCP -sTCP:LISTEN -Fn 2>/dev/null | sed -n 's/^n.*://p'; done); do
      if curl -fsS -m 1 "http://127.0.0.1:$port/api/health" >/dev/null 2>&1; then
        kill -TERM "$pid"
        wait "$pid" 2>/dev/null || true
        echo "$which"
        return 0
      fi
    done
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      return 3
    fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

# How long an install takes when left alone: the kills spread over that time.
rm -rf "$work/t" && mkdir -p "$work/t" && cp -a "$work/old/Quillory" "$work/t/"
start_ns=${EPOCHREALTIME//[.,]/}
apply "$work/t/Quillory"
wait "$helper" || { echo "update_install.sh: the install helper failed:" >&2; tail -5 "$work/helper.log" >&2; exit 1; }
span_us=$(( ${EPOCHREALTIME//[.,]/} - start_ns ))
[ "$(cat "$work/t/Quillory/resources/workbench/WHICH")" = new ] || { echo "update_install.sh: the install did not put the new bundle in place" >&2; exit 1; }

broken=0 old=0 new=0 litter=0
for i in $(seq "$trials"); do
  rm -rf "$work/t" && mkdir -p "$work/t" && cp -a "$work/old/Quillory" "$work/t/"
  apply "$work/t/Quillory"
  delay_us=$(( (RANDOM * 32768 + RANDOM) % (span_us * 12 / 10 + 1) ))
  sleep "$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))"
  kill -KILL "$helper" 2>/dev/null || true
  wait "$helper" 2>/dev/null || true
  why=0
  which=$(starts "$work/t/Quillory") || why=$?
  if [ "$why" = 0 ]; then
    [ "$which" = new ] && new=$((new + 1)) || old=$((old + 1))
  else
    broken=$((broken + 1))
    # The folder is kept for a look: the next trial starts from a fresh copy.
    cp -a "$work/t" "$work/broken-$i"
    echo "update_install.sh: trial $i: the bundle does not start (reason $why: 2 files missing, 3 the app ended, 1 no answer in 20 s; killed after ${delay_us} us; kept as broken-$i)" >&2
  fi
  [ "$(ls -A "$work/t" | wc -l)" -eq 1 ] || litter=$((litter + 1))
done
echo "trials=$trials broken=$broken old=$old new=$new litter=$litter span_ms=$((span_us / 1000))"
