import math

import numpy as np
import pytest

import pytavlo._core as _core
from pytavlo import dtype as D
from pytavlo.utils import initializer as I

CoreTensor = _core.Tensor


class _Recorder:
    """Stands in for a non-default backend: records every operation called on it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def op(*args):
            self.calls.append((name, args))
            return ("result", name)

        return op


@pytest.fixture
def other_backend(monkeypatch):
    rec = _Recorder()
    monkeypatch.setattr(I, "check_not_default_backend", lambda *a: True)
    monkeypatch.setattr(I, "get_backend", lambda *a: rec)
    return rec


class _FakeTensor:
    """A tensor that records its in-place fills."""

    def __init__(self, shape):
        self.shape = list(shape)
        self.data = ("data", tuple(shape))
        self.calls = []

    def fill_rand_uniform_with_bound_(self, a, b):
        self.calls.append(("uniform", a, b))
        return "filled"

    def fill_rand_normal_(self, m, s):
        self.calls.append(("normal", m, s))
        return "filled"

    def fill_(self, v):
        self.calls.append(("fill", v))
        return "filled"


def test_seed_round_trip():
    assert I.set_random_seed(1234) is None
    assert I.get_random_seed() == _core.tavlo.get_random_seed() == 1234
    a = np.array(I.normal((5,)))
    I.set_random_seed(1234)
    assert np.array_equal(a, np.array(I.normal((5,))))


def test_seed_reaches_other_backend(other_backend, monkeypatch):
    monkeypatch.setattr(I, "global_backend", other_backend)
    I.set_random_seed(7)
    assert other_backend.calls == [("set_random_seed", (7,))]


@pytest.mark.parametrize("fn,value", [(I.zeros, 0.0), (I.ones, 1.0)])
def test_constant_factories(fn, value):
    t = fn((2, 3))
    assert type(t) is CoreTensor and t.shape == [2, 3] and t.dtype == D.kfloat32 and t.device == _core.tavlo.DEV_CPU
    assert np.all(np.array(t) == value)


def test_default_dtype_read_at_call(default_f64):
    for fn in (I.empty, I.zeros, I.ones, I.normal, I.uniform, I.quantum_uniform, I.he_uniform, I.xavier_normal):
        assert fn((2, 3)).dtype == D.kfloat64
    assert I.uniform((2,), D.kfloat32).dtype == D.kfloat32


def test_distributions():
    I.set_random_seed(3)
    u = np.array(I.uniform((2000,)))
    q = np.array(I.quantum_uniform((2000,)))
    n = np.array(I.normal((2000,)), dtype=np.float64)
    assert u.min() >= 0 and u.max() <= 1 and u.max() > 0.9
    assert q.min() >= 0 and q.max() <= 2 * np.pi and q.max() > 6.0
    assert abs(n.mean()) < 0.1 and abs(n.std() - 1) < 0.1
    assert I.empty((4, 1)).shape == [4, 1]


@pytest.mark.parametrize(
    "call,expected",
    [
        (lambda: I.normal((4,), D.kfloat64), ("initializer_normal", ((4,), D.kfloat64, 0, 1))),
        (lambda: I.quantum_uniform((4,)), ("initializer_uniform", ((4,), D.kfloat32, 0, 6.283185307179586))),
        (lambda: I.uniform((2, 3)), ("initializer_uniform", ((2, 3), D.kfloat32, 0, 1))),
        (lambda: I.empty((2,)), ("initializer_empty", ((2,), D.kfloat32))),
        (lambda: I.zeros((2,)), ("initializer_zeros", ((2,), D.kfloat32))),
        (lambda: I.ones((2,)), ("initializer_ones", ((2,), D.kfloat32))),
        (lambda: I.xavier_normal([3, 4], None, 2), ("initializer_xavier_normal", ([3, 4], D.kfloat32, 2))),
        (lambda: I.xavier_uniform([3, 4]), ("initializer_xavier_uniform", ([3, 4], D.kfloat32, 1))),
        (lambda: I.he_normal((5,)), ("initializer_he_normal", ((5,), D.kfloat32, 0, "fan_in", "leaky_relu"))),
        (lambda: I.he_uniform((5,)),
         ("initializer_he_uniform", ((5,), D.kfloat32, math.sqrt(5), "fan_in", "leaky_relu"))),
    ],
)
def test_other_backend_receives_resolved_dtype(other_backend, call, expected):
    assert call() == ("result", expected[0])
    assert other_backend.calls == [expected]


def test_he_uniform_for_linear_checks_on_every_backend(other_backend):
    with pytest.raises(AssertionError):
        I.he_uniform_for_linear((3, 4, 5))
    with pytest.raises(ValueError, match="Mode fan_avg not supported"):
        I.he_uniform_for_linear([4, 3], mode="fan_avg")
    I.he_uniform_for_linear([64, 10])
    name, args = other_backend.calls[-1]
    assert name == "initializer_uniform" and args[0] == [64, 10] and args[3] == 0.12499999999999999


def test_fans():
    assert I._calculate_fan_in_and_fan_out([3, 4]) == (4, 3)
    assert I._calculate_fan_in_and_fan_out((16, 3, 5, 5)) == (75, 400)
    assert I._calculate_fan_in_and_fan_out([16, 3, 5, 5]) == (75, 400)
    for bad in [(5,), ()]:
        with pytest.raises(ValueError, match="fewer than 2 dimensions"):
            I._calculate_fan_in_and_fan_out(bad)
    assert I._calculate_correct_fan((16, 3, 5, 5), "FAN_OUT") == 400
    assert I._calculate_correct_fan((16, 3), "Fan_In") == 3
    with pytest.raises(ValueError) as e:
        I._calculate_correct_fan((5,), "fan_avg")
    assert str(e.value) == "Mode fan_avg not supported, please use one of ['fan_in', 'fan_out']"


@pytest.mark.parametrize(
    "args,gain",
    [
        (("conv_transpose3d",), 1),
        (("sigmoid",), 1),
        (("tanh",), 1.6666666666666667),
        (("relu", "anything"), 1.4142135623730951),
        (("leaky_relu",), 1.4141428569978354),
        (("leaky_relu", 0), 1.4142135623730951),
        (("leaky_relu", 0.2), 1.3867504905630728),
        (("leaky_relu", math.sqrt(5)), 0.5773502691896257),
    ],
)
def test_gain(args, gain):
    got = I.calculate_gain(*args)
    assert got == gain and type(got) is type(gain) or (isinstance(got, np.floating) and got == gain)


@pytest.mark.parametrize(
    "args,msg",
    [
        (("leaky_relu", True), "negative_slope True not a valid number"),
        (("leaky_relu", "0.2"), "negative_slope 0.2 not a valid number"),
        (("ReLU",), "Unsupported nonlinearity ReLU"),
        (("selu",), "Unsupported nonlinearity selu"),
    ],
)
def test_gain_errors(args, msg):
    with pytest.raises(ValueError) as e:
        I.calculate_gain(*args)
    assert str(e.value) == msg


def _capture(monkeypatch, factory):
    seen = []
    real = getattr(CoreTensor, factory)

    def spy(*args):
        seen.append(args)
        return real(*args)

    monkeypatch.setattr(CoreTensor, factory, spy)
    return seen


@pytest.mark.parametrize(
    "call,factory,lo,hi",
    [
        (lambda: I.he_uniform_for_linear([64, 10]), "randu", -0.12499999999999999, 0.12499999999999999),
        (lambda: I.he_uniform([10, 64]), "randu", -0.12499999999999999, 0.12499999999999999),
        (lambda: I.he_uniform_for_linear([64, 10], mode="fan_out"), "randu", -0.3162277660168379, 0.3162277660168379),
        (lambda: I.xavier_uniform([20, 30]), "randu", -0.34641016151377546, 0.34641016151377546),
        (lambda: I.he_normal((16, 3, 3, 3)), "randn", 0, 0.2721655269759087),
        (lambda: I.xavier_normal([20, 30], None, 2), "randn", 0, 0.4),
    ],
)
def test_variance_scaling_spreads(monkeypatch, call, factory, lo, hi):
    seen = _capture(monkeypatch, factory)
    t = call()
    assert type(t) is CoreTensor
    (shape, a, b, dev, dt), = seen
    assert (a, b) == (lo, hi) and dev == _core.tavlo.DEV_CPU and dt == D.kfloat32


def test_variance_scaling_edges(monkeypatch):
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        I.xavier_normal([0, 0])
    seen = _capture(monkeypatch, "randn")
    with pytest.warns(RuntimeWarning):
        t = I.he_normal([0, 5], mode="fan_out")
    assert t.shape == [0, 5] and np.isinf(seen[0][2])
    assert I.he_normal([3, 4], nonlinearity="relu", a=0.5).shape == [3, 4]
    with pytest.raises(ValueError, match="negative_slope True"):
        I.he_normal([3, 4], a=True)
    with pytest.raises(ValueError, match="fewer than 2"):
        I.he_uniform((5,))


def test_in_place_routing_default_backend():
    t = _FakeTensor([4, 9])
    assert I.he_uniform_(t) is None
    (kind, lo, hi), = t.calls
    assert kind == "uniform" and hi == -lo and abs(hi - 1 / 3) < 1e-15
    t = _FakeTensor([4, 9])
    assert I.he_normal_(t, mode="FAN_OUT") is None
    assert t.calls == [("normal", 0, np.sqrt(2.0) / np.sqrt(4))]
    t = _FakeTensor([6, 4, 3, 3])
    assert I.xavier_uniform_(t, 2) == "filled"
    a = 2.0 * np.sqrt(2.0 / (36 + 54)) * np.sqrt(3.0)
    assert t.calls == [("uniform", -a, a)]
    t = _FakeTensor([2, 2])
    assert I.constant_(t, 3) == "filled" and t.calls == [("fill", 3.0)] and type(t.calls[0][1]) is float
    assert I.normal_(t, 1, 2) == "filled" and t.calls[-1] == ("normal", 1.0, 2.0)
    assert I._no_grad_uniform_(t, 2, -2, generator=object()) == "filled" and t.calls[-1] == ("uniform", 2, -2)
    t = _FakeTensor([2, 2])
    assert I.uniform_(t) is None and I.ones_(t) is None and I.zeros_(t) is None and I.xavier_normal_(t) is None
    assert t.calls == [("uniform", 0, 1), ("fill", 1), ("fill", 0), ("normal", 0, np.sqrt(2.0 / 4))]


def test_in_place_routing_other_backend(other_backend):
    t = _FakeTensor([2, 2])
    assert I.constant_(t, 3) == ("result", "fill_")
    assert I.uniform_(t) == ("result", "uniform_")
    assert I.ones_(t) == ("result", "ones_")
    assert I.xavier_normal_(t) == ("result", "normal_")
    assert I.zeros_(t) is None and I.he_uniform_(_FakeTensor([5])) is None
    assert [c[0] for c in other_backend.calls] == ["fill_", "uniform_", "ones_", "normal_", "zeros_", "he_uniform_"]
    assert other_backend.calls[0] == ("fill_", (t.data, 3.0))
    assert t.calls == [("fill", 0)]  # zeros_ also fills through the tensor itself
    with pytest.raises(ValueError, match="fewer than 2"):
        I.xavier_normal_(_FakeTensor([5]))


@pytest.mark.parametrize("fn", [I.xavier_uniform_, I.xavier_normal_, I.he_normal_, I.he_uniform_])
def test_in_place_short_shape_leaves_tensor(fn):
    t = _FakeTensor([5])
    with pytest.raises(ValueError, match="fewer than 2 dimensions"):
        fn(t)
    assert t.calls == []


def test_in_place_zero_fans():
    with pytest.raises(ZeroDivisionError) as e:
        I.xavier_uniform_(_FakeTensor([0, 0]))
    assert str(e.value) == "float division"
    with pytest.raises(ZeroDivisionError) as e:
        I.xavier_normal_(_FakeTensor([0, 0]))
    assert str(e.value) == "float division by zero"


def test_constant_refuses_text():
    t = _FakeTensor([2])
    with pytest.raises(TypeError, match="Argument 'val' has incorrect type \\(expected float, got str\\)"):
        I.constant_(t, "x")
    with pytest.raises(TypeError, match="Argument 'gain' has incorrect type"):
        I.xavier_uniform_(_FakeTensor([2, 2]), "1")
    assert t.calls == []


def test_in_place_on_real_tensor():
    from pytavlo.tensor import QTensor

    t = QTensor(np.zeros((2, 3), dtype=np.float32))
    I.constant_(t, 3)
    assert np.all(t.to_numpy() == 3.0)
    I.zeros_(t)
    assert np.all(t.to_numpy() == 0.0)
    I.ones_(t)
    assert np.all(t.to_numpy() == 1.0) and t.shape == [2, 3] and t.dtype == D.kfloat32


def test_in_place_random_fills_on_real_tensor():
    from pytavlo.tensor import QTensor

    t = QTensor(np.zeros((40, 50), dtype=np.float32))
    I.he_uniform_(t)
    values = t.to_numpy()
    assert t.shape == [40, 50] and np.abs(values).max() <= 1 / np.sqrt(50) + 1e-6 and values.std() > 0
    I.normal_(t, 2.0, 0.5)
    values = t.to_numpy()
    assert abs(values.mean() - 2.0) < 0.1 and abs(values.std() - 0.5) < 0.1
    I.uniform_(t)
    values = t.to_numpy()
    assert values.min() >= 0 and values.max() <= 1


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: I.zeros(), "zeros() takes at least 1 positional argument (0 given)"),
        (lambda: I.normal((2,), None, 3), "normal() takes at most 2 positional arguments (3 given)"),
        (lambda: I.uniform((2,), scale=1), "uniform() got an unexpected keyword argument 'scale'"),
        (lambda: I.ones((2,), shape=(2,)), "ones() got multiple values for keyword argument 'shape'"),
        (lambda: I.set_random_seed(), "set_random_seed() takes exactly 1 positional argument (0 given)"),
        (lambda: I.get_random_seed(1), "get_random_seed() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_plain_initializer_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg
