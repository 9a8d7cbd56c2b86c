"""Gates of a form of their own as single entries of the adjoint tape (Pauli-word rotations, rotations of
two basis states, U2 and U3, the controlled rotations) against the road they replace, their
decomposition's elements: outputs, gradients and the Jacobian's columns, both dtypes, daggers, angles
shared by the batch and one per row, gate functions and gate modules; and the sweep and replay of the
entries against their full matrices on the gate kernels' road."""
import pickle

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Module, Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common import silbane
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor
from tests.qnn.vqc.test_adjoint_same_bits import _ct, _states

# class, wires on 4 qubits, angles
KINDS = [
    ("RXX", [0, 2], 1), ("RYY", [3, 1], 1), ("RZZ", [1, 0], 1), ("RZX", [2, 3], 1),
    ("IsingXX", [1, 3], 1), ("IsingYY", [0, 1], 1), ("IsingZZ", [3, 0], 1), ("IsingXY", [2, 1], 1),
    ("MultiRZ", [2, 0, 3], 1), ("SingleExcitation", [1, 2], 1), ("DoubleExcitation", [0, 1, 2, 3], 1),
    ("U2", [2], 2), ("U3", [1], 3), ("CRX", [3, 1], 1), ("CRY", [0, 2], 1), ("CRZ", [2, 0], 1),
    ("ControlledPhaseShift", [1, 3], 1),
]
OBS = [{"Z0 X1": 0.6, "Y2": -0.4}, {"X3": 1.0, "Z0 Z1 Z2 Z3": 0.3, "Y1 Y2": 0.2}]
TOL = {kcomplex128: 1e-10, kcomplex64: 3e-5}


def test_the_table_holds_every_kind_recorded_by_its_form():
    assert {k[0] for k in KINDS} == {cls.__name__ for cls in b._FORM_CLASSES}
    assert len(b._FORM_RECORDS) == len(KINDS)


@pytest.fixture
def elements(monkeypatch):
    """The road the form entries replace: every gate of those kinds recorded as its elements."""
    def off():
        monkeypatch.setattr(b, "_FORM_RECORDS", {})
        monkeypatch.setattr(b, "_FORM_CLASSES", {})
    return off


def _fn(cls):
    return getattr(b, getattr(b, cls).func.__name__)


class Functions(Module):
    """Gate functions of one kind: a weight's slice times a number (shared by the batch), the same
    gate daggered on other wires, and an angle per row."""

    def __init__(self, cls, wires, k, dtype, kittering="adjoint"):
        super().__init__()
        self.qm = Corvane(4, dtype=dtype, kittering=kittering)
        self.fn, self.wires, self.k = _fn(cls), wires, k
        real = silbane.complex_dtype_to_float_dtype(dtype)
        self.w = Parameter([1, 2 * k], dtype=real)
        self.w.init_from_tensor(QTensor(np.linspace(-1.1, 0.9, 2 * k).reshape(1, -1), dtype=real))
        self.meas = Orvalith(obs=OBS)

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        for q in range(4):
            b.ry(q_machine=qm, wires=q, params=x[:, [q]])
        other = self.wires[::-1] if len(self.wires) != 4 else self.wires
        self.fn(qm, self.wires, self.w[:, :self.k] * 2.0)
        b.cnot(qm, [3, 0])
        self.fn(qm, other, self.w[:, self.k:], use_dagger=True)
        self.fn(qm, self.wires, x[:, 1:1 + self.k] * 0.7)
        return self.meas(q_machine=qm)


