"""What a torch user meets under the torch backend gives what the native backend gives: gradient
switches, slices, dtype rules, in-place initializers, gates fed with torch tensors, and one answer
to one mistake."""
import numpy as np
import pytest
import torch


def _on(backend_name, fn):
    from pytavlo.backends import set_backend

    set_backend(backend_name)
    try:
        return fn()
    finally:
        set_backend("pytavlo-ad")


def _both(fn):
    return _on("pytavlo-ad", fn), _on("torch", fn)


# ---- gradient switches --------------------------------------------------------------------------------
def _target_under(switch):
    from pytavlo.tensor import QTensor

    w = QTensor(np.array([0.5, -1.0]), requires_grad=True)
    x = QTensor(np.array([2.0, 3.0]))
    with switch():
        target = (w * x).sum() * 0.5
    loss = ((w * x).sum() - target) ** 2
    loss.backward()
    return w.grad.to_numpy()


@pytest.mark.parametrize("switch", ["no_grad", "set_grad_enabled(False)"])
def test_a_target_computed_without_grad_is_a_constant(switch):
    from pytavlo import tensor as T

    make = T.no_grad if switch == "no_grad" else (lambda: T.set_grad_enabled(False))
    native, on_torch = _both(lambda: _target_under(make))
    np.testing.assert_allclose(native, [-4.0, -6.0])
    np.testing.assert_allclose(on_torch, native)


def test_grad_switches_nest_and_restore_torch_grad_mode(torch_backend):
    from pytavlo.tensor import enable_grad, no_grad, set_grad_enabled

    seen = []
    with no_grad():
        seen.append(torch.is_grad_enabled())
        with enable_grad():
            seen.append(torch.is_grad_enabled())
        seen.append(torch.is_grad_enabled())

    @no_grad()
    def decorated():
        return torch.is_grad_enabled()

    seen.append(decorated())
    seen.append(torch.is_grad_enabled())
    set_grad_enabled(False)
    seen.append(torch.is_grad_enabled())
    set_grad_enabled(True)
    seen.append(torch.is_grad_enabled())
    assert seen == [False, True, False, False, True, False, True]


def test_a_parameter_is_written_in_place_under_no_grad(torch_backend):
    from pytavlo.nn import Linear
    from pytavlo.tensor import QTensor, no_grad

    layer = Linear(2, 1)
    with no_grad():
        layer.weights[0, 0] = 3.0
        layer.weights += 1
        out = layer(QTensor(np.ones((1, 2), np.float32)))
    assert layer.weights.to_numpy()[0, 0] == 4.0
    assert not out.requires_grad and out.data.grad_fn is None


# ---- slices and dtypes ------------------------------------------------------------------------------------
@pytest.mark.parametrize("write", ["iadd", "setitem"])
def test_writing_into_a_basic_slice_leaves_the_source_alone(write):
    from pytavlo.tensor import QTensor

    def go():
        a = QTensor(np.array([1.0, 2.0, 3.0]))
        b = a[1:]
        if write == "iadd":
            b += 1
        else:
            b[0] = 5.0
        c = a[0]
        c += 7
        return a.to_numpy(), b.to_numpy()

    native, on_torch = _both(go)
    np.testing.assert_array_equal(native[0], [1.0, 2.0, 3.0])
    for n, t in zip(native, on_torch, strict=True):
        np.testing.assert_array_equal(t, n)


def test_a_slice_keeps_the_gradient_road(torch_backend):
    from pytavlo.tensor import QTensor

    a = QTensor(np.array([1.0, 2.0, 3.0]), requires_grad=True)
    (a[1:] * a[1:]).sum().backward()
    np.testing.assert_array_equal(a.grad.to_numpy(), [0.0, 4.0, 6.0])


@pytest.mark.parametrize("values", [np.array([1, 2], np.int64), np.array([[1, 2], [4, 7]], np.int32),
                                    np.array([True, False, True])])
