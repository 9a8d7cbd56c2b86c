"""Timing helpers of the MPI benchmarks (imported by them; importing it loads mpi4py, so a benchmark
pins its threads first)."""
import os
import time

from mpi4py import MPI

world = MPI.COMM_WORLD


def interleaved(fns, calls, repeat, warmup=0):
    """The best batch mean of each call (None for a missing road) over `repeat` rounds in which the
    roads take turns, a batch of `calls` each between barriers; the slowest rank's time counts."""
    for fn in fns:
        for _ in range(warmup if fn is not None else 0):
            fn()
    best = [None if fn is None else float("inf") for fn in fns]
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            if fn is None:
                continue
            world.Barrier()
            t0 = time.perf_counter()
            for _ in range(calls):
                fn()
            dt = (time.perf_counter() - t0) / calls
            best[k] = min(best[k], world.allreduce(dt, op=MPI.MAX))
    return best


def load():
    """The machine load, for the record of a run."""
    return "load average %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),))
