#!/usr/bin/python3
"""The Python module's costs: the GIL released, and the binding's overhead.

    /usr/bin/python3 bench/python_bench.py BUILD [SIZE] [BIG] [REPEATS]

1. Four Python threads each converting an array of SIZE² (2048²) with
   threads=1, against one thread converting the four in turn, on four
   processors of the process's own (sched_setaffinity): the target is at
   least 3x, which only a call that releases the GIL reaches.
2. normal_map on a BIG² (8192²) uint8 array, the result's allocation
   included, against the public C++ API's makeNormalMap on the same heights
   and threads (BUILD/bench/api_normal_map_bench, from `make bench`): the
   target is at most 1.2x. Each figure is the best of REPEATS (15) runs.
"""

import os
import statistics
import subprocess
import sys
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
size = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
big = int(sys.argv[3]) if len(sys.argv) > 3 else 8192
repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 15
sys.path.insert(0, os.path.join(build, "python"))

import numpy as np  # noqa: E402

import bumpnorm  # noqa: E402


def heights(side):
    """api_normal_map_bench's heights: ((r * 7 + c * 13) ^ (r * c)) & 255."""
    r = np.arange(side, dtype=np.int64)[:, None]
    c = np.arange(side, dtype=np.int64)[None, :]
    return (((r * 7 + c * 13) ^ (r * c)) & 255).astype(np.uint8)


def best_time(run):
    """The best wall time of the runs, and the processors that run kept busy
    (its CPU time over its wall time): on a shared machine the best run is
    the one least held up by others, and fewer than four processors busy
    tells that the machine lent fewer."""
    best, busy = None, 0.0
    for _ in range(repeats):
        cpu, start = time.process_time(), time.perf_counter()
        run()
        wall = time.perf_counter() - start
        if best is None or wall < best:
            best, busy = wall, (time.process_time() - cpu) / wall
    return best, busy


processors = sorted(os.sched_getaffinity(0))
if len(processors) < 4:
    sys.exit(f"python bench: needs 4 processors, has {len(processors)}")
os.sched_setaffinity(0, processors[:4])
arrays = [np.roll(heights(size), k, axis=1) for k in range(4)]


def in_turn():
    for array in arrays:
        bumpnorm.normal_map(array, 2.0, threads=1)


def in_threads():
    workers = [threading.Thread(target=bumpnorm.normal_map, args=(array, 2.0), kwargs={"threads": 1})
               for array in arrays]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


(turn, _), (parallel, busy) = best_time(in_turn), best_time(in_threads)
print(f"python bench: 4 x {size}² with threads=1 on 4 processors: in turn {turn:.3f} s, "
      f"4 threads {parallel:.3f} s ({busy:.1f} processors busy), {turn / parallel:.2f}x (target >= 3x)")
os.sched_setaffinity(0, processors)

array = heights(big)
threads = len(processors)
ours, _ = best_time(lambda: bumpnorm.normal_map(array, threads=threads))
native = subprocess.run([os.path.join(build, "bench", "api_normal_map_bench"), str(big), str(threads), str(repeats)],
                        check=True, capture_output=True, text=True)
theirs = float(native.stdout)
print(f"python bench: {big}² uint8 with {threads} threads: normal_map {ours:.3f} s, makeNormalMap {theirs:.3f} s, "
      f"{ours / theirs:.2f}x (target <= 1.2x)")
