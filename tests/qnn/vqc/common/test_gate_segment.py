"""Recorded gates wait in the machine and run together as one op when the states are read: the
states and every gradient equal those of the gates applied one by one."""
import copy
import pickle

import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor, no_grad, tensor

# gate function -> (wires, parameters): every gate the direct road knows; the rotations and the
# one-target fixed gates wait, the others (swap, iswap, cswap) make the waiting ones run first
GATES = {
    "rx": (1, 1), "ry": (1, 1), "rz": (1, 1), "u1": (1, 1), "p": (1, 1), "phaseshift": (1, 1),
    "crx": (2, 1), "cry": (2, 1), "crz": (2, 1), "cr": (2, 1), "controlledphaseshift": (2, 1),
    "hadamard": (1, 0), "paulix": (1, 0), "pauliy": (1, 0), "pauliz": (1, 0), "s": (1, 0), "t": (1, 0),
    "sdg": (1, 0), "tdg": (1, 0), "x1": (1, 0), "y1": (1, 0), "z1": (1, 0), "i": (1, 0), "cnot": (2, 0),
    "cy": (2, 0), "cz": (2, 0), "vqc_controlled_hadamard_wrapper": (2, 0), "toffoli": (3, 0),
    "vqc_ccz_wrapper": (3, 0), "swap": (2, 0), "iswap": (2, 0), "cswap": (3, 0),
}


@pytest.fixture
def one_by_one(monkeypatch):
    """A context in which every gate is applied at once (no gate waits)."""
    class Ctx:
        def __enter__(self):
            monkeypatch.setattr(b, "_SEGMENT_MAX_WIRES", 0)

        def __exit__(self, *exc):
            monkeypatch.setattr(b, "_SEGMENT_MAX_WIRES", 14)
    return Ctx()


def _program(n, batch, real, seed, n_gates=60):
    """A random circuit: (gate, wires, angle index or None, dagger) and the angle arrays, in every
    form a gate takes (one angle, one per row as [B, 1] and [B]); some angles serve several gates."""
    rng = np.random.default_rng(seed)
    names = sorted(GATES)
    forms = [(1,), (batch, 1), (batch,)] if batch > 1 else [(1,), (1, 1)]
    angles = [rng.uniform(-3, 3, forms[i % len(forms)]).astype(real) for i in range(12)]
    prog = []
    for _ in range(n_gates):
        name = names[int(rng.integers(len(names)))]
        n_wires, n_params = GATES[name]
        if n_wires > n:
            continue
        ws = [int(w) for w in rng.permutation(n)[:n_wires]]
        prog.append((name, ws[0] if n_wires == 1 else ws, int(rng.integers(len(angles))) if n_params else None,
                     bool(rng.integers(2))))
    return prog, angles


def _run(prog, angles_np, x_np, dtype):
    x = QTensor(x_np, dtype=dtype, requires_grad=True)
    angles = [QTensor(a, requires_grad=True) for a in angles_np]
    qm = Corvane(x_np.ndim - 1, dtype=dtype)
    qm.states = x
    for name, wires, k, dagger in prog:
        if k is None:
            getattr(b, name)(qm, wires, use_dagger=dagger)
        else:
            getattr(b, name)(qm, wires, angles[k], use_dagger=dagger)
    out = qm.states
    rng = np.random.default_rng(5)
    c = rng.normal(size=x_np.shape) + 1j * rng.normal(size=x_np.shape)
    loss = tensor.sums(tensor.real(out * QTensor(c, dtype=dtype)))  # sees the phases too
    loss.backward()
    grads = [a.grad.to_numpy() if a.grad is not None else np.zeros(a.shape) for a in angles]
    return out.to_numpy(), x.grad.to_numpy(), grads


def _state(n, batch, dtype, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(batch, 2 ** n)) + 1j * rng.normal(size=(batch, 2 ** n))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.reshape([batch] + [2] * n).astype(np.complex64 if dtype == kcomplex64 else np.complex128)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("n,batch,n_gates", [(1, 1, 30), (4, 1, 80), (5, 3, 80), (8, 64, 60), (5, 2, 300)])
def test_waiting_gates_equal_gates_one_by_one(one_by_one, dtype, n, batch, n_gates):
    real = np.float32 if dtype == kcomplex64 else np.float64
    prog, angles = _program(n, batch, real, seed=n * 100 + batch, n_gates=n_gates)
    x = _state(n, batch, dtype, seed=n)
    got = _run(prog, angles, x, dtype)
    with one_by_one:
        want = _run(prog, angles, x, dtype)
    tol = 5e-5 if dtype == kcomplex64 else 1e-11
    np.testing.assert_allclose(got[0], want[0], atol=tol, err_msg="states")
    np.testing.assert_allclose(got[1], want[1], atol=tol, err_msg="state gradient")
    for i, (g, w) in enumerate(zip(got[2], want[2], strict=True)):
        np.testing.assert_allclose(g, w, atol=tol * 10, err_msg=f"angle {i}")


