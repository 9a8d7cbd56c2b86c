"""Collectives of the communication controller against mpi4py's own calls on the same buffers.

Latency (one float64, 8 bytes) and bandwidth (64 MB of float64) of all-reduce ("sum"), broadcast and
all-gather, through the world collectives of `CommController`, through its group collectives over a
group of every rank, and through mpi4py on NumPy views of the same tensors. Each case is timed as
the mean of a batch of calls between barriers, best of several batches, slowest rank; the ratio is
ours / mpi4py (below 1 is faster). Run under the launcher, e.g.

    OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \\
        .venv/bin/mpirun -n 2 --bind-to none .venv/bin/python benchmarks/bench_comm.py
"""
import time

import numpy as np
from mpi4py import MPI

from pytavlo.distributed import CommController
from pytavlo.tensor import QTensor

world = MPI.COMM_WORLD
RANK, SIZE = world.Get_rank(), world.Get_size()


def timed(fn, calls, repeat):
    best = float("inf")
    for _ in range(repeat):
        world.Barrier()
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        dt = (time.perf_counter() - t0) / calls
        best = min(best, world.allreduce(dt, op=MPI.MAX))
    return best


def cases(ctrl, group, n):
    t = QTensor(np.full(n, float(RANK)))
    view = np.asarray(t.data)
    recv = np.empty((SIZE, n))
    return {
        "all_reduce": (lambda: world.Allreduce(MPI.IN_PLACE, view, op=MPI.SUM),
                       lambda: ctrl.all_reduce(t, "sum"),
                       lambda: ctrl.all_reduce_group(t, "sum", group)),
        "broadcast": (lambda: world.Bcast(view, 0),
                      lambda: ctrl.broadcast(t, 0),
                      lambda: ctrl.broadcast_group(t, 0, group)),
        # the controller returns a new tensor: mpi4py gets a new receive array per call too
        "all_gather": (lambda: world.Allgather(view, np.empty((SIZE, n))),
                       lambda: ctrl.all_gather(t),
                       lambda: ctrl.all_gather_group(t, group)),
        "all_gather (mpi4py into one reused array)": (lambda: world.Allgather(view, recv), None, None),
    }


def main():
    ctrl = CommController("mpi")
    group = ctrl.split_groups([list(range(SIZE))])[0]
    rows = []
    for label, n, calls, repeat in [("8 B", 1, 2000, 7), ("64 MB", 8 * 1024 * 1024, 3, 5)]:
        for name, (peer, world_op, group_op) in cases(ctrl, group, n).items():
            t_peer = timed(peer, calls, repeat)
            t_world = timed(world_op, calls, repeat) if world_op else None
            t_group = timed(group_op, calls, repeat) if group_op else None
            rows.append((label, name, t_peer, t_world, t_group))
    if RANK == 0:
        print("%d ranks" % SIZE)
        print("| size | op | mpi4py | CommController | ratio | group | ratio |")
        print("|---|---|---|---|---|---|---|")
        for label, name, p, w, g in rows:
            unit, scale = ("µs", 1e6) if label == "8 B" else ("ms", 1e3)
            cell = lambda v, scale=scale, unit=unit: "%.2f %s" % (v * scale, unit) if v else "—"  # noqa: E731
            ratio = lambda v, p=p: "%.2f" % (v / p) if v else "—"  # noqa: E731
            print("| %s | %s | %s | %s | %s | %s | %s |" % (label, name, cell(p), cell(w), ratio(w), cell(g), ratio(g)))
    ctrl.destroy()


if __name__ == "__main__":
    main()
