"""What a torch user meets under the torch backend gives what the native backend gives: gradient
switches, slices, dtype rules, in-place initializers, gates fed with torch tensors, and one answer
to one mistake."""
import re

import numpy as np
import pytest
import torch

from tests.torch.conftest import on_backend as _on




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



@pytest.mark.parametrize("obs", [{"Z0": 1.0}, {"Z0 Z1": -0.5}, {"X0": 1.0, "Z1": 0.5}, None],
                         ids=["Z0", "Z0 Z1", "X0 + Z1", "probabilities"])
def test_measurements_under_torch_inference_mode_give_the_no_grad_values(torch_backend, obs):
    from pytavlo.qnn.vqc import CNOT, Corvane, Orvalith, Probability, rx, ry
    from pytavlo.torch import unary_operators_preprocess as as_torch

    angles = torch.tensor([[0.3, -1.2], [2.1, 0.4], [-0.8, 1.7]])
    measure = Probability(wires=[0, 1]) if obs is None else Orvalith(obs=obs)

    def run():
        qm = Corvane(2)
        qm.reset_states(3)
        ry(q_machine=qm, wires=0, params=angles[:, 0])
        rx(q_machine=qm, wires=1, params=angles[:, 1])
        CNOT(wires=[0, 1])(q_machine=qm)
        return as_torch(measure(q_machine=qm))

    with torch.no_grad():
        expected = run()
    with torch.inference_mode():
        got = run()
    assert torch.equal(got, expected)

def _empty_operator_caches():
    """Empties the process-wide caches of gate operators, signs and eigenvalues, so the next call
    makes them anew (as the first call of a program does)."""
    from pytavlo.backends import cache_manager
    from pytavlo.qnn.vqc.common import utils
    from pytavlo.qnn.vqc.sv.torch import _direct
    from pytavlo.torch import _quantum_hooks

    cache_manager.clear_all()
    for cache in (utils._fixed_cache, utils._cnot_orders, utils._x_ops, utils._double_matrices,
                  _quantum_hooks._z_signs, _direct._constants):
        cache.clear()


def test_cnot_orders_and_z_signs_kept_within_their_byte_bounds(torch_backend, monkeypatch):
    # many wire pairs of one register: the CNOT orders were kept per pair (2^n indices each, n(n-1) of
    # them, gigabytes for a register of 20 wires) and the Z signs up to 1024 words; past the bytes
    # allowed the kept ones go, and every value stays right
    import itertools

    from pytavlo.qnn.vqc import Corvane, Orvalith, cnot, ry
    from pytavlo.qnn.vqc.common import utils
    from pytavlo.torch import _quantum_hooks, unary_operators_preprocess as as_torch

    n = 6
    orders, signs = 3 * 8 << n, 3 * 4 << n  # three int64 orders, three float32 sign vectors
    monkeypatch.setattr(utils, "_CNOT_ORDERS_BYTES", orders)
    monkeypatch.setattr(utils, "_cnot_orders", {})
    monkeypatch.setattr(_quantum_hooks, "_Z_SIGNS_BYTES", signs)
    monkeypatch.setattr(_quantum_hooks, "_z_signs", {})
    angles = np.linspace(0.3, 1.5, n)
    qm = Corvane(n)
    for i, j in list(itertools.permutations(range(n), 2))[:10] * 2:
        qm.reset_states(1)
        for q in range(n):
            ry(q_machine=qm, wires=q, params=torch.tensor([[angles[q]]], dtype=torch.float32))
        cnot(q_machine=qm, wires=[i, j])
        # the CNOT carries Z_j over to Z_i Z_j: <Z_i Z_j> after it is <Z_j> of the product state
        got = Orvalith(obs={f"Z{i} Z{j}": 1.0})(q_machine=qm)
        np.testing.assert_allclose(as_torch(got).detach().numpy(), [[np.cos(angles[j])]], atol=1e-6,
                                   err_msg=str((i, j)))
        held = [sum(t.numel() * t.element_size() for t in c.values())
                for c in (utils._cnot_orders, _quantum_hooks._z_signs)]
        assert held[0] <= orders and held[1] <= signs
    assert utils._cnot_orders and _quantum_hooks._z_signs

@pytest.mark.parametrize("case", ["rotations and Z", "rz and Z Z", "fixed gates and X + Y", "probabilities",
                                  "gate modules, complex128"])
