#!/usr/bin/env bash
# The main job on the built-in simulator: installs what is missing, builds what it runs, starts
# qzsim with simulated controllers in a temporary directory and runs qztool against them; in a
# desktop session also the tray program, with its balloon and abnormal-state window switched on,
# and screenshots of each moment.
#   --xvfb     show the tray program on a virtual X display of its own (Xvfb and trayer), for
#              a machine without a desktop; the screenshots show what it drew
#   --bin DIR  use the programs already built in DIR: nothing is installed or built
set -euo pipefail
cd "$(dirname "$0")/.."

xvfb=0
bin=
while [ $# -gt 0 ]; do
  case "$1" in
    --xvfb) xvfb=1 ;;
    --bin) [ $# -ge 2 ] || { echo "demo.sh: --bin needs a directory" >&2; exit 2; }; bin=$2; shift ;;
    -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$bin" ]; then
  scripts/install-deps.sh
  cmake --preset ci >/dev/null
  # Only what the demo runs (the programs link or load the three libraries).
  cmake --build --preset ci -j "$(nproc)" --target qzsim qztool QZToolKit QZ_BASIC QZ_ADVANCED QZ_OTHER
  bin=build/ci/bin
fi
for p in qzsim qztool; do
  [ -x "$bin/$p" ] || { echo "demo.sh: $bin/$p is missing: build it or leave out --bin" >&2; exit 2; }
done

# $run (sockets, scratch) goes at the end; files the demo names stay in $out.
run=$(mktemp -d "${TMPDIR:-/tmp}/qz-demo-XXXXXX")
out=$(mktemp -d "${TMPDIR:-/tmp}/qz-demo-files-XXXXXX")
cleanup() {
  # Whatever the demo started and has not ended yet (Ctrl+C, a failed step).
  for p in ${mon:-} ${kit:-} ${palm:-} ${sim:-}; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  if declare -F cleanup_display >/dev/null; then cleanup_display; fi
  rm -rf "$run"
  echo "=== Files of this demo: $out"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until the simulator serving DIR has its driver device object and COUNT HID devices;
# on a loaded machine that can take seconds, and a program started before them finds no
# controller.
wait_for_sim() {
  local dir=$1 count=$2 pid=$3 log=$4
  for _ in $(seq 600); do
    [ -S "$dir/driver/QZUKRXM_API0" ] && [ "$(ls "$dir/hid" 2>/dev/null | wc -l)" -ge "$count" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "demo.sh: qzsim did not come up in $dir; its output:" >&2
  cat "$log" >&2
  exit 1
}

echo "=== Starting the simulator (its sockets live in a scratch directory removed at the end)"
"$bin/qzsim" --dir "$run" --hid krxm:7480:4321:A --hid 2k:2150:2150 --driver QZUKRXM_API0:1234:B \
  --scenario sim/scenarios/krxm-one-chip.scenario >"$run/qzsim.log" 2>&1 &
sim=$!
wait_for_sim "$run" 3 "$sim" "$run/qzsim.log"

export QZ_VIRTUAL_HID_DIR="$run/hid" QZ_DRIVER_DIR="$run/driver" QZ_NO_REAL_HID=1
echo "=== qztool list"
"$bin/qztool" list
echo "=== qztool info"
"$bin/qztool" info
if "$bin/qztool" log --help >/dev/null 2>&1; then
  echo "=== qztool log (the firmware information log)"
  logfile=$("$bin/qztool" log --dir "$out")
  echo "The log was written to: $logfile"
else
  echo "=== (qztool log is not built yet: skipped)"
fi
echo "=== qztool raw --png (heat map of one frame) and a signed difference frame"
"$bin/qztool" raw --png "$out/frame.png" >/dev/null && echo "picture: $out/frame.png"
"$bin/qztool" raw --mode-diff 1 --png "$out/mode-diff.png" --csv "$out/mode-diff.csv" >"$out/mode-diff.txt"
head -4 "$out/mode-diff.txt"
echo "picture: $out/mode-diff.png"
onechip='\\?\hid#vid_7a3d&pid_7480#onechip'
echo "=== qztool water: read, switch off, read, switch on (stored in the controller)"
"$bin/qztool" water --device "$onechip"
"$bin/qztool" water off --device "$onechip"
"$bin/qztool" water --device "$onechip" --json
"$bin/qztool" water on --device "$onechip"
# qzsim lays a palm on its panels on SIGUSR1 and lifts it on SIGUSR2.
echo "=== qztool monitor: a palm on the panel for 1.5 s"
"$bin/qztool" monitor --count 2 --for 10 --log "$out/touch.log" &
mon=$!
sleep 0.5
kill -USR1 "$sim"
sleep 1.5
kill -USR2 "$sim"
wait "$mon" || true
mon=
echo "(the same lines were appended to $out/touch.log)"
if [ "$xvfb" = 1 ]; then
  for p in Xvfb trayer; do
    command -v "$p" >/dev/null || { echo "demo.sh: --xvfb needs $p (scripts/install-deps.sh installs it)" >&2; exit 2; }
  done
  # A display of its own: the first free number, told by the server itself.
  exec 3>"$run/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
  xserver=$!
  exec 3>&-
  for _ in $(seq 200); do [ -s "$run/display" ] && break; sleep 0.05; done
  [ -s "$run/display" ] || { echo "demo.sh: Xvfb did not start: $(cat "$run/xvfb.log")" >&2; exit 1; }
  export DISPLAY=":$(head -1 "$run/display")"
  unset WAYLAND_DISPLAY
  # Without a session bus of the user's the tray program takes the X11 tray, drawn on this
  # display, and leaves the user's own panel alone.
  unset DBUS_SESSION_BUS_ADDRESS
  # Its own session directory too: a tray program the user runs holds the one-per-session
  # lock in the user's, and this one would refuse to start beside it.
  export XDG_RUNTIME_DIR="$run/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  trayer --edge bottom --align left --widthtype request --height 32 --SetDockType true >"$run/trayer.log" 2>&1 &
  tray=$!
  cleanup_display() { kill "${tray:-}" "${xserver:-}" 2>/dev/null || true; }
  echo "=== a virtual display $DISPLAY with a tray (trayer) for the tray program"
fi
# Saves the screen as $out/NAME.png when it can (X11 and ImageMagick's import).
shots=()
shot() {
  [ -n "${DISPLAY:-}" ] && command -v import >/dev/null || return 0
  import -window root "$out/$1.png" 2>/dev/null && shots+=("$out/$1.png") || true
}
# Waits until the abnormal-state window is shown (1) or gone (0), at most 20 s; where xdotool
# cannot tell (Wayland), for the time it takes.
abnormal_window() {
  if [ -z "${DISPLAY:-}" ] || ! command -v xdotool >/dev/null; then
    sleep 2
    return 0
  fi
  for _ in $(seq 200); do
    if xdotool search --onlyvisible --name 'KRX Device Touch Disabled' >/dev/null 2>&1; then
      [ "$1" = 1 ] && return 0
    else
      [ "$1" = 0 ] && return 0
    fi
    sleep 0.1
  done
  echo "demo.sh: the abnormal-state window did not $([ "$1" = 1 ] && echo appear || echo go) within 20 s" >&2
}
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin/QZToolKit" ]; then
  # Only one tray program runs per session; a second one would only show a warning box.
  lock="${XDG_RUNTIME_DIR:-/tmp/qz-$(id -u)}/Tarvanel KRX Resident Application Mutex.lock"
  if [ -e "$lock" ] && command -v flock >/dev/null && ! flock -n "$lock" true; then
    echo "demo.sh: a QZToolKit already runs in this session (it holds $lock)." >&2
    echo "         End it (its menu's Exit) and run the demo again, or run it with --xvfb." >&2
    exit 1
  fi
  echo "=== QZToolKit against the simulator: a palm is laid on the panel and lifted once the window shows"
  # The scenario's own touch cycle is left out so that only the scripted palm changes the state;
  # a HID twin of the controller lets qztool monitor watch the same moment beside the tray
  # program (a driver report goes to one waiting watcher only).
  grep -v '^touch-cycle' sim/scenarios/krxm-master-two-slaves.scenario >"$run/palm.scenario"
  "$bin/qzsim" --dir "$run/palm" --scenario "$run/palm.scenario" --hid krxm:7480:5210:B \
    >"$run/palm.log" 2>&1 &
  palm=$!
  # The tray program looks for the controller when it starts: the simulator must be serving.
  wait_for_sim "$run/palm" 1 "$palm" "$run/palm.log"
  # The balloon and the window need the notification setting: on, in a configuration
  # directory of the demo's own (the user's settings are left alone).
  mkdir -p "$run/config/Tarvanel"
  printf '[General]\nToolKit%%20Show%%20Disable%%20Touch%%20Message%%20Window=1\n' >"$run/config/Tarvanel/ToolKit.conf"
  echo "--- the tray menu's Water Mode works against this simulator too: right-click the tray icon"
  XDG_CONFIG_HOME="$run/config" QZ_DRIVER_DIR="$run/palm/driver" QZ_VIRTUAL_HID_DIR="$run/palm/hid" \
    "$bin/QZToolKit" &
  kit=$!
  # Its hidden marker window exists once it has looked for the controller.
  if [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null; then
    for _ in $(seq 300); do
      xdotool search --name 'Tarvanel KRX Resident Application' >/dev/null 2>&1 && break
      kill -0 "$kit" 2>/dev/null || break
      sleep 0.1
    done
  fi
  if ! kill -0 "$kit" 2>/dev/null; then
    echo "demo.sh: QZToolKit ended at once (see above)" >&2
    exit 1
  fi
  sleep 2
  QZ_DRIVER_DIR="$run/palm/driver" QZ_VIRTUAL_HID_DIR="$run/palm/hid" "$bin/qztool" monitor --hid --count 2 --for 60 &
  mon=$!
  sleep 1
  shot tray-1-touch-enabled
  echo "--- a palm on the panel: the tray icon turns to touch disabled, a balloon says so, and after"
  echo "    1.5 s the window asks to remove palm or water"
  kill -USR1 "$palm"
  sleep 1
  shot tray-2-touch-disabled-balloon
  abnormal_window 1
  sleep 0.5
  shot tray-3-abnormal-state-window
  echo "--- the palm is lifted: touch enabled again, the window goes"
  kill -USR2 "$palm"
  abnormal_window 0
  sleep 0.5
  shot tray-4-touch-enabled-again
  wait "$mon" || true
  mon=
  for p in "$kit" "$palm"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  kit= palm=
  if [ ${#shots[@]} -gt 0 ]; then
    echo "--- screenshots of the screen at each moment:"
    printf '    %s\n' "${shots[@]}"
  else
    echo "--- no screenshots (they need an X11 display and ImageMagick's import)"
  fi
else
  echo "=== no display: QZToolKit not started (run the demo in a desktop session, or with --xvfb, to see it)"
fi
