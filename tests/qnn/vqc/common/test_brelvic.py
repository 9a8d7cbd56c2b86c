"""Gate functions, the gate-application path and the gate classes of the gate library."""
import inspect
import math
import sys
import types

import numpy as np
import pytest
import scipy.linalg

from pytavlo import backends
from pytavlo.dtype import kbfloat16, kcomplex64, kcomplex128, kfloat32, kfloat64
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common import utils
from pytavlo.qnn.vqc.common.silbane import operation_derivative
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor
from tests.pymorsk3.dense import ctrl as controlled
from tests.qnn.vqc.common.test_tymbrel import _exc, _rot, _u3
from tests.qnn.vqc.common.test_utils import np_apply, random_machine

R = 1 / math.sqrt(2)
I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0 + 0j, -1.0])
H = R * np.array([[1, 1], [1, -1]], dtype=complex)


# ---- independent reference matrices (first wire the most significant bit) ------------------------
def rot1(P, th):
    return scipy.linalg.expm(-0.5j * th * P)


rot_zyz = _rot
u3 = _u3


def perm_matrix(n, f):
    d = 2 ** n
    m = np.zeros((d, d), dtype=complex)
    for k in range(d):
        m[f(k), k] = 1
    return m


def isingxy(th):
    c, s = math.cos(th / 2), math.sin(th / 2)
    return np.array([[1, 0, 0, 0], [0, c, 1j * s, 0], [0, 1j * s, c, 0], [0, 0, 0, 1]])


def zz_n(n):
    return np.diag([(-1) ** bin(k).count("1") for k in range(2 ** n)]).astype(complex)


# class name -> (wires, parameters per row or None, reference matrix of one parameter row)
REFERENCE = {
    "RX": ([1], [0.7], lambda p: rot1(X, p[0])),
    "RY": ([1], [0.7], lambda p: rot1(Y, p[0])),
    "RZ": ([1], [0.7], lambda p: rot1(Z, p[0])),
    "U1": ([1], [0.7], lambda p: np.diag([1, np.exp(1j * p[0])])),
    "PhaseShift": ([1], [0.7], lambda p: np.diag([1, np.exp(1j * p[0])])),
    "U2": ([1], [0.3, -0.4], lambda p: u3(math.pi / 2, p[0], p[1])),
    "U3": ([1], [0.3, -0.4, 1.1], lambda p: u3(*p)),
    "Rot": ([1], [0.3, -0.4, 1.1], lambda p: rot_zyz(*p)),
    "RXX": ([2, 0], [0.7], lambda p: rot1(np.kron(X, X), p[0])),
    "RYY": ([2, 0], [0.7], lambda p: rot1(np.kron(Y, Y), p[0])),
    "RZZ": ([2, 0], [0.7], lambda p: rot1(np.kron(Z, Z), p[0])),
    "RZX": ([2, 0], [0.7], lambda p: rot1(np.kron(Z, X), p[0])),
    "IsingXX": ([2, 0], [0.7], lambda p: rot1(np.kron(X, X), p[0])),
    "IsingYY": ([2, 0], [0.7], lambda p: rot1(np.kron(Y, Y), p[0])),
    "IsingZZ": ([2, 0], [0.7], lambda p: rot1(np.kron(Z, Z), p[0])),
    "IsingXY": ([2, 0], [0.7], lambda p: isingxy(p[0])),
    "MultiRZ": ([3, 0, 1], [0.7], lambda p: scipy.linalg.expm(-0.5j * p[0] * zz_n(3))),
    "CRX": ([2, 0], [0.7], lambda p: controlled(rot1(X, p[0]))),
    "CRY": ([2, 0], [0.7], lambda p: controlled(rot1(Y, p[0]))),
    "CRZ": ([2, 0], [0.7], lambda p: controlled(rot1(Z, p[0]))),
    "CR": ([2, 0], [0.7], lambda p: np.diag([1, 1, 1, np.exp(1j * p[0])])),
    "ControlledPhaseShift": ([2, 0], [0.7], lambda p: np.diag([1, 1, 1, np.exp(1j * p[0])])),
    "CRot": ([2, 0], [0.3, -0.4, 1.1], lambda p: controlled(rot_zyz(*p))),
    "SingleExcitation": ([2, 0], [0.7], lambda p: _exc(p[0], 4, 1, 2)),
    "DoubleExcitation": ([3, 0, 2, 1], [0.7], lambda p: _exc(p[0], 16, 3, 12)),
    "I": ([1], None, lambda p: I2),
    "PauliX": ([1], None, lambda p: X),
    "PauliY": ([1], None, lambda p: Y),
    "PauliZ": ([1], None, lambda p: Z),
    "Hadamard": ([1], None, lambda p: H),
    "S": ([1], None, lambda p: np.diag([1, 1j])),
    "SDG": ([1], None, lambda p: np.diag([1, -1j])),
    "T": ([1], None, lambda p: np.diag([1, np.exp(1j * math.pi / 4)])),
    "TDG": ([1], None, lambda p: np.diag([1, np.exp(-1j * math.pi / 4)])),
    "X1": ([1], None, lambda p: rot1(X, math.pi / 2)),
    "Y1": ([1], None, lambda p: rot1(Y, math.pi / 2)),
    "Z1": ([1], None, lambda p: rot1(Z, math.pi / 2)),
    "CNOT": ([2, 0], None, lambda p: controlled(X)),
    "CY": ([2, 0], None, lambda p: controlled(Y)),
    "CZ": ([2, 0], None, lambda p: controlled(Z)),
    "CH": ([2, 0], None, lambda p: controlled(H)),
    "SWAP": ([2, 0], None, lambda p: perm_matrix(2, lambda k: ((k & 1) << 1) | (k >> 1))),
    "iSWAP": ([2, 0], None, lambda p: np.array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]])),
    "Toffoli": ([2, 0, 3], None, lambda p: controlled(controlled(X))),
    "CSWAP": ([2, 0, 3], None, lambda p: controlled(perm_matrix(2, lambda k: ((k & 1) << 1) | (k >> 1)))),
    "CCZ": ([2, 0, 3], None, lambda p: controlled(controlled(Z))),
    "MultiControlledX": ([2, 0, 3, 1], None, lambda p: controlled(controlled(controlled(X)))),
    "QFT": ([2, 0, 1], None, lambda p: np.exp(2j * np.pi * np.outer(np.arange(8), np.arange(8)) / 8) / math.sqrt(8)),
    # the ring CNOT(2,0), CNOT(0,3), CNOT(3,2): the first acts first
    "RING_CNOT": ([2, 0, 3], None, lambda p: (perm_matrix(3, lambda k: k ^ (k & 1) << 2)    # CNOT(3 -> 2)
                                              @ perm_matrix(3, lambda k: k ^ ((k >> 1) & 1))     # CNOT(0 -> 3)
                                              @ perm_matrix(3, lambda k: k ^ ((k >> 2) & 1) << 1))),  # CNOT(2 -> 0)
}
CLASSES = [row[0] for row in b._GATE_TABLE]
REAL = {kcomplex64: kfloat32, kcomplex128: kfloat64}


def test_every_gate_class_has_a_reference():
    assert sorted(REFERENCE) == sorted(CLASSES) and len(CLASSES) == 49


