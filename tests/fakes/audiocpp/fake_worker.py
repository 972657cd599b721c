#!/usr/bin/python3
"""A misbehaving stand-in for the audio.cpp worker role, for testing the client's supervision.

Started as `fake_worker.py __audiocpp-worker --spec SPEC`; FAKE_WORKER_MODE picks the behaviour:
  ready_wrong_rate   answers ready with 22050 Hz, then serves Shutdown
  audio_at_start     answers an audio frame instead of ready
  shutdown_at_start  answers shutdown instead of ready
  report_env         answers an error frame naming LD_LIBRARY_PATH and AUDIOCPP_ESPEAK_DATA
  ignore_shutdown    answers ready, then ignores every request but exits when input closes
  unresponsive       answers ready, then ignores everything, closed input included
  stderr_flood       writes FAKE_WORKER_BYTES bytes to standard error, then dies before ready
  bad_audio          answers ready, then answers every request per FAKE_WORKER_AUDIO
                     ("rate", "zero", "too_many", "nan_4097", "truncated")
"""
import json
import os
import signal
import struct
import sys
import time

out = sys.stdout.buffer
inp = sys.stdin.buffer


def frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    out.write(struct.pack("<I", len(body)) + body)
    out.flush()


def read_frame():
    head = inp.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack("<I", head)
    body = inp.read(n)
    return json.loads(body)


spec = json.loads(sys.argv[3])
rate, voices = (24000, 54) if spec["family"] == "kokoro" else (44100, 10)
mode = os.environ.get("FAKE_WORKER_MODE", "")

if mode == "ready_wrong_rate":
    frame({"type": "ready", "sample_rate": 22050, "voices": voices})
elif mode == "audio_at_start":
    frame({"type": "audio", "sample_rate": rate, "samples": 1})
elif mode == "shutdown_at_start":
    frame({"type": "shutdown"})
elif mode == "report_env":
    frame({"type": "error", "message": "LD_LIBRARY_PATH=%s AUDIOCPP_ESPEAK_DATA=%s" % (
        os.environ.get("LD_LIBRARY_PATH", "(unset)"),
        os.environ.get("AUDIOCPP_ESPEAK_DATA", "(unset)"))})
    sys.exit(1)
elif mode == "stderr_flood":
    sys.stderr.write("x" * (int(os.environ.get("FAKE_WORKER_BYTES", "20000")) - 3) + "END")
    sys.stderr.flush()
    sys.exit(3)
else:
    frame({"type": "ready", "sample_rate": rate, "voices": voices})

if mode == "unresponsive":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(60)

while True:
    request = read_frame()
    if request is None:
        sys.exit(0)
    if request == "Shutdown" or (isinstance(request, dict) and "Shutdown" in request):
        if mode == "ignore_shutdown":
            continue
        frame({"type": "shutdown"})
        sys.exit(0)
    if mode == "ignore_shutdown":
        continue
    kind = os.environ.get("FAKE_WORKER_AUDIO", "")
    if kind == "rate":
        frame({"type": "audio", "sample_rate": 16000, "samples": 0})
    elif kind == "zero":
        frame({"type": "audio", "sample_rate": rate, "samples": 0})
    elif kind == "too_many":
        frame({"type": "audio", "sample_rate": rate, "samples": 67108865})
    elif kind == "nan_4097":
        frame({"type": "audio", "sample_rate": rate, "samples": 5000})
        values = [0.25] * 5000
        values[4096] = float("nan")
        out.write(struct.pack("<5000f", *values))
        out.flush()
    elif kind == "truncated":
        frame({"type": "audio", "sample_rate": rate, "samples": 100})
        out.write(struct.pack("<50f", *([0.5] * 50)))
        out.flush()
        sys.exit(0)
    else:
        frame({"type": "audio", "sample_rate": rate, "samples": 3})
        out.write(struct.pack("<3f", 0.1, 0.2, 0.3))
        out.flush()
