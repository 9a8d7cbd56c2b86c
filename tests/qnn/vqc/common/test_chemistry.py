"""Quantum-chemistry circuits of the gate library: fermionic excitations, UCCSD, all singles and
doubles, the Givens decomposition and the basis rotation."""
from itertools import combinations

import numpy as np
import pytest
import scipy.linalg

from pytavlo.dtype import kcomplex128, kfloat64
from pytavlo.qnn.vqc.common import _chemistry as chem
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor
from tests.gradcheck import check_grad

PI = np.pi
GATES = ("hadamard", "rx", "rz", "cnot", "phaseshift", "single_excitation", "double_excitation", "paulix", "i")


def _value(params):
    if isinstance(params, QTensor):
        return np.asarray(params.to_numpy()).reshape(-1).tolist()
    return params


@pytest.fixture
def calls(monkeypatch):
    """Replaces the gate functions by recorders: a list of (gate, wires, angle or None)."""
    log = []
    for name in GATES:
        def gate(q_machine, wires, params=None, _name=name):
            log.append((_name, wires, _value(params)))
        monkeypatch.setattr(b, name, gate)
    monkeypatch.setattr(b, "VQC_BasisState", lambda basis_state, wires, q_machine:
                        log.append(("basis_state", list(wires), _value(basis_state))), raising=False)
    return log


def circuit_matrix(n, apply, dtype=kcomplex128):
    """The circuit's matrix: one batch row per basis state, column k the image of |k>."""
    qm = Corvane(n, dtype=dtype)
    qm.reset_states(2 ** n)
    qm.set_states(QTensor(np.eye(2 ** n, dtype=complex).reshape([2 ** n] + [2] * n), dtype=dtype))
    apply(qm)
    return qm.states.to_numpy().reshape(2 ** n, 2 ** n).T


def state_of(qm):
    return qm.states.to_numpy().reshape(qm.batch_size, -1)


def random_unitary(n, rng, real=False):
    z = rng.standard_normal((n, n)) + (0 if real else 1j * rng.standard_normal((n, n)))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def w64(*values):
    return QTensor(list(values), dtype=kfloat64)


# ---- fermionic single excitation ------------------------------------------------------------------------
@pytest.mark.parametrize("wires,pairs", [([0, 1], [[0, 1]]), ([1, 0, 2], [[1, 0], [0, 2]]), ([3], []),
                                         ([0, 1, 2, 3], [[0, 1], [1, 2], [2, 3]])])
def test_single_excitation_gate_plan(calls, wires, pairs):
    b.VQC_FermionicSingleExcitation(0.8, wires, None)
    r, p = wires[0], wires[-1]
    fwd = [("cnot", list(w), None) for w in pairs]
    back = fwd[::-1]
    want = ([("rx", r, -1.5707963267948966), ("hadamard", p, None)] + fwd + [("rz", p, 0.4)] + back
            + [("rx", r, 1.5707963267948966), ("hadamard", p, None), ("hadamard", r, None),
               ("rx", p, -1.5707963267948966)] + fwd + [("rz", p, -0.4)] + back
            + [("hadamard", r, None), ("rx", p, 1.5707963267948966)])
    assert calls == want
    assert len(calls) == 4 * len(wires) + 6


def test_single_excitation_empty_wires_fails_before_any_gate(calls):
    with pytest.raises(IndexError):
        b.vqc_fermionic_single_excitation(0.3, [], None)
    assert calls == []


@pytest.mark.parametrize("wires", [[0, 1, 2, 1], [1, 0, 1], [1, 1]])
def test_single_excitation_repeated_wire_fails_before_any_gate(calls, wires):
    # [0, 1, 2, 1] applied the identity: the excitation to wire 1 vanished in the ladder
    with pytest.raises(ValueError, match=rf"^single excitation: repeated wires in \[{', '.join(map(str, wires))}\]$"):
        b.vqc_fermionic_single_excitation(0.3, wires, None)
    assert calls == []


def test_single_excitation_is_the_adjoint_excitation_gate_on_neighbours():
    th = 0.7
    got = circuit_matrix(2, lambda qm: b.vqc_fermionic_single_excitation(w64(th), [0, 1], qm))
    gate = circuit_matrix(2, lambda qm: b.single_excitation(q_machine=qm, wires=[0, 1], params=w64(th)))
    np.testing.assert_allclose(got, gate.conj().T, atol=1e-12)
    # the rotation of |01>, |10> by theta/2, conserving the particle number
    c, s = np.cos(th / 2), np.sin(th / 2)
    np.testing.assert_allclose(got[1:3, 1:3], [[c, s], [-s, c]], atol=1e-12)