def make_gate(name, dtype, use_dagger=False, batch=1):
    wires, params, _ = REFERENCE[name]
    if params is None:
        return b.__dict__[name](wires=wires, dtype=dtype, use_dagger=use_dagger), None
    rows = np.array([[v * (1 + 0.5 * r) for v in params] for r in range(batch)])
    init = QTensor(rows, dtype=REAL[dtype])
    return b.__dict__[name](has_params=True, init_params=init, wires=wires, dtype=dtype, use_dagger=use_dagger), rows


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("name", CLASSES)
def test_class_matrix_against_numpy(name, dtype):
    gate, rows = make_gate(name, dtype, batch=2 if REFERENCE[name][1] else 1)
    m = gate.matrix
    assert m.dtype == dtype
    got = m.to_numpy()
    ref = REFERENCE[name][2]
    tol = 1e-12 if dtype == kcomplex128 else 2e-6
    if rows is None:
        np.testing.assert_allclose(got, ref(None), atol=tol)
    else:
        assert got.shape[0] == 2
        for r in range(2):
            np.testing.assert_allclose(got[r], ref(rows[r]), atol=tol)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("name", CLASSES)
def test_gate_object_applies_its_matrix_or_its_adjoint(name, dagger, dtype, rng):
    """A gate object's forward (through its gate function) against the matrix of the reference."""
    qm, x = random_machine(4, 2, rng, dtype=dtype)
    x = qm.states.to_numpy()
    gate, rows = make_gate(name, dtype, use_dagger=dagger, batch=2 if REFERENCE[name][1] else 1)
    gate(q_machine=qm)
    wires, _, ref = REFERENCE[name]
    mats = [ref(None if rows is None else rows[r]) for r in range(2)]
    mats = np.stack([m.conj().T if dagger else m for m in mats])
    tol = 1e-12 if dtype == kcomplex128 else 2e-5
    np.testing.assert_allclose(qm.states.to_numpy(), np_apply(x, mats, wires), atol=tol)


GENERATOR_CLASSES = ["RX", "RY", "RZ", "PhaseShift", "U1", "IsingXX", "IsingYY", "IsingZZ", "IsingXY", "CR"]


@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("name", GENERATOR_CLASSES)
def test_generator_exponentiates_to_the_matrix(name, dagger):
    gate, rows = make_gate(name, kcomplex128, use_dagger=dagger)
    g = gate.generator()
    assert g.dtype == kcomplex128 and list(g.shape) == [2 ** len(REFERENCE[name][0])] * 2
    theta = rows[0][0]
    m = gate.matrix.to_numpy()
    np.testing.assert_allclose(scipy.linalg.expm(1j * theta * g.to_numpy()), m if m.ndim == 2 else m[0], atol=1e-12)


def test_memoised_generators_and_refusals():
    a, _ = make_gate("RX", kcomplex64)
    c, _ = make_gate("RX", kcomplex64)
    d, _ = make_gate("RX", kcomplex128)
    # the builder's tensor is made once per dtype and device; each call hands out a copy of its own,
    # so a write into one (a generator scaled in place) reached every later gate's generator
    assert b._rx_gen(a.params.device, kcomplex64) is b._rx_gen(c.params.device, kcomplex64)
    assert b._rx_gen(a.params.device, kcomplex64) is not b._rx_gen(d.params.device, kcomplex128)
    for name in ("RX", "RY", "RZ"):
        gate, _ = make_gate(name, kcomplex128)
        want = gate.generator().to_numpy()
        derivative = operation_derivative(gate).to_numpy()
        scaled = gate.generator()
        scaled *= 3.0
        again, _ = make_gate(name, kcomplex128)
        np.testing.assert_array_equal(again.generator().to_numpy(), want, err_msg=name)
        np.testing.assert_array_equal(operation_derivative(again).to_numpy(), derivative, err_msg=name)
    assert a.generator() is not c.generator()
    dag, _ = make_gate("RX", kcomplex64, use_dagger=True)
    np.testing.assert_allclose(dag.generator().to_numpy(), [[0, 0.5], [0.5, 0]])
    np.testing.assert_allclose(a.generator().to_numpy(), [[0, -0.5], [-0.5, 0]])
    # use_dagger is a boolean from construction on, so a truthy value flips the sign too
    one, _ = make_gate("RX", kcomplex64)
    one = b.RX(has_params=True, init_params=QTensor([[0.3]], dtype=kfloat32), wires=[0], use_dagger=1)
    assert one.use_dagger is True
    np.testing.assert_allclose(one.generator().to_numpy(), [[0, 0.5], [0.5, 0]])
    mrz, _ = make_gate("MultiRZ", kcomplex64)
    with pytest.raises(NotImplementedError):
        mrz.generator()
    cps, _ = make_gate("ControlledPhaseShift", kcomplex64)
    with pytest.raises(ValueError, match="^ControlledPhaseShift should be decomposed before"):
        cps.generator()


# ---- the declarative table ----------------------------------------------------------------------
EXPECTED = {  # name: (base, num_params, num_wires, basis, func)
    "MultiControlledX": ("Operation", 0, -1, "X", "multicontrolledx"), "T": ("DiagonalOperation", 0, 1, "Z", "t"),
    "iSWAP": ("Operation", 0, 2, None, "iswap"), "IsingXX": ("DiagonalOperation", 1, 2, None, "isingxx"),
    "IsingYY": ("DiagonalOperation", 1, 2, None, "isingyy"), "IsingZZ": ("DiagonalOperation", 1, 2, None, "isingzz"),
    "IsingXY": ("DiagonalOperation", 1, 2, None, "isingxy"),
    "PhaseShift": ("DiagonalOperation", 1, 1, "Z", "phaseshift"),
    "MultiRZ": ("DiagonalOperation", 1, -1, None, "multirz"),
    "SDG": ("Operation", 0, 1, None, "sdg"), "TDG": ("Operation", 0, 1, None, "tdg"),
    "ControlledPhaseShift": ("Operation", 1, 2, "Z", "controlledphaseshift"),
    "SingleExcitation": ("Operation", 1, 2, None, "_se"), "DoubleExcitation": ("Operation", 1, 4, None, "_de"),
    "CR": ("DiagonalOperation", 1, 2, None, "cr"), "U2": ("Operation", 2, 1, None, "u2"),
    "Rot": ("Operation", 3, 1, None, "rot"), "U3": ("Operation", 3, 1, None, "u3"),
    "QFT": ("Operation", 0, -1, None, "qft"), "Toffoli": ("Operation", 0, 3, "X", "toffoli"),
    "CSWAP": ("Operation", 0, 3, None, "cswap"), "SWAP": ("Operation", 0, 2, None, "swap"),
    "Hadamard": ("Observable", 0, 1, None, "hadamard"), "CNOT": ("Operation", 0, 2, "X", "cnot"),
    "RING_CNOT": ("Operation", 0, -1, "X", "ring_cnot"), "I": ("Observable", 0, 1, None, "i"),
    "RX": ("Operation", 1, 1, "X", "rx"), "RY": ("Operation", 1, 1, "Y", "ry"),
    "RZ": ("DiagonalOperation", 1, 1, "Z", "rz"), "CRX": ("Operation", 1, 2, "X", "crx"),
    "CRY": ("Operation", 1, 2, "Y", "cry"), "CRZ": ("Operation", 1, 2, "Z", "crz"),
    "RYY": ("Operation", 1, 2, None, "ryy"), "RZZ": ("Operation", 1, 2, None, "rzz"),
    "RXX": ("Operation", 1, 2, None, "rxx"), "RZX": ("Operation", 1, 2, None, "rzx"),
    "PauliZ": ("Observable", 0, 1, "Z", "pauliz"), "PauliX": ("Observable", 0, 1, "X", "paulix"),
    "PauliY": ("Observable", 0, 1, "Y", "pauliy"), "S": ("DiagonalOperation", 0, 1, "Z", "s"),
    "X1": ("Operation", 0, 1, None, "x1"), "Y1": ("Operation", 0, 1, None, "y1"), "Z1": ("Operation", 0, 1, None, "z1"),
    "U1": ("DiagonalOperation", 1, 1, None, "u1"), "CZ": ("DiagonalOperation", 0, 2, None, "cz"),
    "CY": ("Operation", 0, 2, "Y", "cy"), "CH": ("Operation", 0, 2, None, "vqc_controlled_hadamard_wrapper"),
    "CCZ": ("Operation", 0, 3, None, "vqc_ccz_wrapper"), "CRot": ("Operation", 3, 2, None, "CRot_wrapper"),
}
G_SIGNATURE = ["q_machine", "wires", "params", "use_dagger"]
OWN_SIGNATURES = {
    "qft": ["corvane", "wires", "mat", "use_dagger"], "multicontrolledx": G_SIGNATURE + ["control_values"],
}