def test_training_after_a_first_forward_under_inference_mode(torch_backend, case):
    # a first forward under torch.inference_mode used to leave inference tensors in the operator
    # caches, and every later forward that records gradients refused to run backward
    from pytavlo.dtype import kcomplex128, kfloat64
    from pytavlo.qnn.vqc import RY, Corvane, Orvalith, Probability, cnot, crx, cz, hadamard, paulix, rx, ry, rz, swap
    from pytavlo.torch import unary_operators_preprocess as as_torch

    double = case.endswith("complex128")
    dtype = torch.float64 if double else torch.float32
    x = torch.tensor([[0.3, -1.2], [2.1, 0.4]], dtype=dtype)
    gate = RY(has_params=True, trainable=True, wires=2, dtype=kfloat64) if double else None

    def loss(w):
        qm = Corvane(3, dtype=kcomplex128) if double else Corvane(3)
        qm.reset_states(2)
        ry(q_machine=qm, wires=0, params=x[:, 0])
        rx(q_machine=qm, wires=1, params=x[:, 1] * w[0])
        if case == "rz and Z Z":
            rz(q_machine=qm, wires=2, params=w[1])
        elif case == "fixed gates and X + Y":
            hadamard(q_machine=qm, wires=2)
            paulix(q_machine=qm, wires=1)
            cz(q_machine=qm, wires=[1, 2])
            swap(q_machine=qm, wires=[0, 2])
            crx(q_machine=qm, wires=[2, 0], params=w[1])
        elif gate is not None:
            gate(q_machine=qm)
            ry(q_machine=qm, wires=2, params=w[1])
        else:
            ry(q_machine=qm, wires=2, params=w[1])
        cnot(q_machine=qm, wires=[0, 1])
        measure = {"rz and Z Z": Orvalith(obs={"Z0 Z2": 1.0}),
                   "fixed gates and X + Y": Orvalith(obs={"X1": 0.5, "Y0": 0.3}),
                   "probabilities": Probability(wires=[0, 1])}.get(case, Orvalith(obs={"Z1": 1.0}))
        return (as_torch(measure(q_machine=qm)) ** 2).sum()

    def grad():
        w = torch.tensor([[0.7], [-0.4]], dtype=dtype, requires_grad=True)
        value = loss(w)
        value.backward()
        return value.detach(), w.grad

    _empty_operator_caches()
    expected = grad()
    _empty_operator_caches()
    with torch.inference_mode():
        loss(torch.tensor([[0.7], [-0.4]], dtype=dtype))
    got = grad()
    assert torch.equal(got[0], expected[0]) and torch.equal(got[1], expected[1])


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



@pytest.mark.parametrize("gate,wires,occupied", [("single_excitation", [0, 1], [0]),
                                                 ("double_excitation", [0, 1, 2, 3], [0, 1])])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_excitation_gate_functions_take_torch_tensors_that_require_grad(torch_backend, gate, wires, occupied, dtype):
    # from |10> or |1100> the excitation turns the occupations by theta/2: <Z0> = -cos(theta)
    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn.vqc import Corvane, Orvalith, paulix
    from pytavlo.qnn.vqc.common import brelvic

    w = torch.nn.Parameter(torch.tensor([0.7], dtype=dtype))
    qm = Corvane(4, dtype=kcomplex128)
    qm.reset_states(1)
    for wire in occupied:
        paulix(q_machine=qm, wires=wire)
    getattr(brelvic, gate)(q_machine=qm, wires=wires, params=w * 1.0)
    y = Orvalith(obs={"Z0": 1.0})(q_machine=qm)
    y.sum().backward()
    np.testing.assert_allclose(y.to_numpy().ravel(), [-np.cos(0.7)], rtol=1e-6)
    np.testing.assert_allclose(w.grad.numpy(), [np.sin(0.7)], rtol=1e-6)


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


# entries of a wider kind than the tensor they would go into: the imaginary part, the fraction, the
# integer would be lost in the copy
_NARROWING_ENTRIES = {
    "complex into a float weight": ("w", np.array([1.0 + 2.0j, 3.0 - 1.0j])),
    "float into an integer buffer": ("count", np.array([2.7])),
    "integer into a boolean buffer": ("mask", np.array([2, 0])),
}


@pytest.mark.parametrize("entry", list(_NARROWING_ENTRIES.values()), ids=list(_NARROWING_ENTRIES))
def test_load_state_dict_refuses_a_narrowing_entry_on_both_backends(entry):
    from pytavlo.nn import Module
    from pytavlo.nn.parameter import Parameter
    from pytavlo.tensor import QTensor

    key, value = entry

    class Held(Module):
        def __init__(self):
            super().__init__()
            self.w = Parameter((2,))
            self.register_buffer("count", QTensor(np.array([5])))
            self.register_buffer("mask", QTensor(np.array([True, True])))

    def load():
        model = Held()
        before = {k: np.array(v.detach().numpy() if isinstance(v, torch.Tensor) else v.to_numpy())
                  for k, v in model.state_dict().items()}
        state = dict(model.state_dict())
        state[key] = QTensor(value)
        with pytest.raises(RuntimeError, match='dtype mismatch for "' + key + '": cannot copy '):
            model.load_state_dict(state)
        after = {k: (v.detach().numpy() if isinstance(v, torch.Tensor) else v.to_numpy())
                 for k, v in model.state_dict().items()}
        for k, v in before.items():  # nothing copied, the refused entry's tensor kept its values
            np.testing.assert_array_equal(after[k], v)

    _both(load)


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



