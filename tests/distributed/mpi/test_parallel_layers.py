"""Tensor-parallel layers, data-parallel training and synchronized batch norm over real MPI, each
against the single-process computation on the whole (concatenated) batch."""
import re

import numpy as np
import pytest

from pytavlo.dtype import kcomplex128, kfloat64
from pytavlo.distributed.dp.dp import DataParallelLayer
from pytavlo.distributed.dp.fellgarth import DataParallelVQCAdjointLayer, DataParallelVQCLayer
from pytavlo.distributed.rushworth import all_grad_all_reduce, post_grad_all_reduce
from pytavlo.distributed.syncbatchnorm.plovet import SyncBatchNorm
from pytavlo.distributed.tensor_parallel import ColumnParallelLinear, RowParallelLinear
from pytavlo.nn import BatchNorm1d, Linear, Module, ModuleList
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.tensor import QTensor
from pytavlo.utils.initializer import set_random_seed

from tests.distributed.mpi.child_job import run_job, waiting_job


def shard(world, sizes):
    """This rank's rows of a batch split into consecutive shards of the given sizes."""
    lo = sum(sizes[:world.rank])
    return slice(lo, lo + sizes[world.rank])


def assign(param, values):
    np.asarray(param.data)[...] = values


# ---- tensor-parallel layers -----------------------------------------------------------------------

@pytest.mark.parametrize("cls", [ColumnParallelLinear, RowParallelLinear])
@pytest.mark.parametrize("use_bias", [True, False])
@pytest.mark.parametrize("one_sample", [False, True])
def test_tensor_parallel_layers_equal_one_dense_linear(world, cls, use_bias, one_sample):
    n, r = world.size, world.rank
    n_in, n_out = 4 * n, 3 * n
    rng = np.random.default_rng(7)
    dense = Linear(n_in, n_out, use_bias=use_bias, dtype=kfloat64)
    W, bias = dense.weights.to_numpy(), dense.bias.to_numpy() if use_bias else None
    layer = cls(n_in, n_out, use_bias=use_bias, dtype=kfloat64, tp_comm=world)
    if cls is ColumnParallelLinear:
        k = n_in // n
        assert layer.weights.shape == [n_out, k]
        assign(layer.weights, W[:, r * k:(r + 1) * k])
        if use_bias:
            assign(layer.bias, bias)
        block = (slice(None), slice(r * k, (r + 1) * k))
    else:
        k = n_out // n
        assert layer.weights.shape == [k, n_in]
        assign(layer.weights, W[r * k:(r + 1) * k])
        if use_bias:
            assign(layer.bias, bias[r * k:(r + 1) * k])
        block = (slice(r * k, (r + 1) * k),)
    assert ("bias" in dict(layer.named_parameters())) == use_bias
    rows = 1 if one_sample else 5
    X, G = rng.standard_normal((rows, n_in)), rng.standard_normal((rows, n_out))
    if one_sample and cls is RowParallelLinear:
        X = X[0]  # a 1-D input: the output is one row
    x, xd = QTensor(X, requires_grad=True), QTensor(X, requires_grad=True)
    y, yd = layer(x), dense(xd)
    np.testing.assert_allclose(y.to_numpy(), yd.to_numpy().reshape(y.shape), atol=1e-12)
    (y * QTensor(G)).sum().backward()
    (yd * QTensor(G.reshape(yd.shape))).sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), xd.grad.to_numpy(), atol=1e-12)
    np.testing.assert_allclose(layer.weights.grad.to_numpy(), dense.weights.grad.to_numpy()[block], atol=1e-12)
    if use_bias:
        want = dense.bias.grad.to_numpy()
        np.testing.assert_allclose(layer.bias.grad.to_numpy(), want if cls is ColumnParallelLinear else want[block],
                                   atol=1e-12)


def test_column_parallel_bias_is_one_for_the_whole_layer(world):
    set_random_seed(100 + world.rank)  # different draws on every process
    layer = ColumnParallelLinear(2 * world.size, 3, dtype=kfloat64, tp_comm=world)
    gathered = world.all_gather(QTensor(layer.bias.to_numpy().copy())).to_numpy()
    assert np.all(gathered == gathered[0])
    k = layer.input_size_per_partition
    assert np.all(np.abs(gathered[0]) <= 1 / np.sqrt(k))
    # without the sum a process returns its own partial product plus the bias, communicating nothing
    layer.gather_output = False
    X = np.arange(2.0 * 2 * world.size).reshape(2, -1)
    y = layer(QTensor(X))
    want = X[:, world.rank * k:(world.rank + 1) * k] @ layer.weights.to_numpy().T + layer.bias.to_numpy()
    np.testing.assert_allclose(y.to_numpy(), want, atol=1e-12)


def test_uneven_splits_are_refused(world):
    if world.size == 1:
        pytest.skip("every size splits over one process")
    for cls in (ColumnParallelLinear, RowParallelLinear):
        with pytest.raises(ValueError, match="cannot be split evenly over %d processes" % world.size):
            cls(world.size + 1, world.size + 1, tp_comm=world)


@pytest.mark.parametrize("cls", [ColumnParallelLinear, RowParallelLinear])
def test_batches_that_differ_between_processes_are_refused_on_every_process(world, cls):
    layer = cls(2 * world.size, 2 * world.size, dtype=kfloat64, tp_comm=world)
    x = QTensor(np.ones((2 + (world.rank == 1), 2 * world.size)))
    with pytest.raises(ValueError, match=r"%s needs the same batch size on every process, got batch sizes \[2, 3"
                       % cls.__name__):
        layer(x)


# ---- data-parallel training -----------------------------------------------------------------------

