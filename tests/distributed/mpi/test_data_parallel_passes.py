"""Per-parameter data-parallel road: every process runs every wrapper's reduction, in the same order,
whatever its graph. The cases that would leave a process waiting run as child jobs under a time limit."""
import numpy as np
import pytest

from pytavlo.distributed.dp.dp import DataParallelLayer
from pytavlo.dtype import kfloat64
from pytavlo.nn import Linear, Module
from pytavlo.tensor import QTensor

from tests.distributed.mpi.child_job import run_job

PASSES = """
    import sys
    import numpy as np
    from mpi4py import MPI
    from pytavlo.distributed import CommController
    from pytavlo.distributed.dp.dp import DataParallelLayer
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear
    from pytavlo.tensor import QTensor
    from pytavlo.utils.initializer import set_random_seed

    case, find_unused = sys.argv[1], sys.argv[2] == "lenient"
    ctrl = CommController("mpi")
    rank, size = ctrl.rank, ctrl.size
    X = np.random.default_rng(rank).standard_normal((2, 3))


    def nets():
        set_random_seed(11)
        return Linear(3, 3, dtype=kfloat64), Linear(3, 3, dtype=kfloat64)


    def loss(a, b):
        x = QTensor(X)
        if case == "absent":  # every process runs b's forward; only the last one's loss uses it
            ya, yb = a(x), b(x)
            return ya.sum() + yb.sum() if rank == size - 1 else ya.sum()
        # "order": the graphs chain the two the other way round on every other process, so backward
        # reaches their parameters (and the forwards run) in different orders
        return (b(a(x)) if rank % 2 else a(b(x))).square().sum()


    # the reference: each process's own gradients, averaged over the processes by hand
    ra, rb = nets()
    loss(ra, rb).backward()
    want = []
    for p in list(ra.parameters()) + list(rb.parameters()):
        g = np.zeros(p.shape) if p.grad is None else p.grad.to_numpy()
        want.append(MPI.COMM_WORLD.allreduce(g, MPI.SUM) / size)

    a, b = nets()
    da = DataParallelLayer(ctrl, a, "a", find_unused_parameters=find_unused)
    db = DataParallelLayer(ctrl, b, "b", find_unused_parameters=find_unused)
    for step in range(2):
        a.zero_grad()
        b.zero_grad()
        try:
            loss(da, db).backward()
        except RuntimeError as e:
            print("rank", rank, "refused:", e, flush=True)
            continue
        for p, w in zip(list(a.parameters()) + list(b.parameters()), want):
            np.testing.assert_allclose(p.grad.to_numpy(), w, rtol=1e-12, atol=1e-14)
        print("rank", rank, "step", step, "averaged", flush=True)
"""


def _lines(out):
    return sorted(line for line in out.splitlines() if line.startswith("rank "))


@pytest.mark.parametrize("case, mode", [("absent", "strict"), ("absent", "lenient"), ("order", "strict")])
def test_every_wrapper_reduces_on_every_process_in_one_order(world, tmp_path, case, mode):
    if world.rank != 0:
        return
    n = world.size
    done = run_job(tmp_path, PASSES, n=n, timeout=60, args=[case, mode])
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    if mode == "strict" and case == "absent":
        # the second wrapper's parameters arrive on the last process only: refused on all of them alike
        ranks = ", ".join(str(r) for r in range(n - 1))
        text = "refused: Reducer: parameters 0, 1 received no gradient in this backward pass on rank(s) [%s]" % ranks
        assert all(text in line for line in _lines(done.stdout)), done.stdout
        assert [line.split()[1] for line in _lines(done.stdout)] == [str(r) for r in range(n) for _ in range(2)]
    else:
        assert _lines(done.stdout) == sorted("rank %d step %d averaged" % (r, s) for r in range(n) for s in range(2))


class Idle(Module):
    """A model whose second layer takes part in no loss on any process."""

    def __init__(self):
        super().__init__()
        self.a = Linear(3, 2, dtype=kfloat64)
        self.b = Linear(3, 2, dtype=kfloat64)

    def forward(self, x):
        return self.a(x)


@pytest.mark.parametrize("bucketed", [False, True])
def test_a_parameter_unused_on_every_process_is_refused_on_both_roads(world, bucketed):
    net = Idle()
    model = DataParallelLayer(world, net, "dp", bucketed)
    ranks = ", ".join(str(r) for r in range(world.size))
    for _step in range(2):  # and the next pass is refused alike, not left with stale notes
        net.zero_grad()
        with pytest.raises(RuntimeError, match=r"parameters 2, 3 received no gradient in this backward pass on "
                           r"rank\(s\) \[%s\]" % ranks):
            model(QTensor(np.ones((2, 3)))).sum().backward()
            model.finalize_backward()
        # the used parameters were averaged all the same
        np.testing.assert_allclose(net.a.weights.grad.to_numpy(), np.full((2, 3), 2.0), rtol=1e-12)


def test_a_wrapper_outside_the_pass_everywhere_is_left_alone(world):
    # forward under gradient recording but another model's backward: nothing to reduce, nothing refused
    net, other = Linear(3, 2, dtype=kfloat64), Linear(3, 1, dtype=kfloat64)
    model = DataParallelLayer(world, net, "dp")
    model(QTensor(np.ones((2, 3))))
    other(QTensor(np.ones((2, 3)) * (world.rank + 1))).sum().backward()
    assert net.weights.grad is None
    np.testing.assert_allclose(other.weights.grad.to_numpy().ravel(), np.full(3, 2.0 * (world.rank + 1)))


def test_wrappers_built_in_another_order_are_refused_on_every_process(world, monkeypatch):
    from pytavlo.distributed.dp import utils

    monkeypatch.setattr(utils, "_serials", [utils._serials[0] + world.rank])  # as if more were built here
    with pytest.raises(RuntimeError, match="data-parallel layers were built in a different order or number"):
        DataParallelLayer(world, Linear(3, 1, dtype=kfloat64), "dp")