@pytest.mark.parametrize("copy_kind", ["deepcopy", "pickle"])
def test_a_native_model_copied_under_torch_is_refused_with_the_way_across(copy_kind):
    import copy
    import pickle

    from pytavlo.nn import Linear, Sequential
    from pytavlo.tensor import QTensor

    model = Sequential(Linear(2, 3), Linear(3, 1))
    blob = pickle.dumps(model)

    def under_torch():
        with pytest.raises(TypeError, match="belongs to the native backend; " + _CROSSING):
            again = copy.deepcopy(model) if copy_kind == "deepcopy" else pickle.loads(blob)
            again(QTensor(np.ones((1, 2), np.float32)))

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
    "QTensor of float16 data": (lambda: _made(np.zeros(2, np.float16)), TypeError,
                                r"dtype float16 is not one.*float32"),
    # layers: inputs of another size, rank or dtype than the layer's
    "Linear of 5 features into 3": (lambda: _layer("Linear", 3, 2)(_f32(np.ones((4, 5)))), ValueError),
    "Linear of a float64 input": (lambda: _layer("Linear", 3, 2)(_f64(np.ones((4, 3)))), TypeError),
    "Linear of an integer input": (lambda: _layer("Linear", 3, 2)(_i64(np.ones((4, 3)))), TypeError),
    "Conv2D of 4 channels into 3": (lambda: _layer("Conv2D", 3, 2, 2)(_f32(np.ones((1, 4, 5, 5)))), ValueError),
    "Conv2D of an unbatched [C, H, W] input": (lambda: _layer("Conv2D", 3, 2, 2)(_f32(np.ones((3, 5, 5)))), ValueError,
                                               r"expected a 4-D input \[N, C, H, W\], got shape \[3, 5, 5\]"),
    "Conv2D of a kernel larger than the input": (lambda: _layer("Conv2D", 3, 2, 7)(_f32(np.ones((1, 3, 5, 5)))),
                                                 ValueError),
    "Conv1D of an unbatched [C, L] input": (lambda: _layer("Conv1D", 3, 2, 2)(_f32(np.ones((3, 5)))), ValueError),
    "ConvT2D of an unbatched input": (lambda: _layer("ConvT2D", 3, 2, 2)(_f32(np.ones((3, 5, 5)))), ValueError),
    "BatchNorm1d of 5 features into 3": (lambda: _layer("BatchNorm1d", 3)(_f32(np.ones((4, 5)))), ValueError),
    "BatchNorm2d of 4 channels into 3": (lambda: _layer("BatchNorm2d", 3)(_f32(np.ones((2, 4, 2, 2)))), ValueError),
    "GroupNorm of 6 channels into 4": (lambda: _layer("GroupNorm", 2, 4)(_f32(np.ones((2, 6, 3)))), ValueError),
    "LayerNormNd of other trailing dims": (lambda: _layer("LayerNormNd", [2, 2])(_f32(np.ones((2, 2, 3)))),
                                           ValueError),
    "LayerNorm2d of samples of 12 values into 8": (lambda: _layer("LayerNorm2d", 8)(_f32(np.ones((2, 2, 2, 3)))),
                                                   ValueError),
    "RMSNorm of 8 values in rows of 3": (lambda: _layer("RMSNorm", 3)(_f32(np.ones((2, 4)))), ValueError),
    "MaxPool2D of a kernel larger than the input": (lambda: _layer("MaxPool2D", 7)(_f32(np.ones((1, 1, 5, 5)))),
                                                    ValueError),
    "MaxPool1D of a 1-D input": (lambda: _layer("MaxPool1D", 2)(_f32(np.ones(4))), ValueError),
    "Embedding of an index out of range": (lambda: _layer("Embedding", 4, 2)(_i64([1, 4])), IndexError),
    "Embedding of float indices": (lambda: _layer("Embedding", 4, 2)(_f32([0.0, 1.7])), TypeError),
    "Pixel_Shuffle of 3 channels by 2": (lambda: _layer("Pixel_Shuffle", 2)(_f32(np.ones((1, 3, 2, 2)))), ValueError),
    "functional_conv2d of a 1-D input": (lambda: _conv_fn(_f32(np.ones(4)), _f32(np.ones((2, 3, 2, 2)))),
                                         ValueError),
    "functional_conv2d of an unbatched input": (lambda: _conv_fn(_f32(np.ones((3, 4, 4))), _f32(np.ones((2, 3, 2, 2)))),
                                                ValueError),
    # tensor functions: shapes that do not fit
    "reshape [2, 3] to [4, 2]": (lambda: _tensor_fn("reshape", _zeros(), [4, 2]), ValueError),
    "reshape with two -1": (lambda: _zeros().reshape(-1, -1), ValueError),
    "view [2, 3] as [4, 2]": (lambda: _zeros().view(4, 2), ValueError),
    "matmul [2, 3] @ [2, 3]": (lambda: _tensor_fn("matmul", _zeros(), _zeros()), ValueError),
    "[2, 3] @ [2, 3]": (lambda: _zeros() @ _zeros(), ValueError),
    "matmul of batches 2 and 3": (lambda: _f32(np.ones((2, 2, 3))) @ _f32(np.ones((3, 3, 2))), ValueError),
    "matmul of a batch and a matrix": (lambda: _f32(np.ones((2, 2, 3))) @ _f32(np.ones((3, 4))), RuntimeError),
    "mv [2, 3] by [2]": (lambda: _tensor_fn("mv", _zeros(), _f32([1, 2])), ValueError),
    "concatenate [2, 3] and [2, 4] on axis 0": (lambda: _tensor_fn("concatenate", [_zeros(), _f32(np.ones((2, 4)))]),
                                                ValueError),
    "stack [2, 3] and [2, 4]": (lambda: _tensor_fn("stack", [_zeros(), _f32(np.ones((2, 4)))]), ValueError),
    "concatenate float32 and float64": (lambda: _tensor_fn("concatenate", [_zeros(), _f64(np.ones((2, 3)))]),
                                        TypeError),
    "[2, 3] + [2, 4]": (lambda: _zeros() + _f32(np.ones((2, 4))), ValueError),
    "[2, 3] * [4]": (lambda: _zeros() * _f32(np.ones(4)), ValueError),
    "[2, 3] < [3, 3]": (lambda: _zeros() < _f32(np.ones((3, 3))), ValueError),
    "[3] += [2, 3]": (lambda: _f32(np.ones(3)).__iadd__(_zeros()), ValueError),
    "broadcast_to [2, 3] to [2, 4]": (lambda: _tensor_fn("broadcast_to", _zeros(), [2, 4]), ValueError),
    "permute with a repeated axis": (lambda: _tensor_fn("permute", _zeros(), [0, 0]), ValueError),
    "permute of 2 axes of 3": (lambda: _tensor_fn("permute", _f32(np.ones((2, 3, 4))), [0, 1]), ValueError),
    "flip of a repeated axis": (lambda: _tensor_fn("flip", _zeros(), [0, 0]), ValueError),
    "tile by -1": (lambda: _tensor_fn("tile", _zeros(), [-1, 1]), ValueError),
    "pad2d of a 1-D tensor": (lambda: _tensor_fn("pad2d", _f32(np.ones(3)), (1, 1, 1, 1)), ValueError),
    "index_select of index 3 of 3": (lambda: _tensor_fn("index_select", _zeros(), 1, _i64([3])), IndexError),
    "index_select of a float index": (lambda: _tensor_fn("index_select", _zeros(), 1, _f32([1.0])), IndexError),
    "[2, 3][[0, 7]]": (lambda: _zeros()[[0, 7]], IndexError),
    "[2, 3][0, 0, 0]": (lambda: _zeros()[0, 0, 0], ValueError),
    "[2, 3][0] = [4]": (lambda: _zeros().__setitem__(0, _f32(np.ones(4))), ValueError),
    "diag of a 3-D tensor": (lambda: _tensor_fn("diag", _f32(np.ones((2, 2, 2)))), ValueError),
    "trace of a 1-D tensor": (lambda: _tensor_fn("trace", _f32(np.ones(3))), ValueError),
    "eigvalsh of a [2, 3] matrix": (lambda: _tensor_fn("eigvalsh", _zeros()), ValueError),
    "sin of booleans": (lambda: _tensor_fn("sin", _made_bool()), TypeError),
    "log_softmax of integers": (lambda: _tensor_fn("log_softmax", _i64([1, 2])), TypeError),
    "zeros of a negative size": (lambda: _tensor_fn("zeros", [-1, 2]), ValueError),
    "eye of size -1": (lambda: _tensor_fn("eye", -1), ValueError),
    "arange of step 0": (lambda: _tensor_fn("arange", 0, 5, 0), ValueError),
    "arange from 5 up to 0": (lambda: _tensor_fn("arange", 5, 0, 1).shape, "value"),
    "multinomial of a negative weight": (lambda: _tensor_fn("multinomial", _f32([-1.0, 2.0]), 1), ValueError),
    "pad_sequence of [2, 3] and [2, 4]": (lambda: _tensor_fn("pad_sequence", [_zeros(), _f32(np.ones((2, 4)))]),
                                          ValueError),
    "pack_pad_sequence of length 4 of 3": (lambda: _tensor_fn("pack_pad_sequence", _f32(np.ones((3, 2, 1))), [4, 1]),
                                           ValueError),
    "split of a [4, 2] tensor by 2.0": (lambda: _tensor_fn("split", _f32(np.ones((4, 2))), 2.0), TypeError,
                                        r"split: sizes must be an integer.*got float"),
    # optimizers: hyper-parameters of another type or out of range
    "Adam of beta1 1.5": (lambda: _optimizer("Adam", beta1=1.5), ValueError, r"Invalid beta1 value: 1\.5"),
    "Adam of beta2 1": (lambda: _optimizer("Adam", beta2=1.0), ValueError, "beta2"),
    "AdamW of beta1 -0.1": (lambda: _optimizer("AdamW", beta1=-0.1), ValueError, "beta1"),
    "Adamax of beta2 1.5": (lambda: _optimizer("Adamax", beta2=1.5), ValueError, "beta2"),
    "RMSProp of beta 1": (lambda: _optimizer("RMSProp", beta=1.0), ValueError, "beta"),
    "Adam of beta1 set to 1 later": (lambda: setattr(_optimizer("Adam"), "beta1", 1.0), ValueError, "beta1"),
    "a group of Adam with beta1 2": (lambda: _optimizer("Adam", group={"beta1": 2.0}), ValueError, "beta1"),
    "SGD of lr '0.1'": (lambda: _optimizer("SGD", lr="0.1"), TypeError, r"SGD: lr must be a real number, got str"),
    "Adagrad of epsilon None": (lambda: _optimizer("Adagrad", epsilon=None), TypeError, "epsilon"),
    # every learning rate and epsilon: a finite number, not negative
    "SGD of lr -1": (lambda: _optimizer("SGD", lr=-1), ValueError,
                     r"^Invalid learning rate: -1 \(SGD takes a finite lr, not negative\)$"),
    "SGD of lr inf": (lambda: _optimizer("SGD", lr=float("inf")), ValueError, r"^Invalid learning rate: inf \(SGD"),
    "Adam of lr -1": (lambda: _optimizer("Adam", lr=-1), ValueError, r"^Invalid learning rate: -1 \(Adam"),
    "Adam of epsilon -1e-8": (lambda: _optimizer("Adam", epsilon=-1e-8), ValueError,
                              r"^Invalid epsilon value: -1e-08 \(Adam takes a finite epsilon, not negative\)$"),
    "Adam of lr set to nan later": (lambda: setattr(_optimizer("Adam"), "lr", float("nan")), ValueError,
                                    r"^Invalid learning rate: nan"),
    "AdamW of epsilon inf": (lambda: _optimizer("AdamW", epsilon=float("inf")), ValueError, "epsilon value: inf"),
    "Adagrad of lr nan": (lambda: _optimizer("Adagrad", lr=float("nan")), ValueError, r"^Invalid learning rate: nan"),
    "Adamax of epsilon -1": (lambda: _optimizer("Adamax", epsilon=-1), ValueError, "epsilon value: -1"),
    "Adadelta of lr -0.5": (lambda: _optimizer("Adadelta", lr=-0.5), ValueError, "learning rate: -0.5"),
    "RMSProp of epsilon nan": (lambda: _optimizer("RMSProp", epsilon=float("nan")), ValueError, "epsilon value: nan"),
    "a group of SGD with lr -1": (lambda: _optimizer("SGD", group={"lr": -1}), ValueError, "learning rate: -1"),
    # losses
    "BinaryCrossEntropy of a target 2": (lambda: _bce([2.0, 0.0], [0.5, 0.5]), ValueError,
                                         "^bce_loss: all elements of the target should be between 0 and 1$"),
    "BinaryCrossEntropy of a target NaN": (lambda: _bce([float("nan")], [0.5]), ValueError, "the target should"),
    "BinaryCrossEntropy of an output 2 and a target 2": (lambda: _bce([0.0, 2.0], [0.5, 2.0]), ValueError,
                                                         "the output should be between"),
}