def test_single_excitation_over_a_run_and_at_zero_angle():
    # over [0, 1, 2] the inner wire only contributes its parity: a sign on the excitation
    th = 0.9
    got = circuit_matrix(3, lambda qm: b.vqc_fermionic_single_excitation(w64(th), [0, 1, 2], qm))
    c, s = np.cos(th / 2), np.sin(th / 2)
    for mid in (0, 1):
        lo, hi = (0b001 | mid << 1), (0b100 | mid << 1)  # |0 m 1>, |1 m 0>
        sign = -1 if mid else 1
        np.testing.assert_allclose(got[np.ix_([lo, hi], [lo, hi])], [[c, sign * s], [-sign * s, c]], atol=1e-12)
    np.testing.assert_allclose(np.abs(got), np.abs(got.T), atol=1e-12)  # still only the two blocks
    ident = circuit_matrix(3, lambda qm: b.vqc_fermionic_single_excitation(0.0, [2, 0, 1], qm))
    np.testing.assert_allclose(ident, np.eye(8), atol=1e-12)


def test_single_excitation_gradient_reaches_the_weight():
    def f(w):
        qm = Corvane(3, dtype=kcomplex128)
        qm.reset_states(1)
        b.paulix(q_machine=qm, wires=0)
        b.vqc_fermionic_single_excitation(QTensor._to_tensor(w), [0, 1, 2], qm)
        return qm.states.data
    check_grad(f, [np.array([0.4])])


# ---- fermionic double excitation ------------------------------------------------------------------------
WORDS = {1: "XXYX", 2: "YXYY", 3: "XYYY", 4: "XXXY", 5: "YXXX", 6: "XYXX", 7: "YYYX", 8: "YYXY"}


def layer_plan(word, ends, ladder, angle):
    def basis(undo):
        return [("hadamard", w, None) if letter == "X" else ("rx", w, (PI / 2) if undo else (-PI / 2))
                for w, letter in zip(ends, word, strict=False)]
    fwd = [("cnot", list(pair[:2]), None) for pair in ladder]
    return basis(False) + fwd + [("rz", ends[3], angle)] + fwd[::-1] + basis(True)


@pytest.mark.parametrize("w1,w2,ladder", [
    ([0, 1], [2, 3], [[0, 1], [1, 2], [2, 3]]),
    ([0, 1, 2], [5, 6], [[0, 1], [1, 2], [2, 5], [5, 6]]),
    ([1, 0], [3, 2], [[1, 0], [0, 3], [3, 2]]),
    ((0, 1), (2, 3), [[0, 1], [1, 2], [2, 3]]),
])
def test_double_excitation_gate_plan(calls, w1, w2, ladder):
    b.VQC_FermionicDoubleExcitation(0.8, w1, w2, None)
    ends = (w1[0], w1[-1], w2[0], w2[-1])
    want = []
    for n in range(1, 9):
        want += layer_plan(WORDS[n], ends, ladder, 0.1 if n <= 4 else -0.1)
    assert calls == want
    assert len(calls) == 8 * (2 * len(ladder) + 9)


def test_layers_called_directly(calls):
    b._layer3(q_machine=None, set_cnot_wires=[], p=3, q=2, r=1, s=0, weight=0.8)
    assert calls == layer_plan(WORDS[3], (0, 1, 2, 3), [], 0.1)
    assert len(calls) == 9
    calls.clear()
    b._layer6(0.8, 0, 1, 2, 3, [(0, 1, 9), [1, 2]], None)  # pairs use their first two entries
    assert calls == layer_plan(WORDS[6], (0, 1, 2, 3), [[0, 1], [1, 2]], -0.1)
    assert b._layer1.__doc__.startswith("Implement the first layer of the circuit to exponentiate the "
                                        "double-excitation\noperator entering the UCCSD ansatz.")
    assert "eighth layer" in b._layer8.__doc__


@pytest.mark.parametrize("w1,w2", [([], [2, 3]), ([0, 1], [])])
def test_double_excitation_empty_list_fails_before_any_gate(calls, w1, w2):
    with pytest.raises(IndexError):
        b.vqc_fermionic_double_excitation(0.3, w1, w2, None)
    assert calls == []