class Modules(Module):
    """Two trainable gate modules of one kind, the second daggered, around a rotation of the data."""

    def __init__(self, cls, wires, k, dtype, kittering="adjoint"):
        super().__init__()
        self.qm = Corvane(4, dtype=dtype, kittering=kittering)
        c = getattr(b, cls)
        rng = np.random.default_rng(len(cls))
        self.g1 = c(has_params=True, trainable=True, init_params=rng.uniform(-2, 2, (1, k)), wires=wires, dtype=dtype)
        self.g2 = c(has_params=True, trainable=True, init_params=rng.uniform(-2, 2, (1, k)),
                    wires=wires[::-1] if len(wires) != 4 else wires, use_dagger=True, dtype=dtype)
        self.meas = Orvalith(obs=OBS)

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        for q in range(4):
            b.rx(q_machine=qm, wires=q, params=x[:, [q]])
        self.g1(q_machine=qm)
        b.crx(q_machine=qm, wires=[3, 0], params=x[:, [1]])
        self.g2(q_machine=qm)
        return self.meas(q_machine=qm)


def _adjoint_step(circuit, batch, data_grad=True):
    """(outputs, gradients of the parameters and of x, the layer's Jacobian, its tape's length or -1,
    the run's record names) of one adjoint step."""
    real = silbane.complex_dtype_to_float_dtype(circuit.qm.dtype)
    x = QTensor(np.linspace(0.2, 1.4, 4 * batch).reshape(batch, 4), requires_grad=data_grad, dtype=real)
    layer = PellanceAdjoint(circuit)
    y = layer(x)
    sweep = layer.__dict__["_jac"].sweep
    tape = len(sweep) if type(sweep).__name__ == "_AdjointTape" else -1
    names = [r["name"] for r in circuit.qm.op_history]
    jac = layer.jac.to_numpy()
    (y * QTensor(np.array([[1.0, -0.7]]))).sum().backward()
    grads = [p.grad.to_numpy().copy() for p in circuit.parameters()]
    return y.to_numpy(), grads + ([x.grad.to_numpy().copy()] if data_grad else []), jac, tape, names


_NOT_GATES = ("measure_term", "measure_output_end", "PauliX", "PauliY", "PauliZ")


