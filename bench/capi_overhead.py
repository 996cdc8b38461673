#!/usr/bin/python3
"""Per-call overhead of the C interface and of the Python package.

Runs, back to back in one process tree, the C++ benchmarks of
bench/capi_bench.cpp (the channel called directly, and through the qz_
functions of libquenzel.so.0) and the same two calls from Python with
timeit: `queue` of 1 KiB content and `ingest` of its envelope. Prints the
median time per call of each and the overhead against the direct C++ call,
each ratio within this run.
Every figure is CPU time of the calling thread (Google Benchmark's CPU time,
time.process_time in Python): the machine is shared, and wall time there
counts the time other processes hold the core.

Usage: /usr/bin/python3 bench/capi_overhead.py [BUILD_DIR [PACKAGE_DIR]]
  BUILD_DIR    the build tree with quenzel_bench and libquenzel.so.0 (default build/release)
  PACKAGE_DIR  the folder holding the package `quenzel` to measure (default python/ beside this
               folder): another version of the Python layer over the same library, compared
               back to back
"""

import json
import os
import statistics
import subprocess
import sys
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release"))
os.environ["QUENZEL_LIB"] = os.path.join(BUILD, "capi", "libquenzel.so.0")
PACKAGE = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "python"))
sys.path.insert(0, PACKAGE)
import quenzel as q  # noqa: E402  (after QUENZEL_LIB is set)

ROOT, ALICE, BOB = bytes([0x21]) * 32, bytes([0xA3]) * 32, bytes([0xB4]) * 32
CONTENT = bytes([0x5A]) * 1024
BATCH, REPEATS = 200, 15  # BATCH < 256, the outbox's capacity


def cpp_medians():
    out = subprocess.run([os.path.join(BUILD, "bench", "quenzel_bench"), "--benchmark_filter=BM_Capi_",
                          "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}
    return {b["run_name"].split("/")[0]: b["cpu_time"] * scale[b["time_unit"]]
            for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"}


def python_queue():
    ch = q.Channel(ROOT, ALICE, BOB)

    def empty():
        for seq, _ in ch.pending():
            ch.mark_delivered(seq)
        ch.drop_delivered()

    queue = ch.queue_envelope
    times = timeit.repeat(lambda: [queue(CONTENT) for _ in range(BATCH)], setup=empty, number=1, repeat=REPEATS,
                          timer=time.process_time)
    return statistics.median(times) / BATCH * 1e9


def python_ingest():
    sender = q.Channel(ROOT, ALICE, BOB)
    batches = []
    for _ in range(REPEATS):
        for _ in range(BATCH):
            sender.queue_envelope(CONTENT)
        batches.append([env for _, env in sender.pending()])
        for seq, _ in sender.pending():
            sender.mark_delivered(seq)
        sender.drop_delivered()
    rx = q.Channel(ROOT, BOB, ALICE)
    ingest = rx.ingest
    it = iter(batches)
    current = []

    def next_batch():
        current[:] = next(it)

    times = timeit.repeat(lambda: [ingest(e) for e in current], setup=next_batch, number=1, repeat=REPEATS,
                          timer=time.process_time)
    return statistics.median(times) / BATCH * 1e9


def main():
    cpp = cpp_medians()
    py = {"Queue1KiB": python_queue(), "Ingest1KiB": python_ingest()}
    layer = "cffi" if "cffi" in sys.modules else "ctypes"
    print(f"Python package {q.__file__} (low layer: {layer}), library {os.environ['QUENZEL_LIB']}")
    print(f"{'call':<12}{'C++ ns':>10}{'C ns':>10}{'Python ns':>11}{'C - C++':>10}{'Py - C++':>10}"
          f"{'C / C++':>9}{'Py / C++':>10}")
    for name in ("Queue1KiB", "Ingest1KiB"):
        base, c = cpp[f"BM_Capi_{name}_Cpp"], cpp[f"BM_Capi_{name}_C"]
        p = py[name]
        print(f"{name:<12}{base:>10.0f}{c:>10.0f}{p:>11.0f}{c - base:>10.0f}{p - base:>10.0f}"
              f"{c / base:>9.2f}{p / base:>10.2f}")


if __name__ == "__main__":
    main()