@pytest.mark.parametrize("w1,w2,msg", [
    # s = r (or q = p): the operator is zero, the circuit neither the identity nor particle conserving
    ([0], [2, 3], "a double excitation needs at least two wires in each run, got [0] and [2, 3]"),
    ([0, 1], (3,), "a double excitation needs at least two wires in each run, got [0, 1] and (3,)"),
    # a wire in both runs, or twice in one
    ([0, 1], [0, 1], "double excitation: repeated wires in [0, 1, 0, 1]"),
    ([0, 1], [1, 2], "double excitation: repeated wires in [0, 1, 1, 2]"),
    ([0, 1, 0], [2, 3], "double excitation: repeated wires in [0, 1, 0, 2, 3]"),
])
def test_double_excitation_degenerate_runs_fail_before_any_gate(calls, w1, w2, msg):
    with pytest.raises(ValueError) as err:
        b.vqc_fermionic_double_excitation(0.3, w1, w2, None)
    assert str(err.value) == msg
    assert calls == []


def test_double_excitation_equals_the_double_excitation_gate():
    th = 0.7
    got = circuit_matrix(4, lambda qm: b.vqc_fermionic_double_excitation(w64(th), [0, 1], [2, 3], qm))
    gate = circuit_matrix(4, lambda qm: b.double_excitation(q_machine=qm, wires=[0, 1, 2, 3], params=w64(th)))
    np.testing.assert_allclose(got, gate, atol=1e-12)
    ident = circuit_matrix(4, lambda qm: b.vqc_fermionic_double_excitation(0, [0, 1], [2, 3], qm))
    np.testing.assert_allclose(ident, np.eye(16), atol=1e-12)


def test_double_excitation_on_the_vacuum_changes_nothing():
    qm = Corvane(5)
    qm.reset_states(1)
    b.vqc_fermionic_double_excitation(QTensor([0.5]), [0, 1], [2, 3], qm)
    amp = state_of(qm)[0]
    # complex64 through some forty gates: the norm keeps a few units of rounding of its own
    assert abs(abs(amp[0]) ** 2 - 1) < 4e-6


def test_double_excitation_gradient_reaches_the_weight():
    def f(w):
        qm = Corvane(4, dtype=kcomplex128)
        qm.reset_states(1)
        b.paulix(q_machine=qm, wires=0)
        b.paulix(q_machine=qm, wires=1)
        b.vqc_fermionic_double_excitation(QTensor._to_tensor(w), [0, 1], [2, 3], qm)
        return qm.states.data
    check_grad(f, [np.array([0.4])])


def jw_annihilator(j, n):
    """c_j under the Jordan-Wigner encoding: Z on the wires before j, |0><1| on wire j (wire 0 the most
    significant bit of a basis-state index)."""
    ops = [np.diag([1.0, -1.0])] * j + [np.array([[0.0, 1.0], [0.0, 0.0]])] + [np.eye(2)] * (n - j - 1)
    out = np.eye(1)
    for op in ops:
        out = np.kron(out, op)
    return out


@pytest.mark.parametrize("n,orbitals,call", [
    (3, [0, 1], lambda w, qm: b.vqc_fermionic_single_excitation(w, [0, 1], qm)),
    (4, [0, 3], lambda w, qm: b.vqc_fermionic_single_excitation(w, [0, 1, 2, 3], qm)),
    (4, [3, 1], lambda w, qm: b.vqc_fermionic_single_excitation(w, [3, 2, 1], qm)),
    (4, [0, 1, 2, 3], lambda w, qm: b.vqc_fermionic_double_excitation(w, [0, 1], [2, 3], qm)),
    (5, [0, 2, 3, 4], lambda w, qm: b.vqc_fermionic_double_excitation(w, [0, 1, 2], [3, 4], qm)),
    (5, [2, 4, 0, 1], lambda w, qm: b.vqc_fermionic_double_excitation(w, [2, 3, 4], [0, 1], qm)),
])
def test_excitations_exponentiate_the_jordan_wigner_operator(n, orbitals, call):
    # single (r, p): exp{theta/2 (c_p^+ c_r - h.c.)}; double (s, r, q, p): exp{theta/2 (c_p^+ c_q^+ c_r c_s - h.c.)}
    th = 0.83
    c = [jw_annihilator(j, n) for j in range(n)]
    if len(orbitals) == 2:
        r, p = orbitals
        t = c[p].T @ c[r]
    else:
        s, r, q, p = orbitals
        t = c[p].T @ c[q].T @ c[r] @ c[s]
    want = scipy.linalg.expm(th / 2 * (t - t.T))
    got = circuit_matrix(n, lambda qm: call(w64(th), qm))
    np.testing.assert_allclose(got, want, atol=1e-12)


# ---- UCCSD ---------------------------------------------------------------------------------------------
S6 = [[0, 1, 2], [0, 1, 2, 3, 4], [1, 2, 3], [1, 2, 3, 4, 5]]
D6 = [[[0, 1], [2, 3]], [[0, 1], [2, 3, 4, 5]], [[0, 1], [3, 4]], [[0, 1], [4, 5]]]


@pytest.fixture
def excitations(monkeypatch):
    """Records the excitations UCCSD hands out: (kind, angle, wires)."""
    log = []
    monkeypatch.setattr(b, "VQC_FermionicSingleExcitation",
                        lambda weight, wires, q_machine: log.append(("single", _value(weight), wires)))
    monkeypatch.setattr(b, "VQC_FermionicDoubleExcitation",
                        lambda weight, wires1, wires2, q_machine: log.append(("double", _value(weight),
                                                                              (wires1, wires2))))
    return log


def test_uccsd_angle_layout(calls, excitations):
    weights = w64(2, 0.5, -0.2, 0.3, -2, 1, 3, 0)
    b.VQC_UCCSD(weights, range(6), S6, iter(D6), QTensor([1, 1, 0, 0, 0, 0]), Corvane(6))
    assert calls == [("basis_state", list(range(6)), [1, 1, 0, 0, 0, 0])]
    assert excitations == ([("double", [a], tuple(d)) for a, d in zip([-2, 1, 3, 0], D6, strict=False)]
                           + [("single", [a], s) for a, s in zip([2, 0.5, -0.2, 0.3], S6, strict=False)])


@pytest.mark.parametrize("s_wires,d_wires,msg", [
    ([], [], "s_wires and d_wires lists can not be both empty; got ph=[], pphh=[]"),
    (None, [], "s_wires and d_wires lists can not be both empty; got ph=None, pphh=[]"),
    ([[0, 1]], [[[0, 1], [2, 3]], [[0, 1], [2, 3], [4]]],
     "expected entries of d_wires to be of size 2; got [[0, 1], [2, 3], [4]] of length 3"),
    ([[0, 1], [1, 2]], [[[0, 1], [2, 3]]], "weights must hold 3 angles on its first axis, got shape [2]"),
    ([[0, 1], []], [], "an excitation needs at least one wire, got []"),
    ([[0, 1]], [[[0, 1], [2, 7]]], "wire 7 is out of range for a machine of 4 wires"),
    ([[0, 1]], [[[0], [2, 3]]], "a double excitation needs at least two wires in each run, got [0] and [2, 3]"),
    ([[0, 1]], [[[0, 1], [1, 2]]], "double excitation: repeated wires in [0, 1, 1, 2]"),
    ([[0, 1, 2, 1]], [], "single excitation: repeated wires in [0, 1, 2, 1]"),
])
def test_uccsd_refusals_come_before_any_gate(calls, excitations, s_wires, d_wires, msg):
    with pytest.raises(ValueError) as err:
        b.vqc_uccsd(w64(0.1, 0.2), [0, 1, 2, 3], s_wires, d_wires, QTensor([1, 1, 0, 0]), Corvane(4))
    assert str(err.value) == msg
    assert calls == [] and excitations == []


@pytest.mark.parametrize("occupations", [[1, 1, 0, 0], (1, 1, 0, 0), np.array([1, 1, 0, 0])],
                         ids=["list", "tuple", "array"])
def test_reference_occupations_as_a_list_or_an_array(occupations):
    def run(ansatz, init):
        qm = Corvane(4, dtype=kcomplex128)
        qm.reset_states(1)
        if ansatz == "uccsd":
            b.vqc_uccsd(w64(0.3, -0.4, 0.5), range(4), [[0, 1, 2], [1, 2, 3]], [[[0, 1], [2, 3]]], init, qm)
        else:
            b.vqc_allsinglesdoubles(w64(0.3, -0.4, 0.5), qm, init, range(4), [[0, 2], [1, 3]], [[0, 1, 2, 3]])
        return state_of(qm)[0]
    for ansatz in ("uccsd", "allsinglesdoubles"):
        np.testing.assert_array_equal(run(ansatz, occupations), run(ansatz, QTensor([1, 1, 0, 0])))


