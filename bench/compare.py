#!/usr/bin/env python3
"""Compares two tarn-bench builds row by row on this machine.

    bench/compare.py BEFORE/tarn-bench AFTER/tarn-bench FILTER [RUNS]

Runs both binaries alternately RUNS times (default 5) with
--benchmark_filter=FILTER and prints, per row, the best of the runs of each
(the lowest time; for posting rows the highest rate, for latency rows the
lowest p50) and their ratio. Alternating and keeping the best is what makes
a shared, noisy machine give comparable figures.
"""
import collections
import re
import subprocess
import sys

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6}
RATES = {"": 1.0, "k": 1e3, "M": 1e6, "G": 1e9}


def row_value(line):
    match = re.match(r"^(\S+?)(/min_time\S*|/iterations\S*)?\s+([\d.]+) (ns|us|ms)", line)
    if not match:
        return None, None
    name, value = match.group(1), float(match.group(3)) * UNITS[match.group(4)]
    rate = re.search(r"items_per_second=([\d.]+)([kMG]?)/s", line)
    if name.startswith("Posting") and rate:
        value = float(rate.group(1)) * RATES[rate.group(2)]
    p50 = re.search(r"p50_us=([\d.]+)", line)
    if p50:
        value = float(p50.group(1))
    return name, value


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    binaries = {"before": sys.argv[1], "after": sys.argv[2]}
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    results = collections.defaultdict(lambda: collections.defaultdict(list))
    for _ in range(runs):
        for label, binary in binaries.items():
            output = subprocess.run([binary, "--benchmark_filter=" + sys.argv[3]], capture_output=True,
                                    text=True, check=True).stdout
            for line in output.splitlines():
                name, value = row_value(line)
                if name is not None:
                    results[name][label].append(value)
    for name, values in results.items():
        best = max if name.startswith("Posting") else min
        before, after = best(values["before"]), best(values["after"])
        print(f"{name:34s} before {before:12.1f}  after {after:12.1f}  after/before {after / before:.3f}")


if __name__ == "__main__":
    main()