class Net(Module):
    def __init__(self):
        super().__init__()
        self.a = Linear(4, 6, dtype=kfloat64)
        self.b = Linear(6, 2, dtype=kfloat64)
        self.frozen = Linear(2, 2, dtype=kfloat64)
        for p in self.frozen.parameters():
            p.requires_grad = False

    def forward(self, x):
        return self.frozen(self.b(self.a(x).tanh()))


def fresh_net():
    set_random_seed(5)  # the same initial parameters on every process
    return Net()


def loss_of(out, total):
    return out.square().sum() / float(total)  # the shards' losses add up to the whole batch's


@pytest.mark.parametrize("road", ["hooks", "bucketed", "bucket_view", "flat"])
def test_data_parallel_gradients_equal_the_whole_batch_gradients(world, road):
    sizes = [2 + 3 * q for q in range(world.size)]
    X = np.random.default_rng(3).standard_normal((sum(sizes), 4))
    ref = fresh_net()
    loss_of(ref(QTensor(X)), len(X)).backward()
    want = [p.grad.to_numpy() for p in ref.parameters() if p.requires_grad]
    net = fresh_net()
    buffer = None
    if road == "flat":
        buffer = post_grad_all_reduce(net.parameters())
        model = net
    else:
        # small buckets, so the parameters spread over several of them
        model = DataParallelLayer(world, net, "dp", road != "hooks", 100, 50,
                                  gradient_as_bucket_view=road == "bucket_view")
        assert hasattr(model, "_reducer") == (road != "hooks")
    for step in range(3):  # more steps: the reducer is prepared again, the buffer reused
        if step == 2 and road == "bucket_view":
            net.zero_grad()  # gradients set to None: bound to the buckets again by the next pass
        for p in net.parameters():
            if p.grad is not None:
                np.asarray(p.grad.data)[...] = 0  # in place: the flat road's gradients are views
        loss_of(model(QTensor(X[shard(world, sizes)])), len(X)).backward()
        if road == "flat":
            all_grad_all_reduce(world, buffer)
        else:
            model.finalize_backward()
        got = [p.grad.to_numpy() for p in net.parameters() if p.requires_grad]
        # the flat buffer sums; the wrappers average, as torch's DistributedDataParallel does
        scale = 1.0 if road == "flat" else 1.0 / world.size
        for g, w in zip(got, want, strict=False):
            np.testing.assert_allclose(g, w * scale, rtol=1e-12, atol=1e-14)
    assert all(p.grad is None or not np.any(p.grad.to_numpy()) for p in net.frozen.parameters())


def halve_in_place(p):
    p.grad *= 0.5


def halve_by_replacing(p):
    p.grad = p.grad * 0.5


def remove(p):
    p.grad = None


@pytest.mark.parametrize("view", [False, True])
@pytest.mark.parametrize("write, on_rank_0_only", [
    (halve_in_place, False), (halve_by_replacing, False), (remove, False), (halve_in_place, True),
])
def test_a_gradient_written_before_finalize_backward_is_refused_on_every_process(world, view, write, on_rank_0_only):
    # between backward and finalize_backward a bucket may be reduced already: the write would be lost
    # under the sums written back, or race with the reduction into a bucket view
    sizes = [2 + q for q in range(world.size)]
    X = np.random.default_rng(3).standard_normal((sum(sizes), 4))
    net = fresh_net()
    model = DataParallelLayer(world, net, "dp", True, 100, 50, gradient_as_bucket_view=view)
    trainable = [p for p in net.parameters() if p.requires_grad]

    def backward():
        net.zero_grad()
        loss_of(model(QTensor(X[shard(world, sizes)])), len(X)).backward()

    backward()
    model.finalize_backward()  # the first pass binds the views
    want = [p.grad.to_numpy() * 0.5 for p in trainable]
    backward()
    if world.rank == 0 or not on_rank_0_only:
        write(net.b.weights)
    ranks = "0" if on_rank_0_only else ", ".join(map(str, range(world.size)))
    with pytest.raises(RuntimeError, match=r"Reducer: the gradients of parameters [^;]*\(b\.weights\)[^;]* were "
                       r"written between backward\(\) and finalize_backward\(\) on rank\(s\) \[%s\]; change "
                       r"gradients" % ranks):
        model.finalize_backward()
    for _step in range(2):  # where writes belong: after finalize_backward
        backward()
        model.finalize_backward()
        for p in trainable:
            halve_in_place(p)
        for p, w in zip(trainable, want, strict=True):
            np.testing.assert_allclose(p.grad.to_numpy(), w, rtol=1e-12, atol=1e-14)


class TwoHeads(Module):
    """A model whose second head takes part in the loss on the last rank only."""

    def __init__(self, last):
        super().__init__()
        self.a = Linear(3, 2, dtype=kfloat64)
        self.b = Linear(3, 2, dtype=kfloat64)
        self.last = last

    def forward(self, x):
        y = self.a(x)
        return y + self.b(x) if self.last else y


@pytest.mark.parametrize("bucketed", [False, True, "view"])
@pytest.mark.parametrize("find_unused", [False, True])
def test_a_parameter_without_gradient_on_one_process_is_handled_alike_everywhere(world, bucketed, find_unused):
    last = world.rank == world.size - 1
    set_random_seed(20 + world.rank)  # different draws: the wrapper makes them equal
    net = TwoHeads(last)
    model = DataParallelLayer(world, net, "dp", bool(bucketed), find_unused_parameters=find_unused,
                              gradient_as_bucket_view=bucketed == "view")
    gathered = world.all_gather(QTensor(net.b.weights.to_numpy().copy())).to_numpy()
    assert np.all(gathered == gathered[0])
    X = np.random.default_rng(world.rank).standard_normal((2, 3))
    if not find_unused:
        # the per-parameter road raises at the end of backward, the bucketed one in finalize_backward
        with pytest.raises(RuntimeError, match=r"parameters 2, 3 received no gradient in this backward pass on "
                           r"rank\(s\) \[%s\]" % ", ".join(str(r) for r in range(world.size - 1))):
            model(QTensor(X)).sum().backward()
            model.finalize_backward()
        return
    model(QTensor(X)).sum().backward()
    model.finalize_backward()
    # the last rank's gradient of the second head, averaged: the same on every process
    g = net.b.weights.grad.to_numpy()
    gathered = world.all_gather(QTensor(g.copy())).to_numpy()
    assert np.all(gathered == gathered[0]) and np.any(g != 0)