@pytest.mark.parametrize("op", ["mean", "var", "std"])
def test_integer_reductions_follow_the_native_dtype_rule(values, op):
    from pytavlo.tensor import QTensor

    def go():
        out = getattr(QTensor(values), op)()
        return out.to_numpy(), str(out.dtype)

    native, on_torch = _both(go)
    assert on_torch[1] == native[1]
    np.testing.assert_allclose(on_torch[0], native[0], rtol=1e-6)


# ---- in-place initializers ------------------------------------------------------------------------------
@pytest.mark.parametrize("name,check", [
    ("normal_", lambda a: a.std() > 0),
    ("xavier_normal_", lambda a: a.std() > 0),
    ("xavier_uniform_", lambda a: a.std() > 0),
    ("zeros_", lambda a: (a == 0).all()),
    ("ones_", lambda a: (a == 1).all()),
])
def test_in_place_initializers_fill_parameters(torch_backend, name, check):
    from pytavlo.nn.parameter import Parameter
    from pytavlo.utils import initializer

    p = Parameter([40, 30])
    before = p.data
    getattr(initializer, name)(p)
    assert p.data is before and p.requires_grad and p.data.grad_fn is None
    assert check(p.to_numpy())


# ---- gates ----------------------------------------------------------------------------------------------
def _gate_circuit(gate):
    from pytavlo.qnn.vqc import RING_CNOT, Corvane, MultiControlledX, Orvalith, rx, ry
    from pytavlo.tensor import QTensor

    x = QTensor(np.array([[0.3, -0.7, 1.1], [0.9, 0.4, -0.2]], np.float32), requires_grad=True)
    qm = Corvane(3)
    qm.reset_states(2)
    for q in range(3):
        ry(q_machine=qm, wires=q, params=x[:, q])
    if gate == "RING_CNOT":
        RING_CNOT(wires=[0, 1, 2])(q_machine=qm)
        RING_CNOT(wires=[2, 0, 1], use_dagger=True)(q_machine=qm)
    else:
        MultiControlledX(wires=[0, 1, 2], control_values=[1, 0])(q_machine=qm)
    rx(q_machine=qm, wires=2, params=x[:, 0])
    y = Orvalith(obs={"Z0": 1.0, "Z1 Z2": 0.5, "X2": 0.3})(q_machine=qm)
    y.sum().backward()
    return y.to_numpy(), x.grad.to_numpy()


@pytest.mark.parametrize("gate", ["RING_CNOT", "MultiControlledX"])
def test_multi_wire_fixed_gates_run_under_torch(gate):
    native, on_torch = _both(lambda: _gate_circuit(gate))
    for n, t in zip(native, on_torch, strict=True):
        np.testing.assert_allclose(t, n, atol=1e-6)


@pytest.mark.parametrize("source", ["parameter", "layer output"])
def test_gate_functions_take_torch_tensors_that_require_grad(torch_backend, source):
    from pytavlo.qnn.vqc import Corvane, Orvalith, crz, rx

    w = torch.nn.Parameter(torch.tensor([0.3, 1.2]))
    params = w if source == "parameter" else torch.nn.functional.linear(w, torch.eye(2))
    qm = Corvane(2)
    qm.reset_states(1)
    rx(q_machine=qm, wires=0, params=params[0:1])
    rx(q_machine=qm, wires=1, params=params[1:2])
    crz(q_machine=qm, wires=[0, 1], params=params[0:1])
    y = Orvalith(obs={"Z0": 1.0, "Z1": 1.0})(q_machine=qm)
    y.sum().backward()
    np.testing.assert_allclose(w.grad.numpy(), -np.sin([0.3, 1.2]), rtol=1e-5)



