"""The parallel layers in one process (rank 0 of 1, no launcher): argument checks, conversions and
the collectives they issue, through a recording controller. The multi-process results are checked
under mpirun in tests/distributed/mpi/test_parallel_layers.py."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kfloat32, kfloat64
from pytavlo.nn import BatchNorm1d, Linear, Module
from pytavlo.tensor import QTensor

T = _core.Tensor


class Recorder:
    """A controller of one process that records its collectives."""

    def __init__(self):
        self.calls = []

    def get_size(self):
        return 1

    def all_reduce(self, tensor_, c_op="avg"):
        self.calls.append(("all_reduce", c_op, list(tensor_.shape)))

    def broadcast(self, tensor_, root=0):
        self.calls.append(("broadcast", root))

    def all_gather(self, tensor_):
        self.calls.append(("all_gather", list(tensor_.shape)))
        return QTensor(np.asarray(tensor_.data if isinstance(tensor_, QTensor) else tensor_)[None].copy())

    def all_gather_batch_first(self, tensor_):
        self.calls.append(("all_gather_batch_first", list(tensor_.shape)))
        return QTensor(np.asarray(tensor_.data if isinstance(tensor_, QTensor) else tensor_).copy())


@pytest.fixture(autouse=True)
def one_process(monkeypatch):
    monkeypatch.setenv("RANK", "0")
    monkeypatch.setenv("WORLD_SIZE", "1")


# ---- tensor-parallel layers -----------------------------------------------------------------------

@pytest.fixture
def layers():
    from pytavlo.distributed.tensor_parallel import ColumnParallelLinear, RowParallelLinear

    return ColumnParallelLinear, RowParallelLinear


@pytest.mark.parametrize("which, message", [(0, "ColumnParallelLinear hastrel  needs to be initialised! "),
                                            (1, "CommController for RowParallelLinear needs to be initialised! ")])
def test_a_controller_is_required(layers, which, message):
    with pytest.raises(ValueError) as err:
        layers[which](4, 2)
    assert str(err.value) == message


@pytest.mark.parametrize("which", [0, 1])
def test_layer_arguments(layers, which):
    cls = layers[which]
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        cls(4, 2, name=None, tp_comm=Recorder())
    for flag, has in [(0, False), ("", False), ("yes", True), (1, True)]:
        layer = cls(4, 2, use_bias=flag, tp_comm=Recorder())
        assert layer.use_bias is has and ("bias" in dict(layer.named_parameters())) == has
    layer = cls(4, 2, bias_initializer=lambda shape: np.full(shape, 0.25), name="tp", tp_comm=Recorder())
    np.testing.assert_array_equal(layer.bias.to_numpy(), np.full(2, 0.25))
    assert layer._linear.name == "tp" and layer.name == ""
    bound = 1 / np.sqrt(4)
    default = cls(4, 50, tp_comm=Recorder())
    assert np.all(np.abs(default.bias.to_numpy()) <= bound) and default.bias.to_numpy().std() > 0
    assert list(default.state_dict()) == ["weights", "bias"] and default.gather_output is False


@pytest.mark.parametrize("which", [0, 1])
def test_one_process_equals_linear_and_communicates_only_in_backward(layers, which):
    comm = Recorder()
    layer = layers[which](3, 2, dtype=kfloat64, tp_comm=comm)
    dense = Linear(3, 2, dtype=kfloat64)
    np.asarray(layer.weights.data)[...] = dense.weights.to_numpy()
    np.asarray(layer.bias.data)[...] = dense.bias.to_numpy()
    X = np.arange(6.0).reshape(2, 3)
    x, xd = QTensor(X, requires_grad=True), QTensor(X, requires_grad=True)
    y = layer(x)
    assert comm.calls == []
    np.testing.assert_allclose(y.to_numpy(), dense(xd).to_numpy(), atol=1e-12)
    y.sum().backward()
    dense(xd).sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), xd.grad.to_numpy(), atol=1e-12)
    assert comm.calls == [("all_gather_batch_first", [2, 3])] if which == 0 else [("all_reduce", "sum", [2, 3])]
    with pytest.raises(ValueError, match=r"expects an input \[batch, 3\], got shape \[2, 4\]"):
        layer(QTensor(np.zeros((2, 4))))


def test_divide():
    from pytavlo.distributed.tensor_parallel.utils import divide

    assert divide(12, 4) == 3
    with pytest.raises(ValueError, match="10 features cannot be split evenly over 4 processes"):
        divide(10, 4)


def test_native_linear_gradients():
    lin = _core.tavlo._Linear(3, True, "")
    rng = np.random.default_rng(0)
    w, x, g = rng.standard_normal((3, 4)), rng.standard_normal((5, 4)), rng.standard_normal((5, 3))
    for dim, want in [(0, g @ w), (1, g.T @ x), (2, g.sum(0))]:
        np.testing.assert_allclose(np.asarray(lin._backward(T(w), None, T(x), T(g), dim)), want, atol=1e-12)
    with pytest.raises(ValueError, match="the weight has 4 output rows, the layer 3"):
        lin._backward(T(w.T.copy()), None, T(x[:, :3].copy()), T(g), 0)
    with pytest.raises(ValueError, match="the output gradient must have shape"):
        lin._backward(T(w), None, T(x), T(g[:, :2].copy()), 0)
    with pytest.raises(ValueError, match="dim must be 0"):
        lin._backward(T(w), None, T(x), T(g), 3)
    with pytest.raises(ValueError, match="the layer has no bias"):
        _core.tavlo._Linear(3, False, "")._backward(T(w), None, T(x), T(g), 2)


# ---- data-parallel wrappers -----------------------------------------------------------------------

class Net(Module):
    def __init__(self):
        super().__init__()
        self.a = Linear(2, 2)

    def forward(self, x):
        return self.a(x)


def test_data_parallel_constructor_converts_and_hands_everything_to_init_helper(monkeypatch):
    from pytavlo.distributed.dp import dp, fellgarth

    seen = []
    monkeypatch.setattr(dp, "init_helper", lambda *args: seen.append(args))
    monkeypatch.setattr(fellgarth, "init_helper", lambda *args: seen.append(args))
    net, comm = Net(), Recorder()
    for cls in (dp.DataParallelLayer, fellgarth.DataParallelVQCLayer):
        layer = cls(comm, net, "n", 1, 1000.9, 2.0, 0, [0])
        assert layer.name == "n"
        # the options are checked and taken by their truth in init_helper
        assert seen[-1][1:] == (comm, net, "n", 1, 1000, 2, 0, [0])
        assert type(seen[-1][5]) is int and seen[-1][0] is layer
    for bad, match in [(dict(bucket_bytes_cap="25"), "bucket_bytes_cap"), (dict(name=None), "'name'")]:
        with pytest.raises(TypeError, match=match):
            dp.DataParallelLayer(comm, net, **bad)


@pytest.mark.parametrize("options, kind, message", [
    # a text's truth would turn the option on: "no" on one process only made the processes' layers differ
    (dict(use_bucket_cpp_allreduce="no"), TypeError,
     "Argument 'use_bucket_cpp_allreduce' has incorrect type (expected bool, got str)"),
    (dict(find_unused_parameters="False"), TypeError,
     "Argument 'find_unused_parameters' has incorrect type (expected bool, got str)"),
    (dict(use_bucket_cpp_allreduce=True, gradient_as_bucket_view=""), TypeError,
     "Argument 'gradient_as_bucket_view' has incorrect type (expected bool, got str)"),
    (dict(use_bucket_cpp_allreduce=True, bucket_bytes_cap=-1), ValueError,
     "bucket_bytes_cap must be a number of bytes, 0 or more, got -1"),
    (dict(use_bucket_cpp_allreduce=1, first_bucket_bytes_cap=-5), ValueError,
     "first_bucket_bytes_cap must be a number of bytes, 0 or more, got -5"),
])
def test_data_parallel_options_are_refused_before_any_collective(options, kind, message):
    from pytavlo.distributed.dp.dp import DataParallelLayer
    from pytavlo.distributed.dp.fellgarth import DataParallelVQCLayer

    for cls in (DataParallelLayer, DataParallelVQCLayer):
        comm = Recorder()
        with pytest.raises(kind) as refused:
            cls(comm, Net(), **options)
        assert str(refused.value) == message and comm.calls == []


def test_data_parallel_options_other_than_texts_are_taken_by_their_truth():
    from pytavlo.distributed.dp.dp import DataParallelLayer

    layer = DataParallelLayer(Recorder(), Net(), find_unused_parameters=1, use_bucket_cpp_allreduce=0,
                              bucket_bytes_cap=-1)  # the caps of the per-parameter road are unused
    assert layer._find_unused_parameters is True and not hasattr(layer, "_reducer")


def test_data_parallel_forward_without_and_with_a_reducer():
    from pytavlo.distributed.dp.dp import DataParallelLayer

    class Plain(Module):
        def forward(self, x):
            return x  # whatever the model returns

    layer = DataParallelLayer(Recorder(), Plain())
    marker = object()
    assert layer(marker) is marker and layer.prepare_for_backward([1]) is None and layer.finalize_backward() is None

    class Reducer:
        def __init__(self):
            self.prepared = []

        def prepare_for_backward(self, outputs):
            self.prepared.append(outputs)

    layer._reducer = Reducer()
    out = layer(QTensor([1.0, 2.0]).data)  # a core tensor comes back as a QTensor
    assert isinstance(out, QTensor) and layer._reducer.prepared[0][0] is out.data
    layer._reducer = None  # present, though null
    with pytest.raises(AttributeError):
        layer(QTensor([1.0]))


def test_per_parameter_reductions_average_each_trainable_gradient_after_backward():
    from pytavlo.distributed.dp.dp import DataParallelLayer

    comm = Recorder()
    net = Net()
    net.a.bias.requires_grad = False
    layer = DataParallelLayer(comm, net)
    assert layer._module_parameters == net.parameters() and not hasattr(layer, "_reducer")
    layer(QTensor(np.ones((3, 2), np.float32))).sum().backward()
    assert comm.calls == [("all_reduce", "avg", [2, 2])]


# ---- flat gradient buffer -------------------------------------------------------------------------

def test_flat_buffer_layout_and_chunks():
    from pytavlo.distributed.rushworth import (BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE, all_grad_all_reduce,
                                               post_grad_all_reduce)

    assert BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE == 1232896
    comm = Recorder()
    frozen = QTensor(np.ones(3))
    assert post_grad_all_reduce([frozen]) is None and all_grad_all_reduce(comm, None) is None and comm.calls == []
    a, c = QTensor(np.ones((2, 3)), requires_grad=True), QTensor(np.ones(4), requires_grad=True)
    buf = post_grad_all_reduce((a, frozen, c))
    assert buf.shape == [10] and a.grad.shape == [2, 3] and frozen.grad is None
    ((a * 2.0).sum() + (c * 3.0).sum()).backward()
    np.testing.assert_array_equal(buf.to_numpy(), [2.0] * 6 + [3.0] * 4)
    all_grad_all_reduce(comm, buf)
    assert comm.calls == [("all_reduce", "sum", [10])]
    big = QTensor(np.zeros(BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE + 1, np.float32), requires_grad=True)
    comm.calls.clear()
    all_grad_all_reduce(comm, post_grad_all_reduce([big]))
    assert comm.calls == [("all_reduce", "sum", [BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE]), ("all_reduce", "sum", [1])]
    with pytest.raises(AssertionError):
        post_grad_all_reduce([a, QTensor(np.ones(2, np.float32), requires_grad=True)])


def test_flat_buffer_rebinds_only_the_gradients_dropped(monkeypatch):
    from pytavlo.distributed import rushworth

    a, c = QTensor(np.ones((2, 3)), requires_grad=True), QTensor(np.ones(4), requires_grad=True)
    buf = rushworth.post_grad_all_reduce((a, c))
    spans = []
    real_span = rushworth._span
    monkeypatch.setattr(rushworth, "_span", lambda *args: spans.append(args[1:]) or real_span(*args))
    for step in range(2):
        ((a * 2.0).sum() + (c * 3.0).sum()).backward()
        rushworth._rebind_gradients(buf)
        # the views are intact after a backward: nothing is copied or bound again
        assert spans == [], step
    c.grad = None  # what zero_grad() does by default
    (c * 5.0).sum().backward()
    rushworth._rebind_gradients(buf)
    assert spans == [(6, 4)]
    np.testing.assert_array_equal(buf.to_numpy(), [4.0] * 6 + [5.0] * 4)


@pytest.mark.parametrize("clear", ["optimizer", "module", "module zeros"])
@pytest.mark.parametrize("opt_name", ["Adam", "SGD"])
def test_flat_buffer_leaves_a_frozen_parameter_where_one_process_leaves_it(clear, opt_name):
    # a layer trained over the buffer (one process: the sum is the local gradient) and the same layer
    # trained without it take the same steps while its weight is frozen for two steps, then unfrozen
    from pytavlo import optim
    from pytavlo.distributed.rushworth import all_grad_all_reduce, post_grad_all_reduce

    x = QTensor(np.random.default_rng(0).normal(size=(4, 3)))
    runs = []
    for with_buffer in (False, True):
        layer = Linear(3, 2, weight_initializer=lambda shape, **_: QTensor(np.arange(6.0).reshape(2, 3) / 10),
                       bias_initializer=lambda shape, **_: QTensor(np.array([0.5, -0.5])), dtype=kfloat64)
        opt = getattr(optim, opt_name)(layer.parameters(), lr=0.1, **({"momentum": 0.9} if opt_name == "SGD" else {}))
        buf = post_grad_all_reduce(layer.parameters()) if with_buffer else None
        frozen_at = []
        for step in range(7):
            layer.weights.requires_grad = step not in (3, 4)
            if clear == "optimizer":
                opt.zero_grad()
            else:
                layer.zero_grad(set_to_none=clear == "module")
            ((layer(x) * layer(x)).sum()).backward()
            all_grad_all_reduce(Recorder(), buf)
            if step in (3, 4):
                assert layer.weights.grad is None, step
                frozen_at.append(layer.weights.to_numpy().copy())
            opt.step()
        np.testing.assert_array_equal(frozen_at[0], frozen_at[1])
        runs.append([p.to_numpy() for p in layer.parameters()])
    for plain, over_buffer in zip(*runs, strict=True):
        np.testing.assert_allclose(over_buffer, plain, rtol=1e-12, atol=1e-12)


# ---- synchronized batch norm ----------------------------------------------------------------------

def sync_bn(*args, **kwargs):
    from pytavlo.distributed.syncbatchnorm.plovet import SyncBatchNorm

    return SyncBatchNorm(*args, **kwargs)


def test_sync_batch_norm_arguments():
    bn = sync_bn(Recorder(), 4.7, 1, affine=0)
    assert bn.channel_num == 4 and bn.momentum == 1.0 and type(bn.momentum) is float and bn.affine is False
    assert bn.gamma is None and bn.world_size == 1
    assert sync_bn(None, 2).world_size == 1
    for bad, match in [(dict(channel_num="4"), "'channel_num'"), (dict(channel_num=2, name=None), "'name'")]:
        with pytest.raises(TypeError, match=match):
            sync_bn(None, **bad)


@pytest.mark.parametrize("comm", [None, "recorder"])
@pytest.mark.parametrize("affine", [True, False])
def test_one_process_equals_batch_norm(comm, affine):
    ctrl = Recorder() if comm else None
    bn, ref = sync_bn(ctrl, 3, affine=affine, dtype=kfloat64).train(), BatchNorm1d(3, affine=affine,
                                                                                    dtype=kfloat64).train()
    X = np.random.default_rng(1).standard_normal((5, 3, 2, 2))
    x, xr = QTensor(X, requires_grad=True), QTensor(X, requires_grad=True)
    y, yr = bn(x), ref(xr)
    assert y.shape == [5, 3, 2, 2]
    np.testing.assert_allclose(y.to_numpy(), yr.to_numpy(), atol=1e-12)
    (y * y).sum().backward()
    (yr * yr).sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), xr.grad.to_numpy(), atol=1e-10)
    np.testing.assert_allclose(bn.global_variance.to_numpy(), ref.global_variance.to_numpy(), atol=1e-14)
    if ctrl is not None:  # one gather of 2K + 1 values in forward, one all-reduce of 2K in backward
        assert ctrl.calls == [("all_gather", [7]), ("all_reduce", "sum", [6])]


def test_sync_batch_norm_refusals():
    bn = sync_bn(None, 4).train()
    with pytest.raises(ValueError) as err:
        bn(QTensor(np.ones((1, 4), np.float32)))
    assert str(err.value) == "Expected more than 1 value per channel when training, got input size 1"
    with pytest.raises(ValueError, match="got input size 1"):
        bn(QTensor(np.ones((1, 4, 1), np.float32)))
    with pytest.raises(IndexError):
        bn(QTensor(np.ones(4, np.float32)))


def test_gathered_statistics_with_no_data_leave_the_running_statistics():
    rm, rv = T(np.zeros(2)), T(np.ones(2))
    empty = T(np.zeros((0, 2)))
    mean, invstd = _core.tavlo.batch_norm_gather_stats_with_counts(T(np.zeros((0, 2, 1))), empty, empty, rm, rv,
                                                                   0.1, 1e-5, T(np.zeros(0)))
    np.testing.assert_array_equal(np.asarray(mean), [0.0, 0.0])
    np.testing.assert_array_equal(np.asarray(invstd), [0.0, 0.0])
    np.testing.assert_array_equal(np.asarray(rm), [0.0, 0.0])
    np.testing.assert_array_equal(np.asarray(rv), [1.0, 1.0])
    with pytest.raises(ValueError, match="one count per gathered row"):
        _core.tavlo.batch_norm_gather_stats_with_counts(T(np.zeros((1, 2, 1))), T(np.zeros((1, 2))),
                                                        T(np.ones((1, 2))), rm, rv, 0.1, 1e-5, T(np.ones(2)))


def test_counts_take_the_type_of_the_running_statistics():
    bn = sync_bn(None, 2, dtype=kfloat32).train()
    y = bn(QTensor(np.arange(8.0).reshape(4, 2)))  # a float64 input, float32 running statistics
    ref = BatchNorm1d(2, dtype=kfloat32).train()
    ref(QTensor(np.arange(8.0, dtype=np.float32).reshape(4, 2)))
    np.testing.assert_allclose(bn.global_variance.to_numpy(), ref.global_variance.to_numpy(), rtol=1e-6)
    assert y.dtype == kfloat64


def test_the_data_parallel_layers_explain_their_arguments_and_steps():
    import inspect

    from pytavlo.distributed.dp.dp import DataParallelLayer
    from pytavlo.distributed.dp.fellgarth import DataParallelVQCAdjointLayer, DataParallelVQCLayer

    for cls in (DataParallelLayer, DataParallelVQCLayer, DataParallelVQCAdjointLayer):
        for name in ("__init__", "forward", "prepare_for_backward", "finalize_backward"):
            assert getattr(cls, name).__doc__, (cls.__name__, name)
        init = inspect.getdoc(cls.__init__)
        for arg in list(inspect.signature(cls.__init__).parameters)[1:]:
            assert "`%s`" % arg in init or arg + ":" in init, (cls.__name__, arg)
        assert "finalize_backward()" in inspect.getdoc(cls), cls.__name__
    text = inspect.getdoc(DataParallelLayer)
    for rule in ("accumulate as in a single process", "Before `finalize_backward()` a gradient is not to be read"):
        assert rule in text
