#!/usr/bin/env bash
# The signing-key walk, for scripts/faults. Three builds of the shell, each trusting its own two
# keys, with real bundles updated by the executable's install helper mode
#   quillory --apply-update BUNDLE PACKAGE SIGNATURE VERSION
# release 1 trusts first and spare; release 2 rotates (signed by first, trusts second and spare);
# second is then lost, so release 3 is signed by the spare (trusts spare and a new spare).
# Each trial: a user on release 1 takes 2 then 3; a user on release 1 who skipped 2 takes 3;
# then release 3 is offered packages signed by the keys it dropped (first, second).
#
#   update_keys.sh --available SOURCE_ROOT      0 when the tree has the spare key setting
#   update_keys.sh SOURCE_ROOT TRIALS WORKDIR   prints "trials=N newest=N skipped_newest=N
#                                               dropped_refused=N dropped_offers=N"
# Builds its shells in build-faults/ with throw-away keys and runs the bundles inside
# scripts/with-session.
set -euo pipefail

if [ "${1:-}" = --available ]; then
  grep -q 'QUILLORY_UPDATE_SPARE_PUBKEY' "$2/CMakeLists.txt" 2>/dev/null
  exit
fi

if [ -z "${KEY_TRIALS_INNER:-}" ]; then
  root=$1 trials=$2 work=$3
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  for k in first spare second new_spare; do
    [ -f "$work/$k.key" ] || minisign -G -W -p "$work/$k.pub" -s "$work/$k.key" >/dev/null
  done
  line() { sed -n 2p "$work/$1.pub"; }
  # minisign prints ids without leading zeros; the keys entry has all 16 digits.
  id() { printf '%16s' "$(sed -n 's/^untrusted comment: minisign public key //p' "$work/$1.pub")" | tr ' ' 0; }
  command -v ccache >/dev/null && export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  # release <n> <current> <spare>: a bundle folder rel<n>/Quillory whose shell trusts the two.
  release() {
    (cd "$root" && cmake --preset faults "-DQUILLORY_UPDATE_PUBKEY=$(line "$2")" \
      "-DQUILLORY_UPDATE_SPARE_PUBKEY=$(line "$3")" >/dev/null)
    cmake --build "$root/build-faults" --target quillory >&2
    local b="$work/rel$1/Quillory"
    rm -rf "$work/rel$1"
    mkdir -p "$b/resources"
    cp "$root/build-faults/quillory" "$b/quillory"
    cp -r "$root/build-faults/lib" "$b/lib"
    cp -rL "$root/dev/workbench" "$b/resources/workbench"
    echo "$1" >"$b/resources/workbench/WHICH"
    : >"$b/.quillory-bundle"
  }
  # package <name> <bundle folder> <signing key> <trusted comment>: <name>.tar.gz and .sig
  package() {
    tar -C "$(dirname "$2")" -czf "$work/$1.tar.gz" Quillory
    minisign -S -s "$work/$3.key" -m "$work/$1.tar.gz" -x "$work/$1.minisig" -t "$4" >/dev/null
    base64 -w0 "$work/$1.minisig" >"$work/$1.sig"
  }
  release 1 first spare
  release 2 second spare
  release 3 spare new_spare
  # The build tree goes back to trusting no spare (the install trials configure their own key).
  (cd "$root" && cmake --preset faults -DQUILLORY_UPDATE_SPARE_PUBKEY= >/dev/null)
  tab=$'\t'
  package p2 "$work/rel2/Quillory" first "version:0.2.0${tab}keys:$(id second),$(id spare)"
  package p3 "$work/rel3/Quillory" spare "version:0.3.0${tab}keys:$(id spare),$(id new_spare)"
  mkdir -p "$work/evil/Quillory"
  cp -a "$work/rel3/Quillory/." "$work/evil/Quillory/"
  echo evil >"$work/evil/Quillory/resources/workbench/WHICH"
  package by_first "$work/evil/Quillory" first "version:0.4.0${tab}keys:$(id first),$(id spare)"
  package by_second "$work/evil/Quillory" second "version:0.4.0${tab}keys:$(id second),$(id spare)"
  export KEY_TRIALS_INNER=1
  exec "$root/scripts/with-session" "$0" "$root" "$trials" "$work"
fi

root=$1 trials=$2 work=$3
# apply <bundle> <package name> <version>: the bundle's own helper installs it; its exit status.
apply() {
  "$1/quillory" --apply-update "$1" "$work/$2.tar.gz" "$work/$2.sig" "$3" >>"$work/helper.log" 2>&1
}
which_of() { cat "$1/resources/workbench/WHICH" 2>/dev/null || echo none; }
# runs <bundle>: the bundle's app starts and its service answers within 20 s.
runs() {
  local b=$1 pid i port
  (cd / && exec "$b/quillory" >>"$work/app.log" 2>&1) &
  pid=$!
  for i in $(seq 200); do
    for port in $(for s in $(pgrep -P "$pid" -x node); do
      lsof -a -p "$s" -iTCP -sTCP:LISTEN -Fn 2>/dev/null | sed -n 's/^n.*://p'; done); do
      if curl -fsS -m 1 "http://127.0.0.1:$port/api/health" >/dev/null 2>&1; then
        kill -TERM "$pid"
        wait "$pid" 2>/dev/null || true
        return 0
      fi
    done
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 1; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

newest=0 skipped=0 refused=0 offers=0
for i in $(seq "$trials"); do
  rm -rf "$work/t" && mkdir -p "$work/t/walk" "$work/t/skip"
  cp -a "$work/rel1/Quillory" "$work/t/walk/"
  cp -a "$work/rel1/Quillory" "$work/t/skip/"
  walk="$work/t/walk/Quillory" skip="$work/t/skip/Quillory"
  apply "$walk" p2 0.2.0 && [ "$(which_of "$walk")" = 2 ] && apply "$walk" p3 0.3.0 &&
    [ "$(which_of "$walk")" = 3 ] && runs "$walk" && newest=$((newest + 1)) ||
    echo "update_keys.sh: trial $i: the walk did not end on release 3 (on $(which_of "$walk"))" >&2
  apply "$skip" p3 0.3.0 && [ "$(which_of "$skip")" = 3 ] && runs "$skip" &&
    skipped=$((skipped + 1)) ||
    echo "update_keys.sh: trial $i: the skipped user is on $(which_of "$skip")" >&2
  # Release 3, reached by the walk, offered what the dropped keys signed.
  if [ "$(which_of "$walk")" = 3 ]; then
    for p in by_first by_second; do
      offers=$((offers + 1))
      if ! apply "$walk" "$p" 0.4.0 && [ "$(which_of "$walk")" = 3 ]; then
        refused=$((refused + 1))
      else
        echo "update_keys.sh: trial $i: release 3 took the package $p" >&2
      fi
    done
  fi
done
echo "trials=$trials newest=$newest skipped_newest=$skipped dropped_refused=$refused dropped_offers=$offers"
