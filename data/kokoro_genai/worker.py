# Kokoro speech worker, run by kestrune as `python3 -u -c <this text> MODEL_DIR DEVICE MIN_VERSION`.
#
# Conversation on the private copy of standard output: one ready line once the model is loaded,
# then per request line on standard input one reply header line, followed for a success by the
# samples as little-endian 32-bit floats. Everything else (diagnostics, tracebacks, whatever a
# library prints) goes to standard error.
import os
import sys

# Keep descriptor 1 for replies and let descriptor 1 itself lead to standard error, before any
# library is loaded that might print.
_replies = os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)

# `-c` puts the working directory first on the import path; a stray openvino.py there must never
# be imported.
if sys.path and sys.path[0] == "":
    del sys.path[0]

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import re  # noqa: E402

VOICES = ("af_heart", "am_michael")
SAMPLE_RATE = 24000
LANGUAGE = "en-us"


def parse_version(text):
    match = re.match(r"(\d+)\.(\d+)(?:\.(\d+))?", text)
    if match is None:
        raise RuntimeError(f"unrecognized OpenVINO version: {text}")
    major, minor, patch = match.groups()
    return (int(major), int(minor), int(patch or 0))


def send(data):
    _replies.write(data)
    _replies.flush()


def send_json(record):
    text = json.dumps(record, separators=(",", ":"), ensure_ascii=False)
    send(text.encode("utf-8", "replace") + b"\n")


def load(model_dir, device, minimum_text):
    import numpy
    import openvino
    import openvino_genai

    minimum = parse_version(minimum_text)
    openvino_version = openvino.get_version()
    genai_version = openvino_genai.get_version()
    if parse_version(openvino_version) < minimum:
        raise RuntimeError(f"Kokoro needs OpenVINO >={minimum_text}; found {openvino_version}")
    if parse_version(genai_version) < minimum:
        raise RuntimeError(f"Kokoro needs OpenVINO GenAI >={minimum_text}; found {genai_version}")
    devices = [str(name).split(".", 1)[0] for name in openvino.Core().available_devices]
    if device not in devices:
        raise RuntimeError(f"OpenVINO device {device} is unavailable")

    pipeline = openvino_genai.Text2SpeechPipeline(str(model_dir), device)
    shape = [int(n) for n in pipeline.get_speaker_embedding_shape()]
    expected = math.prod(shape)
    embeddings = []
    for voice in VOICES:
        path = os.path.join(model_dir, "voices", voice + ".bin")
        floats = numpy.fromfile(path, dtype="<f4")
        if floats.size != expected:
            raise RuntimeError(f"{path} has {floats.size} floats; expected {shape}")
        embeddings.append(openvino.Tensor(floats.astype(numpy.float32).reshape(shape)))
    return numpy, pipeline, embeddings, openvino_version, genai_version


def synthesize(numpy, pipeline, embeddings, line):
    request = json.loads(line)
    voice = request["voice"]
    if isinstance(voice, bool) or not isinstance(voice, int) or not 0 <= voice < len(VOICES):
        raise ValueError(f"invalid Kokoro voice {voice!r}")
    if request["speed"] != 1.0:
        raise ValueError("Kokoro OpenVINO GenAI currently supports speed 1.0")
    result = pipeline.generate(request["text"], embeddings[voice], language=LANGUAGE)
    speeches = list(result.speeches)
    if result.output_sample_rate != SAMPLE_RATE or len(speeches) != 1:
        raise ValueError("unexpected Kokoro audio format")
    samples = numpy.asarray(speeches[0].data, dtype="<f4").reshape(-1)
    if samples.size == 0 or not bool(numpy.isfinite(samples).all()):
        raise ValueError("Kokoro returned empty or non-finite audio")
    # The bytes of the samples as they lie in memory: a minute of audio is megabytes, and a copy
    # of it (tobytes, or joining it to the header) costs more than writing it.
    return memoryview(numpy.ascontiguousarray(samples)).cast("B")


def main():
    parser = argparse.ArgumentParser(description="Kokoro speech worker")
    parser.add_argument("model_dir")
    parser.add_argument("device", choices=["CPU", "GPU", "NPU"])
    parser.add_argument("min_version")
    args = parser.parse_args()

    numpy, pipeline, embeddings, openvino_version, genai_version = load(
        args.model_dir, args.device, args.min_version)
    send_json({"ready": True, "sample_rate": SAMPLE_RATE, "openvino": openvino_version,
               "genai": genai_version, "device": args.device})

    # Lines are split at "\n" only: a text holding U+2028 or U+0085 stays one request.
    for line in sys.stdin.buffer:
        try:
            payload = synthesize(numpy, pipeline, embeddings, line)
        except Exception as error:  # every failure of one request is that request's reply
            send_json({"error": str(error)})
            continue
        header = json.dumps({"ok": True, "bytes": len(payload)}, separators=(",", ":"))
        _replies.write(header.encode() + b"\n")
        send(payload)
    sys.exit(0)


main()
