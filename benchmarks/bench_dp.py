"""One data-parallel training step (forward, loss, backward, gradient sum over the processes) of an
MLP of about 10^5 and 10^6 float32 parameters, through the three roads of pytavlo — one all-reduce
per parameter (hooks), the bucketing native reducer, one flat gradient buffer — and through torch's
DistributedDataParallel on gloo, in the same processes on the same shapes. Each case is the mean of
a batch of steps between barriers, best of several batches, slowest rank; ratios are against
torch's step. Both libraries get the same threads per process, OMP_NUM_THREADS (1 when unset), set
before either loads. Run under the launcher, e.g.

    OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMP_NUM_THREADS=1 \\
        .venv/bin/mpirun -n 2 --bind-to none .venv/bin/python benchmarks/bench_dp.py
"""
import os
import time

THREADS = int(os.environ.setdefault("OMP_NUM_THREADS", "1"))
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, str(THREADS))

import numpy as np  # noqa: E402
from mpi4py import MPI  # noqa: E402

import torch  # noqa: E402
import torch.distributed as tdist  # noqa: E402

from pytavlo.distributed import CommController  # noqa: E402
from pytavlo.distributed.dp.dp import DataParallelLayer  # noqa: E402
from pytavlo.distributed.rushworth import all_grad_all_reduce, post_grad_all_reduce  # noqa: E402
from pytavlo.nn import Linear, Module  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402
from pytavlo.utils.initializer import set_random_seed  # noqa: E402

world = MPI.COMM_WORLD
RANK, SIZE = world.Get_rank(), world.Get_size()
BATCH = 32
DEPTH = 4


class MLP(Module):
    def __init__(self, width):
        super().__init__()
        self.layers = [Linear(width, width) for _ in range(DEPTH)]
        for i, layer in enumerate(self.layers):
            setattr(self, "l%d" % i, layer)

    def forward(self, x):
        for layer in self.layers:
            x = layer(x).tanh()
        return x


def timed(step, calls, repeat):
    for _ in range(2):
        step()
    best = float("inf")
    for _ in range(repeat):
        world.Barrier()
        t0 = time.perf_counter()
        for _ in range(calls):
            step()
        dt = (time.perf_counter() - t0) / calls
        best = min(best, world.allreduce(dt, op=MPI.MAX))
    return best


def ours(ctrl, width, road):
    set_random_seed(1)
    net = MLP(width)
    x = QTensor(np.random.default_rng(RANK).standard_normal((BATCH, width)).astype(np.float32))
    if road == "flat":
        buffer = post_grad_all_reduce(net.parameters())

        def step():
            np.asarray(buffer.data)[...] = 0
            net(x).square().mean().backward()
            all_grad_all_reduce(ctrl, buffer)
        return step
    model = DataParallelLayer(ctrl, net, "", road == "bucketed")

    def step():
        for p in net.parameters():
            p.zero_grad()
        model(x).square().mean().backward()
        model.finalize_backward()
    return step


def theirs(width):
    torch.manual_seed(1)
    layers = []
    for _ in range(DEPTH):
        layers += [torch.nn.Linear(width, width), torch.nn.Tanh()]
    model = torch.nn.parallel.DistributedDataParallel(torch.nn.Sequential(*layers))
    x = torch.from_numpy(np.random.default_rng(RANK).standard_normal((BATCH, width)).astype(np.float32))

    def step():
        model.zero_grad(set_to_none=False)
        model(x).square().mean().backward()
    return step


def main():
    torch.set_num_threads(THREADS)
    os.environ.setdefault("MASTER_ADDR", "127.0.0.1")
    os.environ.setdefault("MASTER_PORT", "29533")
    tdist.init_process_group("gloo", rank=RANK, world_size=SIZE)
    ctrl = CommController("mpi")
    rows = []
    for width, calls in [(158, 40), (500, 10)]:
        n_params = DEPTH * (width * width + width)
        t_torch = timed(theirs(width), calls, 5)
        row = [n_params, t_torch]
        for road in ("hooks", "bucketed", "flat"):
            row.append(timed(ours(ctrl, width, road), calls, 5))
        rows.append(row)
    if RANK == 0:
        print("data-parallel step, %d ranks, %d threads each, batch %d per rank, %d linear layers (float32)"
              % (SIZE, THREADS, BATCH, DEPTH))
        print("%10s %12s %12s %12s %12s   %s" % ("params", "torch DDP", "hooks", "bucketed", "flat",
                                                 "ratios hooks / bucketed / flat vs torch"))
        for n, tt, th, tb, tf in rows:
            print("%10d %10.3f ms %10.3f ms %10.3f ms %10.3f ms   %.2f / %.2f / %.2f" % (
                n, tt * 1e3, th * 1e3, tb * 1e3, tf * 1e3, th / tt, tb / tt, tf / tt))
    ctrl.destroy()
    tdist.destroy_process_group()


if __name__ == "__main__":
    main()
