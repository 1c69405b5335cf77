#!/usr/bin/env bash
# Delta packages against full ones, on bundles laid out as scripts/package makes them:
#   (a) a release that changes the shell executable and three workbench files;
#   (b) the same, with the Node runtime changed too. A real Node patch release is not at hand, so
#       it is simulated: 16 bytes changed every 64 KiB and 256 KiB inserted in the middle (a
#       real one moves more code; read (b) as a lower bound).
# and the time from the last byte to a built tree: building from the delta (tree hash of the old
# bundle, copy, patches, tree hash of the result) against unpacking the full package, median of
# RUNS. Prints markdown rows.
# usage: [OLD_SHELL=exe] [NEW_SHELL=exe] [RUNS=5] [LEVEL=19] bench/delta.sh [BUILD_DIR]
#   OLD_SHELL/NEW_SHELL: two builds of the executable (default: BUILD_DIR/quillory as the new one,
#   and the same with its version text changed as the old one)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-5}
level=${LEVEL:-19}
tool="$build/quillory-delta"
[ -x "$tool" ] || { echo "bench/delta.sh: build quillory_delta first" >&2; exit 2; }
. scripts/node-env >/dev/null 2>&1 || true
runtime=$(scripts/node-runtime)
work=$(mktemp -d /tmp/quillory-delta-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

new_shell=${NEW_SHELL:-$build/quillory}
old_shell=${OLD_SHELL:-}

# bundle DIR SHELL NODE: a bundle as scripts/package lays it out.
bundle() {
  local b="$1/Quillory"
  mkdir -p "$b/lib" "$b/resources"
  strip --strip-unneeded -o "$b/quillory" "$2"
  cp "$3" "$b/node-x86_64-unknown-linux-gnu"
  strip --strip-unneeded -o "$b/lib/quillory-updater.so" "$build/lib/quillory-updater.so"
  cp -rL "$root/dev/workbench" "$b/resources/workbench"
  rm -f "$b/resources/workbench/.env"
  : >"$b/.quillory-bundle"
}
pack() { tar --sort=name --owner=0 --group=0 --numeric-owner -C "$1" -czf "$2" Quillory; }

strip --strip-unneeded -o "$work/node-old" "$runtime"
"$root/tools/simulate_node_patch.py" "$work/node-old" "$work/node-new"
if [ -z "$old_shell" ]; then
  old_shell="$work/quillory-old"
  # Another build of the same code: its version text differs.
  python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[2],"wb").write(d.replace(b"quillory-updater/", b"quillory-updatex/"))' \
    "$new_shell" "$old_shell"
fi

bundle "$work/old" "$old_shell" "$work/node-old"
pack "$work/old" "$work/old.tar.gz"
for release in a b; do
  node_new="$work/node-old"
  [ "$release" = a ] || node_new="$work/node-new"
  bundle "$work/$release" "$new_shell" "$node_new"
  for f in server.js package.json README.md; do
    [ -f "$work/$release/Quillory/resources/workbench/$f" ] &&
      printf '\n// changed in this release\n' >>"$work/$release/Quillory/resources/workbench/$f"
  done
  pack "$work/$release" "$work/$release.tar.gz"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms_of() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

mkdir -p "$work/installed"
"$tool" unpack "$work/old.tar.gz" "$work/installed/Quillory"
echo "| release | full package | delta | delta / full | make (level $level) | full: unpack | delta: build | build / unpack |"
echo "|---|---|---|---|---|---|---|---|"
for release in a b; do
  full=$(stat -c %s "$work/$release.tar.gz")
  start=$(date +%s)
  made=$("$tool" make --level "$level" --from 0.1.0 --to 0.1.1 "$work/old.tar.gz" \
    "$work/$release.tar.gz" "$work/$release.delta")
  make_s=$(($(date +%s) - start))
  after=$(sed -n 's/^after //p' <<<"$made")
  size=$(stat -c %s "$work/$release.delta")
  unpack=$(for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    ms_of "$tool" unpack "$work/$release.tar.gz" "$work/out"
  done | median)
  apply=$(for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    ms_of "$tool" apply "$work/$release.delta" "$work/installed/Quillory" "$work/out" "$after"
  done | median)
  label="(a) shell + 3 workbench files"
  [ "$release" = a ] || label="(b) (a) + Node runtime (simulated patch)"
  awk -v l="$label" -v f="$full" -v s="$size" -v m="$make_s" -v u="$unpack" -v a="$apply" 'BEGIN {
    printf "| %s | %.1f MB | %.1f KB | %.2f%% | %d s | %d ms | %d ms | %.2f× |\n",
      l, f / 1e6, s / 1e3, 100 * s / f, m, u, a, a / u }'
done
