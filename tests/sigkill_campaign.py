#!/usr/bin/env python3
"""SIGKILL at a random moment of short runs that replace an output: how many leave a whole
file under a temporary name beside it, the new output or the old one, and whether the output
itself was ever anything but whole.

    tests/sigkill_campaign.py PROGRAM[,PROGRAM...] [RUNS] [DIRECTORY]

Each run converts 2 KB into a fresh directory under DIRECTORY (default: the current one)
where the output exists, and is killed after a delay drawn evenly from 0 to the length of a
whole run, measured first. Several programs (two builds, say) take turns, each killed after
the same delay, so that the load of the machine falls on them alike. Exits non-zero if an
output was ever neither old nor new."""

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


def length_of(program, top, rng_name):
    """The median length of a whole run, from its start to its end."""
    lengths = []
    for i in range(21):
        where = os.path.join(top, f"{rng_name}-m{i}")
        os.mkdir(where)
        child = start(program, where)
        began = time.monotonic()
        child.wait()
        lengths.append(time.monotonic() - began)
        with open(os.path.join(where, "out"), "rb") as f:
            if f.read() != NEW:
                sys.exit(f"a whole run of {program} did not write the expected output")
    return statistics.median(lengths)


def killed_once(program, where, delay, counts):
    """One run killed after `delay`; whether its output was whole."""
    os.mkdir(where)
    child = start(program, where)
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    status = child.wait()
    counts["killed" if status == -signal.SIGKILL else "completed"] += 1
    whole = True
    for name in sorted(os.listdir(where)):
        with open(os.path.join(where, name), "rb") as f:
            data = f.read()
        if name == "out":
            whole = data in (OLD, NEW)
        elif name != "in":
            counts["new" if data == NEW else "old" if data == OLD else "other"] += 1
    for name in os.listdir(where):
        os.unlink(os.path.join(where, name))
    os.rmdir(where)
    return whole


def main():
    programs = [os.path.abspath(p) for p in sys.argv[1].split(",")]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    base = sys.argv[3] if len(sys.argv) > 3 else "."
    rng = random.Random(int(os.environ.get("SEED", "31")))
    broken = 0
    with tempfile.TemporaryDirectory(dir=base) as top:
        length = statistics.median(length_of(p, top, str(k)) for k, p in enumerate(programs))
        counts = [{"new": 0, "old": 0, "other": 0, "killed": 0, "completed": 0} for _ in programs]
        for i in range(runs):
            delay = rng.uniform(0, length)
            for k, program in enumerate(programs):
                if not killed_once(program, os.path.join(top, f"{k}-r{i}"), delay, counts[k]):
                    broken += 1
    for program, c in zip(programs, counts):
        left = c["new"] + c["old"] + c["other"]
        print(f"{program}: {runs} runs killed within {length * 1000:.2f} ms, {c['killed']} "
              f"before their end: a whole file left in {left} (the new output {c['new']}, the "
              f"old one {c['old']}, other {c['other']})")
    print(f"outputs not whole: {broken}")
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
