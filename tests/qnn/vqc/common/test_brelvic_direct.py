"""The direct road of the built-in gates (kernel calls straight from the gate functions, states
written in place when nothing records and nothing else holds them) against the full road."""
import contextlib

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor, no_grad, tensor

tv = _core.tavlo

# (gate function, wires, number of parameters)
GATES = [
    ("rx", 1, 1), ("ry", 1, 1), ("rz", 1, 1), ("u1", 1, 1), ("p", 1, 1), ("phaseshift", 1, 1),
    ("crx", 2, 1), ("cry", 2, 1), ("crz", 2, 1), ("cr", 2, 1), ("controlledphaseshift", 2, 1),
    ("hadamard", 1, 0), ("paulix", 1, 0), ("pauliy", 1, 0), ("pauliz", 1, 0), ("x", 1, 0), ("s", 1, 0),
    ("t", 1, 0), ("sdg", 1, 0), ("tdg", 1, 0), ("x1", 1, 0), ("y1", 1, 0), ("z1", 1, 0), ("i", 1, 0),
    ("cnot", 2, 0), ("cy", 2, 0), ("cz", 2, 0), ("swap", 2, 0), ("iswap", 2, 0),
    ("vqc_controlled_hadamard_wrapper", 2, 0), ("cswap", 3, 0), ("toffoli", 3, 0), ("vqc_ccz_wrapper", 3, 0),
]


@contextlib.contextmanager
def full_road(monkeypatch):
    """Every gate takes the full road: a rebound name of the gate library turns the direct one off."""
    real = b.check_wires_valid
    monkeypatch.setattr(b, "check_wires_valid", lambda *a: real(*a))
    try:
        yield
    finally:
        monkeypatch.setattr(b, "check_wires_valid", real)


def random_state(n, batch, dtype, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(batch, 2 ** n)) + 1j * rng.normal(size=(batch, 2 ** n))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.reshape([batch] + [2] * n).astype(np.complex64 if dtype == kcomplex64 else np.complex128)


def machine_with(x, dtype):
    qm = Corvane(x.ndim - 1, dtype=dtype)
    qm.states = QTensor(x, dtype=dtype)
    return qm


def run(gate, wires, params, dagger, x, dtype):
    qm = machine_with(x, dtype)
    if params is None:
        getattr(b, gate)(qm, wires, use_dagger=dagger)
    else:
        getattr(b, gate)(qm, wires, params, use_dagger=dagger)
    return qm.states.to_numpy()


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("gate,n_wires,n_params", GATES)
def test_direct_road_equals_full_road(monkeypatch, gate, n_wires, n_params, dtype):
    n, batch = 4, 3
    x = random_state(n, batch, dtype, 7)
    rng = np.random.default_rng(3)
    wires = [int(w) for w in rng.permutation(n)[:n_wires]]
    wires = wires[0] if n_wires == 1 else wires
    real = np.float32 if dtype == kcomplex64 else np.float64
    param_forms = [None] if n_params == 0 else [
        QTensor(np.array([0.7], real)), QTensor(rng.uniform(-3, 3, (batch, 1)).astype(real)),
        QTensor(rng.uniform(-3, 3, batch).astype(real))]
    tol = 2e-6 if dtype == kcomplex64 else 1e-12
    for params in param_forms:
        for dagger in (False, True):
            with no_grad():
                fast = run(gate, wires, params, dagger, x, dtype)
            with full_road(monkeypatch):
                slow = run(gate, wires, params, dagger, x, dtype)
            np.testing.assert_allclose(fast, slow, atol=tol, err_msg=f"{gate} dagger={dagger}")


