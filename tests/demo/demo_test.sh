#!/usr/bin/env bash
# demo_test.sh SOURCE_DIR BIN_DIR: runs scripts/demo.sh --xvfb --bin BIN_DIR and checks what
# it leaves. Exit 77 (skipped) when the programs or the desktop tools it needs are missing.
set -uo pipefail
src=$1 bin=$2
for p in Xvfb trayer import xdotool compare identify; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed (scripts/install-deps.sh)"; exit 77; }
done
for p in qzsim qztool QZToolKit; do
  [ -x "$bin/$p" ] || { echo "SKIP: $bin/$p is not built"; exit 77; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qz-demo-test-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# A session of its own: no display, bus or session directory of whoever runs the tests.
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR TMPDIR="$tmp" \
  "$src/scripts/demo.sh" --xvfb --bin "$bin" >"$tmp/out.txt" 2>&1
rc=$?
cat "$tmp/out.txt"
[ "$rc" -eq 0 ] || bad "the demo ended with status $rc"

# Every file the demo says it wrote is still there once it has ended.
named=()
while IFS= read -r line; do
  case "$line" in
    "The log was written to: "*) named+=("${line#The log was written to: }") ;;
    "picture: "*) named+=("${line#picture: }") ;;
    "(the same lines were appended to "*) p=${line#(the same lines were appended to }; named+=("${p%)}") ;;
    "=== Files of this demo: "*) named+=("${line#=== Files of this demo: }") ;;
    "    $tmp/"*.png) named+=("${line#    }") ;;
  esac
done <"$tmp/out.txt"
[ ${#named[@]} -ge 8 ] || bad "the demo named ${#named[@]} files, expected the log, pictures, touch log, screenshots and its directory"
for f in "${named[@]}"; do
  [ -e "$f" ] || bad "the demo named $f, which is gone"
done
# Its scratch directory is gone; only the directory of named files stays.
left=$(find "$tmp" -mindepth 1 -maxdepth 1 -name 'qz-demo-*' ! -name 'qz-demo-files-*' | wc -l)
[ "$left" -eq 0 ] || bad "the demo left its scratch directory behind"

# The screenshots: whole screens of the virtual display; the one taken while the window was
# shown differs from the one before the palm in a large area (the window), not just the icon.
dir=$(sed -n 's/^=== Files of this demo: //p' "$tmp/out.txt")
for n in tray-1-touch-enabled tray-2-touch-disabled-balloon tray-3-abnormal-state-window tray-4-touch-enabled-again; do
  [ "$(identify -format '%wx%h' "$dir/$n.png" 2>/dev/null)" = 1024x768 ] || bad "no screenshot $dir/$n.png"
done
if [ -e "$dir/tray-3-abnormal-state-window.png" ] && [ -e "$dir/tray-1-touch-enabled.png" ]; then
  changed=$(compare -metric AE "$dir/tray-1-touch-enabled.png" "$dir/tray-3-abnormal-state-window.png" null: 2>&1)
  [ "${changed%%.*}" -gt 40000 ] 2>/dev/null || bad "the window screenshot differs from the first in only '$changed' pixels"
  # The window's own face: its light grey at the centre of the screen.
  centre=$(convert "$dir/tray-3-abnormal-state-window.png" -format '%[fx:int(255*p{512,384}.r)]' info: 2>/dev/null)
  [ "${centre:-0}" -gt 200 ] 2>/dev/null || bad "the centre of the window screenshot is not the window (red $centre)"
fi
exit $fail
