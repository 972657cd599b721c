# Test stand-in for the OpenVINO Python package: only what kestrune's Kokoro programs call.
#
# Environment:
#   KOKORO_FAKE_OPENVINO_VERSION  what get_version() returns (default "2026.4.0-fake")
#   KOKORO_FAKE_DEVICES           comma-separated available devices (default "CPU")
#   KOKORO_FAKE_CHATTY            when set, importing prints on descriptor 1
import os

import numpy

if os.environ.get("KOKORO_FAKE_CHATTY"):
    print("openvino stand-in: hello from print()", flush=True)
    os.write(1, b"openvino stand-in: hello on descriptor 1\n")


def get_version():
    return os.environ.get("KOKORO_FAKE_OPENVINO_VERSION", "2026.4.0-fake")


class Core:
    @property
    def available_devices(self):
        listed = os.environ.get("KOKORO_FAKE_DEVICES", "CPU")
        return [name for name in listed.split(",") if name]


class Tensor:
    def __init__(self, array):
        self.data = numpy.array(array)
        self.shape = list(self.data.shape)