LARGE_BUCKETS = """
    import sys

    import mpi4py

    mpi4py.rc.thread_level = sys.argv[1]  # "multiple": the reducing thread; "serialized": MPI's nonblocking road
    from mpi4py import MPI

    import numpy as np
    from pytavlo.distributed import CommController
    from pytavlo.distributed.dp.dp import DataParallelLayer
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear, Module
    from pytavlo.tensor import QTensor
    from pytavlo.utils.initializer import set_random_seed

    want_level = {"multiple": MPI.THREAD_MULTIPLE, "serialized": MPI.THREAD_SERIALIZED}[sys.argv[1]]
    assert MPI.Query_thread() == want_level, MPI.Query_thread()
    view = sys.argv[2] == "view"
    ctrl = CommController("mpi")
    rank, size = ctrl.rank, ctrl.size
    N = 200  # a weight of 320 kB: the buckets below hold one or two weights each


    class Net(Module):
        def __init__(self):
            super().__init__()
            set_random_seed(3)
            self.a, self.b, self.head = (Linear(N, N, dtype=kfloat64) for _ in range(3))

        def forward(self, x):
            y = self.b(self.a(x).tanh())
            # the head, reduced first, takes part on every rank but rank 0: there its bucket is
            # reduced only in finalize_backward, on the others while backward runs
            return y + self.head(x) if rank else y


    X = np.random.default_rng(rank).standard_normal((3, N))
    ref = Net()
    ref(QTensor(X)).square().sum().backward()
    want = [MPI.COMM_WORLD.allreduce(np.zeros(p.shape) if p.grad is None else p.grad.to_numpy(), MPI.SUM) / size
            for p in ref.parameters()]
    net = Net()
    model = DataParallelLayer(ctrl, net, "dp", True, 700000, 300000, find_unused_parameters=True,
                              gradient_as_bucket_view=view)
    for step in range(3):
        net.zero_grad()
        loss = model(QTensor(X)).square().sum()
        loss.backward(retain_graph=step == 1)
        if step == 1:
            # the graph's backward once more before finalize_backward: where the head took part, its
            # piece went to its reduction during the first backward, and accumulating into it again is
            # refused; on rank 0 nothing has gone yet (the first bucket waits for the head)
            try:
                loss.backward()
                refused = False
            except RuntimeError as e:
                assert "was accumulated again after its bucket was reduced" in str(e), e
                refused = True
            assert refused == (rank != 0), refused
            model.finalize_backward()  # the collectives of the pass still pair up; then a clean pass
            continue
        model.finalize_backward()
        for p, w in zip(net.parameters(), want):
            np.testing.assert_allclose(p.grad.to_numpy(), w, rtol=1e-12, atol=1e-14)
    print("rank", rank, "averaged", flush=True)
"""


@pytest.mark.parametrize("level", ["multiple", "serialized"])
@pytest.mark.parametrize("view", ["copy", "view"])
def test_large_buckets_reduced_during_backward_or_at_its_end_pair_up(world, tmp_path, level, view):
    # a bucket that one process reduces while backward runs and another only when it finalises (a
    # gradient it never received) must still meet the same collective on both, on either road
    if world.rank != 0:
        return
    done = run_job(tmp_path, LARGE_BUCKETS, n=world.size, timeout=90, args=[level, view])
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    lines = sorted(line for line in done.stdout.splitlines() if line.startswith("rank "))
    assert lines == ["rank %d averaged" % r for r in range(world.size)]


@pytest.mark.parametrize("bucketed", [False, True, "view"])
def test_a_parameter_unused_on_every_process_keeps_no_gradient(world, bucketed):
    # as in a single process: a zero gradient instead would still move it under momentum or weight decay
    net = TwoHeads(False)
    model = DataParallelLayer(world, net, "dp", bool(bucketed), find_unused_parameters=True,
                              gradient_as_bucket_view=bucketed == "view")
    for _step in range(2):
        model(QTensor(np.ones((2, 3)) * (world.rank + 1))).sum().backward()
        model.finalize_backward()
        assert net.b.weights.grad is None and net.b.bias.grad is None
        np.testing.assert_allclose(net.a.weights.grad.to_numpy(), np.full((2, 3), world.size + 1.0), rtol=1e-12)
        net.zero_grad()


@pytest.mark.parametrize("bucketed", [False, True])
def test_a_backward_pass_that_raised_leaves_the_next_ones_averaged(world, bucketed):
    net = Linear(3, 1, dtype=kfloat64)
    model = DataParallelLayer(world, net, "dp", bucketed)
    armed = [True]

    def fail_once(_param):
        if armed[0]:
            armed[0] = False
            raise RuntimeError("a failing hook")

    net.bias._register_post_accumulate_grad_hook(fail_once)
    X = QTensor(np.ones((2, 3)) * (world.rank + 1))
    with pytest.raises(RuntimeError, match="a failing hook"):  # caught on every process alike
        model(X).sum().backward()
    for _step in range(2):
        net.zero_grad()
        model(X).sum().backward()
        model.finalize_backward()
        np.testing.assert_allclose(net.weights.grad.to_numpy().ravel(), np.full(3, world.size + 1.0), rtol=1e-12)