def _bce(target, output):
    from pytavlo.nn.loss import BinaryCrossEntropy

    return BinaryCrossEntropy()(_f32(target), _f32(output)).item()


_LAYERS = {
    "Linear": "pytavlo.nn.linear", "Conv1D": "pytavlo.nn.conv", "Conv2D": "pytavlo.nn.conv",
    "ConvT2D": "pytavlo.nn.conv",
    "BatchNorm1d": "pytavlo.nn.thornwick", "BatchNorm2d": "pytavlo.nn.thornwick", "GroupNorm": "pytavlo.nn.fennimore",
    "LayerNorm2d": "pytavlo.nn.ambervale", "LayerNormNd": "pytavlo.nn.ambervale", "RMSNorm": "pytavlo.nn.tallisker",
    "MaxPool1D": "pytavlo.nn.pooling", "MaxPool2D": "pytavlo.nn.pooling", "Embedding": "pytavlo.nn.embedding",
    "Pixel_Shuffle": "pytavlo.nn.embedding", "Pixel_Unshuffle": "pytavlo.nn.embedding",
    "AvgPool2D": "pytavlo.nn.pooling", "LayerNorm1d": "pytavlo.nn.ambervale",
}


def _layer(name, *args):
    import importlib

    return getattr(importlib.import_module(_LAYERS[name]), name)(*args)


