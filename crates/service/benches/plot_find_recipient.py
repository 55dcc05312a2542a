#!/usr/bin/env python3
"""Plots find_recipient's median time against the number of other recipients' orders in the
store, from the JSON report of service_benchmarks, with gnuplot (Debian: gnuplot-nox).

Usage: plot_find_recipient.py build/bench/service_benchmarks.json docs/find_recipient.png
"""
import json
import subprocess
import sys
import tempfile


def medians(report, name):
    points = []
    for run in report["benchmarks"]:
        if run.get("aggregate_name") != "median" or not run["run_name"].startswith(name + "/"):
            continue
        others = int(run["run_name"].split(":")[-1])
        points.append((others, run["real_time"], run["time_unit"]))
    return sorted(points)


def main():
    report_path, image_path = sys.argv[1], sys.argv[2]
    with open(report_path, encoding="utf-8") as report_file:
        report = json.load(report_file)
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        for name in ("find_recipient", "recipient_snapshot"):
            for others, time, unit in medians(report, name):
                # A log scale has no zero: the empty store stands at 1.
                data.write(f"{max(others, 1)} {time}\n")
            data.write("\n\n")
        data_path = data.name
    script = f"""
set terminal pngcairo noenhanced size 800,480 font ",11"
set rmargin 6
set output "{image_path}"
set title "Lookup time against the store's size (median of 5 runs)"
set xlabel "other recipients' orders (and as many shipments) in the store; 1 = none"
set ylabel "time per call (ns)"
set logscale x
set yrange [0:*]
set key bottom right
set grid
plot "{data_path}" index 0 with linespoints lw 2 title "find_recipient", \\
     "{data_path}" index 1 with linespoints lw 2 title "recipient_snapshot"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
