#!/usr/bin/python3
"""What a process start of kestrune costs, and what the idle daemon keeps resident.

Run after building the program and the yardstick:
    cmake --build build --target kestrune empty_program
    bench/start_timing.py [--build build] [--kestrune build/kestrune] [--runs 300]

Measures:
  - `kestrune --version` against build/bench/empty_program, a C++ program that does nothing but
    is linked against the same core libraries (the C++ runtime, fmt, utf8proc), and /bin/true
    for scale. Every process is started with posix_spawn and waited for; the three run in
    interleaved rounds (the order turning every round) so that the machine's load falls on all
    alike. Figures are medians and 90th percentiles in milliseconds, and the ratio of medians;
    goal: kestrune at most 1.5 times the empty program.
  - the resident memory (VmRSS, and its anonymous and file-backed parts) of the daemon process
    alone once its synthesis worker is ready, with the audio.cpp stand-in engine; goal: 6 MB.
`--kestrune` measures another build of the program (for example one from before a change)
with this build's stand-ins. Nothing here is a test.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from serve_timing import make_home, wait_worker_ready
from timing import percentile


def spawn_and_wait(argv, env):
    """Wall time of one start of `argv` to its exit, with standard input and output on
    /dev/null."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
    ]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {status}")
    return elapsed


def start_times(subjects, env, runs):
    samples = {name: [] for name, _ in subjects}
    for _ in range(3):  # warm the page cache first
        for _, argv in subjects:
            spawn_and_wait(argv, env)
    for i in range(runs):
        turn = i % len(subjects)
        for name, argv in subjects[turn:] + subjects[:turn]:
            samples[name].append(spawn_and_wait(argv, env) * 1000)
    return samples


def memory_kib(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                fields[key] = int(value.split()[0])
    return fields


def idle_daemon_memory(binary, build):
    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as root:
        env = make_home(root, build)
        sock_path = f"{root}/run/kestrune/control.sock"
        daemon = subprocess.Popen([binary, "daemon"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_worker_ready(sock_path, 20):
                sys.exit("the daemon's worker did not become ready within 20 s")
            time.sleep(0.5)
            return memory_kib(daemon.pid)
        finally:
            daemon.terminate()
            daemon.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--kestrune", help="the program to measure (default: BUILD/kestrune)")
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = os.path.abspath(args.kestrune or f"{build}/kestrune")
    empty = f"{build}/bench/empty_program"
    if not os.path.exists(empty):
        sys.exit(f"{empty} is missing: cmake --build {args.build} --target empty_program")

    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    subjects = [("kestrune --version", [binary, "--version"]),
                ("empty program (same core libraries)", [empty]),
                ("/bin/true", ["/bin/true"])]
    samples = start_times(subjects, env, args.runs)
    medians = {}
    for name, values in samples.items():
        medians[name] = statistics.median(values)
        print(f"{name:<40} median {medians[name]:7.3f} ms   p90 {percentile(values, 90):7.3f} ms"
              f"   ({len(values)} runs)")
    ratio = medians["kestrune --version"] / medians["empty program (same core libraries)"]
    print(f"{'kestrune / empty program':<40} {ratio:7.2f}x   (goal: at most 1.50x)")
    print(f"{'kestrune / /bin/true':<40} {medians['kestrune --version'] / medians['/bin/true']:7.2f}x")

    memory = idle_daemon_memory(binary, build)
    print(f"{'idle daemon VmRSS':<40} {memory['VmRSS']:7d} KiB   (goal: at most 6 MB)")
    print(f"{'  anonymous / file-backed / shared':<40} {memory.get('RssAnon', 0)} / "
          f"{memory.get('RssFile', 0)} / {memory.get('RssShmem', 0)} KiB")
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    sys.exit(main())
