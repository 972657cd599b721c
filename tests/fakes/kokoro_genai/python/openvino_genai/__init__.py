# Test stand-in for the OpenVINO GenAI Python package: a text-to-speech pipeline whose speech is
# a tone derived from the text and the speaker embedding, so tests can tell voices and texts
# apart.
#
# Environment:
#   KOKORO_FAKE_GENAI_VERSION    what get_version() returns (default "2026.4.0-fake")
#   KOKORO_FAKE_EMBEDDING_SHAPE  comma-separated speaker embedding shape (default "2,4")
#   KOKORO_FAKE_LOAD_SECONDS     how long creating the pipeline takes (default 0)
#   KOKORO_FAKE_FAIL_DEVICE      creating the pipeline on this device fails
#   KOKORO_FAKE_LOG              a file that gets one line per pipeline and per generate call
#   KOKORO_FAKE_PID_FILE         a file that gets the process id when a pipeline is created
#
# Markers in the text: [two-speeches], [rate-22050], [nan], [empty], [raise], [seconds=N] (the
# length of the speech; default 0.5 s).
import math
import os
import re
import time
import zlib

import numpy
import openvino


def get_version():
    return os.environ.get("KOKORO_FAKE_GENAI_VERSION", "2026.4.0-fake")


def _log(line):
    path = os.environ.get("KOKORO_FAKE_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as log:
            log.write(line + "\n")


class _Result:
    def __init__(self, rate, speeches):
        self.output_sample_rate = rate
        self.speeches = speeches


class Text2SpeechPipeline:
    def __init__(self, model_dir, device):
        if not isinstance(model_dir, str) or not os.path.isdir(model_dir):
            raise RuntimeError(f"no model directory {model_dir!r}")
        _log(f"pipeline {model_dir} {device}")
        pid_file = os.environ.get("KOKORO_FAKE_PID_FILE")
        if pid_file:
            with open(pid_file + ".tmp", "w", encoding="utf-8") as out:
                out.write(str(os.getpid()))
            os.replace(pid_file + ".tmp", pid_file)
        time.sleep(float(os.environ.get("KOKORO_FAKE_LOAD_SECONDS", "0")))
        if device == os.environ.get("KOKORO_FAKE_FAIL_DEVICE"):
            raise RuntimeError(f"stand-in cannot compile for {device}")
        self.device = device

    def get_speaker_embedding_shape(self):
        shape = os.environ.get("KOKORO_FAKE_EMBEDDING_SHAPE", "2,4")
        return [int(n) for n in shape.split(",")]

    def generate(self, text, speaker_embedding, language="en-us"):
        if not isinstance(text, str):
            raise TypeError("text must be a string")
        if not isinstance(speaker_embedding, openvino.Tensor):
            raise TypeError("speaker_embedding must be a Tensor")
        embedding = numpy.asarray(speaker_embedding.data, dtype=numpy.float64)
        if list(embedding.shape) != self.get_speaker_embedding_shape():
            raise ValueError("speaker embedding of the wrong shape")
        _log(f"generate {language} {text}")
        if "[raise]" in text:
            raise RuntimeError("stand-in synthesis exploded")
        match = re.search(r"\[seconds=([0-9.]+)\]", text)
        seconds = float(match.group(1)) if match else 0.5
        rate = 22050 if "[rate-22050]" in text else 24000
        count = 0 if "[empty]" in text else int(24000 * seconds)
        frequency = 200.0 + 50.0 * float(embedding.sum())
        phase = (zlib.crc32(text.encode("utf-8")) % 628) / 100.0
        steps = numpy.arange(count, dtype=numpy.float64)
        tone = 0.5 * numpy.sin(2.0 * math.pi * frequency * steps / 24000.0 + phase)
        tone = tone.astype(numpy.float32).reshape(1, count)
        if "[nan]" in text and count:
            tone[0, count // 2] = numpy.nan
        speeches = [openvino.Tensor(tone)]
        if "[two-speeches]" in text:
            speeches.append(openvino.Tensor(tone))
        return _Result(rate, speeches)
