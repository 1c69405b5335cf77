#!/usr/bin/env bash
# Installs through a delta killed part-way, for scripts/faults. The app's update helper
#   quillory --update-helper < request.json
# installs release 9.9.9 into a copy of an old bundle from a delta served over loopback HTTPS
# (the Node runtime changed too, so building the new tree takes a while) and is SIGKILLed at a
# random moment of that install. Then the bundle must be the old one intact or the new one, and
# the install tried again, as a user would, must end on the new release through the full package
# (the delta is never tried twice) with nothing beside the bundle but the kept previous one.
#
#   update_delta_kill.sh SOURCE_ROOT TRIALS WORKDIR [BUILD_DIR]
# prints "trials=N during_build=N old=N new=N broken=N retried_new=N delta_twice=N litter=N"
# BUILD_DIR (default SOURCE_ROOT/build) holds quillory, lib/ and quillory-delta.
set -euo pipefail

root=$(cd "$1" && pwd) trials=$2
mkdir -p "$3"
work=$(cd "$3" && pwd)
build=$(cd "${4:-$root/build}" && pwd)
for f in quillory lib/quillory-updater.so quillory-delta; do
  [ -e "$build/$f" ] || { echo "update_delta_kill.sh: $build/$f is missing" >&2; exit 2; }
done
. "$root/scripts/node-env" >/dev/null 2>&1 || true
runtime=$("$root/scripts/node-runtime")
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true' EXIT

# Keys, a throw-away CA and a loopback HTTPS server that only the helper's request trusts.
rm -rf "$work/www" "$work/old" "$work/new" "$work/ca" && mkdir -p "$work/www" "$work/ca"
[ -f "$work/test.key" ] || minisign -G -W -p "$work/test.pub" -s "$work/test.key" >/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/ca/key.pem" -out "$work/ca/cert.pem" 2>/dev/null
node "$root/tests/unit/updates/https_server.mjs" "$work/ca/cert.pem" "$work/ca/key.pem" "$work/www" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
port=$(head -1 "$work/server.out")

# The bundles as scripts/package lays them out; the new one changes the shell's version text,
# three workbench files and the runtime (16 bytes every 64 KiB, 256 KiB inserted).
"$root/tools/simulate_node_patch.py" "$runtime" "$work/node-new"
for which in old new; do
  b="$work/$which/Quillory"
  mkdir -p "$b/resources"
  cp "$build/quillory" "$b/quillory"
  cp -r "$build/lib" "$b/lib"
  cp -rL "$root/dev/workbench" "$b/resources/workbench"
  rm -f "$b/resources/workbench/.env"
  : >"$b/.quillory-bundle"
done
cp "$runtime" "$work/old/Quillory/node-x86_64-unknown-linux-gnu"
cp "$work/node-new" "$work/new/Quillory/node-x86_64-unknown-linux-gnu"
echo "// 9.9.9" >>"$work/new/Quillory/quillory"
for f in server.js package.json README.md; do
  [ -f "$work/new/Quillory/resources/workbench/$f" ] && printf '\n// 9.9.9\n' >>"$work/new/Quillory/resources/workbench/$f"