def test_uccsd_conserves_the_particle_number():
    qm = Corvane(6, dtype=kcomplex128)
    qm.reset_states(1)
    b.vqc_uccsd(w64(2, 0.5, -0.2, 0.3, -2, 1, 3, 0), range(6), S6, D6, QTensor([1, 1, 0, 0, 0, 0]), qm)
    amp = state_of(qm)[0]
    counts = np.array([bin(k).count("1") for k in range(64)])
    assert np.sum(np.abs(amp[counts != 2]) ** 2) < 1e-20
    assert abs(np.linalg.norm(amp) - 1) < 1e-12
    assert np.sum(np.abs(amp[counts == 2]) > 1e-3) > 4


# ---- all singles and doubles -----------------------------------------------------------------------------
def test_allsinglesdoubles_plan(calls):
    b.VQC_AllSinglesDoubles(w64(0.55, 0.11, 0.53), Corvane(4), QTensor([1, 1, 0, 0]), [0, 1, 2, 3],
                            [[0, 2], [1, 3]], [[0, 1, 2, 3]])
    assert calls[0] == ("basis_state", [0, 1, 2, 3], [1, 1, 0, 0])
    assert calls[1:] == [("double_excitation", [0, 1, 2, 3], [0.53]), ("single_excitation", [0, 2], [0.55]),
                         ("single_excitation", [1, 3], [0.11])]


@pytest.mark.parametrize("singles,doubles,weights,plan", [
    ([[0, 2], [1, 3]], None, [[0.1, 0.2], [0.3, 0.4]], [("single_excitation", [0, 2], [0.1, 0.3]),
                                                       ("single_excitation", [1, 3], [0.2, 0.4])]),
    (None, [[0, 1, 2, 3]], [0.5, 0.6], [("double_excitation", [0, 1, 2, 3], [0.5, 0.6])]),
    ([[0, 2], [1, 3]], [[0, 1, 2, 3]], [[1, 2, 3], [4, 5, 6]],
     [("double_excitation", [0, 1, 2, 3], [3, 6]), ("single_excitation", [0, 2], [1, 4]),
      ("single_excitation", [1, 3], [2, 5])]),
])
def test_allsinglesdoubles_batched_columns(calls, singles, doubles, weights, plan):
    qm = Corvane(4)
    qm.reset_states(2)
    b.vqc_allsinglesdoubles(w64(*weights) if not isinstance(weights[0], list) else QTensor(weights, dtype=kfloat64),
                            qm, QTensor([1, 1, 0, 0]), [0, 1, 2, 3], singles=singles, doubles=doubles)
    assert calls[1:] == plan


@pytest.mark.parametrize("n,wires,singles,doubles,weights,msg", [
    (1, [0], [], [], [0.1], "The number of qubits (wires) can not be less than 2; got len(wires) = 1"),
    (4, [0, 1, 2, 3], [], [], [0.1], "'singles' and 'doubles' lists can not be both empty; got singles = [], "
                                     "doubles = []"),
    (4, [0, 1, 2, 3], None, None, [0.1], "'singles' and 'doubles' lists can not be both empty; got singles = "
                                         "None, doubles = None"),
    (4, [0, 1, 2, 3], None, [[0, 1, 2]], [0.1],
     "Expected entries of 'doubles' to be of size 4; got [0, 1, 2] of length 3"),
    (4, [0, 1, 2, 3], [[0, 1, 2]], None, [0.1],
     "Expected entries of 'singles' to be of size 2; got [0, 1, 2] of length 3"),
    (4, [0, 1, 2, 3], [[0, 2], [1, 3]], [[0, 1, 2, 3], [0, 1, 2, 3]], [0.1, 0.2, 0.3],
     "'weights' tensor must be of shape [1, 4]; got [1, 3]."),
    (4, [0, 1, 2, 3], [[0, 2], [1, 5]], None, [0.1, 0.2], "wire 5 is out of range for a machine of 4 wires"),
    (4, [0, 1, 2, 3], [[0, 2]], [[0, 1, 2, 2]], [0.1, 0.2], "double_excitation: repeated wires in [0, 1, 2, 2]"),
])
def test_allsinglesdoubles_refusals_come_before_any_gate(calls, n, wires, singles, doubles, weights, msg):
    with pytest.raises(ValueError) as err:
        b.vqc_allsinglesdoubles(w64(*weights), Corvane(n), QTensor([1] + [0] * (len(wires) - 1)), wires,
                                singles, doubles)
    assert str(err.value) == msg
    assert calls == []