def test_wrappers_share_one_communicator_for_their_ready_masks(world, monkeypatch):
    from pytavlo.distributed.hastrel import _hastrel

    made = []

    class Counting:  # the world communicator, counting its duplicates (made within the collective limit)
        def __init__(self, inner):
            self._inner = inner

        def Dup(self):
            made.append(1)
            return self._inner.Dup()

        def Idup(self):
            made.append(1)
            return self._inner.Idup()

        def __getattr__(self, name):
            return getattr(self._inner, name)

    monkeypatch.setattr(_hastrel, "comm", Counting(_hastrel.comm))
    after = []
    for bucketed in (False, True, False):  # a run that builds many wrappers uses up no communicators
        net = Linear(3, 1, dtype=kfloat64)
        model = DataParallelLayer(world, net, "dp", bucketed)
        model(QTensor(np.ones((2, 3)))).sum().backward()
        model.finalize_backward()
        after.append(len(made))
    # the layers' one, and the one of the model-level agreement (the copy of rank 0's parameters)
    assert after == [2, 2, 2]


def test_gradient_as_bucket_view_is_refused_without_buckets(world):
    with pytest.raises(ValueError, match="gradient_as_bucket_view=True is not supported without "
                       "use_bucket_cpp_allreduce"):
        DataParallelLayer(world, fresh_net(), "dp", False, gradient_as_bucket_view=True)


def gradient_addresses(params):
    return [np.asarray(p.grad.data).__array_interface__["data"][0] for p in params]


@pytest.mark.parametrize("set_to_none", [False, True])
def test_gradients_as_bucket_views_are_one_block_and_stay_bound(world, set_to_none):
    net = TwoHeads(True)  # four small parameters: one bucket
    model = DataParallelLayer(world, net, "dp", True, find_unused_parameters=True, gradient_as_bucket_view=True)
    X = QTensor(np.ones((2, 3)) * (world.rank + 1))
    first = None
    for _step in range(3):
        net.zero_grad(set_to_none=set_to_none)
        model(X).sum().backward()
        model.finalize_backward()
        params = list(net.parameters())
        arrays = [np.asarray(p.grad.data) for p in params]
        where = gradient_addresses(params)
        # the bucket holds the gradients back to back, in reverse registration order
        order = sorted(range(len(params)), key=where.__getitem__)
        assert order == list(range(len(params)))[::-1]
        assert max(w + a.nbytes for w, a in zip(where, arrays, strict=True)) - min(where) == sum(
            a.nbytes for a in arrays)
        first = first or where
        assert where == first  # the next passes accumulate into the same bucket
        np.testing.assert_allclose(net.a.weights.grad.to_numpy(), np.full((2, 3), world.size + 1.0), rtol=1e-12)
        np.testing.assert_allclose(net.b.bias.grad.to_numpy(), np.full(2, 2.0), rtol=1e-12)
    # a gradient replaced by hand before backward is accumulated into, reduced, and bound again
    net.zero_grad(set_to_none=False)
    net.a.bias.grad = QTensor(np.full(2, float(world.rank)))
    model(X).sum().backward()
    model.finalize_backward()
    np.testing.assert_allclose(net.a.bias.grad.to_numpy(), np.full(2, (world.size - 1) / 2 + 2.0), rtol=1e-12)
    assert gradient_addresses(list(net.parameters())) == first


class Mixed(Module):
    """A parameter of every floating kind: the reducer fills one bucket per data type."""

    def __init__(self):
        super().__init__()
        from pytavlo.dtype import kcomplex64, kfloat32
        from pytavlo.nn.parameter import Parameter

        for i, dt in enumerate((kfloat32, kfloat64, kcomplex64, kcomplex128)):
            setattr(self, "p%d" % i, Parameter((3, 5), dtype=dt))

    def forward(self, x):
        return x


@pytest.mark.parametrize("view", [False, True])
@pytest.mark.parametrize("divisor", [None, 3, 7])
def test_bucket_averages_round_as_numpys_division_of_the_sums(world, view, divisor):
    # whole numbers sum exactly in any order; divisors other than the process count show the
    # rounding of the division (NumPy divides real values, multiplies complex ones by the reciprocal)
    net = Mixed()
    model = DataParallelLayer(world, net, "dp", True, gradient_as_bucket_view=view)
    params = list(net.parameters())
    rng = np.random.default_rng(11)
    every = rng.integers(-50, 50, (world.size, len(params), 2, 3, 5)).astype(np.float64)
    dtypes = [np.asarray(p.data).dtype for p in params]
    for i, (p, dt) in enumerate(zip(params, dtypes, strict=True)):
        mine = every[world.rank, i]
        p.grad = QTensor((mine[0] + 1j * mine[1]).astype(dt) if dt.kind == "c" else mine[0].astype(dt))
    for i in range(len(params)):  # as if backward had reached every parameter
        model._grad_ready[i] = True
        model._reducer.mark_variable_ready(i)
    if divisor is None:
        model.finalize_backward()
        divisor = world.size
    else:
        model._reducer.finalize_backward(float(divisor))
    for i, (p, dt) in enumerate(zip(params, dtypes, strict=True)):
        total = every[:, i].sum(axis=0)
        want = (total[0] + 1j * total[1]).astype(dt) if dt.kind == "c" else total[0].astype(dt)
        np.divide(want, divisor, out=want, casting="unsafe")
        np.testing.assert_array_equal(np.asarray(p.grad.data), want)


@pytest.mark.parametrize("zero", ["module", "optimizer"])
def test_the_flat_buffer_keeps_reducing_after_zero_grad(world, zero):
    from pytavlo.optim import SGD

    net = fresh_net()
    buffer = post_grad_all_reduce(net.parameters())
    opt = SGD(net.parameters(), lr=0.1)
    X = np.random.default_rng(9).standard_normal((4, 4))
    for _step in range(3):
        net.zero_grad() if zero == "module" else opt.zero_grad()
        (net(QTensor(X)).square().sum() * float(world.rank + 1)).backward()
        all_grad_all_reduce(world, buffer)
        g = net.a.weights.grad.to_numpy()
        gathered = world.all_gather(QTensor(g.copy())).to_numpy()
        np.testing.assert_allclose(gathered, np.broadcast_to(gathered[0], gathered.shape), rtol=1e-12)
        opt.step()