def _layer(qm, w):
    b.ry(qm, 0, w)
    b.cnot(qm, [0, 1])
    b.rz(qm, 1, w, use_dagger=True)


def _machine():
    qm = Corvane(2, dtype=kcomplex128)
    qm.reset_states(2)
    b.hadamard(qm, 1)
    return qm


def _case_angle_written_after_the_gate(w):
    qm = _machine()
    _layer(qm, w)
    with no_grad():
        w.fill_(0.1)  # the gates keep the angle they were given
    return qm.states


def _case_read_under_no_grad(w):
    qm = _machine()
    _layer(qm, w)
    with no_grad():
        st = qm.states
    return st


def _case_read_in_between(w):
    qm = _machine()
    _layer(qm, w)
    mid = qm.states
    b.rx(qm, 0, w)
    return tensor.sums(tensor.real(mid)) + qm.states


def _case_copied_machine(w):
    qm = _machine()
    _layer(qm, w)
    return copy.deepcopy(qm).states + qm.states


@pytest.mark.parametrize("case", [_case_angle_written_after_the_gate, _case_read_under_no_grad,
                                  _case_read_in_between, _case_copied_machine])
def test_waiting_gates_keep_what_applying_them_at_once_gives(one_by_one, case):
    def run():
        w = QTensor(np.array([0.7]), requires_grad=True)
        out = case(w)
        tensor.sums(tensor.real(out * QTensor(np.array([1 + 2j, -0.5j, 0.3, 1j] * 2).reshape(2, 2, 2)))).backward()
        return out.to_numpy(), w.grad.to_numpy()
    got = run()
    with one_by_one:
        want = run()
    np.testing.assert_allclose(got[0], want[0], atol=1e-12)
    np.testing.assert_allclose(got[1], want[1], atol=1e-12)


def test_replaced_states_drop_the_waiting_gates():
    w = QTensor(np.array([0.7]), requires_grad=True)
    qm = _machine()
    _layer(qm, w)
    assert qm._pending is not None and len(qm._pending) == 3
    fresh = QTensor(np.eye(4, dtype=np.complex128)[:2].reshape(2, 2, 2))
    qm.states = fresh
    assert qm._pending is None and qm.states is fresh
    qm.reset_states(1)
    _layer(qm, w)
    qm.reset_states(1)  # a new run forgets the gates of the last
    np.testing.assert_allclose(qm.states.to_numpy().ravel(), [1, 0, 0, 0])


def test_a_pickled_machine_carries_its_applied_gates():
    w = QTensor(np.array([0.7]), requires_grad=True)
    qm = _machine()
    _layer(qm, w)
    loaded = pickle.loads(pickle.dumps(qm))
    assert loaded._pending is None
    np.testing.assert_allclose(loaded.states.to_numpy(), qm.states.to_numpy(), atol=0)


def test_writing_into_the_output_before_backward_is_caught():
    w = QTensor(np.array([0.7]), requires_grad=True)
    qm = _machine()
    _layer(qm, w)
    st = qm.states
    loss = tensor.sums(tensor.real(st))  # keeps no value of its own
    with no_grad():
        st.fill_(0.0)  # the backward sweeps back from this output: it must not run on other numbers
    with pytest.raises(RuntimeError, match="modified by an in-place operation.*gate segment"):
        loss.backward()


def test_gates_that_failed_to_run_still_wait():
    class Failing:
        def run(self, state):
            raise MemoryError("no room for the states")

    qm = _machine()
    qm._pending = Failing()
    for _ in range(2):  # never the states from before the gates
        with pytest.raises(MemoryError):
            _ = qm.states


@pytest.mark.parametrize("gate", ["rx", "measure"])
def test_writing_into_a_saved_state_is_caught_gate_by_gate(one_by_one, gate):
    # the gates applied one by one and the measurement read the states they were given in backward
    w = QTensor(np.array([0.7]), requires_grad=True)
    with one_by_one:
        qm = _machine()
        b.ry(qm, 0, w)
        st = qm.states
        if gate == "rx":
            b.rx(qm, 1, w)
        out = Orvalith({"Z0": 1.0, "X1": 0.5})(qm) if gate == "measure" else tensor.real(qm.states)
        loss = tensor.sums(out)
        with no_grad():
            st.fill_(0.0)
        with pytest.raises(RuntimeError, match="modified by an in-place operation"):
            loss.backward()