def test_allsinglesdoubles_state():
    qm = Corvane(4, dtype=kcomplex128)
    qm.reset_states(1)
    th = [0.55, 0.11, 0.53]
    b.vqc_allsinglesdoubles(w64(*th), qm, QTensor([1, 1, 0, 0]), [0, 1, 2, 3], [[0, 2], [1, 3]], [[0, 1, 2, 3]])
    ref = circuit_matrix(4, lambda m: (b.double_excitation(q_machine=m, wires=[0, 1, 2, 3], params=w64(th[2])),
                                       b.single_excitation(q_machine=m, wires=[0, 2], params=w64(th[0])),
                                       b.single_excitation(q_machine=m, wires=[1, 3], params=w64(th[1]))))
    np.testing.assert_allclose(state_of(qm)[0], ref[:, 0b1100], atol=1e-12)


# ---- Givens rotation matrix --------------------------------------------------------------------------------
@pytest.mark.parametrize("a,b_,left,want", [
    (0.0, 1.0, True, [[1, 0], [0, 1]]),
    (0.0, 1.0, False, [[0, 1], [-1, 0]]),
    (1.0, 1e-9, True, [[0, -1], [1, 0]]),
    (1.0, 1e-9, False, [[1, 0], [0, 1]]),
    (1e-9, 1e-10, True, [[1, 0], [0, 1]]),
    (3.0, -4.0, True, [[-0.8, -0.6], [-0.6, 0.8]]),
    (-3.0, -4.0, False, [[0.6, 0.8], [-0.8, 0.6]]),
])
def test_givens_matrix_branches(a, b_, left, want):
    g = b._givens_matrix(QTensor(a, dtype=kfloat64), QTensor(b_, dtype=kfloat64), left=left)
    assert g.shape == [2, 2]
    np.testing.assert_allclose(g.to_numpy(), want, atol=1e-12)


def test_givens_matrix_defaults_and_zeroing(rng):
    g = b._givens_matrix(QTensor([0.0], dtype=kfloat64), QTensor([1.0], dtype=kfloat64))
    assert g.dtype == kcomplex128
    # a magnitude equal to the tolerance is not below it
    g = b._givens_matrix(QTensor(1e-8, dtype=kfloat64), QTensor(1.0, dtype=kfloat64))
    assert abs(g.to_numpy()[0, 0]) > 0
    a, c = rng.standard_normal(2) + 1j * rng.standard_normal(2)
    for left in (True, False):
        g = b._givens_matrix(QTensor(a, dtype=kcomplex128), QTensor(c, dtype=kcomplex128), left=left).to_numpy()
        np.testing.assert_allclose(g @ g.conj().T, np.eye(2), atol=1e-12)
        out = np.array([a, c]) @ g.T if left else g @ np.array([a, c])
        assert abs(out[0 if left else 1]) < 1e-12
        assert abs(g[0, 1].imag) < 1e-15 and abs(g[1, 1].imag) < 1e-15


# ---- Givens decomposition ------------------------------------------------------------------------------
def reconstruct(phases, rotations):
    n = phases.shape[0]
    m = np.diag(phases.to_numpy())
    for g, (i, j) in rotations:
        t = np.eye(n, dtype=complex)
        t[np.ix_([i, j], [i, j])] = g.to_numpy()
        m = m @ t
    return m


@pytest.mark.parametrize("n,pairs", [
    (1, []), (2, [(0, 1)]), (3, [(0, 1), (1, 2), (0, 1)]),
    (4, [(1, 2), (2, 3), (0, 1), (1, 2), (2, 3), (0, 1)]),
    (5, [(2, 3), (3, 4), (0, 1), (1, 2), (2, 3), (3, 4), (0, 1), (1, 2), (2, 3), (0, 1)]),
])
@pytest.mark.parametrize("real", [False, True])
def test_givens_decomposition_reconstructs(rng, n, pairs, real):
    u = random_unitary(n, rng, real)
    arg = QTensor(u)
    phases, rotations = b.givens_decomposition(arg)
    assert [p for _, p in rotations] == pairs
    assert all(type(p) is tuple for _, p in rotations)
    assert all(g.shape == [2, 2] and g.dtype == arg.dtype for g, _ in rotations)
    np.testing.assert_allclose(reconstruct(phases, rotations), u, atol=1e-10)
    np.testing.assert_array_equal(arg.to_numpy(), u)  # the argument is untouched
    again_phases, again = b.givens_decomposition(arg)
    np.testing.assert_array_equal(again_phases.to_numpy(), phases.to_numpy())
    assert all(np.array_equal(g.to_numpy(), h.to_numpy()) for (g, _), (h, _) in zip(rotations, again, strict=False))