done
pack() { tar --sort=name --owner=0 --group=0 --numeric-owner -C "$1" -czf "$2" Quillory; }
pack "$work/old" "$work/old.tar.gz"
pack "$work/new" "$work/www/package.tar.gz"
running=$(sed -n 's/^project(quillory VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
made=$("$build/quillory-delta" make --level "${LEVEL:-3}" --from "$running" --to 9.9.9 \
  "$work/old.tar.gz" "$work/www/package.tar.gz" "$work/www/package.delta")
before=$(sed -n 's/^before //p' <<<"$made") after=$(sed -n 's/^after //p' <<<"$made")
sign() { # <file> <trusted comment>: prints the signature as a manifest carries it
  minisign -S -s "$work/test.key" -m "$1" -x "$1.minisig" -t "$2" >/dev/null
  base64 -w0 "$1.minisig"
}
package_sig=$(sign "$work/www/package.tar.gz" "version:9.9.9")
delta_sig=$(sign "$work/www/package.delta" \
  "version:9.9.9"$'\t'"from:$running"$'\t'"before:$before"$'\t'"after:$after")
pub=$(base64 -w0 "$work/test.pub")

# request <bundle> <data folder> <download folder>: the request the app would hand the helper.
request() {
  python3 - "$1" "$2" "$3" "$port" "$pub" "$package_sig" "$delta_sig" "$running" \
    "$(stat -c %s "$work/www/package.delta")" "$work/ca/cert.pem" <<'PY'
import json, sys
bundle, data, dl, port, pub, psig, dsig, running, dsize, ca = sys.argv[1:]
http = {"manifest_limit_ms": 20000, "manifest_cap": 1 << 20, "connect_limit_ms": 20000,
        "stall_limit_s": 20, "rate_grace_s": 30, "min_average_rate": 4096,
        "package_cap": 1 << 30, "ca_file": ca}
url = f"https://127.0.0.1:{port}"
print(json.dumps({
    "op": "install", "work": dl,
    "env": {"pubkey": pub, "spare_pubkey": "", "http": http, "trust_root": "/",
            "trust_owner": 0, "executable": None, "data_dir": data},
    "release": {"version": "9.9.9", "notes": None, "pub_date": None,
                "package_url": url + "/package.tar.gz", "signature": psig, "pubkey": pub,
                "http": http, "bundle": bundle, "spare_pubkey": "",
                "deltas": [{"from": running, "url": url + "/package.delta",
                            "size": int(dsize), "signature": dsig}],
                "terms": {"rollout": 10000, "critical": False, "minimum_unreadable": False,
                          "minimum_version": None}}}))
PY
}
requests_of() { # <path>: how often the server was asked for it so far
  curl -fsS --cacert "$work/ca/cert.pem" "https://127.0.0.1:$port/__requests" |
    python3 -c 'import json,sys; print(sum(1 for r in json.load(sys.stdin) if r["path"] == sys.argv[1]))' "$1"
}
# fresh: a copy of the old bundle in t/, an empty data folder and download folder.
fresh() {
  rm -rf "$work/t" "$work/data" "$work/dl" && mkdir -p "$work/t" "$work/data" "$work/dl"
  cp -a "$work/old/Quillory" "$work/t/"
  request "$work/t/Quillory" "$work/data" "$work/dl" >"$work/request.json"
}
# As the app runs it; the app removes the download folder it made once the helper has ended.
helper() { "$build/quillory" --update-helper <"$work/request.json" >>"$work/helper.out" 2>>"$work/helper.log"; }
# same_tree <a> <b>: the two trees hold the same files (the marker and .env aside)
same_tree() { diff -r --no-dereference -x .env "$1" "$2" >/dev/null 2>&1; }

# How long an install through the delta takes when left alone: the kills spread over that time.
fresh
start_ns=${EPOCHREALTIME//[.,]/}
helper
span_us=$(( ${EPOCHREALTIME//[.,]/} - start_ns ))
tail -1 "$work/helper.out" | grep -q '"installed":true' ||
  { echo "update_delta_kill.sh: the helper did not install:" >&2; tail -3 "$work/helper.out" "$work/helper.log" >&2; exit 1; }
same_tree "$work/t/Quillory" "$work/new/Quillory" ||
  { echo "update_delta_kill.sh: the delta did not make the new bundle" >&2; exit 1; }
[ "$(requests_of /package.tar.gz)" = 0 ] ||
  { echo "update_delta_kill.sh: the install left alone did not take the delta" >&2; exit 1; }

during=0 old=0 new=0 broken=0 retried=0 twice=0 litter=0
for i in $(seq "$trials"); do
  fresh
  deltas_before=$(requests_of /package.delta)
  helper &
  pid=$!
  # Odd trials: a moment of the whole install. Even ones: a moment after the new tree's folder
  # appeared, so most of those land while it is being built.
  if [ $((i % 2)) = 0 ]; then
    for _ in $(seq 2000); do ls -d "$work"/t/.quillory-update.*/new >/dev/null 2>&1 && break; sleep 0.005; done
    delay_us=$(( (RANDOM * 32768 + RANDOM) % (span_us / 2 + 1) ))
  else
    delay_us=$(( (RANDOM * 32768 + RANDOM) % (span_us * 11 / 10 + 1) ))
  fi
  sleep "$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))"
  pkill -KILL -P "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work/dl" && mkdir -p "$work/dl"
  # Killed while the new tree was being built: its folder is there and the swap was not made.
  if ls -d "$work"/t/.quillory-update.*/new >/dev/null 2>&1 &&
    same_tree "$work/t/Quillory" "$work/old/Quillory"; then during=$((during + 1)); fi
  if same_tree "$work/t/Quillory" "$work/old/Quillory"; then
    old=$((old + 1))
  elif same_tree "$work/t/Quillory" "$work/new/Quillory"; then
    new=$((new + 1))
  else
    broken=$((broken + 1))
    cp -a "$work/t" "$work/broken-$i"
    echo "update_delta_kill.sh: trial $i: neither bundle after a kill at ${delay_us} us (kept as broken-$i)" >&2
  fi
  # The user tries again, with the same data folder.
  helper
  if tail -1 "$work/helper.out" | grep -q '"installed":true' &&
    same_tree "$work/t/Quillory" "$work/new/Quillory"; then retried=$((retried + 1)); fi
  [ $(( $(requests_of /package.delta) - deltas_before )) -le 1 ] || twice=$((twice + 1))
  # Beside the bundle: at most the one private folder that keeps the previous bundle.
  extra=0
  for e in "$work"/t/.[!.]* "$work"/t/*; do
    [ -e "$e" ] || continue
    case "$(basename "$e")" in
      Quillory) ;;
      .quillory-update.*) [ -d "$e/old" ] && [ "$(ls -A "$e" | grep -vc -e '^old$' -e '^target$' -e '^pending$' -e '^record$')" = 0 ] || extra=1 ;;
      *) extra=1 ;;
    esac
  done
  [ "$(ls -d "$work"/t/.quillory-update.* 2>/dev/null | wc -l)" -le 1 ] || extra=1
  [ "$extra" = 0 ] || { litter=$((litter + 1)); ls -la "$work/t" >&2; }
done
echo "trials=$trials during_build=$during old=$old new=$new broken=$broken retried_new=$retried delta_twice=$twice litter=$litter span_ms=$((span_us / 1000))"