def test_results_read_as_torch_tensors_keep_the_graph_for_package_and_torch_inputs(torch_backend):
    # A measurement gives a package tensor, a module called with a torch tensor gives a torch tensor;
    # the road the README shows takes both to a torch tensor on the graph. `.data` of the second is
    # detached: the module's weights would get no gradient while the loss still falls.
    from pytavlo.nn import Linear
    from pytavlo.qnn.vqc import RY, Corvane, Orvalith
    from pytavlo.torch import unary_operators_preprocess as as_torch

    qm, rot, lin = Corvane(1), RY(has_params=True, trainable=True, wires=0), Linear(1, 1)
    qm.reset_states(1)
    rot(q_machine=qm)
    z = as_torch(Orvalith(obs={"Z0": 1.0})(q_machine=qm))
    out = lin(z)
    assert isinstance(out, torch.Tensor) and out.data.grad_fn is None and not out.data.requires_grad
    as_torch(out).sum().backward()
    angle, weight = next(rot.parameters()), dict(lin.named_parameters())["weights"]
    np.testing.assert_allclose(angle.grad.numpy().ravel(), -weight.detach().numpy().ravel()
                               * np.sin(angle.detach().numpy().ravel()), rtol=1e-5)
    np.testing.assert_allclose(weight.grad.numpy().ravel(), z.detach().numpy().ravel(), rtol=1e-6)

# ---- crossing set_backend ------------------------------------------------------------------------------
_CROSSING = "tensors and modules do not cross set_backend"


def test_native_tensors_and_modules_are_refused_under_torch_with_the_way_across():
    from pytavlo.backends import set_backend
    from pytavlo.nn import Linear
    from pytavlo.tensor import QTensor

    from pytavlo.nn.activation import ReLu

    a = QTensor(np.array([1.0, 2.0]))
    layer, relu = Linear(2, 1), ReLu()
    set_backend("torch")
    try:
        b = QTensor(np.array([1.0, 2.0]))
        for call in (lambda: a + b, lambda: b + a, lambda: b * a, lambda: a.sum(), lambda: b.reshape([1, 2]) @ a):
            with pytest.raises(TypeError, match="belongs to the native backend; " + _CROSSING):
                call()
        with pytest.raises(TypeError, match=r"this module \(Linear\) belongs to the native backend"):
            layer(b.reshape([1, 2]))
        assert relu(b - 1.5).to_numpy().tolist() == [0.0, 0.5]  # a module without tensors still computes
        # the conversion the message names works
        np.testing.assert_array_equal((QTensor(a.to_numpy()) + b).to_numpy(), [2.0, 4.0])
    finally:
        set_backend("pytavlo-ad")
    with pytest.raises(TypeError, match=r"this module \(Linear\) belongs to the torch backend"):
        _on("torch", lambda: Linear(2, 1))(QTensor(np.ones((1, 2), np.float32)))


def test_torch_tensors_in_native_arithmetic_are_refused_with_the_way_across():
    from pytavlo.tensor import QTensor

    a = QTensor(np.array([1.0, 2.0]))
    t = torch.tensor([1.0, 2.0])
    for call in (lambda: a + t, lambda: t + a, lambda: a - t, lambda: t - a, lambda: a * t, lambda: a / t):
        with pytest.raises(TypeError, match="belongs to the torch backend; " + _CROSSING):
            call()
    # plain and NumPy numbers stay scalars, and the conversion the message names works
    np.testing.assert_array_equal((a * np.float32(2) + 1).to_numpy(), [3.0, 5.0])
    np.testing.assert_array_equal((QTensor(t.detach().numpy()) + a).to_numpy(), [2.0, 4.0])


