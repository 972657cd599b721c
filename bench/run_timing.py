#!/usr/bin/python3
"""Whole-process timing of `scripts/run` when nothing needs building.

Run after a build (`scripts/run --version` once, so that build/ is up to date):
    bench/run_timing.py [--runs 30]

Times, in one run and in turn (A B A B ...), so that a drift of the machine's speed touches both:
  - `build/kestrune --version`, the program alone;
  - `scripts/run --version`: the package check (answered by its stamp while dpkg's database is
    unchanged), the check that nothing the program is built from changed since its last build,
    then the same program; goal: at most 300 ms above the program alone.
Also checks that `scripts/run --version` printed nothing on standard error (a build with nothing
to do is silent). Figures are medians (and the 90th percentile) in milliseconds. Nothing here is
a test.
"""
import argparse
import os
import subprocess
import sys
import time

from timing import report


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(os.path.join(here, ".."))
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    program = [os.path.join(root, "build", "kestrune"), "--version"]
    script = [os.path.join(root, "scripts", "run"), "--version"]

    # The first call builds whatever is out of date and is not counted; the second has nothing
    # to build and must print nothing.
    subprocess.run(script, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    quiet = subprocess.run(script, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, check=True)
    if quiet.stderr:
        print("scripts/run printed on standard error with nothing to build:", file=sys.stderr)
        sys.stderr.buffer.write(quiet.stderr)

    alone, wrapped = [], []
    for _ in range(args.runs):
        for argv, samples in ((program, alone), (script, wrapped)):
            start = time.perf_counter()
            subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
            samples.append(time.perf_counter() - start)
    base = report("build/kestrune --version", alone)
    full = report("scripts/run --version (nothing to build)", wrapped)
    print(f"{'scripts/run adds':<52} median {full - base:8.2f} ms   (goal: at most 300 ms)")
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
