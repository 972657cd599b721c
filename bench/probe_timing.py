#!/usr/bin/python3
"""Whole-process timings of the isolated probes, the runtime inventory and hardware detection,
with the audio.cpp stand-in provider.

Run after a build (`cmake --build build`):  bench/probe_timing.py [--build build] [--runs 20]

Measures, through the test driver build/tests/drivers/kestrune-runtime-driver:
  - `kestrune --version` (one process start to exit), the unit the goals are given in;
  - the probe of a ready audio.cpp candidate (vulkan/gpu): the driver, its `__inventory-probe`
    child and that child's `__audiocpp-probe`; goal: at most the two children's process starts
    plus 25 ms over the driver's own start;
  - the whole inventory (twelve rows, eight of them with two children each);
  - hardware detection over 256 fake PCI devices, less the same run over an empty tree, and
    `detect_at` alone in process through bench/hardware_bench.cpp; goal: under 2 ms for the scan.
Figures are medians (and the 90th percentile) in milliseconds. Nothing here is a test.
"""
import argparse
import os
import subprocess
import tempfile

from timing import report, timed


def fake_pci_tree(root, count):
    for i in range(count):
        dev = os.path.join(root, f"0000:{i // 8:02x}:{i % 8:02x}.0")
        os.makedirs(dev)
        vendor, klass = [("0x10de", "0x030000"), ("0x8086", "0x120000"), ("0x8086", "0x030000"),
                         ("0x1002", "0x030000")][i % 4]
        with open(os.path.join(dev, "vendor"), "w") as f:
            f.write(vendor + "\n")
        with open(os.path.join(dev, "class"), "w") as f:
            f.write(klass + "\n")
        driver = ["nvidia", "intel_vpu", "i915", "amdgpu"][i % 4]
        os.symlink(f"../../../bus/pci/drivers/{driver}", os.path.join(dev, "driver"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    kestrune = os.path.join(build, "kestrune")
    driver = os.path.join(build, "tests/drivers/kestrune-runtime-driver")
    fake = os.path.join(build, "tests/fakes/audiocpp")

    with tempfile.TemporaryDirectory() as root:
        env = {"HOME": root, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        config = os.path.join(root, "config.toml")
        with open(config, "w") as f:
            f.write(f'[backend]\nruntime = "vulkan"\ndevice = "gpu"\n'
                    f'library = "{fake}/libaudiocpp.so"\n')
        pci = os.path.join(root, "pci")
        empty = os.path.join(root, "empty")
        os.makedirs(empty)
        fake_pci_tree(pci, 256)

        start = report("kestrune --version", timed([kestrune, "--version"], env, args.runs))
        # The driver's own start, configuration load and discovery, with next to no work.
        bare = report("driver alone (hardware on an empty tree)",
                      timed([driver, "hardware", empty, config], env, args.runs))
        probe = report("probe: ready audio.cpp row (driver + 2 children)",
                       timed([driver, "probe", config], env, args.runs))
        print(f"{'  the probe over the driver and two process starts':<52} "
              f"{probe - bare - 2 * start:8.2f} ms   (goal: at most 25 ms)")
        report("inventory: all twelve rows", timed([driver, "inventory", config], env, args.runs))
        full = report("hardware: 256 fake devices", timed([driver, "hardware", pci, config], env,
                                                          args.runs))
        print(f"{'  difference (scan and printing 256 devices)':<52} {full - bare:8.2f} ms")
    scan = os.path.join(build, "bench/hardware_bench")
    if os.path.exists(scan):
        print("detect_at alone, in process (goal: under 2 ms):")
        subprocess.run([scan], check=True)
    else:
        print("detect_at alone: build it with `cmake --build build --target benchmarks`")


if __name__ == "__main__":
    main()