def test_rebound_name_and_bad_arguments_take_the_full_road(monkeypatch):
    qm = Corvane(3)
    seen = []
    real = b.quantum_gate_op
    monkeypatch.setattr(b, "quantum_gate_op", lambda **kw: (seen.append(kw["name"]), real(**kw)))
    b.rx(qm, 0, QTensor(np.array([0.3], np.float32)))
    b.cnot(qm, [0, 1])
    assert seen == ["rx", "cnot"]
    monkeypatch.setattr(b, "quantum_gate_op", real)
    # the full road's errors stay the same
    with pytest.raises(ValueError, match="out of range"):
        b.rx(qm, 5, QTensor(np.array([0.3], np.float32)))
    with pytest.raises(ValueError, match="repeated wires"):
        b.cnot(qm, [1, 1])
    with pytest.raises(ValueError, match="rx needs 1 parameter"):
        b.rx(qm, 0)


def _circuit(qm, ws, x):
    b.rx(qm, 0, x[:, 0:1])
    b.ry(qm, 1, x[:, 1:2])
    b.crz(qm, [0, 2], ws[0])
    b.hadamard(qm, 2)
    b.cnot(qm, [2, 0])
    b.rz(qm, 1, ws[1], use_dagger=True)
    b.cr(qm, [1, 0], ws[2])
    b.u1(qm, 2, ws[3])
    b.ry(qm, 0, ws[4])


def _loss(qm):
    p = tensor.abs(qm.states)
    z = QTensor(np.array([1.0, -1.0, -1.0, 1.0, 0.5, -0.5, 2.0, -2.0]).reshape([1, 2, 2, 2]))
    return tensor.sums(p * p * z)


def _grads(x_np, w_np):
    x = QTensor(x_np, requires_grad=True)
    ws = [QTensor(w_np[i:i + 1], requires_grad=True) for i in range(len(w_np))]
    qm = Corvane(3, dtype=kcomplex128)
    qm.reset_states(x_np.shape[0])
    _circuit(qm, ws, x)
    loss = _loss(qm)
    loss.backward()
    return float(loss.item()), x.grad.to_numpy(), np.array([w.grad.item() for w in ws])


def test_gradients_equal_the_full_road_and_finite_differences(monkeypatch):
    rng = np.random.default_rng(11)
    x_np = rng.uniform(-2, 2, (4, 2))
    w_np = rng.uniform(-2, 2, 5)
    loss, gx, gw = _grads(x_np, w_np)
    with full_road(monkeypatch):
        loss_s, gx_s, gw_s = _grads(x_np, w_np)
    assert loss == pytest.approx(loss_s, abs=1e-12)
    np.testing.assert_allclose(gx, gx_s, atol=1e-12)
    np.testing.assert_allclose(gw, gw_s, atol=1e-12)
    eps = 1e-6
    for i in range(len(w_np)):
        d = np.zeros_like(w_np)
        d[i] = eps
        fd = (_grads(x_np, w_np + d)[0] - _grads(x_np, w_np - d)[0]) / (2 * eps)
        assert gw[i] == pytest.approx(fd, abs=1e-6)


def test_a_state_held_elsewhere_is_not_written():
    qm = Corvane(3)
    b.hadamard(qm, 0)
    held = qm.states
    before = held.to_numpy().copy()
    b.rx(qm, 1, QTensor(np.array([0.4], np.float32)))
    np.testing.assert_array_equal(held.to_numpy(), before)
    assert qm.states is not held
    # a view of the state
    view = qm.states.reshape([-1])
    v_before = view.to_numpy().copy()
    b.paulix(qm, 2)
    np.testing.assert_array_equal(view.to_numpy(), v_before)
    # a value an autograd node saved: the backward still sees the state it was given
    w = QTensor(np.array([0.9], np.float32), requires_grad=True)
    qm = Corvane(2)
    b.hadamard(qm, 0)
    y = tensor.sums(tensor.real(qm.states) * w)
    with no_grad():
        b.rx(qm, 0, QTensor(np.array([0.4], np.float32)))
    y.backward()
    assert w.grad.item() == pytest.approx(np.sqrt(2), rel=1e-6)


