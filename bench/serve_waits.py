#!/usr/bin/python3
"""How soon the daemon answers, each figure beside its yardstick from the same run.

Run after a build (`cmake --build build`):
  bench/serve_waits.py [--build build] [--pipewire-session tests/support/pipewire-session]
                       [--idle-seconds 10] [--status-runs 1000] [--say-runs 200] [--pairs 30]
                       [--flood-seconds 3] [--no-played]

Measures, with the audio.cpp stand-in engine in a private temporary home:
  - how often an idle daemon (worker ready, no client) wakes up: its voluntary context switches
    over --idle-seconds (10 by default), summed over its threads, per second;
  - a status round trip on the socket to a warm daemon, against one write and one read on a
    socketpair;
  - say --no-play on the socket, one at a time, against the synthesis_milliseconds of its reply;
  - eight clients at a time against one at a time (requests per second; refusals counted);
  - a text of about 1 MiB (--no-play, `samples N` directive, max_text_bytes 1048576) against its
    reply's synthesis_milliseconds (4 KiB short of 1 MiB by default: the audio.cpp worker's frames
    are limited to 1 MiB with their envelope);
  - a played say of 0.5 s on a private PipeWire session (null sink) against pw-play of the same
    WAV, interleaved pairs of whole processes;
  - the daemon's processor share while the client of its active request (a synthesis that hangs,
    `hang run` directive) writes without pause after its line, over --flood-seconds (3 by
    default): the daemon reads only a bounded amount of it and then waits for the hang-up.
Figures are medians in milliseconds, with the load average. Nothing here is a test.
"""
import argparse
import json
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from serve_timing import make_home, wait_worker_ready  # one home layout for every daemon bench

HERE = os.path.dirname(os.path.abspath(__file__))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def median_ms(samples):
    return statistics.median(samples) * 1000


def line(name, value, yardstick_name, yardstick, unit="ms"):
    print(f"{name:<46} {value:9.3f} {unit}   | {yardstick_name:<34} {yardstick:9.3f} {unit}")


def spawn(argv, env, stdout=None):
    """Starts argv with posix_spawn; standard input from /dev/null, output to `stdout` or null."""
    null = os.open(os.devnull, os.O_RDWR)
    out = stdout if stdout is not None else null
    actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, out, 1),
               (os.POSIX_SPAWN_DUP2, null, 2)]
    try:
        return os.posix_spawn(argv[0], argv, env, file_actions=actions)
    finally:
        os.close(null)


def run(argv, env):
    pid = spawn(argv, env)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def timed_run(argv, env):
    start = time.perf_counter()
    code = run(argv, env)
    elapsed = time.perf_counter() - start
    if code != 0:
        raise RuntimeError(f"{argv} exited with {code}")
    return elapsed


