"""The cost of the deadline on the end of a bucketed data-parallel pass: one training step (forward, loss,
backward, finalize_backward) of a small MLP, where that exchange weighs most, with the exchange waiting at
most PYTAVLO_COLLECTIVE_TIMEOUT seconds (messages to and from each other process, polled) and without a
limit (`none`: one blocking all-gather). Both roads run in the same processes on the same model, taking
turns a batch of steps each between barriers; their averaged gradients are checked equal first. Prints the
best and the median batch mean per road (slowest rank), the rounds and the machine load. Run under the
launcher, e.g.

    OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMP_NUM_THREADS=1 \\
        .venv/bin/mpirun -n 2 --bind-to none .venv/bin/python benchmarks/bench_dp_exchange.py
"""
import os
import statistics
import time

THREADS = int(os.environ.setdefault("OMP_NUM_THREADS", "1"))
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = str(THREADS)

import numpy as np  # noqa: E402

from pytavlo.distributed import CommController  # noqa: E402
from pytavlo.distributed.dp.dp import DataParallelLayer  # noqa: E402
from pytavlo.nn import Linear, Module  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402
from pytavlo.utils.initializer import set_random_seed  # noqa: E402

from mpi4py import MPI  # noqa: E402  (after the package, which then finalises MPI)
from mpi_timing import load  # noqa: E402

ROUNDS, CALLS, WIDTH = 15, 40, 64
ROADS = {"deadline (600 s)": "600", "no limit (all-gather)": "none"}


class MLP(Module):
    def __init__(self):
        super().__init__()
        set_random_seed(3)
        self.a = Linear(16, WIDTH)
        self.b = Linear(WIDTH, WIDTH)
        self.c = Linear(WIDTH, 4)

    def forward(self, x):
        return self.c(self.b(self.a(x).tanh()).tanh())


def main():
    ctrl = CommController("mpi")
    world = MPI.COMM_WORLD
    rank = world.Get_rank()
    net = MLP()
    model = DataParallelLayer(ctrl, net, "dp", True)
    x = QTensor(np.random.default_rng(rank).standard_normal((8, 16)).astype(np.float32))

    def step():
        net.zero_grad()
        model(x).square().mean().backward()
        model.finalize_backward()

    grads = {}
    for road, limit in ROADS.items():
        os.environ["PYTAVLO_COLLECTIVE_TIMEOUT"] = limit
        step()
        grads[road] = [p.grad.to_numpy().copy() for p in net.parameters()]
    first = list(grads.values())[0]
    for road, got in grads.items():
        for g, w in zip(got, first, strict=True):
            np.testing.assert_array_equal(g, w, err_msg=road)
    means = {road: [] for road in ROADS}
    for _ in range(ROUNDS):
        for road, limit in ROADS.items():
            os.environ["PYTAVLO_COLLECTIVE_TIMEOUT"] = limit
            world.Barrier()
            t0 = time.perf_counter()
            for _ in range(CALLS):
                step()
            means[road].append(world.allreduce((time.perf_counter() - t0) / CALLS, op=MPI.MAX))
    if rank == 0:
        print("%d ranks, %d rounds of %d steps per road, %s" % (world.Get_size(), ROUNDS, CALLS, load()))
        for road, got in means.items():
            print("%-24s best %7.1f us  median %7.1f us" % (road, 1e6 * min(got), 1e6 * statistics.median(got)))
    ctrl.destroy()


main()
