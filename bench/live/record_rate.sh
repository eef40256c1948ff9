#!/usr/bin/env bash
# Frames per second of `qztool record` (the loop `qztool view` runs too) against qzsim, per
# transport and frame kind, over bulk transfer and pair by pair. Three runs each; the median
# and the range are printed, beside the time one frame's transfer takes on that road.
#   bench/live/record_rate.sh [BUILD_DIR]      (default build/ci)
set -euo pipefail
build=${1:-build/ci}
qztool=$build/bin/qztool qzsim=$build/bin/qzsim
frames=${QZ_RATE_FRAMES:-60}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# One controller per road; ready-after-polls 1 is the simulator's default (one status poll,
# 50 ms apart, before a fresh frame is ready), as a controller scanning its panel behaves.
cat > "$work/live.scenario" <<'SCEN'
[hid]
family = krxm
tail = bulk
block-size = 64
noise = 4
[hid]
family = krxm
product = 7481
tail = pairs
refuse = FA
noise = 4
[driver QZUKRXM_API0]
noise = 4
[serial live-tty]
noise = 4
SCEN
"$qzsim" -d "$work/sim" --scenario "$work/live.scenario" > "$work/sim.out" 2>&1 &
for _ in $(seq 100); do grep -q QZ_VIRTUAL_HID_DIR "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
export QZ_NO_REAL_HID=1 QZ_VIRTUAL_HID_DIR=$work/sim/hid QZ_DRIVER_DIR=$work/sim/driver

rate() {  # prints frames/s of one run
  "$qztool" record "$@" --frames "$frames" -o /dev/null 2>&1 | sed -n 's/.*(\([0-9.]*\) frames\/s).*/\1/p'
}
printf '%-34s %-6s %s\n' "road" "kind" "frames/s: median (min-max) of 3 runs"
for road in "HID, bulk transfer|--device \\\\?\\hid#vid_7a3d&pid_7480#bulk" \
            "HID, pair by pair|--device \\\\?\\hid#vid_7a3d&pid_7481#pairs" \
            "vendor driver (device object)|--driver" \
            "serial line (pty, pair by pair)|--serial $work/sim/live-tty@38400"; do
  name=${road%%|*}
  read -r -a args <<< "${road#*|}"
  for kind in raw delta; do
    runs=$(for _ in 1 2 3; do rate "${args[@]}" --kind "$kind"; done | sort -n | tr '\n' ' ')
    read -r lo mid hi <<< "$runs"
    printf '%-34s %-6s %s (%s-%s)\n' "$name" "$kind" "$mid" "$lo" "$hi"
  done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
