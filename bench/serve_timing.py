#!/usr/bin/python3
"""Whole-process timings of the daemon and the say road, with the audio.cpp stand-in engine.

Run after a build (`cmake --build build`):  bench/serve_timing.py [--build build] [--runs 20]

Measures, each in a private temporary home:
  - `kestrune status` with no daemon running (process start to exit);
  - the status round trip through a running daemon (one raw request on the socket), and the
    whole `kestrune status` process against it;
  - `kestrune say --no-play` through the daemon and in its own process (engine loaded per call),
    and the difference;
  - the resident memory of the idle daemon, its synthesis worker and the audio.cpp worker.
Figures are medians (and the 90th percentile) in milliseconds. Nothing here is a test.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

from timing import report, timed


def timed_command(binary, env, args, runs):
    return timed([binary] + args, env, runs)


def make_home(root, build):
    env = {
        "HOME": f"{root}/home",
        "XDG_CONFIG_HOME": f"{root}/home/.config",
        "XDG_DATA_HOME": f"{root}/home/.local/share",
        "XDG_CACHE_HOME": f"{root}/home/.cache",
        "XDG_STATE_HOME": f"{root}/home/.local/state",
        "XDG_RUNTIME_DIR": f"{root}/run",
        "TMPDIR": f"{root}/tmp",
        "USER": "kestrune-bench",
        "PATH": "/usr/bin:/bin",
        "LANG": "C.UTF-8",
    }
    for d in ("home/.config/kestrune", "run", "tmp", "model"):
        os.makedirs(f"{root}/{d}", exist_ok=True)
    os.chmod(f"{root}/run", 0o700)
    open(f"{root}/model/model.gguf", "w").close()
    with open(f"{root}/home/.config/kestrune/config.toml", "w") as f:
        f.write(
            f'[backend]\nkind = "audiocpp"\nlibrary = "{build}/tests/fakes/audiocpp/libaudiocpp.so"\n\n'
            f'[model]\ndirectory = "{root}/model"\nfile = "model.gguf"\n'
        )
    return env


def round_trip(sock_path, line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    s.sendall(line.encode() + b"\n")
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def wait_worker_ready(sock_path, seconds):
    """True once the daemon at `sock_path` answers status with its worker ready, within `seconds`."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            reply = json.loads(round_trip(sock_path, '{"protocol":1,"id":"w","type":"status"}'))
            if reply["backend"]["requests"]["worker_ready"]:
                return True
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.02)
    return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
            found.extend(descendants(int(entry)))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = f"{build}/kestrune"

    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as root:
        env = make_home(root, build)
        sock_path = f"{root}/run/kestrune/control.sock"
        report("status, no daemon (process)", timed_command(binary, env, ["status"], args.runs))
        in_process = report("say --no-play, in process (process)",
                            timed_command(binary, env, ["say", "--no-play", "Hello there"], args.runs))

        daemon = subprocess.Popen([binary, "daemon"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_worker_ready(sock_path, 20)
            samples = []
            for i in range(args.runs * 5):
                start = time.perf_counter()
                round_trip(sock_path, '{"protocol":1,"id":"s%d","type":"status"}' % i)
                samples.append(time.perf_counter() - start)
            report("status round trip through the daemon (socket)", samples)
            report("status through the daemon (process)", timed_command(binary, env, ["status"], args.runs))
            through = report("say --no-play through the daemon (process)",
                             timed_command(binary, env, ["say", "--no-play", "Hello there"], args.runs))
            print(f"{'say --no-play: daemon minus in-process':<48} {through - in_process:+8.2f} ms")
            time.sleep(0.5)
            total = rss_kib(daemon.pid)
            print(f"{'idle daemon resident memory':<48} {total:8d} KiB")
            for child in descendants(daemon.pid):
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    role = f.read().split(b"\0")[1].decode(errors="replace")
                print(f"{'  ' + role + ' resident memory':<48} {rss_kib(child):8d} KiB")
        finally:
            daemon.terminate()
            daemon.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
