#!/usr/bin/python3
"""Whole-process timings of the configuration command.

Run after a build (`cmake --build build`):  bench/config_timing.py [--build build] [--runs 50]

Measures, in one run and against one private home with a configuration file present:
  - `kestrune --version` (one process start to exit), the unit the goal is given in;
  - `kestrune config get backend.kind`; goal: at most 3 ms above `--version`;
  - `kestrune config set model.language <value>` (load, check, save through a temporary file);
  - `kestrune config schema --json` (also runs audio output discovery; here the pw-dump stand-in
    from tests/fakes/bin answers with an empty inventory, so no audio server is asked).
Figures are medians (and the 90th percentile) in milliseconds. Nothing here is a test.
"""
import argparse
import os
import subprocess
import tempfile

from timing import report, timed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "kestrune"))
    fakes = os.path.join(here, "..", "tests", "fakes", "bin")

    with tempfile.TemporaryDirectory() as home:
        config = os.path.join(home, "config.toml")
        with open(config, "w") as f:
            f.write('[backend]\nthreads = 4\n\n[model]\nvoice = "F2"\n')
        pw_dump = os.path.join(home, "pw-dump.json")
        with open(pw_dump, "w") as f:
            f.write("[]\n")
        env = {
            "HOME": home,
            "XDG_RUNTIME_DIR": home,
            "PATH": os.path.abspath(fakes) + ":/usr/bin:/bin",
            "FAKE_PW_DUMP_FILE": pw_dump,
        }
        base = [binary, "--config", config]
        languages = ["en", "de"]
        # One untimed round first, so every figure starts with warm caches.
        subprocess.run(base + ["config", "get", "backend.kind"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        version = report("kestrune --version", timed(lambda i: [binary, "--version"], env,
                                                     args.runs))
        get = report("config get backend.kind",
                     timed(lambda i: base + ["config", "get", "backend.kind"], env, args.runs))
        report("config set model.language",
               timed(lambda i: base + ["config", "set", "model.language", languages[i % 2]], env,
                     args.runs))
        report("config schema --json",
               timed(lambda i: base + ["config", "schema", "--json"], env, args.runs))
        print(f"config get above --version: {get - version:+.2f} ms (goal: at most +3 ms)")


if __name__ == "__main__":
    main()