_TORCH_MADE_UNDER_NATIVE = {
    "native + torch": lambda n, t, t1: n + t,
    "torch + native": lambda n, t, t1: t + n,
    "native * one-element torch": lambda n, t, t1: n * t1,
    "one-element torch - native": lambda n, t, t1: t1 - n,
    "native / torch": lambda n, t, t1: n / t,
    "native == torch": lambda n, t, t1: n == t,
    "torch ** native": lambda n, t, t1: t**n,
    "torch.sum()": lambda n, t, t1: t.sum(),
    "torch.mean(0)": lambda n, t, t1: t.mean(0),
    "torch.max()": lambda n, t, t1: t.max(),
    "torch + 1": lambda n, t, t1: t + 1,
    "1 - torch": lambda n, t, t1: 1 - t,
    "torch * 2.5": lambda n, t, t1: t * 2.5,
    "torch ** 2": lambda n, t, t1: t**2,
    "-torch": lambda n, t, t1: -t,
    "torch.exp()": lambda n, t, t1: t.exp(),
    "torch > 0": lambda n, t, t1: t > 0,
    "torch @ native": lambda n, t, t1: t @ n,
    "torch.reshape": lambda n, t, t1: t.reshape([2, 1]),
    "torch[0]": lambda n, t, t1: t[0],
    "torch.astype": lambda n, t, t1: t.astype(n.dtype),
    "one-element torch.item()": lambda n, t, t1: t1.item(),
    "torch.dtype": lambda n, t, t1: t.dtype,
    "repr(torch)": lambda n, t, t1: repr(t),
    "native += torch": lambda n, t, t1: n.__iadd__(t),
}


@pytest.mark.parametrize("call", list(_TORCH_MADE_UNDER_NATIVE.values()), ids=list(_TORCH_MADE_UNDER_NATIVE))
def test_tensors_of_the_torch_backend_are_refused_back_under_native_with_the_way_across(call):
    from pytavlo.tensor import QTensor

    t, t1 = _on("torch", lambda: (QTensor(np.array([1.0, 2.0]), requires_grad=True), QTensor(np.array([4.0]))))
    n = QTensor(np.array([3.0, 5.0]))
    with pytest.raises(TypeError, match="this tensor belongs to the torch backend; " + _CROSSING):
        call(n, t, t1)
    np.testing.assert_array_equal(n.to_numpy(), [3.0, 5.0])
    # the conversion the message names works
    np.testing.assert_array_equal((QTensor(t.to_numpy()) + n).to_numpy(), [4.0, 7.0])


@pytest.mark.parametrize("direction", ["native to torch", "torch to native"])
def test_load_state_dict_takes_the_other_backends_state_dict(direction):
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear

    source, target = ("pytavlo-ad", "torch") if direction == "native to torch" else ("torch", "pytavlo-ad")
    state = _on(source, lambda: Linear(3, 2, dtype=kfloat64).state_dict())
    expected = {k: (v.numpy() if isinstance(v, torch.Tensor) else v.to_numpy()) for k, v in state.items()}

    def load():
        layer = Linear(3, 2, dtype=kfloat64)
        layer.load_state_dict(state)
        return {k: (v.detach().numpy() if isinstance(v, torch.Tensor) else v.to_numpy())
                for k, v in layer.state_dict().items()}

    loaded = _on(target, load)
    assert list(loaded) == list(expected)
    for k, v in expected.items():
        np.testing.assert_array_equal(loaded[k], v)


def test_gate_modules_built_under_one_backend_are_refused_under_the_other():
    from pytavlo.qnn.vqc import CNOT, RY, Corvane

    def gate():
        return RY(has_params=True, trainable=True, wires=0)

    native_gate, native_cnot = gate(), CNOT(wires=[0, 1])
    torch_gate = _on("torch", gate)
    machine = Corvane(2)
    machine.reset_states(1)
    with pytest.raises(TypeError, match=r"this module \(RY\) belongs to the torch backend; " + _CROSSING):
        torch_gate(q_machine=machine)

    def under_torch():
        machine = Corvane(2)
        machine.reset_states(1)
        native_cnot(q_machine=machine)  # a gate without tensors still computes
        with pytest.raises(TypeError, match=r"this module \(RY\) belongs to the native backend; " + _CROSSING):
            native_gate(q_machine=machine)

    _on("torch", under_torch)


# ---- one mistake, one answer ---------------------------------------------------------------------------
def _f32(values):
    from pytavlo.tensor import QTensor

    return QTensor(np.asarray(values, np.float32))


def _i64(values):
    from pytavlo.dtype import kint64
    from pytavlo.tensor import QTensor

    return QTensor(np.asarray(values, np.int64), dtype=kint64)