def test_class_table_attributes_and_function_signatures():
    assert list(EXPECTED) == CLASSES
    for name, (base, n_params, n_wires, basis, func) in EXPECTED.items():
        cls = getattr(b, name)
        assert cls.__bases__ == (getattr(b, base),) and type(cls).__name__ == "ABCMeta"
        assert cls.__module__ == b.__name__ and cls.__qualname__ == name
        assert cls.num_params == n_params and cls.num_wires == n_wires
        assert (n_wires == -1) == (cls.num_wires is b.AnyWires)
        assert cls.func is getattr(b, func) and b.__dict__[name].__dict__["func"].__class__ is staticmethod
        assert (vars(cls).get("basis") == basis) and cls.basis == basis if basis else "basis" not in vars(cls)
        params = list(inspect.signature(cls.func).parameters)
        assert params == OWN_SIGNATURES.get(func, G_SIGNATURE)
        sig = inspect.signature(cls.func)
        required = func in ("_se", "_de")
        assert ((sig.parameters["params"].default is inspect.Parameter.empty) == required
                if "params" in sig.parameters else True)
        for m in ("_matrix", "_eigvals"):
            if m in vars(cls):
                assert list(inspect.signature(vars(cls)[m]).parameters) == ["self", "params"]
    order = {name: [k for k in vars(getattr(b, name)) if k in ("basis", "func")] for name in ("CY", "CNOT", "RX")}
    assert order == {"CY": ["func", "basis"], "CNOT": ["basis", "func"], "RX": ["basis", "func"]}
    assert b.P is b.U1 and b.P.__name__ == "U1"
    assert b.QFT.__doc__ is None and b.RING_CNOT.__doc__ is None and b.T.__doc__ == "Class for T Gate."
    assert set(b.dtype_mat_callable_dict) == {kcomplex64, kcomplex128}
    assert b.WiresEnum.AnyWires == -1 and b.WiresEnum.AllWires == -2 and not hasattr(b, "AllWires")
    assert b.special_ops_name == ("cnot",)
    assert list(inspect.signature(b.unitary).parameters) == ["q_machine", "wires", "mat", "use_dagger"]
    for f in ("_se", "_de", "single_excitation", "double_excitation"):
        assert inspect.signature(getattr(b, f)).parameters["params"].default is inspect.Parameter.empty


# ---- exact amplitudes -----------------------------------------------------------------------------
def pre_hadamards(qm):
    for w in range(4):
        b.hadamard(qm, w)


def pre_x(*wires):
    return lambda qm: [b.paulix(qm, w) for w in wires]


P05, P02 = [0.5], [0.2]
AMPLITUDES = [  # (setup, gate function, wires, params, {index: amplitude}); index bits: wire 0 first
    (None, "isingxx", [0, 1], P05, {0b0000: 0.9689124, 0b1100: -0.247404j}),
    (None, "isingyy", [0, 1], P05, {0b0000: 0.9689124, 0b1100: 0.247404j}),
    (None, "isingzz", [0, 1], P05, {0b0000: 0.9689124 - 0.247404j}),
    (None, "isingxy", [0, 1], P05, {0b0000: 1}),
    (None, "multirz", [0, 1], P05, {0b0000: 0.9689124 - 0.247404j}),
    (None, "rxx", [1, 0], P02, {0b0000: 0.9950042, 0b1100: -0.0998334j}),
    (None, "ryy", [1, 0], P02, {0b0000: 0.9950042, 0b1100: 0.0998334j}),
    (None, "rzz", [1, 0], P02, {0b0000: 0.9950042 - 0.0998334j}),
    (None, "rzx", [1, 0], P02, {0b0000: 0.9950042, 0b1000: -0.0998334j}),
    (None, "paulix", 1, None, {0b0100: 1}),
    (None, "pauliy", 1, None, {0b0100: 1j}),
    (None, "hadamard", 1, None, {0b0000: R, 0b0100: R}),
    (None, "x1", 2, None, {0b0000: R, 0b0010: -1j * R}),
    (None, "y1", 2, None, {0b0000: R, 0b0010: R}),
    (None, "z1", 2, None, {0b0000: (1 - 1j) * R}),
    (None, "x", 1, None, {0b0100: 1}),
    (None, "crx", [0, 2], P05, {0: 1}),
    (None, "cr", [0, 1], [1.2], {0: 1}),
    (pre_x(0), "cy", [0, 1], None, {0b1100: 1j}),
    (pre_x(0), "vqc_controlled_hadamard_wrapper", [0, 1], None, {0b1000: R, 0b1100: R}),
    (pre_x(1), "swap", [1, 2], None, {0b0010: 1}),
    (pre_x(1), "iswap", [1, 2], None, {0b0010: 1j}),
    (pre_x(0, 1), "toffoli", [0, 1, 2], None, {0b1110: 1}),
    (pre_x(0, 1), "toffoli", [2, 0, 1], None, {0b1100: 1}),
    (pre_hadamards, "controlledphaseshift", [0, 1], P05,
     {k: (0.2193956 + 0.1198564j if k >> 2 == 3 else 0.25) for k in range(16)}),
    (lambda qm: (pre_hadamards(qm), b.isingzz(qm, [1, 0], QTensor([0.55], dtype=kfloat64))), "double_excitation",
     [0, 1, 2, 3], [0.55],
     {k: (0.1662296 - 0.0469015j if k == 3 else 0.2969014 - 0.0837703j if k == 12 else
          (0.2406063 - 0.0678867j if (k >> 3) == ((k >> 2) & 1) else 0.2406063 + 0.0678867j)) for k in range(16)}),
    (pre_x(0, 1, 3), "multicontrolledx", [0, 1, 3, 2], None, {0b1111: 1}),
    (None, "ring_cnot", [0, 1, 2], None, {0: 1}),
    (pre_x(0), "ring_cnot", [0, 1, 2], None, {0b0110: 1}),   # |100> -> |110> -> |111> -> |011>
    (pre_x(0), "ring_cnot", [0, 1], None, {0b0100: 1}),      # |10> -> |11> -> |01>
    (None, "qft", [0, 1], None, {0b0000: 0.5, 0b0100: 0.5, 0b1000: 0.5, 0b1100: 0.5}),
]


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("setup,fn,wires,params,amps", AMPLITUDES, ids=[f"{r[1]}{r[2]}" for r in AMPLITUDES])
def test_exact_amplitudes(setup, fn, wires, params, amps, dtype):
    qm = Corvane(4, dtype=dtype)
    qm.reset_states(1)
    if setup:
        setup(qm)
    args = () if params is None else (QTensor(params, dtype=REAL[dtype]),)
    assert getattr(b, fn)(qm, wires, *args) is None
    want = np.zeros(16, dtype=complex)
    for k, v in amps.items():
        want[k] = v
    np.testing.assert_allclose(qm.states.to_numpy().reshape(-1), want, atol=2e-7)