def test_grad_allreduce_walks_the_packages_optimizers(world):
    from pytavlo.optim import SGD, Adam

    for cls in (SGD, Adam):
        net = fresh_net()
        opt = cls(list(net.a.parameters()) + list(net.b.parameters()), lr=0.1)  # every one with a gradient
        (net(QTensor(np.ones((2, 4)))).sum() * float(world.rank)).backward()
        world.grad_allreduce(opt)
        want = sum(range(world.size)) / world.size
        ref = fresh_net()
        ref(QTensor(np.ones((2, 4)))).sum().backward()
        np.testing.assert_allclose(net.a.weights.grad.to_numpy(), want * ref.a.weights.grad.to_numpy(), rtol=1e-12)


GRAD_ALLREDUCE = """
    import numpy as np
    from pytavlo.distributed import CommController
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear
    from pytavlo.optim import SGD
    from pytavlo.tensor import QTensor

    ctrl = CommController("mpi")
    rank, size = ctrl.rank, ctrl.size
    a, b = Linear(3, 2, dtype=kfloat64), Linear(3, 2, dtype=kfloat64)
    opt = SGD(list(a.parameters()) + list(b.parameters()), lr=0.1)
    x = QTensor(np.ones((1, 3)) * (rank + 1))
    for case in ("unused", "partial"):
        opt.zero_grad()
        loss = a(x).sum()
        if case == "partial" and rank == size - 1:  # b takes part in the loss on the last rank only
            loss = loss + b(x).sum()
        loss.backward()
        try:
            ctrl.grad_allreduce(opt)
        except RuntimeError as e:
            print("rank", rank, case, "refused:", e, flush=True)
        else:
            print("rank", rank, case, "averaged", flush=True)
        # averaged: the mean of 1 .. size; refused: this rank's own gradient, nothing reduced
        print("rank", rank, case, "a", a.weights.grad.to_numpy()[0, 0], "b", b.weights.grad is None, flush=True)
"""


def _rank_lines(tmp_path, script, n, timeout):
    """The lines "rank ..." that the child job of `script` on `n` ranks printed; the job must end well."""
    done = run_job(tmp_path, script, n=n, timeout=timeout)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    return [line for line in done.stdout.splitlines() if line.startswith("rank ")]


def test_grad_allreduce_averages_the_gradients_every_rank_has(world, tmp_path):
    # a parameter without gradient on every rank is left out; one with a gradient on some ranks only
    # is refused on all of them (a lone rank in its all-reduce would wait for ever)
    if world.rank != 0:
        return
    n = world.size
    lines = _rank_lines(tmp_path, GRAD_ALLREDUCE, n, 40)
    mean = (n + 1) / 2
    partial = ("parameter %d of the optimizer (shape %s) has a gradient on rank(s) [%d], none on rank(s) %s"
               % (2, [2, 3], n - 1, list(range(n - 1))))
    for r in range(n):
        assert "rank %d unused averaged" % r in lines
        assert "rank %d unused a %r b True" % (r, mean) in lines
        [refusal] = [x for x in lines if x.startswith("rank %d partial refused:" % r)]
        assert partial in refusal and "parameter 3 of the optimizer (shape [2])" in refusal, refusal
        assert "rank %d partial a %r b %s" % (r, r + 1.0, r != n - 1) in lines


def test_flat_buffer_chunks_are_views(world, monkeypatch):
    from pytavlo.distributed import rushworth

    monkeypatch.setattr(rushworth, "BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE", 4)
    a = QTensor(np.zeros((2, 3)), requires_grad=True)
    c = QTensor(np.zeros(4), requires_grad=True)
    buf = post_grad_all_reduce([a, QTensor(np.zeros(2)), c])
    assert buf.shape == [10]
    ((a * float(world.rank + 1)).sum() + (c * 2.0).sum()).backward()
    all_grad_all_reduce(world, buf)  # chunks of 4, 4 and 2 elements
    total = sum(q + 1.0 for q in range(world.size))
    np.testing.assert_array_equal(a.grad.to_numpy(), np.full((2, 3), total))
    np.testing.assert_array_equal(c.grad.to_numpy(), np.full(4, 2.0 * world.size))
    np.testing.assert_array_equal(buf.to_numpy(), np.r_[np.full(6, total), np.full(4, 2.0 * world.size)])