def _tensor_fn(name, *args):
    import pytavlo.tensor as T

    return getattr(T, name)(*args)


def _conv_fn(x, weight):
    from pytavlo.nn.functional import functional_conv2d

    return functional_conv2d(x, weight, None)


def _f64(values):
    from pytavlo.tensor import QTensor

    return QTensor(np.asarray(values, np.float64))


def _made_bool():
    from pytavlo.tensor import QTensor

    return QTensor(np.array([True, False]))


def _optimizer(name, group=None, **options):
    import pytavlo.optim as O
    from pytavlo.nn import Linear

    params = list(Linear(2, 1).parameters())
    return getattr(O, name)([dict(params=params, **group)] if group else params, **options)


def _answer(fn):
    """(exception kind, its message) of `fn`, or ("value", what it returned)."""
    try:
        return "value", fn()
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("mistake", list(_MISTAKES))
def test_one_mistake_gets_the_native_answer_under_torch(mistake):
    fn, kind, *text = _MISTAKES[mistake]
    native, on_torch = _both(lambda: _answer(fn))
    assert native[0] is kind or native[0] == kind, native
    assert on_torch == native
    if text:
        assert re.search(text[0], native[1]), native[1]



def test_a_package_tensor_given_to_a_core_tensor_method_is_refused_with_the_way_across():
    # a QTensor of one element was taken as a number (its value off the graph); of several, item() failed
    from pytavlo.tensor import QTensor, no_grad

    def go(n):
        q = QTensor(np.ones(3, np.float32), requires_grad=True)
        with no_grad():
            q.data.sub_(QTensor(np.ones(n, np.float32)) * 0.1)

    for n in (3, 1):
        with pytest.raises(TypeError, match=r"sub_: the operand is a QTensor.*other\.data"):
            go(n)
        with pytest.raises(TypeError, match="QTensor"):  # torch's own method names the argument too
            _on("torch", lambda n=n: go(n))