def test_multicontrolledx_docstring_example():
    qm = Corvane(4, dtype=kcomplex64)
    qm.reset_states(2)
    pre_hadamards(qm)
    b.isingzz(qm, [1, 0], QTensor([0.25]))
    b.double_excitation(qm, [0, 1, 2, 3], QTensor([0.55]))
    b.MultiControlledX(init_params=None, wires=[2, 3, 0, 1], dtype=kcomplex64, use_dagger=False,
                       control_values=[1, 0, 0])(q_machine=qm)
    a, c, d, e = 0.24804942 - 0.03116868j, 0.24804942 + 0.03116868j, 0.17137195 - 0.02153377j, 0.30608607 - 0.03846129j
    want = np.array([a, a, c, d, c, c, a, c, c, c, c, c, e, a, a, a])
    out = qm.states.to_numpy().reshape(2, 16)
    np.testing.assert_allclose(out, np.stack([want, want]), atol=1e-6)


def test_complex128_circuit_is_exact(rng):
    """Fixed gates take the double-precision table on a complex128 machine."""
    qm = Corvane(3, dtype=kcomplex128)
    qm.reset_states(1)
    psi = np.zeros([1, 2, 2, 2], dtype=complex)
    psi[0, 0, 0, 0] = 1
    steps = [(b.hadamard, [0], H), (b.t, [1], np.diag([1, np.exp(1j * math.pi / 4)])),
             (b.x1, [2], rot1(X, math.pi / 2)),
             (b.vqc_controlled_hadamard_wrapper, [0, 2], controlled(H)), (b.sdg, [0], np.diag([1, -1j])),
             (b.cnot, [2, 1], controlled(X)), (b.toffoli, [1, 0, 2], controlled(controlled(X)))]
    for fn, wires, m in steps:
        fn(qm, wires)
        psi = np_apply(psi, m, wires)
    b.rx(qm, [1], QTensor([0.3], dtype=kfloat64))
    psi = np_apply(psi, rot1(X, 0.3), [1])
    np.testing.assert_allclose(qm.states.to_numpy(), psi, atol=1e-13, rtol=0)


def test_rz_diagonal_form_and_builders(monkeypatch):
    qm = Corvane(3)
    qm.reset_states(1)
    seen = []
    real = b.quantum_gate_op
    monkeypatch.setattr(b, "quantum_gate_op", lambda **kw: (seen.append(kw), real(**kw)))
    b.rz(qm, 0, QTensor([0.4]))
    b.rz(qm, 0, QTensor([0.4]), use_dagger=True)
    monkeypatch.setattr(b, "max_wires_for_diagonal_unitary", 3)
    b.rz(qm, 0, QTensor([0.4]))
    assert [kw["mat"] for kw in seen] == [b.rz_eigvals, b.rz_matrix, b.rz_matrix]
    np.testing.assert_allclose(qm.states.to_numpy().reshape(-1)[0], np.exp(-0.2j), atol=1e-6)
    e = b.rz_eigvals(QTensor([[0.0], [math.pi]], dtype=kfloat32))
    assert e.dtype == kcomplex64 and list(e.shape) == [2, 2]
    np.testing.assert_allclose(e.to_numpy(), [[1, 1], [-1j, 1j]], atol=1e-6)
    assert list(b.rz_eigvals(QTensor(np.zeros([2, 3]))).shape) == [6, 2]


# ---- faults mended ---------------------------------------------------------------------------------
def test_multi_control_rz_single_and_batched_angles(rng):
    qm, x = random_machine(3, 2, rng)
    x = qm.states.to_numpy()
    ref = np_apply(x, controlled(controlled(rot1(Z, 0.4))), [0, 1, 2])
    # one angle in every form a caller writes, the 0-d tensor among them
    for angle in (QTensor([0.4]), QTensor(0.4), QTensor([[0.4]]), 0.4, np.float64(0.4), [0.4]):
        qm.states = QTensor(x)
        b.multi_control_rz(qm, [[0, 1], [2]], angle)
        np.testing.assert_allclose(qm.states.to_numpy(), ref, atol=1e-12, err_msg=repr(angle))
    rec = qm.op_history
    # a batch of angles: one gate per row, applied (not returned)
    qm2, _ = random_machine(3, 2, rng)
    qm2.states = QTensor(x)
    qm2.set_save_op_history_flag(True)
    assert b.multi_control_rz(qm2, [[1], [0]], QTensor([[0.4], [-1.3]], dtype=kfloat64)) is None
    want = np.stack([np_apply(x[r:r + 1], controlled(rot1(Z, a)), [1, 0])[0] for r, a in enumerate([0.4, -1.3])])
    np.testing.assert_allclose(qm2.states.to_numpy(), want, atol=1e-12)
    last = qm2.op_history[-1]
    assert last["name"] == "multi_control_rz" and last["wires"] == [1, 0] and last["params"] is None
    assert rec is not None


def test_gates_of_many_controls_on_scattered_wires(rng):
    # The whole matrix of a gate was laid out over its own wires by applying it to each of its 2^k
    # basis states, a batch of angles copied once per basis state: 2^(3k) amplitudes, some 4 GB for a
    # multi_control_rz of eight controls and more than the machine for ten. Six controls on scattered,
    # reversed wires of nine, against NumPy: the control values of multicontrolledx, a batch of angles
    # of multi_control_rz and its gradient by backpropagation against central differences.
    from pytavlo.tensor import real, sums

    def under(u, k):  # u on the target when all k controls are 1
        m = np.eye(2 ** k * u.shape[0], dtype=complex)
        m[-u.shape[0]:, -u.shape[0]:] = u
        return m

    controls, target = [8, 0, 5, 2, 7, 3], 6
    values = [1, 0, 1, 1, 0, 1]
    qm, x = random_machine(9, 2, rng)
    b.multicontrolledx(qm, controls + [target], control_values=values)
    flips = [w for w, v in zip(controls, values, strict=True) if v == 0]
    want = x
    for w in flips:
        want = np_apply(want, X, [w])
    want = np_apply(want, under(X, len(controls)), controls + [target])
    for w in flips:
        want = np_apply(want, X, [w])
    np.testing.assert_allclose(qm.states.to_numpy(), want, atol=1e-12)

    def rz_ref(angles):
        return np.stack([np_apply(x[r:r + 1], under(rot1(Z, a), len(controls)), controls + [target])[0]
                         for r, a in enumerate(angles)])

    angles = np.array([0.4, -1.3])
    theta = QTensor(angles.reshape(2, 1), dtype=kfloat64, requires_grad=True)
    qm.states = QTensor(x, dtype=kcomplex128)
    b.multi_control_rz(qm, [controls, [target]], theta)
    np.testing.assert_allclose(qm.states.to_numpy(), rz_ref(angles), atol=1e-12)
    weight = rng.standard_normal(x.shape)
    sums(real(qm.states) * QTensor(weight)).backward()
    eps = 1e-6
    for r in range(2):
        up, down = angles.copy(), angles.copy()
        up[r] += eps
        down[r] -= eps
        fd = np.sum(weight * (rz_ref(up) - rz_ref(down)).real) / (2 * eps)
        assert abs(theta.grad.to_numpy()[r, 0] - fd) < 1e-6