class Circuit(Module):
    def __init__(self, kittering):
        super().__init__()
        rng = np.random.default_rng(11)
        self.qm = Corvane(2, dtype=kcomplex128, kittering=kittering)
        self.gates = ModuleList([
            b.RX(has_params=True, trainable=True, wires=0, dtype=kcomplex128, init_params=rng.uniform(-3, 3, (1, 1))),
            b.RY(has_params=True, trainable=True, wires=1, dtype=kcomplex128, init_params=rng.uniform(-3, 3, (1, 1))),
            b.CNOT(wires=[0, 1], dtype=kcomplex128),
            b.RZ(has_params=True, trainable=True, wires=1, dtype=kcomplex128, init_params=rng.uniform(-3, 3, (1, 1))),
            b.RY(has_params=True, trainable=True, wires=0, dtype=kcomplex128, init_params=rng.uniform(-3, 3, (1, 1))),
        ])
        self.meas = Orvalith(obs={"Z0": 1.0, "X1": 0.5})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(2):
            b.ry(q_machine=self.qm, wires=w, params=x[:, [w]])
        for g in self.gates:
            g(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


@pytest.mark.parametrize("adjoint", [False, True])
@pytest.mark.parametrize("bucketed", [False, True, "view"])
def test_data_parallel_circuit_layers(world, adjoint, bucketed):
    sizes = [1 + q for q in range(world.size)]
    X = np.random.default_rng(4).uniform(-1, 1, (sum(sizes), 2))
    kittering = "adjoint" if adjoint else ""
    ref = Circuit("")  # the same angles, differentiated by backpropagation
    loss_of(ref(QTensor(X)), len(X)).backward()
    want = [p.grad.to_numpy() for p in ref.parameters()]
    circuit = Circuit(kittering)
    cls = DataParallelVQCAdjointLayer if adjoint else DataParallelVQCLayer
    layer = cls(world, circuit, "vqc", use_bucket_cpp_allreduce=bool(bucketed),
                gradient_as_bucket_view=bucketed == "view")
    assert layer.name == "vqc" and layer.vqc_module is circuit
    out = layer(QTensor(X[shard(world, sizes)]))
    layer.prepare_for_backward([out.data])
    loss_of(out, len(X)).backward()
    layer.finalize_backward()
    for g, w in zip([p.grad.to_numpy() for p in circuit.parameters()], want, strict=False):
        np.testing.assert_allclose(g, w / world.size, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("adjoint", [False, True])
@pytest.mark.parametrize("view", [False, True])
def test_data_parallel_circuit_layers_accumulate_passes_before_one_finalize(world, adjoint, view):
    # each pass prepared by hand, as these layers' forwards do not: the second preparation finishes
    # the first pass, so the second backward adds onto its averages (a bucket per angle, so that the
    # first ones are reduced while backward runs)
    X = [np.random.default_rng([world.rank, k]).uniform(-1, 1, (2, 2)) for k in range(2)]
    ref = Circuit("")
    for x in X:
        ref(QTensor(x)).sum().backward()
    want = [world.all_gather(QTensor(p.grad.to_numpy())).to_numpy().mean(axis=0) for p in ref.parameters()]
    circuit = Circuit("adjoint" if adjoint else "")
    cls = DataParallelVQCAdjointLayer if adjoint else DataParallelVQCLayer
    layer = cls(world, circuit, "vqc", True, 16, 16, gradient_as_bucket_view=view)
    for x in X:
        out = layer(QTensor(x))
        layer.prepare_for_backward([out.data])
        out.sum().backward()
    layer.finalize_backward()
    for p, w in zip(circuit.parameters(), want, strict=True):
        np.testing.assert_allclose(p.grad.to_numpy(), w, rtol=1e-10, atol=1e-12)


# ---- synchronized batch norm ----------------------------------------------------------------------

def sizes_with_an_empty_rank(n):
    sizes = [3 + 2 * q for q in range(n)]
    if n > 1:
        sizes[n // 2] = 0
    return sizes


@pytest.mark.parametrize("affine", [True, False])
@pytest.mark.parametrize("shape", [(4,), (4, 5), (4, 2, 3)])
def test_sync_batch_norm_equals_batch_norm_of_the_whole_batch(world, affine, shape):
    sizes = sizes_with_an_empty_rank(world.size)
    rng = np.random.default_rng(9)
    mine = shard(world, sizes)
    ref = BatchNorm1d(4, dtype=kfloat64, affine=affine).train()
    bn = SyncBatchNorm(world, 4, dtype=kfloat64, affine=affine).train()
    assert bn.world_size == world.size and bn.comm_controller is world
    if affine:
        for m in (ref, bn):
            assign(m.gamma, np.arange(1.0, 5.0))
            assign(m.beta, np.arange(4.0) / 3)
    for _step in range(2):  # the running statistics move on each step
        X, G = rng.standard_normal((sum(sizes),) + shape), rng.standard_normal((sum(sizes),) + shape)
        xr, x = QTensor(X, requires_grad=True), QTensor(X[mine], requires_grad=True)
        yr, y = ref(xr), bn(x)
        assert y.shape == list(X[mine].shape)
        np.testing.assert_allclose(y.to_numpy(), yr.to_numpy()[mine], atol=1e-12)
        (yr * QTensor(G)).sum().backward()
        (y * QTensor(G[mine])).sum().backward()
        np.testing.assert_allclose(x.grad.to_numpy(), xr.grad.to_numpy()[mine], atol=1e-12)
        for name in ("global_mean", "global_variance"):
            np.testing.assert_allclose(getattr(bn, name).to_numpy(), getattr(ref, name).to_numpy(), atol=1e-14)
        if affine:
            # the weight and bias gradients are each process's own; summed they are the whole batch's
            for p, pr in ((bn.gamma, ref.gamma), (bn.beta, ref.beta)):
                total = QTensor(p.grad.to_numpy().copy())
                world.all_reduce(total, "sum")
                np.testing.assert_allclose(total.to_numpy(), pr.grad.to_numpy(), atol=1e-12)
                p.zero_grad()
                pr.zero_grad()
    # evaluation: the running statistics normalise, locally
    bn.eval()
    ref.eval()
    X = rng.standard_normal((sum(sizes),) + shape)
    x = QTensor(X[mine], requires_grad=True)
    y = bn(x)
    np.testing.assert_allclose(y.to_numpy(), ref(QTensor(X)).to_numpy()[mine], atol=1e-12)
    before = bn.global_mean.to_numpy().copy()
    y.sum().backward()
    scale = 1 / np.sqrt(ref.global_variance.to_numpy() + 1e-5) * (np.arange(1.0, 5.0) if affine else 1)
    want = np.broadcast_to(scale.reshape((1, 4) + (1,) * (len(shape) - 1)), X[mine].shape)
    np.testing.assert_allclose(x.grad.to_numpy(), want, atol=1e-12)
    np.testing.assert_array_equal(bn.global_mean.to_numpy(), before)


@pytest.mark.parametrize("x_type,layer_type", [(np.float64, None), (np.float32, kfloat64)])
def test_a_new_sync_batch_norm_takes_inputs_of_another_type_than_its_parameters(world, x_type, layer_type):
    # no train(): a new layer normalises with the batch statistics, as the whole-batch reference does;
    # the output and the input gradient keep the input's type there, the parameters' gradients theirs
    sizes = [2 + q for q in range(world.size)]
    rng = np.random.default_rng(12)
    X, G = (rng.standard_normal((sum(sizes), 3)).astype(x_type) for _ in range(2))
    mine = shard(world, sizes)
    bn, ref = SyncBatchNorm(world, 3, dtype=layer_type), BatchNorm1d(3, dtype=layer_type).train()
    assert bn.train_mode
    x, xr = QTensor(X[mine], requires_grad=True), QTensor(X, requires_grad=True)
    y, yr = bn(x), ref(xr)
    assert y.dtype == yr.dtype == x.dtype
    np.testing.assert_allclose(y.to_numpy(), yr.to_numpy()[mine], atol=1e-5)
    (y * QTensor(G[mine])).sum().backward()
    (yr * QTensor(G)).sum().backward()
    assert x.grad.dtype == x.dtype
    np.testing.assert_allclose(x.grad.to_numpy(), xr.grad.to_numpy()[mine], atol=1e-5)
    assert bn.gamma.grad.shape == [3] and bn.gamma.grad.dtype == ref.gamma.grad.dtype
    total = QTensor(bn.gamma.grad.to_numpy().astype(np.float64))
    world.all_reduce(total, "sum")
    np.testing.assert_allclose(total.to_numpy(), ref.gamma.grad.to_numpy(), atol=1e-5)


def test_sync_batch_norm_with_no_data_anywhere(world):
    bn = SyncBatchNorm(world, 3, dtype=kfloat64).train()
    x = QTensor(np.zeros((0, 3)), requires_grad=True)
    y = bn(x)
    assert y.shape == [0, 3]
    y.sum().backward()
    assert x.grad.shape == [0, 3]
    np.testing.assert_array_equal(bn.gamma.grad.to_numpy(), np.zeros(3))
    np.testing.assert_array_equal(bn.global_mean.to_numpy(), np.zeros(3))
    np.testing.assert_array_equal(bn.global_variance.to_numpy(), np.ones(3))


def test_one_value_per_channel_on_each_process(world):
    if world.size == 1:
        pytest.skip("a single value per channel is refused on one process")
    bn = SyncBatchNorm(world, 2, dtype=kfloat64).train()
    X = np.arange(2.0 * world.size).reshape(world.size, 2)
    y = bn(QTensor(X[world.rank:world.rank + 1]))
    ref = BatchNorm1d(2, dtype=kfloat64).train()
    np.testing.assert_allclose(y.to_numpy(), ref(QTensor(X)).to_numpy()[world.rank:world.rank + 1], atol=1e-12)


@pytest.mark.parametrize("holder", [0, -1])
def test_one_value_per_channel_in_the_whole_batch_is_refused_on_every_process(world, holder):
    # the value on one process, none on the others: no variance to normalise with, as for the
    # batch norm of that one row; the running statistics stay where they were
    if world.size == 1:
        pytest.skip("the one-process layer refuses the row before any collective")
    bn = SyncBatchNorm(world, 2, dtype=kfloat64).train()
    holds = world.rank == holder % world.size
    x = QTensor(np.array([[1.0, 2.0]]) if holds else np.zeros((0, 2)))
    with pytest.raises(ValueError, match="more than 1 value per channel"):
        bn(x)
    np.testing.assert_array_equal(bn.global_mean.to_numpy(), np.zeros(2))
    np.testing.assert_array_equal(bn.global_variance.to_numpy(), np.ones(2))
    # a batch of two rows afterwards is normalised as one batch norm of them
    X = np.array([[1.0, 2.0], [3.0, 6.0]])
    y = bn(QTensor(X if holds else np.zeros((0, 2))))
    ref = BatchNorm1d(2, dtype=kfloat64).train()
    want = ref(QTensor(X)).to_numpy()
    np.testing.assert_allclose(y.to_numpy(), want if holds else np.zeros((0, 2)), atol=1e-12)
    np.testing.assert_allclose(bn.global_variance.to_numpy(), ref.global_variance.to_numpy(), atol=1e-14)


def test_row_parallel_without_the_gather_differentiates_its_own_block(world):
    layer = RowParallelLinear(3, 2 * world.size, dtype=kfloat64, tp_comm=world)
    layer.gather_output = False
    X = np.arange(6.0).reshape(2, 3)
    x = QTensor(X, requires_grad=True)
    y = layer(x)
    W, b = layer.weights.to_numpy(), layer.bias.to_numpy()
    np.testing.assert_allclose(y.to_numpy(), X @ W.T + b, atol=1e-12)
    y.sum().backward()  # the whole local gradient, no column slice of a gathered one
    np.testing.assert_allclose(layer.weights.grad.to_numpy(), np.ones((2, 2)) @ X, atol=1e-12)
    every = world.all_gather(QTensor(W.copy())).to_numpy()
    np.testing.assert_allclose(x.grad.to_numpy(), np.ones((2, 2 * world.size)) @ every.reshape(-1, 3), atol=1e-12)


CALLS = ("grad_allreduce", "param_allreduce", "broadcast_model_params", "all_grad_all_reduce")
DIFFERENT_MODELS = """
    import numpy as np
    from pytavlo.distributed import CommController
    from pytavlo.distributed.rushworth import all_grad_all_reduce, post_grad_all_reduce
    from pytavlo.dtype import kfloat32, kfloat64
    from pytavlo.nn import Linear, ModuleList
    from pytavlo.optim import SGD
    from pytavlo.tensor import QTensor

    ctrl = CommController("mpi")
    rank, last = ctrl.rank, ctrl.rank == ctrl.size - 1
    cases = {  # the last rank builds another model than the others
        "count": lambda: [Linear(3, 2, dtype=kfloat64)] + ([Linear(3, 2, dtype=kfloat64)] if last else []),
        "dtype": lambda: [Linear(3, 2, dtype=kfloat32 if last else kfloat64)],
        "shape": lambda: [Linear(3, 3 if last else 2, dtype=kfloat64)],
    }
    for case, build in cases.items():
        for call in CALLS:
            net = ModuleList(build())
            params = list(net.parameters())
            flat = post_grad_all_reduce(params) if call == "all_grad_all_reduce" else None
            x = QTensor(np.ones((1, 3), dtype=np.float32 if case == "dtype" and last else np.float64))
            (sum(m(x).sum() for m in net) * float(rank + 1)).backward()
            before = [p.to_numpy().copy() for p in params] + [p.grad.to_numpy().copy() for p in params]
            try:
                if call == "all_grad_all_reduce":
                    all_grad_all_reduce(ctrl, flat)
                else:
                    getattr(ctrl, call)(SGD(params, lr=0.1) if call == "grad_allreduce" else net)
            except RuntimeError as e:
                print("rank", rank, case, call, "refused:", type(e).__name__, e, flush=True)
            else:
                print("rank", rank, case, call, "went on", flush=True)
            after = [p.to_numpy() for p in params] + [p.grad.to_numpy() for p in params]
            kept = all(np.array_equal(a, b) for a, b in zip(before, after))
            print("rank", rank, case, call, "kept", kept, flush=True)
    ctrl.barrier()
""".replace("CALLS", repr(CALLS))


def test_models_that_differ_between_ranks_are_refused_on_every_rank(world, tmp_path):
    # another parameter count, dtype or shape on one rank: each tensor would meet another one in its
    # collective (a truncated message on one rank while the others wait, or the root's values copied
    # into part of a larger tensor, a flat buffer summed in part); every rank refuses before
    # communicating any of them
    if world.rank != 0:
        return
    n = world.size
    lines = _rank_lines(tmp_path, DIFFERENT_MODELS, n, 60)
    first = "entry 0 differs on rank(s) [%d] from rank 0" % (n - 1)
    counts = "entries (%s); entry 2 differs on rank(s) [%d]" % (
        ", ".join("rank %d: %d" % (r, 4 if r == n - 1 else 2) for r in range(n)), n - 1)
    for r in range(n):
        for case in ("count", "dtype", "shape"):
            for call in CALLS:
                # one flat buffer per model: its length differs where the parameter count does
                text = counts if case == "count" and call != "all_grad_all_reduce" else first
                [refusal] = [x for x in lines if x.startswith("rank %d %s %s refused: CollectiveError %s:"
                                                                % (r, case, call, call))]
                assert text in refusal and "nothing was communicated" in refusal, refusal
                assert "rank %d %s %s kept True" % (r, case, call) in lines


SKIPPED_STEP = """
    import sys

    import numpy as np
    from pytavlo.distributed import CommController
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear, Module
    from pytavlo.optim import SGD
    from pytavlo.tensor import QTensor

    ctrl = CommController("mpi")
    net = Linear(3, 2, dtype=kfloat64)
    opt = SGD(list(net.parameters()), lr=0.1)
    net(QTensor(np.ones((1, 3)))).sum().backward()
    if ctrl.rank != ctrl.size - 1:
        ctrl.grad_allreduce(opt) if sys.argv[1] == "barrier" else ctrl.param_allreduce(net)
    elif sys.argv[1] == "barrier":
        ctrl.barrier()  # skips the step's reduction
    else:
        # a model without state: nothing to reduce, so nothing is communicated, and on to the next collective
        ctrl.param_allreduce(Module())
        print("rank", ctrl.rank, "left its empty reduction", flush=True)
        ctrl.barrier()
    print("rank", ctrl.rank, "went on", flush=True)
"""


SKIPPED_SECONDS = 15  # far above the time a rank that is only slow on two busy cores falls behind
SKIPPED_JOBS = {skip: waiting_job("skipped step: " + skip, SKIPPED_STEP, {
    "PYTAVLO_COLLECTIVE_TIMEOUT": str(SKIPPED_SECONDS), "PYTAVLO_MPI_EXIT_TIMEOUT": str(SKIPPED_SECONDS),
    "OMPI_MCA_mpi_yield_when_idle": "1"}, SKIPPED_SECONDS, args=(skip,)) for skip in ("barrier", "empty")}


@pytest.mark.parametrize("skip, call", [("barrier", "grad_allreduce"), ("empty", "param_allreduce")])
def test_a_rank_that_skips_a_model_reduction_ends_the_job_within_the_limit(world, waiting_jobs, skip, call):
    # the others' agreement waits for it at most PYTAVLO_COLLECTIVE_TIMEOUT seconds, then ends the job
    # naming the call; before, they waited in their all-reduce for ever beside its barrier. A rank with
    # an empty model runs no collective at all (as when every rank's model is empty), so the others can
    # only learn of it by their limit: the text names that cause too
    if world.rank != 0:
        return
    seconds = SKIPPED_SECONDS
    done = waiting_jobs[SKIPPED_JOBS[skip]]
    # whichever of the ranks that came gives up first ends the job
    text = (r"raised CollectiveError: %s waited %d s \(PYTAVLO_COLLECTIVE_TIMEOUT\) on rank \d for the other "
            r"ranks, which did not come to it" % (call, seconds))
    assert done.returncode not in (0, 124, 137) and re.search(text, done.stderr), (done.returncode, done.stdout,
                                                                                  done.stderr[-1500:])
    assert "went on" not in done.stdout
    assert "called it with nothing to reduce (an optimizer without parameters, a model without state)" in done.stderr
    assert ("left its empty reduction" in done.stdout) == (skip == "empty")