# ---- what computes on one backend computes on the other -------------------------------------------------
def _seeded(fn):
    def go():
        from pytavlo.utils.initializer import set_random_seed

        set_random_seed(3)
        return fn()

    return go


def _bn_of_float64():
    layer = _layer("BatchNorm1d", 3)
    out = layer(_f64(np.arange(12.0).reshape(4, 3) / 7))
    return out.to_numpy(), str(out.dtype), layer.global_mean.to_numpy(), layer.global_variance.to_numpy()


def _values(t):
    return t.to_numpy(), str(t.dtype)


_SAME_VALUES = {
    "LayerNorm2d of [N, C, H, W]": lambda: _values(_layer("LayerNorm2d", 8)(_f32(np.arange(16.0).reshape(2, 2, 2, 2)))),
    "RMSNorm of rows of 6 with normalized_shape [2, 3]": lambda: _values(
        _layer("RMSNorm", [2, 3])(_f32(np.arange(12.0).reshape(2, 6) / 5))),
    "Pixel_Shuffle by 2": lambda: _values(_layer("Pixel_Shuffle", 2)(_f32(np.arange(16.0).reshape(1, 4, 2, 2)))),
    "Pixel_Unshuffle by 2": lambda: _values(_layer("Pixel_Unshuffle", 2)(_f32(np.arange(16.0).reshape(1, 1, 4, 4)))),
    "adaptive_avg_pool2d to 2": lambda: _values(__import__("pytavlo.nn.functional", fromlist=["x"]).adaptive_avg_pool2d(
        _f32(np.arange(32.0).reshape(1, 2, 4, 4)), 2)),
    "BatchNorm1d of float64 data, float32 statistics": _bn_of_float64,
    "LayerNormNd of float64 data": lambda: _values(_layer("LayerNormNd", [2])(_f64([[1.0, 3.0], [2.0, 7.0]]))),
    "LayerNorm2d of an empty batch": lambda: _values(_layer("LayerNorm2d", 8)(_f32(np.ones((0, 2, 2, 2))))),
    "where of a float condition": lambda: _values(_tensor_fn("where", _f32([0.0, 2.0]), _f32([1, 2]), _f32([5, 6]))),
    "argmax of booleans": lambda: _made_bool().argmax().item(),
    "imaginary part of integers": lambda: _values(_tensor_fn("imag", _i64([1, 2]))),
    "Gelu of integers": lambda: _values(__import__("pytavlo.nn.activation", fromlist=["x"]).Gelu()(_i64([1, -2]))),
    "multinomial of 0 draws": lambda: _tensor_fn("multinomial", _f32(np.ones((2, 3))), 0).shape,
    "index_select of a boolean mask": lambda: _values(
        _tensor_fn("index_select", _f32(np.arange(6.0).reshape(2, 3)), 1, _made_bool_of([True, False, True]))),
}


def _made_bool_of(values):
    from pytavlo.tensor import QTensor

    return QTensor(np.array(values))


@pytest.mark.parametrize("road", list(_SAME_VALUES))
def test_what_the_native_backend_computes_computes_alike_under_torch(road):
    native, on_torch = _both(_seeded(_SAME_VALUES[road]))
    for n, t in zip(native if isinstance(native, tuple) else (native,),
                    on_torch if isinstance(on_torch, tuple) else (on_torch,), strict=True):
        if isinstance(n, np.ndarray):
            np.testing.assert_allclose(t, n, rtol=1e-5, atol=1e-6)
        else:
            assert t == n