def test_daggered_ring_runs_backwards(rng, monkeypatch):
    monkeypatch.setattr(utils, "CNOT_BLOCK_SIZE", 2)
    qm, x = random_machine(5, 1, rng)
    x = qm.states.to_numpy()
    wires = [3, 0, 4, 1, 2]
    b.ring_cnot(qm, wires, use_dagger=True)
    ref = x
    for k in reversed(range(5)):
        ref = np_apply(ref, controlled(X), [wires[k], wires[(k + 1) % 5]])
    np.testing.assert_allclose(qm.states.to_numpy(), ref, atol=1e-12)
    b.ring_cnot(qm, wires)
    np.testing.assert_allclose(qm.states.to_numpy(), x, atol=1e-12)


@pytest.mark.parametrize("fn,args,exc,match", [
    (b.unitary, ([0, 1], np.eye(3)), ValueError, "2\\^len"),
    (b.unitary, ([0, 1], np.eye(8)), ValueError, "2\\^len"),
    (b.unitary, ([0], np.eye(2).reshape(2, 2, 1)), AssertionError, None),
    (b.ring_cnot, ([2],), ValueError, "at least two"),
    (b.multicontrolledx, ([0, 1, 2], None, False, [1]), ValueError, "control values"),
    (b.multicontrolledx, ([0, 1, 2], None, False, [1, 2]), ValueError, "0 or 1"),
    (b.multicontrolledx, ([0, 1, 2], None, False, (1, 1)), TypeError, "control_values"),
    (b.multicontrolledx, ([4],), AssertionError, " len\\(wires\\) for control"),
    (b.rx, ([0],), ValueError, "needs 1 parameter"),
    (b.cnot, ([0, 5],), ValueError, "out of range"),
    (b.qft, ([0], None, False), None, None),
])
def test_refusals_leave_the_machine_unchanged(fn, args, exc, match):
    qm = Corvane(3, save_ir=True)
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    state, texts = qm.states, list(qm.haldenir_str_list)
    args = tuple(QTensor(a, dtype=kcomplex64) if isinstance(a, np.ndarray) else a for a in args)
    if exc is None:
        fn(qm, *args)
        return
    with pytest.raises(exc, match=match):
        fn(qm, *args)
    assert qm.states is state and qm.op_history == [] and qm.haldenir_str_list == texts


def test_multirz_on_three_wires_checks_its_own_count(rng):
    qm, x = random_machine(4, 1, rng)
    x = qm.states.to_numpy()
    b.multirz(qm, [3, 0, 1], QTensor([0.7]))
    np.testing.assert_allclose(qm.states.to_numpy(), np_apply(x, REFERENCE["MultiRZ"][2]([0.7]), [3, 0, 1]), atol=1e-12)
    with pytest.raises(ValueError, match="repeated"):
        b.multirz(qm, [1, 1, 0], QTensor([0.7]))


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("kittering", ["", "adjoint"])
def test_unitary_takes_a_numpy_matrix_or_nested_list_as_the_gate_functions_take_numpy_angles(backend, kittering):
    # a NumPy matrix failed with "astype(): incompatible function arguments" (on the torch backend with
    # "'numpy.ndarray' object has no attribute 'to'")
    q, _ = np.linalg.qr(np.arange(16).reshape(4, 4) + 1j * np.eye(4))
    o, _ = np.linalg.qr(np.arange(16).reshape(4, 4) + np.eye(4))  # real: the gate computes in complex
    backends.set_backend(backend)
    try:
        if backend == "torch":
            from pytavlo.qnn.vqc.sv.torch.corvane import Corvane as machine_class
        else:
            machine_class = Corvane
        for mat in (q, q.tolist(), o.astype(np.float32), np.eye(4, dtype=int)):
            qm = machine_class(3, dtype=kcomplex128, kittering=kittering)
            qm.reset_states(1)
            b.hadamard(qm, 2)
            start = qm.states.to_numpy()
            b.unitary(qm, [2, 0], mat)
            want = np_apply(start, np.asarray(mat, dtype=complex), [2, 0])
            np.testing.assert_allclose(qm.states.to_numpy(), want, atol=1e-12)
        with pytest.raises(TypeError, match="unitary: the matrix must be a tensor, a torch tensor or an array of "
                                            "numbers, got str"):
            b.unitary(qm, [0], "X")
    finally:
        backends.set_backend("pytavlo-ad")


def test_failed_state_update_records_nothing(monkeypatch):
    qm = Corvane(2, save_ir=True)
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    before, texts = qm.states, list(qm.haldenir_str_list)

    def boom(*args):
        raise RuntimeError("kernel failed")
    monkeypatch.setattr(backends.global_backend, "_apply_operation", boom)
    with pytest.raises(RuntimeError, match="kernel failed"):
        b.rx(qm, 0, QTensor([0.3]))
    assert qm.states is before and qm.op_history == [] and qm.haldenir_str_list == texts
    assert qm.total_params == 0


def test_each_record_gets_its_own_hyper_parameters():
    qm = Corvane(2)
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    b.hadamard(qm, 0)
    b.quantum_gate_op("paulix", b.paulix_matrix(kfloat32), qm, 1)
    qm.set_just_defined(True)
    b.cnot(qm, [0, 1])
    hp = [r["hyper_parameters"] for r in qm.op_history]
    assert hp == [{}, {}, {}] and len({id(h) for h in hp}) == 3
    hp[0]["coeff"] = 2
    assert qm.op_history[1]["hyper_parameters"] == {}


def test_matrix_preparation_exempts_state_transformers_and_uses_the_double_table(rng):
    qm, _ = random_machine(2, 1, rng)
    st = qm.states
    for name, mat, wires in (("cnot", b._apply_cnot, [0, 1]), ("ring_cnot", b._apply_multi_qubit_ring_cnot, [0, 1])):
        assert b._gen_matrix_before_gate_op(name, mat, qm, wires, None, False, st) is mat
    h = b._gen_matrix_before_gate_op("hadamard", b.hadamard_matrix(kfloat32), qm, [0], None, True, st)
    assert h.dtype == kcomplex128
    np.testing.assert_allclose(h.to_numpy(), H, atol=1e-15)
    p = QTensor([[0.3]], dtype=kfloat64)
    np.testing.assert_allclose(b._gen_matrix_before_gate_op("rx", b.rx_matrix, qm, [0], p, True, st).to_numpy()[0],
                               rot1(X, 0.3).conj().T, atol=1e-12)
    d = b._gen_matrix_before_gate_op("rz", b.rz_eigvals, qm, [0], p, False, st)
    np.testing.assert_allclose(d.to_numpy(), [[np.exp(-0.15j), np.exp(0.15j)]], atol=1e-12)
    m = b._gen_matrix_before_gate_op("multirz", b.multirz_matrix, qm, [0, 1], p, False, st)
    assert list(m.shape) == [4, 4] or list(m.shape) == [1, 4, 4]
    u = b._gen_matrix_before_gate_op("unitary", QTensor(np.eye(2), dtype=kcomplex64), qm, [0], None, False, st)
    assert u.dtype == kcomplex128
    assert b._shift_ax_for_batch(3, 2, [0, 1]) == (1, 2) and b._shift_ax_for_batch(2, 2, [1, 0]) == (1, 0)
    assert b._shift_ax_for_batch(3, 2, []) == ()


def test_control_wires_properties():
    assert b.CNOT(wires=[3, 5]).control_wires == 3
    assert b.CCZ(wires=[0, 1, 2]).control_wires == [0, 1]
    assert b.Toffoli(wires=(0, 1, 2)).control_wires == (0, 1)
    assert b.Toffoli(wires=3).control_wires == (3,)
    assert b.MultiControlledX(wires=[4, 2, 7, 1]).control_wires == [4, 2, 7]
    assert b.RX(has_params=True, wires=0).control_wires == [] and b.SWAP(wires=[0, 1]).control_wires == []
    with pytest.raises(IndexError):
        _ = b.CNOT(wires=[]).control_wires
    for cls, n in ((b.Toffoli, "3"), (b.CNOT, "2"), (b.MultiControlledX, "-1")):
        with pytest.raises(ValueError, match=f"^{cls.__name__}.wires is not length of {n}$"):
            _ = cls().control_wires