@pytest.mark.parametrize("cls,wires,k", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("make", [Functions, Modules], ids=["functions", "modules"])
@pytest.mark.parametrize("dtype,batch", [(kcomplex128, 1), (kcomplex64, 3)])
def test_form_entries_equal_the_elements(elements, cls, wires, k, make, dtype, batch):
    y1, g1, jac1, tape1, names1 = _adjoint_step(make(cls, wires, k, dtype), batch)
    record = b._FORM_CLASSES[getattr(b, cls)]
    # each gate one record and one tape entry, its angles one column each
    assert names1.count(record) == (3 if make is Functions else 2 + (record == "crx"))
    if batch == 1 or make is Modules:
        # the sweep reads the tape whole (a one-row input on a batch is registered as its broadcast,
        # whose plan is built from the records)
        assert tape1 == sum(n not in _NOT_GATES for n in names1)
    elements()
    y0, g0, jac0, _, names0 = _adjoint_step(make(cls, wires, k, dtype), batch)
    assert record not in names0 or cls == "MultiRZ"  # its gate function has no elements' road
    tol = TOL[dtype]
    np.testing.assert_allclose(y1, y0, atol=tol)
    assert len(g1) == len(g0)
    for a, c in zip(g1, g0, strict=True):
        np.testing.assert_allclose(a, c, atol=tol)
    if make is Modules:
        # a column per gate angle, then one per data angle (four rotations and a controlled one)
        assert jac1.shape == (batch, 2, 2 * k + 5)


@pytest.mark.parametrize("cls,wires,k", KINDS, ids=[k[0] for k in KINDS])
def test_the_jacobian_has_a_column_per_gate_angle(cls, wires, k):
    # the columns of the two gate modules' angles in record order, as backpropagation gives them
    jac = _adjoint_step(Modules(cls, wires, k, kcomplex128), 1, data_grad=False)[2]
    plain = Modules(cls, wires, k, kcomplex128, kittering="")
    plain.load_state_dict(Modules(cls, wires, k, kcomplex128).state_dict())
    x = QTensor(np.linspace(0.2, 1.4, 4).reshape(1, 4))
    rows = []
    for o in range(2):
        plain.zero_grad()
        plain(x)[:, o].sum().backward()
        rows.append(np.concatenate([p.grad.to_numpy().ravel() for p in plain.parameters()]))
    assert jac.shape == (1, 2, 2 * k)
    np.testing.assert_allclose(jac[0], np.array(rows), atol=1e-10)


@pytest.mark.parametrize("cls,k", [("U2", 2), ("U3", 3)])
@pytest.mark.parametrize("wire", [3, 2, 0], ids=["bit0", "bit1", "bit3"])
@pytest.mark.parametrize("dtype,batch", [(kcomplex128, 1), (kcomplex64, 3)])
def test_gates_of_several_angles_equal_backpropagation(cls, k, wire, dtype, batch):
    # one pass takes every angle's term: each angle's gradient against the backprop road, on the low
    # bits that pair lanes within a vector and on a higher one, the second gate daggered
    adj = Modules(cls, [wire], k, dtype)
    plain = Modules(cls, [wire], k, dtype, kittering="")
    plain.load_state_dict(adj.state_dict())
    y1, g1, _, _, _ = _adjoint_step(adj, batch)
    real = silbane.complex_dtype_to_float_dtype(dtype)
    x = QTensor(np.linspace(0.2, 1.4, 4 * batch).reshape(batch, 4), requires_grad=True, dtype=real)
    y0 = plain(x)
    (y0 * QTensor(np.array([[1.0, -0.7]]))).sum().backward()
    g0 = [p.grad.to_numpy() for p in plain.parameters()] + [x.grad.to_numpy()]
    tol = TOL[dtype]
    np.testing.assert_allclose(y1, y0.to_numpy(), atol=tol)
    for a, c in zip(g1, g0, strict=True):
        assert np.abs(c).max() > 1e-3  # every angle moves the outputs
        np.testing.assert_allclose(a, c, atol=tol)


def test_rot_and_crot_are_still_refused_on_the_adjoint_road():
    for cls, wires in (("Rot", [0]), ("CRot", [0, 1])):
        m = Modules(cls, wires, 3, kcomplex128)
        with pytest.raises(RuntimeError, match="Adjoint gradient mode only support"):
            PellanceAdjoint(m)(QTensor(np.full((1, 4), 0.3)))


# ---- the sweep and replay of the entries against their full matrices --------------------------------
def form_tape(n, rows, dtype, seed=1, layers=2):
    """A tape of every form entry kind (angles shared or one per row, daggers, trained or not) between
    rotations and a CNOT ring, on wires near and far, and its column count."""
    rng = np.random.default_rng(seed)
    real = np.float32 if dtype == np.complex64 else np.float64
    tape = _core.tavlo._AdjointTape()
    x = np.array([[0, 1], [1, 0]], dtype)
    col = 0

    def angles(k):
        return _ct(rng.uniform(-3, 3, (rows if rng.uniform() < 0.5 else 1, k)).astype(real))

    def column(k=1):
        nonlocal col
        if rng.uniform() < 0.2:
            return -1
        col += k
        return col - k

    for _ in range(layers):
        for q in range(n):
            tape.rotation(angles(1), "y", q, False, column())
        w = rng.permutation(n)
        tape.pauli(angles(1), "XY", [int(w[0]), int(w[1])], bool(rng.uniform() < 0.5), column())
        tape.pauli(angles(1), "ZZ", [int(w[2]), int(w[0])], False, column())
        tape.pauli(angles(1), "ZXZ", [int(w[1]), int(w[3]), int(w[2])], True, column())
        tape.pauli(angles(1), "YZ", [0, n - 1], True, column())
        # words on the lowest bits: a flip within a vector of lanes, across vectors, or both, and a
        # diagonal word
        tape.pauli(angles(1), "XX", [n - 1, n - 2], False, column())
        tape.pauli(angles(1), "ZY", [n - 2, 0], True, column())
        tape.pauli(angles(1), "XZ", [n - 1, n - 3], False, column())
        tape.pauli(angles(1), "YX", [n - 3, n - 1], bool(rng.uniform() < 0.5), column())
        tape.pauli(angles(1), "ZZZ", [n - 1, 1, n - 2], True, column())
        tape.pair(angles(1), [int(w[1]), int(w[2])], 1, 2, 0.0, 1.0, False, column())
        tape.pair(angles(1), [int(v) for v in w[:4]], 3, 12, 0.0, 1.0, True, column())
        tape.pair(angles(1), [n - 1, 0], 1, 2, -1.0, 0.0, False, column())
        tape.controlled_rotation(angles(1), "x", int(w[0]), int(w[3]), False, column())
        tape.controlled_rotation(angles(1), "y", n - 1, 0, True, column())
        tape.controlled_rotation(angles(1), "z", 0, n - 1, False, column())
        tape.controlled_rotation(angles(1), "p", int(w[3]), int(w[1]), bool(rng.uniform() < 0.5), column())
        tape.angle_gate(angles(3), "3", int(w[2]), bool(rng.uniform() < 0.5), column(3))
        tape.angle_gate(angles(2), "2", 0, False, column(2))
        # the lowest bits, whose pairs lie inside one vector of lanes
        tape.angle_gate(angles(3), "3", n - 1, True, column(3))
        tape.angle_gate(angles(2), "2", n - 2, bool(rng.uniform() < 0.5), column(2))
        tape.angle_gate(angles(3), "3", n - 2, False, column(3))
        for q in range(n):
            tape.fixed(_ct(x), False, [(q + 1) % n], [q], False)
    return tape, col


# (qubits, rows, dtype, tolerance): one piece, pieces in cache, slices at 12 qubits, pieces beyond a
# row in cache at 15
SIZES = [(4, 1, np.complex128, 1e-12), (5, 3, np.complex64, 2e-5), (9, 4, np.complex128, 1e-11),
         (12, 1, np.complex128, 1e-11), (12, 2, np.complex64, 5e-5), (15, 1, np.complex128, 1e-10)]


@pytest.mark.parametrize("n,rows,dtype,tol", SIZES)
def test_the_sweep_of_form_entries_equals_their_matrices(n, rows, dtype, tol):
    tape, cols = form_tape(n, rows, dtype)
    # a pickled tape holds every entry by its matrices, which the gate kernels' road applies
    matrices = pickle.loads(pickle.dumps(tape))
    ket, b1, b2 = _states(n, rows, dtype, 3, seed=n)
    got = np.asarray(_core.tavlo.adjoint_jacobian(ket, [b1, b2], tape, cols))
    want = np.asarray(_core.tavlo.adjoint_jacobian(ket, [b1, b2], matrices, cols))
    assert got.shape == (rows, 2, cols)
    np.testing.assert_allclose(got, want, atol=tol)
    (s1,) = _states(n, rows, dtype, 1, seed=n + 1)
    (s2,) = _states(n, rows, dtype, 1, seed=n + 1)
    _core.tavlo._adjoint_replay_(s1, tape)
    _core.tavlo._adjoint_replay_(s2, matrices)
    np.testing.assert_allclose(np.asarray(s1), np.asarray(s2), atol=tol)


@pytest.mark.parametrize("n,rows,dtype,tol", [(12, 1, np.complex128, 1e-11), (13, 2, np.complex64, 5e-5),
                                             (15, 1, np.complex128, 1e-10)])
def test_u2_and_u3_on_every_target_bit_equal_their_matrices(n, rows, dtype, tol):
    # the first bra takes a U2's or U3's terms by the gate's factors wherever its target bit holds
    # whole vectors, the second by the general sums: both against the matrix road, on every target
    # bit (near and far ones, the last near one and the first far one of the pieces), daggered or not,
    # angles shared or one per row, the two bras the same state
    rng = np.random.default_rng(n)
    real = np.float32 if dtype == np.complex64 else np.float64
    tape = _core.tavlo._AdjointTape()
    col = 0
    for w in range(n):
        for kind, k in (("3", 3), ("2", 2)):
            tape.rotation(_ct(rng.uniform(-3, 3, (rows, 1)).astype(real)), "y", w, False, col)
            a = rng.uniform(-3, 3, (rows if rng.uniform() < 0.5 else 1, k)).astype(real)
            tape.angle_gate(_ct(a), kind, w, bool(rng.uniform() < 0.5), col + 1)
            col += 1 + k
    matrices = pickle.loads(pickle.dumps(tape))
    ket, bra = _states(n, rows, dtype, 2, seed=n)
    same = _ct(np.asarray(bra).copy())
    got = np.asarray(_core.tavlo.adjoint_jacobian(ket, [bra, same], tape, col))
    want = np.asarray(_core.tavlo.adjoint_jacobian(ket, [bra, same], matrices, col))
    np.testing.assert_allclose(got, want, atol=tol)
    np.testing.assert_allclose(got[:, 0], got[:, 1], atol=tol)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("dagger", [False, True])
def test_the_controlled_phase_entry_is_the_phase_itself(dtype, dagger):
    # exp(i t |11><11|) exactly: e^(+-i t) on the amplitudes whose control and target are 1, no phase
    # anywhere else (a rotation's global phase left out would show on every amplitude), for angles
    # shared and one per row; its column the derivative by t
    n, rows, control, target = 3, 2, 2, 0
    real = np.float32 if dtype == np.complex64 else np.float64
    tol = 1e-6 if dtype == np.complex64 else 1e-14
    for t in (np.array([[0.7]]), np.array([[0.7], [-2.9]])):
        tape = _core.tavlo._AdjointTape()
        tape.controlled_rotation(_ct(t.astype(real)), "p", control, target, dagger, 0)
        assert tape.columns == 1
        (ket,) = _states(n, rows, dtype, 1, seed=3)
        want = np.asarray(ket).reshape(rows, 2 ** n).copy()
        both = [i for i in range(2 ** n) if (i >> (n - 1 - control)) & 1 and (i >> (n - 1 - target)) & 1]
        phase = np.exp((-1j if dagger else 1j) * t[:, 0].astype(real).astype(np.float64))
        want[:, both] *= phase[:, None] if len(phase) > 1 else phase[0]
        _core.tavlo._adjoint_replay_(ket, tape)
        np.testing.assert_allclose(np.asarray(ket).reshape(rows, -1), want, atol=tol, rtol=0)
        # the column from the state after the op and a bra there: 2 Re <bra| dU/dt U^H psi>, where
        # dU/dt U^H = +-i P, P the projector on |11> of the two wires
        (psi,) = _states(n, rows, dtype, 1, seed=4)
        (bra,) = _states(n, rows, dtype, 1, seed=5)
        got = np.asarray(_core.tavlo.adjoint_jacobian(psi, [bra], tape, 1))[:, 0, 0]
        sign = -1.0 if dagger else 1.0
        p = np.asarray(psi).reshape(rows, -1).astype(np.complex128)
        bb = np.asarray(bra).reshape(rows, -1).astype(np.complex128)
        d = np.zeros_like(p)
        d[:, both] = 1j * sign * p[:, both]
        np.testing.assert_allclose(got, 2 * np.real(np.sum(np.conj(bb) * d, axis=1)), atol=100 * tol)


def test_form_entry_refusals():
    tape = _core.tavlo._AdjointTape()
    one = _ct(np.array([[0.3]]))
    with pytest.raises(ValueError, match="does not pair"):
        tape.pauli(one, "XY", [0], False, 0)
    with pytest.raises(ValueError, match="unknown Pauli letter"):
        tape.pauli(one, "XQ", [0, 1], False, 0)
    with pytest.raises(ValueError, match="repeated"):
        tape.pair(one, [1, 1], 1, 2, 0.0, 1.0, False, 0)
    with pytest.raises(ValueError, match="not two states"):
        tape.pair(one, [0, 1], 1, 4, 0.0, 1.0, False, 0)
    with pytest.raises(ValueError, match=r"\[rows, 3\]"):
        tape.angle_gate(one, "3", 0, False, 0)
    with pytest.raises(ValueError, match="unknown gate kind"):
        tape.angle_gate(_ct(np.zeros((1, 3))), "r", 0, False, 0)
    with pytest.raises(TypeError, match="float32 or float64"):
        tape.pauli(_ct(np.array([[1]], np.int64)), "ZZ", [0, 1], False, 0)
    assert len(tape) == 0 and tape.columns == 0
    # an entry on wires beyond the state: the sweep refuses it
    tape.pauli(one, "ZZ", [0, 5], False, 0)
    (ket,) = _states(3, 1, np.complex128, 1, seed=0)
    with pytest.raises(ValueError, match="wire"):
        _core.tavlo.adjoint_jacobian(ket, [ket], tape, 1)


class Excitations(Module):
    """An excitation function called with a weight's slice times a number, a number (daggered) and an
    angle per row; `objects` writes the same calls as the gate objects the functions made before."""

    def __init__(self, fn, wires, dtype, objects=False):
        super().__init__()
        self.qm = Corvane(4, dtype=dtype, kittering="adjoint")
        self.fn, self.wires, self.objects = fn, wires, objects
        real = silbane.complex_dtype_to_float_dtype(dtype)
        self.w = Parameter([1, 1], dtype=real)
        self.w.init_from_tensor(QTensor(np.array([[0.45]]), dtype=real))
        self.meas = Orvalith(obs=OBS)

    def _call(self, wires, params, use_dagger=False):
        if not self.objects:
            return getattr(b, self.fn)(self.qm, wires, params, use_dagger=use_dagger)
        cls = getattr(b, "SingleExcitation" if self.fn == "single_excitation" else "DoubleExcitation")
        angles = b._machine_angles(params, self.qm)
        return cls(True, False, wires=wires, use_dagger=use_dagger, **angles)(q_machine=self.qm)

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        for q in range(4):
            b.ry(q_machine=qm, wires=q, params=x[:, [q]])
        self._call(self.wires, self.w * 2.0)
        self._call(self.wires[::-1], -0.8, use_dagger=True)
        self._call(self.wires, x[:, 2:3])
        return self.meas(q_machine=qm)


@pytest.mark.parametrize("fn,wires", [("single_excitation", [2, 0]), ("double_excitation", [1, 3, 0, 2])])
@pytest.mark.parametrize("dtype,batch", [(kcomplex128, 1), (kcomplex64, 3)])
def test_excitation_functions_make_no_gate_object_on_an_adjoint_machine(monkeypatch, fn, wires, dtype, batch):
    want = _adjoint_step(Excitations(fn, wires, dtype, objects=True), batch)
    circuit = Excitations(fn, wires, dtype)
    made = []
    init = silbane.Operator.__init__
    monkeypatch.setattr(silbane.Operator, "__init__", lambda self, *a, **kw: (made.append(type(self)), init(self, *a,
                                                                                                          **kw))[1])
    y, grads, _, tape, names = _adjoint_step(circuit, batch)
    assert made == []
    # one record and one tape entry a call
    assert names.count(fn) == 3 and tape == 7
    tol = TOL[dtype]
    np.testing.assert_allclose(y, want[0], atol=tol)
    for a, c in zip(grads, want[1], strict=True):
        np.testing.assert_allclose(a, c, atol=tol)
