"""Collectives of the communication controller against mpi4py's own calls on the same buffers.

Latency (one float64, 8 bytes) and bandwidth (64 MB of float64) of all-reduce ("sum"), broadcast and
all-gather, through the world collectives of `CommController`, through its group collectives over a
group of every rank, and through mpi4py on NumPy views of the same tensors. Every road's result is
checked against mpi4py's before timing. The roads then take turns, a batch of calls each between
barriers, best batch per road, slowest rank; the ratio is ours / mpi4py (below 1 is faster). The
in-place sums are timed on zeros, which a sum leaves as they are (a buffer summed in place over and
over would grow to inf). Threads are pinned to one before NumPy loads. Run under the launcher, e.g.

    OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \\
        .venv/bin/mpirun -n 2 --bind-to none .venv/bin/python benchmarks/bench_comm.py
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402
from mpi4py import MPI  # noqa: E402

from mpi_timing import interleaved, load  # noqa: E402
from pytavlo.distributed import CommController  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402

world = MPI.COMM_WORLD
RANK, SIZE = world.Get_rank(), world.Get_size()


def cases(ctrl, group, n):
    """name -> (mpi4py, world collective, group collective) on zeros, which the sums leave as they are."""
    t = QTensor(np.zeros(n))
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


def check(ctrl, group, n):
    """Every road once on this rank's number + 1: the values mpi4py gives."""
    def mine():
        return np.full(n, RANK + 1.0)

    total = np.full(n, SIZE * (SIZE + 1) / 2)
    gathered = np.repeat(np.arange(1.0, SIZE + 1), n).reshape(SIZE, n)
    v = mine()
    world.Allreduce(MPI.IN_PLACE, v, op=MPI.SUM)
    got = {"mpi4py all_reduce": (v, total)}
    v = mine()
    world.Bcast(v, 0)
    got["mpi4py broadcast"] = (v, np.ones(n))
    g = np.empty((SIZE, n))
    world.Allgather(mine(), g)
    got["mpi4py all_gather"] = (g, gathered)
    for road, reduce_, bcast, gather in [
        ("world", lambda t: ctrl.all_reduce(t, "sum"), lambda t: ctrl.broadcast(t, 0), ctrl.all_gather),
        ("group", lambda t: ctrl.all_reduce_group(t, "sum", group), lambda t: ctrl.broadcast_group(t, 0, group),
         lambda t: ctrl.all_gather_group(t, group)),
    ]:
        t = QTensor(mine())
        reduce_(t)
        got[road + " all_reduce"] = (np.asarray(t.data), total)
        t = QTensor(mine())
        bcast(t)
        got[road + " broadcast"] = (np.asarray(t.data), np.ones(n))
        got[road + " all_gather"] = (np.asarray(gather(QTensor(mine())).to_numpy()).reshape(SIZE, n), gathered)
    for name, (a, want) in got.items():
        if not np.array_equal(a, want):
            raise SystemExit("%s gives wrong values" % name)


def main():
    ctrl = CommController("mpi")
    group = ctrl.split_groups([list(range(SIZE))])[0]
    rows = []
    before = load()
    for label, n, calls, repeat in [("8 B", 1, 2000, 7), ("64 MB", 8 * 1024 * 1024, 3, 5)]:
        check(ctrl, group, n)
        for name, (peer, world_op, group_op) in cases(ctrl, group, n).items():
            t_peer, t_world, t_group = interleaved([peer, world_op, group_op], calls, repeat)
            rows.append((label, name, t_peer, t_world, t_group))
    if RANK == 0:
        print("%d ranks; before: %s; after: %s" % (SIZE, before, load()))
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