def test_parameter_dtype_pairing():
    b.check_gate_param_dtype.cache_clear()
    g = b.RX(has_params=True, wires=0)
    with pytest.raises(TypeError, match="kfloat64.*kcomplex64"):
        g._matrix(QTensor([[0.1]], dtype=kfloat64))
    with pytest.raises(TypeError, match="bfloat16"):
        g._matrix(QTensor([[0.1]], dtype=kbfloat16))
    assert list(g._matrix(QTensor(np.zeros([3, 1]), dtype=kfloat32)).shape) == [3, 2, 2]
    assert b.check_gate_param_dtype.cache_info().currsize == 1


def test_qft_matrix_is_pure_and_names_the_dtype():
    q = b.QFT(wires=[0, 1])
    np.testing.assert_allclose(q.matrix.to_numpy(), 0.5 * np.array(
        [[1, 1, 1, 1], [1, 1j, -1, -1j], [1, -1, 1, -1], [1, -1j, -1, 1j]]), atol=1e-7)
    assert q.num_wires is b.AnyWires
    q.dtype = kfloat32
    with pytest.raises(ValueError, match="kfloat32"):
        _ = q.matrix
    qm = Corvane(2)
    qm.reset_states(1)
    qm.dtype = kfloat32
    with pytest.raises(ValueError, match="^not supported qm dtype for qft"):
        b.qft(qm, [0])


def test_observable_equality_hashing_and_diagonalising_gates():
    a, c = b.PauliX(wires=[0, 1]), b.PauliX(wires=[0, 1])
    assert a == c and hash(a) == hash(c) and a != b.PauliX(wires=[0, 1], dtype=kcomplex128)
    assert b.PauliX(wires=[0]) != b.PauliZ(wires=[0]) and hash(b.PauliX(wires=[0])) == hash(b.PauliZ(wires=[0]))
    assert b.PauliX(wires=0) == b.PauliX(wires=(0,)) != b.PauliX(wires=[0])
    assert b.PauliX(wires=[0]) != 5 and b.I(wires=[0]) != b.PauliX(wires=[0])
    assert hash(b.PauliZ()) == hash(((), kcomplex64)) and b.PauliZ() == b.PauliZ()
    assert [type(g).__name__ for g in b.PauliY(dtype=kcomplex128).diagonalizing_gates()] == ["PauliZ", "S", "Hadamard"]
    assert all(g.dtype == kcomplex128 and g.wires is None for g in b.PauliY(dtype=kcomplex128).diagonalizing_gates())
    ry = b.Hadamard().diagonalizing_gates()[0]
    assert type(ry) is b.RY and not ry.trainable
    np.testing.assert_allclose(ry.params.to_numpy(), [[-math.pi / 4]], rtol=1e-6)
    assert b.I().diagonalizing_gates() == []
    assert b.PauliZ().diagonalizing_gates() is not b.PauliZ().diagonalizing_gates()


@pytest.mark.parametrize("name,params,want", [
    ("CZ", None, [1, 1, 1, -1]), ("T", None, [1, np.exp(1j * math.pi / 4)]), ("S", None, [1, 1j]),
    ("Hadamard", None, [1, -1]), ("PauliX", None, [1, -1]), ("I", None, [1, 1]),
    ("PhaseShift", [[math.pi]], [[[1, -1]]]), ("ControlledPhaseShift", [[0.3]], [[[1, 1, 1, np.exp(0.3j)]]]),
    ("IsingZZ", [[math.pi]], [[[-1j, 1j, 1j, -1j]]]), ("IsingXY", [[math.pi]], [[1j, -1j, 1, 1]]),
])
@pytest.mark.parametrize("dagger", [False, True], ids=["gate", "daggered"])
def test_eigenvalues(name, params, want, dagger):
    # a daggered gate's eigenvalues are the conjugates, in the order of the basis states for a gate
    # whose matrix is diagonal (they are that matrix's diagonal)
    cls = getattr(b, name)
    g = cls(wires=[0], use_dagger=dagger) if params is None else cls(
        has_params=True, init_params=QTensor(params, dtype=kfloat32), wires=[0, 1], use_dagger=dagger)
    e = g.eigvals
    np.testing.assert_allclose(e.to_numpy(), np.conj(want) if dagger else np.array(want), atol=1e-6)
    real = name in ("PauliX", "I")
    assert e.dtype == (kfloat32 if real else kcomplex64)
    if name in ("CZ", "T", "S", "PhaseShift", "ControlledPhaseShift", "IsingZZ"):
        m = g.matrix.to_numpy()
        np.testing.assert_allclose(np.diagonal(m, axis1=-2, axis2=-1), e.to_numpy().reshape(-1, m.shape[-1])[0],
                                   atol=1e-6)


# ---- routes and records -----------------------------------------------------------------------------
def test_routes(monkeypatch):
    qm = Corvane(3, save_ir=True)
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    qm.set_just_defined(True)
    before = qm.states
    b.rx(qm, 2, QTensor([0.3]))
    b.multicontrolledx(qm, [0, 1, 2], control_values=[1, 0])
    assert qm.states is before
    assert [r["name"] for r in qm.op_history] == ["rx", "multicontrolledx"]
    assert qm.op_history[0]["wires"] == [2] and qm.op_history[1]["hyper_parameters"] == {"control_values": [1, 0]}
    # adjoint mode replays without records and without a graph (inside its layer's run, as the replay)
    qm2 = Corvane(2, kittering="adjoint")
    qm2.reset_states(1)
    qm2.set_in_qadjoint(True)
    p = QTensor([0.3])
    p.requires_grad = True
    b.rx(qm2, 0, p)
    assert qm2.op_history == [] and not qm2.states.requires_grad
    # a tensor-network circuit takes the gate as it is
    calls = []
    fake = types.ModuleType("pytavlo.qnn.vqc.tn.common.brelvic_utils")
    fake.quantum_gate_op_tn = lambda *a, **k: calls.append((a, k))
    monkeypatch.setitem(sys.modules, "pytavlo.qnn.vqc.tn.common.brelvic_utils", fake)
    qm._tn_cir = object()
    b.quantum_gate_op("rx", b.rx_matrix, qm, 2, 0.4, use_dagger=1)
    assert calls == [((qm, 0.4, 2, "rx", True), {"mat": b.rx_matrix})] and len(qm.op_history) == 2
    with pytest.raises(TypeError, match="'name'"):
        b.quantum_gate_op(None, b.rx_matrix, qm, 2)
    with pytest.raises(TypeError, match="'hyper_parameters'"):
        b.quantum_gate_op("rx", b.rx_matrix, qm, 2, hyper_parameters=None)


def test_normalisation():
    qm = Corvane(4)
    qm.reset_states(1)
    out = b._generate_qgate_op("rx", b.rx_matrix, qm, 3, 0.5, 1)
    assert out[3] == [3] and list(out[4].shape) == [1, 1] and out[4].dtype == kfloat32 and out[5] is True
    assert out[6] is qm.states
    assert list(b._generate_qgate_op("u3", None, qm, (0, 1), [0.1, 0.2, 0.3])[4].shape) == [1, 3]
    assert b._generate_qgate_op("u3", None, qm, (0,), None)[4] is None
    assert b._generate_qgate_op("rx", None, Corvane(1, dtype=kcomplex128), 0, QTensor([[1.0]]))[4].dtype == kfloat64
    with pytest.raises(ValueError):
        b._generate_qgate_op("rx", None, qm, 7, "not a number")
    m = QTensor(np.eye(2), dtype=kcomplex64)
    assert b._maybe_move_device_to_state(m, qm.states, "rx") is m