def _zeros():
    return _f32(np.zeros((2, 3)))


def _probability(wires):
    from pytavlo.qnn.vqc import Corvane, Probability

    qm = Corvane(2)
    qm.reset_states(1)
    return Probability(wires=wires)(qm)


def _loss(name, target, output, **options):
    import pytavlo.nn.loss as L

    return round(getattr(L, name)(**options)(target(), output()).item(), 5)


def _made(data, **kwargs):
    from pytavlo.tensor import QTensor

    t = QTensor(data, **kwargs)
    return t.shape, t.to_numpy().tolist()


def _overflowing_int8():
    from pytavlo.dtype import kint8

    return _made([300], dtype=kint8)


_MISTAKES = {
    # measurements of wires the machine does not have
    "Probability of wire 3 of 2": (lambda: _probability([3]), ValueError),
    "Probability of a repeated wire": (lambda: _probability([0, 0]), ValueError),
    # losses over elements: the target has the output's shape, the output a floating dtype
    "MSE of a [4] target and a [4, 1] output": (
        lambda: _loss("MeanSquaredError", lambda: _f32([0, 1, 2, 3]), lambda: _f32(np.ones((4, 1)))), ValueError),
    "MSE of an integer output": (lambda: _loss("MeanSquaredError", lambda: _f32([0, 1]), lambda: _i64([0, 1])),
                                 TypeError),
    "BCE of a [4] target and a [4, 1] output": (
        lambda: _loss("BinaryCrossEntropy", lambda: _f32([0, 1, 0, 1]), lambda: _f32(np.full((4, 1), 0.5))),
        ValueError),
    "BCE of an output above 1": (lambda: _loss("BinaryCrossEntropy", lambda: _f32([0, 1]), lambda: _f32([0.5, 1.5])),
                                 ValueError),
    # losses over classes: integer indices of the output's shape without the class axis, in range
    "CrossEntropyLoss of float class labels": (lambda: _loss("CrossEntropyLoss", lambda: _f32([0, 1]), _zeros),
                                               TypeError),
    "CrossEntropyLoss of a class out of range": (lambda: _loss("CrossEntropyLoss", lambda: _i64([0, 5]), _zeros),
                                                 IndexError),
    "NLL_Loss of a [2, 1] target": (lambda: _loss("NLL_Loss", lambda: _i64([[0], [1]]), _zeros), ValueError),
    "NLL_Loss of class probabilities": (lambda: _loss("NLL_Loss", lambda: _f32(np.full((2, 3), 1 / 3)), _zeros),
                                        ValueError),
    "SoftmaxCrossEntropy of a [2, 2] target": (
        lambda: _loss("SoftmaxCrossEntropy", lambda: _f32(np.zeros((2, 2))), _zeros), ValueError),
    "SoftmaxCrossEntropy smoothing 2": (
        lambda: _loss("SoftmaxCrossEntropy", lambda: _i64([0, 1]), _zeros, smoothing=2.0), ValueError),
    "SoftmaxCrossEntropy of an integer one-hot target": (
        lambda: _loss("SoftmaxCrossEntropy", lambda: _i64([[0, 1, 0]]), lambda: _f32([[0.1, 0.2, 0.3]])), "value"),
    # tensors made from data
    "QTensor of a 0-D array": (lambda: _made(np.array(3.0)), "value"),
    "QTensor of a Python number": (lambda: _made(2), "value"),
    "QTensor of 300 as int8": (_overflowing_int8, OverflowError),
    "QTensor of float16 data": (lambda: _made(np.zeros(2, np.float16)), TypeError),
}


def _answer(fn):
    """(exception kind, its message) of `fn`, or ("value", what it returned)."""
    try:
        return "value", fn()
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("mistake", list(_MISTAKES))
def test_one_mistake_gets_the_native_answer_under_torch(mistake):
    fn, kind = _MISTAKES[mistake]
    native, on_torch = _both(lambda: _answer(fn))
    assert native[0] is kind or native[0] == kind
    assert on_torch == native

