"""One data-parallel training step (forward, loss, backward, gradient sum over the processes) of an
MLP of about 10^5 and 10^6 float32 parameters, through the roads of pytavlo — one all-reduce per
parameter (hooks), the bucketing native reducer copying the gradients (bucketed) or with the
gradients as views into its buckets (bucket view), one flat gradient buffer — and through torch's
DistributedDataParallel on gloo (copying, and with gradient_as_bucket_view), in the same processes
on the same shapes and starting weights. The summed gradients of every road are checked against
torch's before anything is timed (after two steps: views are bound by the first); then the roads
take turns, a batch of steps each between barriers, best batch per road, slowest rank; ratios are
against torch's step. Both libraries get the same threads per process, OMP_NUM_THREADS (1 when
unset), set before either loads, besides the thread each road's communication runs on (gloo's for
torch, the reducer's own for the bucketed roads when MPI allows calls from several threads).
torch's rendezvous port is a free one found by rank 0 (MASTER_PORT overrides it), so runs at the
same time do not collide. Run under the launcher, e.g.

    OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMP_NUM_THREADS=1 \\
        .venv/bin/mpirun -n 2 --bind-to none .venv/bin/python benchmarks/bench_dp.py
"""
import os
import socket

THREADS = int(os.environ.setdefault("OMP_NUM_THREADS", "1"))
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = str(THREADS)

import numpy as np  # noqa: E402
from mpi4py import MPI  # noqa: E402

import torch  # noqa: E402
import torch.distributed as tdist  # noqa: E402

from mpi_timing import interleaved, load  # noqa: E402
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


def free_port():
    """A port free on rank 0's host, the same on every rank."""
    port = None
    if RANK == 0:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    return world.bcast(port, 0)


def ours(ctrl, width, road):
    """(one step, the parameters' gradients summed over the processes, as arrays)."""
    set_random_seed(1)
    net = MLP(width)
    x = QTensor(np.random.default_rng(RANK).standard_normal((BATCH, width)).astype(np.float32))

    def grads():
        return [np.array(p.grad.to_numpy(), copy=True) for p in net.parameters()]

    if road == "flat":
        buffer = post_grad_all_reduce(net.parameters())

        def step():
            np.asarray(buffer.data)[...] = 0
            net(x).square().mean().backward()
            all_grad_all_reduce(ctrl, buffer)
        return step, grads
    model = DataParallelLayer(ctrl, net, "", road != "hooks", gradient_as_bucket_view=road == "bucket view")

    def averaged_grads():  # the wrappers average, as torch's DDP does: compared as sums
        return [g * SIZE for g in grads()]

    def step():
        for p in net.parameters():
            p.zero_grad()
        model(x).square().mean().backward()
        model.finalize_backward()
    return step, averaged_grads


def theirs(width, as_view):
    """(one step, the gradients times the process count: torch's DDP averages), with the starting
    weights of ours."""
    set_random_seed(1)
    weights = [p.to_numpy() for p in MLP(width).parameters()]
    layers = []
    for _ in range(DEPTH):
        layers += [torch.nn.Linear(width, width), torch.nn.Tanh()]
    seq = torch.nn.Sequential(*layers)
    with torch.no_grad():
        for p, w in zip(seq.parameters(), weights, strict=True):
            p.copy_(torch.from_numpy(np.ascontiguousarray(w, dtype=np.float32)).reshape(p.shape))
    model = torch.nn.parallel.DistributedDataParallel(seq, gradient_as_bucket_view=as_view)
    x = torch.from_numpy(np.random.default_rng(RANK).standard_normal((BATCH, width)).astype(np.float32))

    def step():
        model.zero_grad(set_to_none=False)
        model(x).square().mean().backward()

    def grads():
        return [p.grad.numpy() * SIZE for p in seq.parameters()]
    return step, grads


PEERS = ("torch DDP", "DDP view")
ROADS = ("hooks", "bucketed", "bucket view", "flat")


def main():
    torch.set_num_threads(THREADS)
    os.environ.setdefault("MASTER_ADDR", "127.0.0.1")
    if "MASTER_PORT" not in os.environ:
        os.environ["MASTER_PORT"] = str(free_port())
    tdist.init_process_group("gloo", rank=RANK, world_size=SIZE)
    ctrl = CommController("mpi")
    rows = []
    load_before = load()
    for width, calls in [(158, 40), (500, 10)]:
        n_params = DEPTH * (width * width + width)
        roads = [theirs(width, False), theirs(width, True)] + [ours(ctrl, width, road) for road in ROADS]
        for _ in range(2):  # a second step: the views are bound from the first one on
            for step, _ in roads:
                step()
        want = roads[0][1]()
        for name, (_, grads) in zip(PEERS[1:] + ROADS, roads[1:], strict=True):
            for g, w in zip(grads(), want, strict=True):
                if not np.allclose(g.reshape(w.shape), w, rtol=1e-4, atol=1e-6):
                    raise SystemExit("the %s road's summed gradients differ from torch's" % name)
        rows.append([n_params] + interleaved([step for step, _ in roads], calls, 5, warmup=2))
    if RANK == 0:
        print("data-parallel step, %d ranks, %d threads each, batch %d per rank, %d linear layers (float32)"
              % (SIZE, THREADS, BATCH, DEPTH))
        print("before: %s; after: %s" % (load_before, load()))
        names = PEERS + ROADS
        print("| params | " + " | ".join(names) + " | " + " / ".join(ROADS) + " vs torch DDP | bucketed / flat "
              "| bucket view / flat | bucket view / DDP view |")
        print("|---" * (len(names) + 5) + "|")
        for n, *t in rows:
            tt, tv, th, tb, tbv, tf = t
            print("| %d | " % n + " | ".join("%.3f ms" % (x * 1e3) for x in t) + " | "
                  + " / ".join("%.2f" % (x / tt) for x in (th, tb, tbv, tf))
                  + " | %.2f | %.2f | %.2f |" % (tb / tf, tbv / tf, tbv / tv))
        print("goals at 10^6 parameters: the bucketed reducer <= flat (ratio <= 1) and <= 0.6 x torch DDP")
    ctrl.destroy()
    tdist.destroy_process_group()


if __name__ == "__main__":
    main()