def test_asking_the_native_backend_leaves_other_threads_on_torch(torch_backend):
    # while one thread's failed call runs again on the native backend, the package's modules hand
    # that thread the native backend; another thread computing beside it keeps the torch backend
    import threading

    import pytavlo.tensor.tensor as tensor_module
    from pytavlo.tensor import QTensor

    errors, stop = [], threading.Event()

    def compute():
        a = QTensor(np.ones((2, 2), np.float32))
        try:
            while not stop.is_set():
                assert isinstance((a @ a + 1).data, torch.Tensor)
        except Exception as e:  # pragma: no cover - the failure is reported below
            errors.append(e)

    worker = threading.Thread(target=compute)
    worker.start()
    try:
        for _ in range(200):
            with pytest.raises(ValueError, match="cannot be multiplied"):
                QTensor(np.ones((2, 3), np.float32)) @ QTensor(np.ones((2, 3), np.float32))
    finally:
        stop.set()
        worker.join()
    assert errors == []
    assert tensor_module.global_backend is torch_backend


def test_a_module_put_in_place_of_a_removed_one_is_handed_the_native_backend_too(torch_backend, monkeypatch):
    # the package's modules are listed again when one left the module table and another came in its
    # place, though their number stayed the same
    import sys
    import types

    def ask():
        with pytest.raises(ValueError, match="cannot be broadcast"):
            _add_of_other_shapes()

    ask()  # whatever a question loads is loaded
    monkeypatch.setitem(sys.modules, "pytavlo._early_probe", types.ModuleType("pytavlo._early_probe"))
    ask()  # the modules are listed with the early one
    late = types.ModuleType("pytavlo._late_probe")
    late.global_backend = torch_backend
    monkeypatch.delitem(sys.modules, "pytavlo._early_probe")
    monkeypatch.setitem(sys.modules, "pytavlo._late_probe", late)
    seen, original = [], _native_class().add

    def spy(*args):
        seen.append(late.global_backend.add)
        return original(*args)

    monkeypatch.setattr(_native_class(), "add", staticmethod(spy))
    ask()
    assert seen == [spy]  # the asking thread reads the native backend through the late module
    assert late.global_backend is torch_backend


def _native_class():
    from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend

    return Tavlo_Native_Autograd_Impl_Backend


def _add_of_other_shapes():
    return _f32(np.ones(5000)) + _f32(np.ones(5001))


def _add_in_place_of_other_shapes():
    return _f32(np.ones(3)).__iadd__(_f32(np.ones((2, 3))))


def _write_of_another_dtype():
    # torch refuses a float64 value for a float32 tensor, which the native backend writes
    x = _f32(np.arange(4.0))
    try:
        x[[0, 1]] = _f64([7.0, 8.0])
    finally:
        np.testing.assert_array_equal(x.to_numpy(), np.arange(4.0))


@pytest.mark.parametrize("call, bound, kind", [
    (_add_of_other_shapes, 0, ValueError),  # read in place: answered without a copy
    (_add_in_place_of_other_shapes, 0, ValueError),  # the written operand stood in for by its shape and dtype
    (_add_in_place_of_other_shapes, None, ValueError),  # the written operand copied
    (_write_of_another_dtype, 0, RuntimeError),  # the stand-in refuses the write into it: torch's error stands
    (_write_of_another_dtype, None, RuntimeError),  # the copy is written: torch's error stands
], ids=["a + b, nothing copied", "a += b, no copy allowed", "a += b, a copy allowed",
        "a write torch refuses, no copy allowed", "a write torch refuses, a copy allowed"])
def test_a_failed_call_is_answered_over_its_arguments_without_copies_beyond_the_bound(torch_backend, monkeypatch,
                                                                                      call, bound, kind):
    import pytavlo.torch._native_answers as answers

    if bound is not None:
        monkeypatch.setattr(answers, "COPY_BOUND", bound)
    with pytest.raises(kind) as info:
        call()
    if kind is ValueError:
        assert "cannot be broadcast" in str(info.value)
        assert isinstance(info.value.__cause__, RuntimeError)  # torch's own error is kept as the cause
    else:
        assert "dtypes match" in str(info.value)


def test_a_native_re_run_out_of_memory_leaves_torchs_error(torch_backend, monkeypatch):
    def out_of_memory(*args):
        raise MemoryError

    monkeypatch.setattr(_native_class(), "add", staticmethod(out_of_memory))
    with pytest.raises(RuntimeError, match="must match the size"):
        _add_of_other_shapes()


@pytest.mark.parametrize("op, call, refused", [
    ("index_select", lambda T: T.index_select(_f32(np.ones((2, 3))), 1, _made_bool_of([True, False, True])), None),
    ("index_select", lambda T: T.index_select(_f32(np.ones((2, 3))), 0, _made_bool_of([False, True])), None),
    ("index_select", lambda T: T.index_select(_f32(np.ones((2, 3))), 1, _made_bool_of([True, False])), IndexError),
    ("gelu", lambda T: __import__("pytavlo.nn.activation", fromlist=["x"]).Gelu()(_i64([1, -2])), None),
    ("gelu", lambda T: __import__("pytavlo.nn.activation", fromlist=["x"]).Gelu()(_made_bool()), TypeError),
    ("softplus", lambda T: __import__("pytavlo.nn.activation", fromlist=["x"]).Softplus()(_i64([1])), TypeError),
], ids=["mask of axis 1", "mask of axis 0", "mask of another length", "Gelu of integers", "Gelu of booleans",
        "Softplus of integers"])