def test_givens_decomposition_sweep_plan(monkeypatch):
    # the pairs each sweep reads, in the order the rotations are made, for N = 3 and N = 4
    made = []
    real = chem._givens_matrix

    def spy(a, b_, left=True, dtype=kcomplex128, tol=1e-8):
        made.append(left)
        return real(a, b_, left=left, dtype=dtype, tol=tol)
    monkeypatch.setattr(chem, "_givens_matrix", spy)
    rng = np.random.default_rng(5)
    chem.givens_decomposition(QTensor(random_unitary(3, rng)))
    assert made == [True, False, False, True, True]  # R1, L1, L2, then the two phase shifts (L2 first)
    made.clear()
    chem.givens_decomposition(QTensor(random_unitary(4, rng)))
    assert made == [True, False, False, True, True, True, True, True]


def test_givens_decomposition_identity_and_refusals():
    phases, rotations = b.givens_decomposition(QTensor(np.eye(2, dtype=complex)))
    np.testing.assert_allclose(phases.to_numpy(), [1, 1])
    assert len(rotations) == 1 and rotations[0][1] == (0, 1)
    np.testing.assert_allclose(rotations[0][0].to_numpy(), np.eye(2), atol=1e-15)
    with pytest.raises(ValueError, match=r"^The unitary matrix should be of shape NxN, got \[2, 3\]$"):
        b.givens_decomposition(QTensor(np.ones((2, 3))))
    with pytest.raises(ValueError):
        b.givens_decomposition(QTensor(np.ones((2, 2, 2))))


# ---- basis rotation ------------------------------------------------------------------------------------
def rotate(u, occupied, n, wires=None):
    qm = Corvane(n, dtype=kcomplex128)
    qm.reset_states(1)
    for w in occupied:
        b.paulix(q_machine=qm, wires=w)
    b.VQC_BasisRotation(qm, range(n) if wires is None else wires, QTensor(u), check=True)
    return state_of(qm)[0]


def one_hot(n, *wires):
    return sum(1 << (n - 1 - w) for w in wires)


@pytest.mark.parametrize("n", [2, 3, 4])
def test_basis_rotation_acts_on_single_particle_states_as_the_matrix(rng, n):
    # the particle of wire k goes to sum_j u[k, j] |wire j>: the creation operators rotate by u
    u = random_unitary(n, rng)
    for k in range(n):
        amp = rotate(u, [k], n)
        np.testing.assert_allclose([amp[one_hot(n, j)] for j in range(n)], u[k], atol=1e-10)
        assert abs(np.linalg.norm(amp) - 1) < 1e-12


def test_basis_rotation_of_two_particles_is_a_slater_determinant(rng):
    n = 4
    u = random_unitary(n, rng)
    pairs = list(combinations(range(n), 2))
    for k, second in pairs:
        amp = rotate(u, [k, second], n)
        for j, m in pairs:
            assert abs(amp[one_hot(n, j, m)] - np.linalg.det(u[np.ix_([k, second], [j, m])])) < 1e-10


@pytest.mark.parametrize("n", [3, 4])
def test_basis_rotation_is_the_exponential_of_the_one_body_operator(rng, n):
    # U(u) = exp(sum_jk [log u]_jk c_k^+ c_j) on the whole Fock space, vacuum included
    u = random_unitary(n, rng)
    log_u = scipy.linalg.logm(u)
    c = [jw_annihilator(j, n) for j in range(n)]
    want = scipy.linalg.expm(sum(log_u[j, k] * c[k].T @ c[j] for j in range(n) for k in range(n)))
    got = circuit_matrix(n, lambda qm: b.vqc_basisrotation(qm, list(range(n)), QTensor(u)))
    np.testing.assert_allclose(got, want, atol=1e-12)


@pytest.mark.parametrize("u", [np.diag([1j, 1]), np.diag([-1j, 1]), np.fft.fft(np.eye(4)) / 2],
                         ids=["i", "-i", "dft4"])
def test_basis_rotation_of_right_angle_phases_keeps_double_precision(u):
    # a phase of +-i gives an angle of +-pi/2, which must keep the precision of the complex128 machine
    n = u.shape[0]
    for k in range(n):
        amp = rotate(u, [k], n)
        np.testing.assert_allclose([amp[one_hot(n, j)] for j in range(n)], u[k], rtol=0, atol=1e-13)


def test_basis_rotation_uses_the_wires_given(rng):
    u = random_unitary(3, rng)
    amp = rotate(u, [2], 3, wires=[2, 0, 1])  # matrix position 0 is wire 2
    np.testing.assert_allclose([amp[one_hot(3, w)] for w in (2, 0, 1)], u[0], atol=1e-10)


