#!/bin/sh
# Runs each ratio benchmark three times, saves every run as JSON in a directory, and prints
# one line per benchmark and run (bench/ratios.py). The load average each run started under
# is in its JSON context.
#
#   bench/run_three.sh [build directory] [output directory]
#   bench/run_three.sh build/ci /tmp/bench-runs
set -eu
build=${1:-build/ci}
out=${2:-bench-runs}
mkdir -p "$out"
export QZ_NO_REAL_HID=1
for program in bench_hid_exchange bench_advanced_frames bench_bulk log_bench; do
  if [ ! -x "$build/bin/$program" ]; then
    echo "$build/bin/$program is missing: build it first (cmake --build $build --target $program)" >&2
    exit 1
  fi
  for run in 1 2 3; do
    "$build/bin/$program" --benchmark_out="$out/$program.$run.json" --benchmark_out_format=json >/dev/null
  done
done
here=$(dirname "$0")
for program in bench_hid_exchange bench_advanced_frames bench_bulk log_bench; do
  python3 "$here/ratios.py" "$out/$program".?.json
done