def test_a_case_the_backends_answer_apart_asks_the_native_backend_only_when_it_refuses(torch_backend, monkeypatch,
                                                                                      op, call, refused):
    # a call that both backends compute runs on torch alone, not on the native backend first
    import pytavlo.tensor as T

    calls, original = [], getattr(_native_class(), op)

    def spy(*args):
        calls.append(op)
        return original(*args)

    monkeypatch.setattr(_native_class(), op, staticmethod(spy))
    if refused is None:
        assert isinstance(call(T).data, torch.Tensor)
        assert calls == []
    else:
        with pytest.raises(refused):
            call(T)
        assert calls == [op]


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("key, shape, written", [
    ([0, 1, 9], (4,), None), ((slice(None), [0, 9]), (2, 4), None), ([[0, 1], [3, 9]], (4,), None),
    (lambda: _i64([0, 9]), (4,), None), ([-5, 0], (4,), None),
    ([0, -1], (4,), [5.0, 1.0, 2.0, 5.0]), (lambda: _i64([-4, 2]), (4,), [5.0, 1.0, 5.0, 3.0]),
], ids=["list", "slice and list", "nested list", "index tensor", "-5 of 4", "list that fits", "index tensor that fits"])
def test_a_refused_indexing_write_leaves_the_tensor_unchanged(backend, key, shape, written):
    start = np.arange(float(np.prod(shape))).reshape(shape)

    def write():
        x = _f32(start)
        k = key() if callable(key) else key
        if written is None:
            with pytest.raises(IndexError, match="out of bounds"):
                x[k] = 5.0
        else:
            x[k] = 5.0
        return x.to_numpy()

    np.testing.assert_array_equal(_on(backend, write), start if written is None else written)


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("key", [0, slice(0, 2), [1, 3]], ids=["position", "slice", "positions"])
def test_a_complex_value_written_into_a_real_tensor_is_refused(backend, key):
    # the cast would drop the imaginary part: refused, and the tensor kept as it was
    from pytavlo.tensor import QTensor

    def write():
        x = _f32(np.arange(4.0))
        value = QTensor(np.full(1 if key == 0 else 2, 1.0 + 2.0j, np.complex64))
        with pytest.raises(ValueError, match="^Can not convert complex to non-complex.$"):
            x[key] = value
        return x.to_numpy()

    np.testing.assert_array_equal(_on(backend, write), np.arange(4.0))


_TORCH_LAYERS = {
    # the layers of the torch module tree against the package layers of the same role
    "BatchNorm1d of 5 features into 3": ("thornwick", "BatchNorm1d", (3,), (4, 5)),
    "GroupNorm of 6 channels into 4": ("fennimore", "GroupNorm", (2, 4), (2, 6, 3)),
    "Pixel_Shuffle of 3 channels by 2": ("brackwell", "Pixel_Shuffle", (2,), (1, 3, 2, 2)),
    "Pixel_Unshuffle of 3 x 3 by 2": ("brackwell", "Pixel_Unshuffle", (2,), (1, 1, 3, 3)),
}


@pytest.mark.parametrize("module, name, args, shape", [("thornwick", "BatchNorm1d", (3,), (4, 3)),
                                                       ("fennimore", "GroupNorm", (2, 4), (3, 4, 5))])
def test_the_torch_layers_compute_an_input_of_another_dtype_as_the_package_layers(module, name, args, shape):
    # float32 parameters and statistics, a float64 input: computed in float64 by either layer
    import importlib

    x = np.arange(float(np.prod(shape))).reshape(shape) / 7

    def run(package):
        layer = getattr(importlib.import_module(package + "." + module), name)(*args)
        layer.train()  # the two trees start in different modes
        out = layer(_f64(x))
        return out.to_numpy(), str(out.dtype)

    package_layer, torch_layer = _on("torch", lambda: (run("pytavlo.nn"), run("pytavlo.nn.torch")))
    assert torch_layer[1] == package_layer[1] == str(_f64(x).dtype)
    np.testing.assert_allclose(torch_layer[0], package_layer[0], rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("mistake", list(_TORCH_LAYERS))
def test_the_torch_layers_answer_a_mistake_as_the_native_layers(mistake):
    import importlib

    module, name, args, shape = _TORCH_LAYERS[mistake]
    native_module = {"thornwick": "thornwick", "fennimore": "fennimore", "brackwell": "embedding"}[module]
    native = _answer(lambda: getattr(importlib.import_module("pytavlo.nn." + native_module), name)(*args)(
        _f32(np.ones(shape))))
    on_torch = _on("torch", lambda: _answer(lambda: getattr(importlib.import_module("pytavlo.nn.torch." + module),
                                                            name)(*args)(_f32(np.ones(shape)))))
    assert native[0] is ValueError and on_torch == native