@pytest.mark.parametrize("z,angle,real", [
    (1, 0, False), (-1, PI, False), (1j, PI / 2, False), (-1j, -PI / 2, False), (0, 0, False),
    ((1 - 1j) / np.sqrt(2), -PI / 4, False), ((-1 + 1j) / np.sqrt(2), 3 * PI / 4, False),
    ((-1 - 1j) / np.sqrt(2), -3 * PI / 4, False), (1, 0, True), (-1, PI, True), (0, 0, True)])
def test_phase_angles(calls, z, angle, real):
    m = np.diag([z, 1.0]).astype(np.float64 if real else complex)
    b.vqc_basisrotation(Corvane(2), [0, 1], QTensor(m))
    assert calls[0][:2] == ("phaseshift", [0]) and calls[1] == ("phaseshift", [1], [0.0])
    np.testing.assert_allclose(calls[0][2], [angle], atol=1e-7)
    # the rotation of a diagonal matrix is the identity: theta 0 and no second phase shift
    assert calls[2] == ("single_excitation", [0, 1], [0.0]) and len(calls) == 3


def test_rotation_phase_gives_a_second_phase_shift(calls, rng):
    b.vqc_basisrotation(Corvane(3), [0, 1, 2], QTensor(random_unitary(3, rng)))
    names = [c[0] for c in calls]
    assert names[:3] == ["phaseshift"] * 3
    assert names[3:].count("single_excitation") == 3
    for k, name in enumerate(names[3:], start=3):
        if name == "phaseshift":
            assert names[k - 1] == "single_excitation" and calls[k][1] == [calls[k - 1][1][0]]


def test_rounded_cosine_past_one_gives_a_zero_angle(calls, monkeypatch):
    g = QTensor(np.array([[1, 0], [0, 1 + 4e-16]], dtype=complex))
    monkeypatch.setattr(chem, "givens_decomposition",
                        lambda u: (QTensor(np.array([1, 1], dtype=complex)), [(g, (0, 1))]))
    b.vqc_basisrotation(Corvane(2), [0, 1], QTensor(np.eye(2, dtype=complex)))
    assert calls[2] == ("single_excitation", [0, 1], [0.0])


@pytest.mark.parametrize("m,wires,check,exc,msg", [
    (np.ones((2, 3)), [0, 1], True, ValueError, r"^The unitary matrix should be of shape N x N, got \[2, 3\]$"),
    (np.ones((2, 3)), [0, 1], False, ValueError, r"^The unitary matrix should be of shape N x N"),
    ([[1, 0], [0, 2]], [0, 1], True, ValueError, r"^The provided transformation matrix should be unitary\.$"),
    (np.eye(2), [0], False, ValueError, r"^This template requires at least two wires, got 1$"),
    (np.eye(2), [], False, ValueError, r"^This template requires at least two wires, got 0$"),
    (np.eye(3), [0, 1], False, ValueError, r"^A unitary matrix of order 3 needs 3 wires, got 2$"),
    (np.eye(2), [0, 1, 2], False, AssertionError, None),
    (np.eye(2), [0, 2], False, ValueError, r"^wire 2 is out of range for a machine of 2 wires$"),
    (np.eye(2), [1, 1], False, ValueError, r"^vqc_basisrotation: repeated wires in \[1, 1\]$"),
])
def test_basis_rotation_refusals_come_before_any_gate(calls, m, wires, check, exc, msg):
    n = 2 if exc is AssertionError else max(len(wires), 1)  # the wire list matches the machine
    with pytest.raises(exc, match=msg):
        b.vqc_basisrotation(Corvane(n), wires, QTensor(np.asarray(m, dtype=complex)), check)
    assert calls == []


def test_non_unitary_matrix_passes_unchecked(calls):
    b.vqc_basisrotation(Corvane(2), [0, 1], QTensor(np.array([[1, 0], [0, 2]], dtype=complex)))
    assert [c[0] for c in calls] == ["phaseshift", "phaseshift", "single_excitation"]


def test_aliases_are_the_functions():
    assert b.VQC_FermionicSingleExcitation is b.vqc_fermionic_single_excitation
    assert b.VQC_FermionicDoubleExcitation is b.vqc_fermionic_double_excitation
    assert b.VQC_UCCSD is b.vqc_uccsd
    assert b.VQC_AllSinglesDoubles is b.vqc_allsinglesdoubles
    assert b.VQC_BasisRotation is b.vqc_basisrotation
