# Kokoro runtime probe, run by kestrune as `python3 -c <this text> MIN_VERSION DEVICE`: prints one
# JSON object with the OpenVINO and OpenVINO GenAI versions when both are new enough and the
# device is available; otherwise fails with a traceback on standard error.
import os
import sys

# Keep descriptor 1 for the answer and let descriptor 1 itself lead to standard error, before any
# library is loaded that might print.
_answer = os.fdopen(os.dup(1), "w", encoding="utf-8")
os.dup2(2, 1)

# `-c` puts the working directory first on the import path; a stray openvino.py there must never
# be imported.
if sys.path and sys.path[0] == "":
    del sys.path[0]

import json  # noqa: E402
import re  # noqa: E402

import openvino  # noqa: E402
import openvino_genai  # noqa: E402


def parse_version(text):
    match = re.match(r"(\d+)\.(\d+)\.(\d+)", text)
    if match is None:
        raise ValueError(f"unrecognized OpenVINO version: {text}")
    return tuple(int(part) for part in match.groups())


# Explicit raises rather than assert statements, which an inherited PYTHONOPTIMIZE removes.
minimum = parse_version(sys.argv[1])
device = sys.argv[2]
openvino_version = openvino.get_version()
genai_version = openvino_genai.get_version()
if not parse_version(openvino_version) >= minimum:
    raise AssertionError("OpenVINO runtime is too old")
if not parse_version(genai_version) >= minimum:
    raise AssertionError("OpenVINO GenAI is too old")
if device not in [str(name).split(".", 1)[0] for name in openvino.Core().available_devices]:
    raise AssertionError("device is unavailable")
_answer.write(json.dumps({"openvino": openvino_version, "genai": genai_version, "device": device}))
_answer.write("\n")
_answer.flush()