def test_in_place_only_without_recording():
    qm = Corvane(2)
    b.hadamard(qm, 0)
    st = qm.states
    del st
    first = qm.states
    ident = id(first.data)
    del first
    with no_grad():
        b.rx(qm, 1, QTensor(np.array([0.4], np.float32)))
    assert id(qm.states.data) == ident  # written in place
    w = QTensor(np.array([0.4], np.float32), requires_grad=True)
    b.rx(qm, 1, w)
    assert qm.states.requires_grad  # recorded: a new state with its history


def test_block_cache_reuses_blocks_across_machines_of_different_sizes():
    tv._block_cache_release()
    stats0 = tv._block_cache_stats()
    assert stats0["enabled"] and stats0["cached_bytes"] == 0
    results = {}
    for rep in range(2):
        for n in (12, 14, 13):
            qm = Corvane(n, dtype=kcomplex128)
            qm.reset_states(2)
            for w in range(n):
                b.hadamard(qm, w)
            b.rz(qm, n - 1, QTensor(np.array([0.3, -0.2])))
            b.cnot(qm, [0, n - 1])
            out = qm.states.to_numpy()
            if rep:
                np.testing.assert_array_equal(out, results[n])
            results[n] = out
            del qm
    stats = tv._block_cache_stats()
    assert stats["hits"] > stats0["hits"]
    assert 0 < stats["cached_bytes"] <= stats["limit_bytes"]
    # the same numbers with the cache off
    was = tv._block_cache_set_enabled(False)
    try:
        assert tv._block_cache_stats()["cached_bytes"] == 0
        qm = Corvane(13, dtype=kcomplex128)
        qm.reset_states(2)
        for w in range(13):
            b.hadamard(qm, w)
        b.rz(qm, 12, QTensor(np.array([0.3, -0.2])))
        b.cnot(qm, [0, 12])
        np.testing.assert_array_equal(qm.states.to_numpy(), results[13])
    finally:
        tv._block_cache_set_enabled(was)


def test_reused_blocks_are_zeroed_where_asked():
    a = tensor.ones([1 << 16], dtype=kcomplex128)
    del a
    z = tensor.zeros([1 << 16], dtype=kcomplex128)
    assert not z.to_numpy().any()


def test_the_measurement_replay_writes_in_place(monkeypatch):
    from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith

    th = [QTensor(np.array([[0.9]], np.float32)), QTensor(np.array([[-0.4]], np.float32))]
    ref = Corvane(3)
    b.rx(ref, 0, th[0])
    b.cnot(ref, [0, 1])
    b.ry(ref, 2, th[1])
    want = Orvalith({"Z1": 1.0, "X2": 0.5})(ref).to_numpy()

    qm = Corvane(3)
    qm.set_save_op_history_flag(True)
    qm.set_just_defined(True)
    b.rx(qm, 0, th[0])
    b.cnot(qm, [0, 1])
    b.ry(qm, 2, th[1])
    seen = []
    real = tv._rotation
    monkeypatch.setattr(tv, "_rotation", lambda *a: (seen.append(a[-1]), real(*a))[1])
    with no_grad():
        got = Orvalith({"Z1": 1.0, "X2": 0.5})(qm).to_numpy()
    np.testing.assert_allclose(got, want, atol=1e-6)
    # the replay starts from the run's start state, which it gives back afterwards: the first gate
    # writes a new state, every later one writes that state in place
    assert seen == [False, True]


def test_parameters_take_the_direct_road(monkeypatch):
    from pytavlo.nn.parameter import Parameter

    p = Parameter((1, 1))

    waiting = []

    def grad_of(route_full):
        p.grad = None
        qm = Corvane(2)
        b.hadamard(qm, 0)
        b.crx(qm, [0, 1], p)
        waiting.append(len(qm._pending) if qm._pending is not None else 0)
        tensor.sums(tensor.real(qm.states)).backward()
        return p.grad.to_numpy()

    fast = grad_of(False)
    assert waiting == [2]  # the Hadamard and the recorded rotation wait in the machine's gate segment
    with full_road(monkeypatch):
        slow = grad_of(True)
    np.testing.assert_allclose(fast, slow, atol=1e-6)