def test_get_control_args_and_slices():
    assert b._get_control_args([3, 5, 7]) == ([3, 5], [1, 1])
    assert b._get_control_args((3, 5, 7)) == ((3, 5), [1, 1])
    v = [0, 1]
    assert b._get_control_args([3, 5, 7], None, v)[1] is v
    assert b._get_slice(1, 2, 4) == (slice(None), slice(None), 1, slice(None))
    assert b._get_slice(1.9, 0, 2.2) == (1, slice(None))
    with pytest.raises(TypeError, match="'index'"):
        b._get_slice("a", 0, 2)


@pytest.mark.parametrize("wires", [[0, 1], [1, 0]])
def test_slicing_cnot_transformer_matches_the_kernel(wires, rng):
    qm, x = random_machine(3, 2, rng)
    x = qm.states.to_numpy()
    out = b._apply_cnot(qm.states, [w + 1 for w in wires])
    np.testing.assert_allclose(out.to_numpy(), np_apply(x, controlled(X), wires), atol=1e-12)
    twice = b._apply_x(b._apply_x(qm.states, [1]), [1])
    np.testing.assert_allclose(twice.to_numpy(), x)


# ---- replay and circuit text ------------------------------------------------------------------------
def circuit(qm):
    """One call of every gate function the library records."""
    pa = QTensor([0.37])
    p3 = QTensor([0.2, -0.5, 0.9])
    for w in range(4):
        b.hadamard(qm, w)
    for fn in ("i", "paulix", "pauliy", "pauliz", "s", "sdg", "t", "tdg", "x1", "y1", "z1"):
        getattr(b, fn)(qm, 2)
    for fn in ("rx", "ry", "rz", "u1", "phaseshift"):
        getattr(b, fn)(qm, 1, pa)
    b.p(qm, 3, pa)
    b.u2(qm, 0, QTensor([0.2, -0.5]))
    b.u3(qm, 1, p3)
    b.rot(qm, 2, p3, use_dagger=True)
    for fn in ("cnot", "cy", "cz", "swap", "iswap", "vqc_controlled_hadamard_wrapper"):
        getattr(b, fn)(qm, [2, 0])
    for fn in ("cswap", "toffoli", "vqc_ccz_wrapper"):
        getattr(b, fn)(qm, [3, 1, 0])
    for fn in ("rxx", "ryy", "rzz", "rzx", "isingxx", "isingyy", "isingzz", "isingxy", "crx", "cry", "crz", "cr",
               "controlledphaseshift"):
        getattr(b, fn)(qm, [1, 3], pa)
    b.iswap(qm, [0, 3], use_dagger=True)
    b.CRot_wrapper(qm, [0, 2], QTensor([[0.2, -0.5, 0.9]]))
    b.multirz(qm, [0, 2, 3], pa)
    b._se(qm, [0, 1], pa)
    b._de(qm, [2, 0, 3, 1], pa)
    b.ring_cnot(qm, [3, 1, 2])
    b.ring_cnot(qm, [0, 2], use_dagger=True)
    b.multicontrolledx(qm, [0, 3, 1], control_values=[0, 1])
    b.multi_control_rz(qm, [[1], [3]], pa)
    b.qft(qm, [2, 0, 3])
    b.qft(qm, [1, 2], use_dagger=True)
    b.unitary(qm, [3, 0], QTensor(scipy.linalg.expm(1j * np.arange(16).reshape(4, 4) * 0.01
                                                   + 1j * np.arange(16).reshape(4, 4).T * 0.01)))


RECORDED = {"i", "paulix", "pauliy", "pauliz", "hadamard", "s", "sdg", "t", "tdg", "x1", "y1", "z1", "rx", "ry", "rz",
            "u1", "phaseshift", "u2", "u3", "rot", "cnot", "cy", "cz", "swap", "iswap", "CH", "cswap", "toffoli", "CCZ",
            "rxx", "ryy", "rzz", "rzx", "isingxx", "isingyy", "isingzz", "isingxy", "multirz", "crx", "cry", "crz",
            "cu1", "crot", "controlledphaseshift", "single_excitation", "double_excitation", "ring_cnot",
            "multicontrolledx", "multi_control_rz", "qft", "unitary"}


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_record_only_replay_rebuilds_every_gate(dtype):
    applied = Corvane(4, dtype=dtype)
    applied.reset_states(1)
    circuit(applied)
    recorder = Corvane(4, dtype=dtype)
    recorder.reset_states(1)
    recorder.set_save_op_history_flag(True)
    recorder.set_just_defined(True)
    circuit(recorder)
    assert {r["name"] for r in recorder.op_history} == RECORDED
    table = backends.global_backend.op_class_dict()
    modules = utils.op_history_to_list(recorder.op_history, table)
    replay = Corvane(4, dtype=dtype)
    replay.reset_states(1)
    for m in modules:
        m(q_machine=replay)
    tol = 1e-12 if dtype == kcomplex128 else 2e-6
    np.testing.assert_allclose(replay.states.to_numpy(), applied.states.to_numpy(), atol=tol)


def test_circuit_text_parses_to_the_same_state():
    from pymorsk3._engine import haldenir
    from pymorsk3._engine.sim import StateVector

    qm = Corvane(4, dtype=kcomplex128, save_ir=True)
    qm.reset_states(2)
    circuit(qm)
    text = qm.haldenir_str_list[0]
    names = {line.split(" ")[0] for line in text.splitlines()}
    assert "QINIT" in names and "unitary" in names and "DAGGER" in names
    ops, n, _ = haldenir.parse(text)
    sv = StateVector(n)
    for op in ops:
        sv.gate(op)
    # the text's qubit q is bit q of its index; the machine's wire 0 is the most significant bit
    theirs = np.transpose(sv.vector().reshape([2] * n), list(reversed(range(n))))
    np.testing.assert_allclose(theirs, qm.states.to_numpy()[0], atol=1e-10)
    assert qm.haldenir_str_list[1] == text


def test_batched_angles_are_written_per_row():
    qm = Corvane(2, save_ir=True)
    qm.reset_states(2)
    b.rx(qm, 0, QTensor([[0.5], [0.25]]))
    b.crz(qm, [0, 1], QTensor([[0.5], [0.25]]), use_dagger=True)
    assert qm.haldenir_str_list[0].endswith("rx q[0],(0.5)\nDAGGER\ncrz q[0],q[1],(0.5)\nENDDAGGER\n")
    assert qm.haldenir_str_list[1].endswith("rx q[0],(0.25)\nDAGGER\ncrz q[0],q[1],(0.25)\nENDDAGGER\n")


# ---- gradients ---------------------------------------------------------------------------------------
@pytest.mark.parametrize("fn,wires", [("rx", [1]), ("crz", [0, 2]), ("rz", [2]), ("isingxy", [2, 0]), ("u3", [0]),
                                      ("multi_control_rz", [[0, 1], [2]])])