class Daemon:
    def __init__(self, binary, env, sock_path):
        self.sock_path = sock_path
        self.pid = spawn([binary, "daemon"], env)
        if not wait_worker_ready(sock_path, 30):
            raise RuntimeError("the daemon did not get ready")

    def ask(self, request):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.sock_path)
            message = {"protocol": 1, **request}
            s.sendall(json.dumps(message, separators=(",", ":")).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        return json.loads(data)

    def stop(self):
        os.kill(self.pid, 15)
        os.waitpid(self.pid, 0)


def write_config(root, build, extra=""):
    with open(f"{root}/home/.config/kestrune/config.toml", "w") as f:
        f.write(
            f'[backend]\nkind = "audiocpp"\nlibrary = "{build}/tests/fakes/audiocpp/libaudiocpp.so"\n\n'
            f'[model]\ndirectory = "{root}/model"\nfile = "model.gguf"\n\n{extra}'
        )


def set_directives(root, text):
    with open(f"{root}/model/model.gguf", "w") as f:
        f.write(text)


def voluntary_switches(pid):
    """The voluntary context switches of every thread of `pid` so far: each is one wake-up."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for entry in f:
                    if entry.startswith("voluntary_ctxt_switches:"):
                        total += int(entry.split()[1])
        except FileNotFoundError:  # a thread that has just ended
            pass
    return total


def idle_figures(daemon, seconds):
    # The readiness check's last connection is answered and closed by now; give it a moment.
    time.sleep(0.5)
    before = voluntary_switches(daemon.pid)
    time.sleep(seconds)
    woke = voluntary_switches(daemon.pid) - before
    line(f"idle daemon wake-ups over {seconds:g} s (per s)", woke / seconds, "aim: at most", 1.0,
         unit="/s")


def socketpair_yardstick(runs):
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    payload = b'{"protocol":1,"id":"s","type":"status"}\n'
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        a.send(payload)
        b.recv(65536)
        samples.append(time.perf_counter() - start)
    a.close()
    b.close()
    return samples


def status_figures(daemon, runs):
    samples = []
    for i in range(runs):
        start = time.perf_counter()
        daemon.ask({"type": "status", "id": f"s{i}"})
        samples.append(time.perf_counter() - start)
    line(f"status round trip, median of {runs}", median_ms(samples),
         "socketpair write+read", median_ms(socketpair_yardstick(runs)))


def say(daemon, ident, text="Hello there", no_play=True):
    return daemon.ask({"id": ident, "type": "say", "text": text, "speed": 1.0, "voice": 0,
                       "output": None, "no_play": no_play})


def say_figures(daemon, runs):
    trips, synth, excess = [], [], []
    for i in range(runs):
        start = time.perf_counter()
        reply = say(daemon, f"one-{i}")
        elapsed = time.perf_counter() - start
        ms = reply["synthesis_milliseconds"] / 1000
        trips.append(elapsed)
        synth.append(ms)
        excess.append(elapsed - ms)
    line(f"say --no-play one at a time, median of {runs}", median_ms(trips),
         "its synthesis_milliseconds", median_ms(synth))
    print(f"{'  beyond synthesis, per request (median)':<46} {median_ms(excess):9.3f} ms")
    return runs / sum(trips)


def eight_client(args):
    sock_path, n, per_client = args
    daemon = Daemon.__new__(Daemon)
    daemon.sock_path = sock_path
    refused = 0
    for i in range(per_client):
        if say(daemon, f"c{n}-{i}").get("type") == "error":
            refused += 1
    return refused


def concurrent_figures(daemon, per_client, one_at_a_time):
    # Client processes rather than threads, so that the clients do not queue on one interpreter.
    with multiprocessing.get_context("fork").Pool(8) as pool:
        start = time.perf_counter()
        refused = pool.map(eight_client, [(daemon.sock_path, n, per_client) for n in range(8)])
        elapsed = time.perf_counter() - start
    line("eight clients at a time (requests/s)", 8 * per_client / elapsed,
         "one at a time (requests/s)", one_at_a_time, unit="r/s")
    print(f"{'  refused or failed':<46} {sum(refused):9d}")


def big_text_figures(binary, build, root, env, sock_path, runs, size):
    write_config(root, build, "[daemon]\nmax_text_bytes = 1048576\n")
    set_directives(root, "samples 4410\n")
    daemon = Daemon(binary, env, sock_path)
    try:
        text = ("a" * 99 + " ") * (size // 100) + "a" * (size % 100)
        trips, synth = [], []
        for i in range(runs):
            start = time.perf_counter()
            reply = say(daemon, f"big-{i}", text)
            trips.append(time.perf_counter() - start)
            synth.append(reply["synthesis_milliseconds"] / 1000)
        line(f"{size}-byte text --no-play, median of {runs}", median_ms(trips),
             "its synthesis_milliseconds", median_ms(synth))
    finally:
        daemon.stop()
        write_config(root, build)
        set_directives(root, "")


def cpu_seconds(pid):
    """The processor time (user and system) of every thread of `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def flood_figures(binary, root, env, sock_path, seconds):
    set_directives(root, "hang run\n")
    daemon = Daemon(binary, env, sock_path)
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(sock_path)
        message = {"protocol": 1, "id": "flood", "type": "say", "text": "Hello there",
                   "speed": 1.0, "voice": 0, "output": None, "no_play": True}
        s.sendall(json.dumps(message, separators=(",", ":")).encode() + b"\n")
        deadline = time.monotonic() + 10
        while daemon.ask({"type": "status", "id": "f"})["backend"]["requests"]["active"] != "flood":
            if time.monotonic() > deadline:
                raise RuntimeError("the flooding client's request did not become active")
            time.sleep(0.01)
        s.settimeout(0.05)
        chunk = b"x" * 65536
        written = 0
        start_cpu, start = cpu_seconds(daemon.pid), time.monotonic()
        while time.monotonic() - start < seconds:
            try:
                written += s.send(chunk)
            except (socket.timeout, BlockingIOError):
                pass
        share = (cpu_seconds(daemon.pid) - start_cpu) / (time.monotonic() - start)
        s.close()
        line(f"daemon processor share, a client flooding {seconds:g} s", share * 100,
             "aim: under", 5.0, unit="% ")
        print(f"{'  bytes the client got written':<46} {written:9d}")
    finally:
        daemon.stop()
        set_directives(root, "")


def played_figures(binary, build, root, env, sock_path, pairs, session_script):
    session_dir = f"{root}/pipewire"
    started = subprocess.run([session_script, "start", session_dir], capture_output=True, text=True)
    if started.returncode != 0:
        print(f"played say: no PipeWire session ({started.stderr.strip()})")
        return
    try:
        played_env = dict(env)
        # NAME=value lines (an older session script wrote them as shell export lines).
        for word in started.stdout.split("\n"):
            name, sep, value = word.removeprefix("export ").partition("=")
            if sep and name.isidentifier():
                played_env[name] = value.strip("'\"")
        played_env["PATH"] = "/usr/bin:/bin"
        set_directives(root, "samples 22050\n")  # 0.5 s at 44.1 kHz
        runtime = played_env["XDG_RUNTIME_DIR"] + "/kestrune/control.sock"
        daemon = Daemon(binary, played_env, runtime)
        try:
            wav = f"{root}/home/.local/state/kestrune/last.wav"
            timed_run([binary, "say", "Hello there"], played_env)  # warms up and writes the WAV
            says, plays = [], []
            for _ in range(pairs):
                says.append(timed_run([binary, "say", "Hello there"], played_env))
                plays.append(timed_run(["/usr/bin/pw-play", wav], played_env))
            line(f"played say of 0.5 s, median of {pairs} pairs", median_ms(says),
                 "pw-play of the same WAV", median_ms(plays))
            print(f"{'  beyond pw-play':<46} {median_ms(says) - median_ms(plays):9.3f} ms")
        finally:
            daemon.stop()
    finally:
        subprocess.run([session_script, "stop", session_dir])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--pipewire-session",
                        default=os.path.join(HERE, "..", "tests", "support", "pipewire-session"))
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--status-runs", type=int, default=1000)
    parser.add_argument("--say-runs", type=int, default=200)
    parser.add_argument("--big-runs", type=int, default=10)
    parser.add_argument("--pairs", type=int, default=30)
    # The audio.cpp worker's own frames are limited to 1 MiB, envelope included: a text of a whole
    # MiB passes the daemon but not that worker.
    parser.add_argument("--big-bytes", type=int, default=1048576 - 4096)
    parser.add_argument("--flood-seconds", type=float, default=3.0)
    parser.add_argument("--no-played", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = f"{build}/kestrune"

    print(f"load average at start: {load()}")
    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as root:
        env = make_home(root, build)
        sock_path = f"{root}/run/kestrune/control.sock"
        daemon = Daemon(binary, env, sock_path)
        try:
            idle_figures(daemon, args.idle_seconds)
            status_figures(daemon, args.status_runs)
            one = say_figures(daemon, args.say_runs)
            concurrent_figures(daemon, max(1, args.say_runs // 8), one)
        finally:
            daemon.stop()
        big_text_figures(binary, build, root, env, sock_path, args.big_runs, args.big_bytes)
        flood_figures(binary, root, env, sock_path, args.flood_seconds)
        if not args.no_played:
            played_figures(binary, build, root, env, sock_path, args.pairs,
                           os.path.abspath(args.pipewire_session))
    print(f"load average at end: {load()}")


if __name__ == "__main__":
    sys.exit(main())
