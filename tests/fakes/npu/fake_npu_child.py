#!/usr/bin/env python3
"""A stand-in for the `__npu-precompile` child, for tests only. It ignores its request and plays
one behaviour per run, chosen by NPU_FAKE_CHILD:

  frame      one complete frame             logs_frame   log lines, then a frame
  two        two complete frames            trailing     text after the JSON on its line
  no_newline no final line feed             exit2        a frame, then exit status 2
  nothing    no output, exit 0              stderr1      a message on stderr, exit 1
  sleep      sleeps far past any limit    flood        megabytes of noise, then a frame
  ld_path    prints LD_LIBRARY_PATH inside the frame's blob list

When NPU_FAKE_PIDFILE is set, a sleeping run first writes its process id there.
"""
import os
import sys
import time

BEGIN = "KESTRUNE_NPU_PREPARATION_V1_BEGIN\n"
END = "\nKESTRUNE_NPU_PREPARATION_V1_END\n"


def result(blobs=("a.blob",), compiled=10):
    items = ",".join('"%s"' % b for b in blobs)
    return '{"compiled_models":%d,"cache_blobs":[%s],"loaded_from_cache_required":false}' % (
        compiled, items)


def frame(body=None):
    return BEGIN + (body if body is not None else result()) + END


def main():
    mode = os.environ.get("NPU_FAKE_CHILD", "frame")
    out = sys.stdout
    if mode == "frame":
        out.write(frame())
    elif mode == "logs_frame":
        out.write("compiling duration_predictor\ncompiling text_encoder\n" + frame())
    elif mode == "two":
        out.write(frame(result(("first.blob",))) + frame(result(("second.blob",))))
    elif mode == "trailing":
        out.write(BEGIN + result() + " extra" + END)
    elif mode == "no_newline":
        out.write(frame()[:-1])
    elif mode == "exit2":
        out.write(frame())
        out.flush()
        sys.exit(2)
    elif mode == "nothing":
        pass
    elif mode == "stderr1":
        sys.stderr.write("kestrune: OpenVINO exploded\n")
        sys.exit(1)
    elif mode == "sleep":
        pid_file = os.environ.get("NPU_FAKE_PIDFILE")
        if pid_file:
            with open(pid_file, "w") as f:
                f.write("%d\n" % os.getpid())
        out.write("about to hang\n")
        out.flush()
        time.sleep(600)
    elif mode == "flood":
        line = "x" * 1023 + "\n"
        for _ in range(6 * 1024):
            out.write(line)
        out.write(frame())
    elif mode == "ld_path":
        value = os.environ.get("LD_LIBRARY_PATH", "<unset>")
        out.write(frame(result((value,))))
    else:
        sys.stderr.write("unknown mode %s\n" % mode)
        sys.exit(3)
    out.flush()


main()