def test_parameter_gradients_against_finite_differences(fn, wires):
    n_params = 3 if fn == "u3" else 1
    base = np.linspace(0.3, 0.9, n_params)

    def loss(values):
        qm = Corvane(3, dtype=kcomplex128)
        qm.reset_states(1)
        for w in range(3):
            b.hadamard(qm, w)
        b.ry(qm, 1, QTensor([0.4]))
        p = QTensor(values, dtype=kfloat64)
        p.requires_grad = True
        getattr(b, fn)(qm, wires, p)
        amp = qm.states.to_numpy().reshape(-1)
        w = np.linspace(-1, 1, 8)
        probs = qm.states * qm.states.conj()
        total = (probs.reshape([1, 8]).real() * QTensor(w.reshape(1, 8))).sum()
        return p, total, float(np.sum(w * np.abs(amp) ** 2))

    p, total, _ = loss(base)
    total.backward()
    got = p.grad.to_numpy()
    eps = 1e-6
    for k in range(n_params):
        d = np.zeros(n_params)
        d[k] = eps
        fd = (loss(base + d)[2] - loss(base - d)[2]) / (2 * eps)
        np.testing.assert_allclose(got[k], fd, atol=1e-6)


def test_native_re_export_module():
    from pytavlo.qnn.vqc.sv.native import brelvic as nb

    assert nb.I is b.I and nb.save_op_history is utils.save_op_history and nb.rx is b.rx
    assert nb.op_history_to_list is utils.op_history_to_list
    assert all(getattr(nb, name) is getattr(b, name) for name in CLASSES)


def test_aliases_record_their_gate_names():
    qm = Corvane(2)
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    b.p(qm, 1, QTensor([0.4]), use_dagger=1)
    b.x(qm, 0)
    b.cr(qm, [0, 1], QTensor([0.4]))
    b.CRot_wrapper(qm, [1, 0], QTensor([[0.1, 0.2, 0.3]]))
    b.phaseshift(qm, 0, QTensor([0.4]), use_dagger=1)
    got = [(r["name"], r["use_dagger"]) for r in qm.op_history]
    assert got == [("u1", True), ("paulix", False), ("cu1", False), ("crot", False), ("phaseshift", True)]
    with pytest.raises(TypeError):
        b.rx(qm)
    with pytest.raises(TypeError):
        b.qft(q_machine=qm, wires=[0])


def test_decorated_model_forward_records_daggered_gates(rng):
    """A model whose forward is decorated to record its ops: daggered gate objects apply M^H and
    their records replay to the same state."""
    from pytavlo.qnn.vqc.common.silbane import QModule
    from pytavlo.qnn.vqc.sv.native.ormsley import track_op_history

    class Model(QModule):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(4, dtype=kcomplex128)
            self.gates = [make_gate(n, kcomplex128, use_dagger=True)[0] for n in ("CRot", "iSWAP", "U3", "Toffoli")]

        @track_op_history
        def forward(self, x):
            self.qm.reset_states(1)
            self.qm.states = QTensor(x, dtype=kcomplex128)
            for g in self.gates:
                g(q_machine=self.qm)
            return self.qm.states

    x = rng.standard_normal([1] + [2] * 4) + 1j * rng.standard_normal([1] + [2] * 4)
    model = Model()
    out = model(x).to_numpy()
    ref = x
    for g in model.gates:
        wires, rows, m = REFERENCE[g.name][0], g.params, REFERENCE[g.name][2]
        mat = m(None if rows is None else rows.to_numpy()[0])
        ref = np_apply(ref, mat.conj().T, wires)
    np.testing.assert_allclose(out, ref, atol=1e-12)
    assert not model.qm.get_save_op_history_flag()
    assert [(r["name"], r["use_dagger"]) for r in model.qm.op_history] == [
        ("crot", True), ("iswap", True), ("u3", True), ("toffoli", True)]


class _Recorder:
    """A machine double that logs the recording calls the gate path makes."""

    def __init__(self, within, history, adjoint, save_ir=True):
        self.log, self.op_history, self.haldenir_str_list = [], [], ["QINIT 2\nCREG 2\n"]
        self.within, self.history, self._kittering, self.save_ir = within, history, adjoint, save_ir

    def get_if_op_within_measure_proc(self):
        return self.within

    def get_save_op_history_flag(self):
        return self.history

    def add_train_params_indice(self, p):
        self.log.append("indice")

    def add_params_infos(self, p):
        self.log.append("infos")


@pytest.mark.parametrize("within,history,mode,records,log", [
    (False, False, "", 0, ["indice"]),
    (False, True, "", 1, ["indice", "infos"]),
    (True, True, "", 0, ["indice", "infos"]),
    (False, False, "adjoint", 0, ["indice", "infos"]),
])
def test_recording_steps_follow_the_machine_flags(within, history, mode, records, log):
    m = _Recorder(within, history, mode)
    b._update_op_infos(m, "rx", [0], QTensor([[0.5]]), False, {})
    assert len(m.op_history) == records and m.log == log
    assert (m.haldenir_str_list[0].endswith("rx q[0],(0.5)\n")) == (not within)


# ---- errors that say what to do -------------------------------------------------------------------------
def _eight_rows():
    from pytavlo.qnn.vqc import Corvane

    qm = Corvane(2)
    qm.reset_states(8)
    return qm


@pytest.mark.parametrize("call,text", [
    (lambda qm: b.rx(qm, 0, QTensor(np.ones((5, 1), np.float32))),
     r"rx: the machine holds 8 row\(s\) \(set by reset_states\) and the parameters 5; call reset_states\(batch\)"),
    (lambda qm: b.crx(qm, [0, 1], QTensor(np.ones((5, 1), np.float32))), r"crx: the machine holds 8 row\(s\)"),
    (lambda qm: b.u3(qm, 0, 0.5), r"u3 takes 3 parameter\(s\) per row, got 1 value\(s\)"),
    (lambda qm: b.u2(qm, 0, [0.5, 0.1, 0.2]), r"u2 takes 2 parameter\(s\) per row, got 3 value\(s\)"),
    (lambda qm: b.Rot(has_params=True, init_params=np.array([0.1, 0.2]), wires=0),
     r"Rot takes 3 parameters per row, got 2 initial value\(s\)"),
    (lambda qm: b.U3(has_params=True, trainable=True, init_params=[[0.1, 0.2]], wires=0),
     r"U3 takes 3 parameters per row, got 2 initial value\(s\)"),
])
def test_bad_gate_arguments_name_the_gate_and_the_fix(call, text):
    with pytest.raises(ValueError, match=text):
        call(_eight_rows())


def test_fill_takes_a_python_number():
    from pytavlo.nn.parameter import Parameter

    p = Parameter((1, 2))
    p.data.fill_(0.3)
    np.testing.assert_allclose(p.to_numpy(), [[0.3, 0.3]], rtol=1e-6)
    type(p.data).fill_(p.data, 0.5)  # the call through the class stays
    np.testing.assert_allclose(p.to_numpy(), [[0.5, 0.5]], rtol=1e-6)


@pytest.mark.parametrize("name,wires", [("Rot", [0]), ("U3", [0]), ("CRot", [1, 0])])
def test_three_angle_classes_take_one_dimensional_initial_values(name, wires):
    angles = np.array([0.1, 0.2, 0.3])
    flat = getattr(b, name)(has_params=True, init_params=angles, wires=wires, dtype=kcomplex128)
    rows = getattr(b, name)(has_params=True, init_params=angles[None], wires=wires, dtype=kcomplex128)
    np.testing.assert_allclose(flat.matrix.to_numpy(), rows.matrix.to_numpy(), atol=1e-14)
    states = []
    for gate in (flat, rows):
        qm = Corvane(2, dtype=kcomplex128)
        qm.reset_states(1)
        b.hadamard(qm, 0)
        b.hadamard(qm, 1)
        gate(q_machine=qm)
        states.append(qm.states.to_numpy())
    np.testing.assert_allclose(states[0], states[1], atol=1e-14)
