#!/usr/bin/env python3
"""Summary of benchmark runs written with --benchmark_out=<file> (JSON): one line per
benchmark and run, with the load average the run started under.

  bench/ratios.py run1.json run2.json run3.json
"""
import json
import sys


def fmt(v):
    if v >= 10000:
        return f"{v / 1000:.1f}k"
    return f"{v:.3g}" if v < 100 else f"{v:.0f}"


def main(paths):
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        load = data.get("context", {}).get("load_avg", [])
        load = "/".join(f"{x:.1f}" for x in load)
        cpu = data.get("context", {}).get("pinned_cpu", "-")
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("error_occurred"):
                print(f"{path}\t{name}\tERROR {b.get('error_message', '')}")
                continue
            if "ratio_pct" in b:
                rates = " ".join(f"{k}={fmt(v)}" for k, v in b.items() if k.endswith("/s"))
                print(f"{path}\tload {load}\tcpu {cpu}\t{name}\tratio {b['ratio_pct']:.1f} % "
                      f"[{b['ratio_q1']:.1f}-{b['ratio_q3']:.1f}]\tcpu ratio {b['cpu_ratio_pct']:.1f} %\t{rates}\t"
                      f"cpu/unit {b['bare_cpu_us']:.2f}/{b['lib_cpu_us']:.2f} us (thread) "
                      f"{b['bare_proc_cpu_us']:.2f}/{b['lib_proc_cpu_us']:.2f} us (process)")
            elif b.get("run_type") == "aggregate" and b.get("aggregate_name") in ("median", "min", "max"):
                counters = " ".join(f"{k}={fmt(v)}" for k, v in b.items()
                                    if isinstance(v, float) and k not in ("real_time", "cpu_time")
                                    and not k.startswith("repetition"))
                print(f"{path}\tload {load}\t{name}\t{b['aggregate_name']}\t"
                      f"time={fmt(b['real_time'])} {b['time_unit']}\t{counters}")


if __name__ == "__main__":
    main(sys.argv[1:])
