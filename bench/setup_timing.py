#!/usr/bin/python3
"""Whole-process timings of the setup commands that run without a terminal, on the stand-ins.

Run after a build (`cmake --build build`):  bench/setup_timing.py [--build build] [--runs 10]

Measures, against one private home (HOME and the XDG directories) whose configuration names the
audio.cpp stand-in, with the OpenVINO stand-in named by the environment and the stand-ins of
tests/fakes/bin first on PATH (pw-dump fails, so no audio server is asked; systemctl keeps its
state in the home):
  - `kestrune --version` (one process start to exit);
  - the runtime inventory alone (twelve isolated probes) through the test driver
    build/tests/drivers/kestrune-runtime-driver;
  - `kestrune setup runtime --json`: the runtime report, which runs the same twelve probes plus
    discovery, the PCI scan of this machine and the JSON writing; goal: under 3 s, and no more
    than the inventory and one process start, since nothing in it sleeps beyond the 10 ms polls
    of its probe children;
  - `kestrune setup` without a terminal: the hint and the setup checks as text (its exit status is
    that of the checks, which fail here for want of an installed model; that is timed as well).
Figures are medians (and the 90th percentile) in milliseconds. Nothing here is a test.
"""
import argparse
import json
import os
import subprocess
import tempfile

from timing import report, timed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "kestrune")
    driver = os.path.join(build, "tests/drivers/kestrune-runtime-driver")
    fakes = os.path.abspath(os.path.join(here, "..", "tests", "fakes", "bin"))
    openvino = os.path.join(build, "tests/fakes/openvino")

    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "home")
        runtime_dir = os.path.join(root, "run")
        os.makedirs(runtime_dir, mode=0o700)
        state = os.path.join(root, "systemctl-state")
        os.makedirs(state)
        env = {
            "HOME": home,
            "USER": "bench",
            "TMPDIR": root,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_RUNTIME_DIR": runtime_dir,
            "PATH": fakes + ":/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "FAKE_PW_DUMP_EXIT": "1",
            "FAKE_SYSTEMCTL_STATE": state,
            "KESTRUNE_OPENVINO_LIBRARY": os.path.join(openvino, "libopenvino_c.so"),
            "KESTRUNE_OPENVINO_PLUGINS": os.path.join(openvino, "plugins.xml"),
        }
        config_dir = os.path.join(env["XDG_CONFIG_HOME"], "kestrune")
        os.makedirs(config_dir)
        config = os.path.join(config_dir, "config.toml")
        with open(config, "w") as f:
            f.write(f'[backend]\nruntime = "default"\ndevice = "cpu"\n'
                    f'library = "{build}/tests/fakes/audiocpp/libaudiocpp.so"\n')

        # One untimed round first, so every figure starts with warm caches; it also shows how many
        # of the twelve rows the stand-ins made ready.
        first = subprocess.run([binary, "setup", "runtime", "--json"], env=env, check=True,
                               capture_output=True, stdin=subprocess.DEVNULL)
        rows = json.loads(first.stdout)["inventory"]
        ready = [f'{r["runtime"]}/{r["device"]}' for r in rows if r["ready"]]
        print(f"rows ready on the stand-ins: {len(ready)} of {len(rows)} ({', '.join(ready)})")
        start = report("kestrune --version", timed([binary, "--version"], env, args.runs))
        inventory = report("inventory alone: twelve probes (driver)",
                           timed([driver, "inventory", config], env, args.runs))
        runtime = report("setup runtime --json", timed([binary, "setup", "runtime", "--json"],
                                                       env, args.runs))
        print(f"{'  above the inventory and one process start':<52} "
              f"{runtime - inventory - start:8.2f} ms")
        print(f"{'  goal':<52} under 3000 ms: {'met' if runtime < 3000 else 'NOT MET'}")
        report("setup without a terminal (hint and checks)",
               timed([binary, "setup"], env, args.runs, check=False, stderr=subprocess.DEVNULL))


if __name__ == "__main__":
    main()
