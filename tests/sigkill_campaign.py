#!/usr/bin/env python3
"""SIGKILL at a random moment of short runs that replace an output: how many leave a whole
file under a temporary name beside it, the new output or the old one, and whether the output
itself was ever anything but whole.

    tests/sigkill_campaign.py PROGRAM [RUNS] [DIRECTORY]

Each run converts 2 KB into a fresh directory under DIRECTORY (default: the current one)
where the output exists, and is killed after a delay drawn evenly from 0 to the length of a
whole run, measured first. Exits non-zero if an output was ever neither old nor new."""

import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

OLD = b"the old output\r\n"
LINE = b"\x80\xa0\xe0 line\r\n"
TEXT = LINE * (2048 // len(LINE))
NEW = TEXT.replace(b"\x80", b"\xc0").replace(b"\xa0", b"\xe0").replace(b"\xe0 ", b"\xf0 ")


def start(program, where):
    with open(os.path.join(where, "in"), "wb") as f:
        f.write(TEXT)
    with open(os.path.join(where, "out"), "wb") as f:
        f.write(OLD)
    child = subprocess.Popen([program, "in"], cwd=where, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    child.stdin.write(b"out\n")
    child.stdin.close()
    return child


def main():
    program = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    base = sys.argv[3] if len(sys.argv) > 3 else "."
    rng = random.Random(int(os.environ.get("SEED", "31")))
    with tempfile.TemporaryDirectory(dir=base) as top:
        lengths = []
        for i in range(21):
            where = os.path.join(top, f"m{i}")
            os.mkdir(where)
            child = start(program, where)
            began = time.monotonic()
            child.wait()
            lengths.append(time.monotonic() - began)
            with open(os.path.join(where, "out"), "rb") as f:
                if f.read() != NEW:
                    sys.exit("a whole run did not write the expected output")
        length = statistics.median(lengths)
        counts = {"new": 0, "old": 0, "other": 0, "killed": 0, "completed": 0}
        broken = 0
        for i in range(runs):
            where = os.path.join(top, f"r{i}")
            os.mkdir(where)
            child = start(program, where)
            time.sleep(rng.uniform(0, length))
            child.send_signal(signal.SIGKILL)
            status = child.wait()
            counts["killed" if status == -signal.SIGKILL else "completed"] += 1
            for name in sorted(os.listdir(where)):
                with open(os.path.join(where, name), "rb") as f:
                    data = f.read()
                if name == "out":
                    if data not in (OLD, NEW):
                        broken += 1
                elif name != "in":
                    counts["new" if data == NEW else "old" if data == OLD else "other"] += 1
            for name in os.listdir(where):
                os.unlink(os.path.join(where, name))
            os.rmdir(where)
    left = counts["new"] + counts["old"] + counts["other"]
    print(f"{runs} runs of {length * 1000:.2f} ms, killed {counts['killed']}, "
          f"completed first {counts['completed']}: left a whole file in {left} "
          f"(the new output {counts['new']}, the old one {counts['old']}, "
          f"other {counts['other']}); output not whole {broken}")
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
