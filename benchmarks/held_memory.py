"""Memory a compilation keeps after it returns, beside the size of its output.

Each model runs in a fresh process: the figures are the malloc heap in use
(glibc's mallinfo2) and the resident set, before the call, with the output
held, and after the output is dropped.
Run: .venv/bin/python benchmarks/held_memory.py
"""

import ctypes
import gc
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, "examples")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def in_use():
    gc.collect()
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident():
    gc.collect()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cases():
    import compile_model as cm
    from toramic_transpiler.core.compile import compile_model

    rng = np.random.default_rng(0)
    tsp = cm.tsp_model()
    d = rng.random((60, 60))
    penalty = cm.integer_penalty_model()
    w = rng.integers(1, 10, 1000)
    assignment = cm.assignment_model()
    cost = rng.random((200, 200))
    return {
        "tsp 60": lambda: compile_model(tsp, {"d": d, "N": 60}),
        "int-pen 1000": lambda: compile_model(penalty, {"w": w, "C": 3000}),
        "assign 200": lambda: compile_model(assignment, {"cost": cost, "n": 200}),
    }


def measure(name):
    run = cases()[name]
    heap, rss = in_use(), resident()
    out = run()
    heap_out, rss_out = in_use(), resident()
    del out
    heap_after, rss_after = in_use(), resident()
    mib = 2.0**20
    print(f"{name:<14} {(heap_out - heap_after) / mib:>10.1f} {(heap_after - heap) / mib:>10.2f} "
          f"{(rss_out - rss) / mib:>10.1f} {(rss_after - rss) / mib:>10.1f}")


def main():
    if len(sys.argv) > 1:
        measure(sys.argv[1])
        return
    print(f"{'model':<14} {'output':>10} {'heap kept':>10} {'rss w/ out':>10} {'rss kept':>10}  (MiB)")
    for name in ("tsp 60", "int-pen 1000", "assign 200"):
        subprocess.run([sys.executable, __file__, name], check=True)


if __name__ == "__main__":
    main()
