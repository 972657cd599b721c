#!/usr/bin/python3
"""Resident memory of the synthesis worker of a long-lived daemon on the OpenVINO stand-in.

Run after a build (`cmake --build build`):  bench/openvino_memory.py [--build build] [--requests 30]

In a private temporary home, the daemon runs the Supertonic backend on device "cpu" with the tiny
model of tests/fixtures and the OpenVINO stand-in of the build. The model's tts.json is given the
dimensions of a full-size model (44.1 kHz, 144 latent channels, 3072 samples per latent frame), so
that the tensors are as large as a real model's: with the tiny 8 kHz ones the latent of a long text
at a low speed would exceed the generation loop's limit. The daemon is sent single-chunk texts of
200, 203, 206 ... characters at speed 0.25, one after another, so that every request has input
shapes of its own and compiles graphs of its own. The script prints the synthesis worker's current
resident memory (VmRSS) once the worker is ready and after the last request, the growth, and the
worker's peak (VmHWM). Aim: growth within 16 MiB. Nothing here is a test.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from serve_timing import descendants, wait_worker_ready
from serve_timing import make_home as serve_timing_home

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
GRAPH = "fake-openvino-graph\n"
GRAPHS = {
    "duration_predictor": GRAPH + "inputs text_ids style_dp text_mask\noutput duration\n",
    "text_encoder": GRAPH + "inputs text_ids style_ttl text_mask\noutput text_emb\n",
    "vector_estimator": GRAPH + "inputs noisy_latent text_emb style_ttl latent_mask text_mask "
    "current_step total_step\noutput denoised_latent\n",
    "vocoder": GRAPH + "inputs latent\noutput wav_tts\nsamples_per_frame 3072\n",
}
TTS_JSON = ('{"ae":{"sample_rate":44100,"base_chunk_size":512},'
            '"ttl":{"chunk_compress_factor":6,"latent_dim":24}}')


def make_home(root, build):
    """The private home of serve_timing.py, configured for the tiny model on the stand-in."""
    env = serve_timing_home(root, build)
    fake = f"{build}/tests/fakes/openvino"
    env["KESTRUNE_OPENVINO_LIBRARY"] = f"{fake}/libopenvino_c.so"
    env["KESTRUNE_OPENVINO_PLUGINS"] = f"{fake}/plugins.xml"
    os.makedirs(f"{root}/out", exist_ok=True)
    model = f"{root}/supertonic"
    shutil.copytree(f"{SOURCE}/tests/fixtures/supertonic/tiny", model)
    with open(f"{model}/onnx/tts.json", "w") as f:
        f.write(TTS_JSON)
    for name, text in GRAPHS.items():
        with open(f"{model}/onnx/{name}.onnx", "w") as f:
            f.write(text)
    with open(f"{root}/home/.config/kestrune/config.toml", "w") as f:
        f.write(
            '[backend]\nkind = "supertonic"\nruntime = "openvino"\ndevice = "cpu"\n\n'
            f'[model]\nname = "tiny-supertonic"\ndirectory = "{model}"\n'
            'duration_predictor = "onnx/duration_predictor.onnx"\n'
            'text_encoder = "onnx/text_encoder.onnx"\n'
            'vector_estimator = "onnx/vector_estimator.onnx"\n'
            'vocoder = "onnx/vocoder.onnx"\ntts_json = "onnx/tts.json"\n'
            'unicode_indexer = "onnx/unicode_indexer.json"\nvoice_style = "voice_styles"\n'
            "steps = 3\n"
        )
    return env


def text_of(length):
    """A single-chunk text of exactly `length` characters ending in a full stop."""
    words = "the quick brown fox jumps over the lazy dog and keeps on running "
    body = (words * (length // len(words) + 1))[: length - 1].rstrip()
    return body + "x" * (length - 1 - len(body)) + "."


def status_kib(pid, field):
    """A memory figure of /proc/PID/status ("VmRSS", "VmHWM"), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def synthesis_worker(daemon_pid):
    for pid in descendants(daemon_pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"__request-worker" in f.read().split(b"\0"):
                    return pid
        except OSError:
            continue
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--requests", type=int, default=30)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = f"{build}/kestrune"

    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as root:
        env = make_home(root, build)
        daemon = subprocess.Popen([binary, "daemon"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_worker_ready(f"{root}/run/kestrune/control.sock", 20):
                print("the daemon's worker did not become ready", file=sys.stderr)
                return 1
            worker = synthesis_worker(daemon.pid)
            if worker is None:
                print("no synthesis worker found", file=sys.stderr)
                return 1
            start = status_kib(worker, "VmRSS")
            for i in range(args.requests):
                length = 200 + 3 * i
                subprocess.run([binary, "say", "--no-play", "--speed", "0.25", "--out",
                                f"{root}/out/{length}.wav", text_of(length)],
                               env=env, check=True, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
            if synthesis_worker(daemon.pid) != worker:
                print("the synthesis worker was replaced during the run", file=sys.stderr)
                return 1
            after = status_kib(worker, "VmRSS")
            peak = status_kib(worker, "VmHWM")
        finally:
            daemon.terminate()
            daemon.wait(timeout=10)
    print(f"{'synthesis worker VmRSS at start':<48} {start:8d} KiB")
    print(f"{'after %d requests of distinct lengths' % args.requests:<48} {after:8d} KiB")
    print(f"{'growth (aim: within 16384 KiB)':<48} {after - start:+8d} KiB")
    print(f"{'synthesis worker peak (VmHWM)':<48} {peak:8d} KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
