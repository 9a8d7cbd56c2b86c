import math
import os

import numpy as np
import pytest

from pymorsk3 import core as v
from pymorsk3.hamiltonian import Hamiltonian, PauliOperator

from .dense import REF, embed, rot, run_dense, X as DX, Y as DY, Z as DZ, H as DH


def state_of(*gates, n=None):
    c = v.Brelvic(n) if n else v.Brelvic()
    for g in gates:
        c << g
    p = v.QProg()
    p << c
    m = v.CPUQVM(seed=0)
    m.run(p, shots=1)
    return np.array(m.result().get_state_vector())


def unitary_of(make, n):
    """Columns: the engine's state for every basis input (prepared with X gates)."""
    cols = []
    for i in range(1 << n):
        prep = [v.X(q) for q in range(n) if (i >> q) & 1]
        cols.append(state_of(*prep, *make(), n=n))
    return np.array(cols).T


# ---- gate matrices against closed forms ----------------------------------------------------------

@pytest.mark.parametrize("theta", [0.0, math.pi / 2, 1.234])
@pytest.mark.parametrize("gate,P", [(v.RX, DX), (v.RY, DY), (v.RZ, DZ)])
def test_rotations_are_exp_of_half_angle(gate, P, theta):
    U = unitary_of(lambda: [gate(0, theta)], 1)
    closed = math.cos(theta / 2) * np.eye(2) - 1j * math.sin(theta / 2) * P
    np.testing.assert_allclose(U, closed, atol=1e-12)


@pytest.mark.parametrize("make,expected,n", [
    (lambda: [v.U1(0, 0.7)], np.diag([1, np.exp(0.7j)]), 1),
    (lambda: [v.U2(0, 0.0, math.pi)], DH, 1),
    (lambda: [v.CZ(1, 1)], embed(DZ, [1], [], 2), 2),
    (lambda: [v.SWAP(1, 2).control([0])], embed(REF["SWAP"][2](), [1, 2], [0], 3), 3),
    (lambda: [v.Z(3).control([0, 1, 2])], np.diag([1] * 15 + [-1]), 4),
    (lambda: [v.X(4).control([0, 1, 2, 3])], embed(DX, [4], [0, 1, 2, 3], 5), 5),
    (lambda: [v.CNOT(0, 1)], embed(DX, [1], [0], 2), 2),
])
def test_gate_closed_forms(make, expected, n):
    np.testing.assert_allclose(unitary_of(make, n), expected, atol=1e-12)


# ---- endianness and keys ---------------------------------------------------------------------------

def test_x_on_qubit_zero_is_index_one():
    p = v.QProg() << v.X(0) << v.I(1)
    m = v.CPUQVM()
    m.run(p, shots=1)
    r = m.result()
    assert r.get_state_vector()[1] == 1
    assert r.get_prob_dict([0, 1]) == {"00": 0, "01": 1, "10": 0, "11": 0}
    assert r.get_prob_dict([1, 0]) == {"00": 0, "01": 1, "10": 0, "11": 0}
    assert list(r.get_prob_dict([1, 0])) == ["00", "01", "10", "11"]
    p << v.measure([0, 1], [0, 1])
    m.run(p, shots=10)
    assert m.result().get_counts() == {"01": 10}


def test_prob_dict_errors():
    m = v.CPUQVM()
    m.run(v.QProg() << v.H(0), shots=1)
    with pytest.raises(ValueError):
        m.result().get_prob_dict([3])
    assert m.result().get_prob_dict([0, 0]) == m.result().get_prob_dict([0])
    assert m.result().get_prob_dict(np.array([0])) == m.result().get_prob_dict(0) == m.result().get_prob_dict([0])
    assert len(v.measure(np.arange(2), np.arange(2))) == 2
    assert v.H(1).control(np.array([0])).controls == (0,)


# ---- worked example and exactness ------------------------------------------------------------------

def test_worked_example_marginal_and_parameter_shift():
    def marg(a, b, c):
        p = v.QProg() << v.RX(0, a) << v.RY(1, b) << v.CNOT(0, 1) << v.RX(1, c)
        m = v.CPUQVM()
        m.run(p, shots=1)
        return list(m.result().get_prob_dict([1]).values())

    np.testing.assert_allclose(marg(0.1, 0.2, 0.3), [0.9658078983442253, 0.034192101655774375], rtol=1e-12)
    # parameter shift of <Z1> equals central differences
    base = np.array([0.1, 0.2, 0.3])
    for j in range(3):
        sp, sm, fp, fm = base.copy(), base.copy(), base.copy(), base.copy()
        sp[j] += math.pi / 2
        sm[j] -= math.pi / 2
        fp[j] += 1e-6
        fm[j] -= 1e-6

        def z(a):
            pr = marg(*a)
            return pr[0] - pr[1]

        assert abs(0.5 * (z(sp) - z(sm)) - (z(fp) - z(fm)) / 2e-6) < 1e-8


def test_exact_after_one_shot_and_shots_zero():
    p = v.QProg() << v.RY(0, 0.9) << v.measure(0, 0)
    m = v.CPUQVM(seed=3)
    m.run(p, shots=1)
    d = m.result().get_prob_dict([0])
    assert d["1"] == pytest.approx(math.sin(0.45) ** 2, abs=1e-14)
    m.run(p, shots=0)
    assert m.result().get_counts() == {}
    assert m.result().get_prob_dict([0])["1"] == pytest.approx(math.sin(0.45) ** 2, abs=1e-14)
    m.run(v.QProg() << v.H(0), shots=5)
    assert m.result().get_counts() == {}


@pytest.mark.parametrize("a,b,p0", [([1, 0], [1, 0], 1.0), ([1, 0], [0, 1], 0.5), ([0.6, 0.8], [0.6, 0.8], 1.0)])
def test_swap_test_is_exact(a, b, p0):
    p = v.QProg()
    e1, e2 = v.Encode(), v.Encode()
    e1.amplitude_encode([0], a)
    e2.amplitude_encode([1], b)
    p << e1.get_circuit() << e2.get_circuit()
    p << (v.Brelvic() << v.H(2) << v.SWAP(0, 1).control([2]) << v.H(2))
    m = v.CPUQVM()
    m.run(p, shots=1)
    got = m.result().get_prob_dict([2])["0"]
    assert got == pytest.approx(p0, abs=1e-12)
    assert not math.isnan(math.sqrt(max(2 * got - 1, 0.0)))


# ---- sampling ---------------------------------------------------------------------------------------

def bell():
    return v.QProg() << v.H(0) << v.CNOT(0, 1) << v.measure([0, 1], [0, 1])


def test_bell_sampling_is_seeded():
    m = v.CPUQVM(seed=11)
    m.run(bell(), shots=1000)
    c = m.result().get_counts()
    assert set(c) <= {"00", "11"} and sum(c.values()) == 1000 and list(c) == sorted(c)
    m2 = v.CPUQVM(seed=11)
    m2.run(bell(), shots=1000)
    assert m2.result().get_counts() == c
    np.random.seed(5)
    a = v.CPUQVM()
    a.run(bell(), shots=1000)
    np.random.seed(5)
    b = v.CPUQVM()
    b.run(bell(), shots=1000)
    assert a.result().get_counts() == b.result().get_counts()


def test_state_after_shot_is_collapsed():
    m = v.CPUQVM(seed=1)
    m.run(bell(), shots=5)
    s = np.abs(m.result().get_state_vector()) ** 2
    assert sorted(np.round(s, 12).tolist())[-1] == 1.0 and s[0] + s[3] == pytest.approx(1)


# ---- mid-circuit measurement ------------------------------------------------------------------------

def test_measure_then_gate_on_same_qubit():
    p = v.QProg() << v.H(0) << v.measure(0, 0) << v.X(0) << v.measure(0, 1)
    m = v.CPUQVM(seed=2)
    m.run(p, shots=400)
    r = m.result()
    assert r.get_prob_dict([0]) == pytest.approx({"0": 0.5, "1": 0.5})
    c = r.get_counts()
    assert set(c) == {"01", "10"} and sum(c.values()) == 400
    rho = r.get_density_matrix()
    np.testing.assert_allclose(rho, np.eye(2) / 2, atol=1e-12)   # dephased, not |+><+|


def test_measurement_writes_last_value_to_a_bit():
    p = v.QProg() << v.X(0) << v.measure(0, 0) << v.X(0) << v.measure(0, 0)
    m = v.CPUQVM()
    m.run(p, shots=7)
    assert m.result().get_counts() == {"0": 7}


# ---- program semantics -----------------------------------------------------------------------------

def test_program_copies_and_types():
    a = v.QProg() << v.H(0)
    b = v.QProg(a)
    b << v.X(1)
    assert len(a) == 1 and len(b) == 2
    c = v.QProg() << a
    a << v.Z(0)
    assert len(c) == 1
    assert not isinstance(v.Brelvic(), v.QProg)
    x = v.Brelvic()
    assert (x << v.H(0)) is x
    g = v.RX(0, 0.5)
    gc = g.control([1])
    assert g.controls == () and gc.controls == (1,)
    gd = g.dagger()
    assert not g.dag and gd.dag
    circ = v.Brelvic() << v.H(0) << v.RY(1, 0.2)
    cc = circ.control([2])
    cd = circ.dagger()
    assert [o.controls for o in circ.ops] == [(), ()] and [o.controls for o in cc.ops] == [(2,), (2,)]
    assert [o.name for o in cd.ops] == ["RY", "H"] and [o.dag for o in circ.ops] == [False, False]
    p = v.QProg()
    p.append(circ)
    assert len(p) == 2 and "QINIT" in str(p)


def test_control_of_circuit_equals_dense():
    circ = v.Brelvic() << v.H(0) << v.RY(1, 0.4) << v.CNOT(0, 1)
    U = unitary_of(lambda: [circ.control([2]), circ.dagger()], 3)
    A = embed(DH, [0], [2], 3)
    B = embed(rot(DY, 0.4), [1], [2], 3)
    C = embed(DX, [1], [0, 2], 3)
    inner = embed(DX, [1], [0], 3) @ embed(rot(DY, 0.4), [1], [], 3) @ embed(DH, [0], [], 3)
    np.testing.assert_allclose(U, inner.conj().T @ C @ B @ A, atol=1e-12)


@pytest.mark.parametrize("bad", [lambda: v.CNOT(0, 0), lambda: v.X(-1), lambda: v.RX(0, "a"),
                                 lambda: v.H(0).control([0]), lambda: v.measure([0, 1], [0])])
def test_gate_argument_errors(bad):
    with pytest.raises((ValueError, TypeError)):
        bad()


def test_qubit_like_objects_and_numpy_angles():
    qs = v.CPUQVM().qAlloc_many(2)
    a = np.array([0.3, 0.4])
    s1 = state_of(v.RX(qs[0], a[0]), v.RY(np.int64(1), np.float32(0.4)))
    s2 = state_of(v.RX(0, 0.3), v.RY(1, float(np.float32(0.4))))
    np.testing.assert_allclose(s1, s2)


# ---- expectations -----------------------------------------------------------------------------------

def test_expectations():
    plus = v.QProg() << v.H(0)
    assert v.expval_pauli_operator(plus, PauliOperator({"X0": 1})) == pytest.approx(1)
    assert v.expval_pauli_operator(plus, PauliOperator({"Z0": 1})) == pytest.approx(0, abs=1e-15)
    p = v.QProg() << v.H(0) << v.CNOT(0, 1) << v.RY(2, 0.7)
    op = PauliOperator({"Z0 Z1": 2, "X0 X1": 0.5, "Y0 Y1": 1j, "Z2": -1, "": 0.25, "X2": 1})
    psi = run_dense([("H", [0], [], [], False, None), ("CNOT", [0, 1], [], [], False, None),
                     ("RY", [2], [0.7], [], False, None)], 3)
    def pm(*fs):
        M = np.array([[1.0]])
        for f in reversed(fs):
            M = np.kron(M, f)
        return M
    eye = np.eye(2)
    Hm = (2 * pm(DZ, DZ, eye) + 0.5 * pm(DX, DX, eye) + 1j * pm(DY, DY, eye) - pm(eye, eye, DZ) + 0.25 * np.eye(8)
          + pm(eye, eye, DX))
    ref = np.vdot(psi, Hm @ psi).real
    got = v.expval_pauli_operator(p, op)
    assert isinstance(got, float) and got == pytest.approx(ref, abs=1e-12)
    m = v.CPUQVM()
    assert m.expval_pauli_operator(p, op) == got
    assert v.expval_pauli_operator(p, op, shots=100, model=v.NoiseModel(), backend="GPU") == got
    assert m.expval_pauli_operator(p, op, shots=10, noise_model=v.NoiseModel()) == got
    assert v.expval_pauli_operator(p, PauliOperator({"  ": 3})) == 3.0
    assert isinstance(Hamiltonian({"Z0": 1}), PauliOperator)



def test_z_word_signs_kept_within_their_byte_bound(monkeypatch):
    # a scan over many Z words of one register: the sign vectors kept were bounded by their count
    # alone (4096 of 2^n numbers each, gigabytes for a register of 18 qubits); past the bytes allowed
    # the kept ones go, and every expectation stays right
    import itertools

    from pymorsk3._engine import pauli

    n = 8
    monkeypatch.setattr(pauli, "_SIGN_CACHE_BYTES", 3 * 8 << n)
    monkeypatch.setattr(pauli, "_sign_cache", {})
    angles = np.linspace(0.2, 1.6, n)
    prog = v.QProg(n)
    for q, t in enumerate(angles):
        prog << v.RY(q, float(t))
    for i, j in list(itertools.combinations(range(n), 2))[:12] * 2:
        got = v.expval_pauli_operator(prog, PauliOperator({f"Z{i} Z{j}": 1.0}))
        assert got == pytest.approx(np.cos(angles[i]) * np.cos(angles[j]), abs=1e-12), (i, j)
        assert sum(s.nbytes for s in pauli._sign_cache.values()) <= 3 * 8 << n
    assert pauli._sign_cache

@pytest.mark.parametrize("word", ["z0", "Z", "Q1", "Z0 Z0"])
def test_bad_pauli_words(word):
    with pytest.raises(ValueError):
        PauliOperator({word: 1})


def test_operator_past_program_raises():
    with pytest.raises(ValueError):
        v.expval_pauli_operator(v.QProg() << v.H(0), PauliOperator({"Z3": 1}))


def test_ideal_noise_model_is_bit_identical():
    p = v.QProg() << v.H(0) << v.RX(1, 0.3) << v.CNOT(0, 1) << v.measure([0, 1], [0, 1])
    a, b = v.CPUQVM(seed=4), v.CPUQVM(seed=4)
    a.run(p, shots=100)
    b.run(p, 100, model=v.NoiseModel())
    assert a.result().get_counts() == b.result().get_counts()
    assert a.result().get_prob_dict([0, 1]) == b.result().get_prob_dict([0, 1])


# ---- noise --------------------------------------------------------------------------------------------

def test_noise_closed_forms():
    nm = v.NoiseModel().add_gate_error("BITFLIP_KRAUS_OPERATOR", ["X"], 0.01)
    m = v.CPUQVM()
    m.run(v.QProg() << v.X(0), shots=0, model=nm)
    assert m.result().get_prob_dict([0])["0"] == pytest.approx(0.01)
    # depolarizing on |+>: <X> shrinks by (1 - p)
    dep = v.NoiseModel().add_gate_error(v.NoiseKind.DEPOLARIZING_KRAUS_OPERATOR, ["H"], 0.2)
    assert v.expval_pauli_operator(v.QProg() << v.H(0), PauliOperator({"X0": 1}), model=dep) == pytest.approx(0.8)
    # amplitude damping on |1>: P(1) = 1 - gamma; X is noisy only on qubit 1
    ad = v.NoiseModel().add_gate_error("AMPLITUDE_DAMPING_KRAUS_OPERATOR", ["X"], 0.3, qubits=[1])
    m.run(v.QProg() << v.X(0) << v.X(1), shots=0, model=ad)
    assert m.result().get_prob_dict([0, 1]) == pytest.approx({"00": 0, "01": 0.3, "10": 0, "11": 0.7})
    # phase damping keeps populations, shrinks coherence by sqrt(1 - lambda)
    pd = v.NoiseModel().add_gate_error("PHASE_DAMPING_KRAUS_OPERATOR", ["H"], 0.36)
    assert v.expval_pauli_operator(v.QProg() << v.H(0), PauliOperator({"X0": 1}), model=pd) == pytest.approx(0.8)
    # noisy CNOT: channel on both qubits; sampling draws from the noisy diagonal
    bf = v.NoiseModel().add_gate_error("BITFLIP_KRAUS_OPERATOR", ["CNOT"], 0.1)
    m.run(v.QProg() << v.CNOT(0, 1) << v.measure([0, 1], [0, 1]), shots=2000, model=bf)
    r = m.result()
    assert r.get_prob_dict([0, 1])["00"] == pytest.approx(0.81)
    assert sum(r.get_counts().values()) == 2000
    with pytest.raises(RuntimeError):
        r.get_state_vector()


def test_noise_model_errors():
    with pytest.raises(ValueError):
        v.NoiseModel().add_gate_error("NOT_A_KIND", ["X"], 0.1)
    with pytest.raises(ValueError):
        v.NoiseModel().add_gate_error("BITFLIP_KRAUS_OPERATOR", ["X"], 1.5)
    with pytest.raises(ValueError):
        v.NoiseModel().add_gate_error([np.eye(2), np.eye(2)], ["X"])
    k = [np.sqrt(0.5) * np.eye(2), np.sqrt(0.5) * np.array([[1, 0], [0, -1]])]
    assert not v.NoiseModel().add_gate_error(k, ["H"]).is_ideal()


# ---- encoding ---------------------------------------------------------------------------------------

def test_amplitude_encode_little_endian():
    e = v.Encode()
    e.amplitude_encode([0, 1], [3, 4])
    s = state_of(e.get_circuit())
    np.testing.assert_allclose(s, [0.6, 0.8, 0, 0], atol=1e-12)
    vec = np.array([1, 2j, -3, 0.5, 1, 1, 0, 2])
    s = state_of(v.amplitude_encode([2, 0, 1], vec), n=3)
    ref = np.zeros(8, complex)
    for i, a in enumerate(vec / np.linalg.norm(vec)):
        b = [(i >> k) & 1 for k in range(3)]          # qubit list[k] holds bit k
        ref[(b[0] << 2) | (b[1] << 0) | (b[2] << 1)] = a
    np.testing.assert_allclose(s, ref, atol=1e-12)
    with pytest.raises(ValueError):
        v.amplitude_encode([0], [0, 0])
    with pytest.raises(ValueError):
        v.amplitude_encode([0], [1, 2, 3])


def test_amplitude_encode_of_one_value_on_no_qubits_is_its_phase():
    h = 2 ** -0.5
    # uncontrolled: the global phase of the value's sign; controlled: a relative phase, dagger undoes it
    np.testing.assert_allclose(state_of(v.H(0), v.amplitude_encode([], [-0.5])), [-h, -h], atol=1e-12)
    np.testing.assert_allclose(state_of(v.H(0), v.amplitude_encode([], [2.0])), [h, h], atol=1e-12)
    minus = v.amplitude_encode([], [-0.5]).control([0])
    np.testing.assert_allclose(state_of(v.H(0), minus), [h, -h], atol=1e-12)
    both = v.amplitude_encode([], [1j]).control([0, 1])
    np.testing.assert_allclose(state_of(v.X(0), v.X(1), both), [0, 0, 0, 1j], atol=1e-12)
    back = v.amplitude_encode([], [1j]).dagger().control([0])
    np.testing.assert_allclose(state_of(v.X(0), back), [0, -1j], atol=1e-12)
    for values, text in [([0.0], "cannot encode a zero vector"), ([1.0, 2.0], "2 values do not fit on 0 qubits")]:
        with pytest.raises(ValueError, match=text):
            v.amplitude_encode([], values)


# ---- machines and drawing ---------------------------------------------------------------------------

def test_machines_and_results():
    assert not isinstance(v.GPUQVM(), v.CPUQVM) and not isinstance(v.CPUQVM(), v.GPUQVM)
    with pytest.raises(RuntimeError):
        v.CPUQVM().result()
    with pytest.raises(ValueError):
        v.CPUQVM().run(v.QProg() << v.H(0), shots=-1)
    with pytest.raises(TypeError):
        v.CPUQVM().run("QINIT 1", shots=1)
    with pytest.raises(RuntimeError, match="too many qubits"):
        v.CPUQVM().run(v.QProg() << v.H(40), shots=1)
    assert len(state_of(v.H(0), n=4)) == 16


def test_draw_qprog_writes_png(tmp_path):
    p = v.QProg() << v.H(0) << v.CNOT(0, 1) << v.RX(2, 0.5).control([0]) << v.measure(1, 0)
    f = tmp_path / "vqc_qsvm_cir.png"
    v.draw_qprog(p, "pic", filename=str(f))
    assert f.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and os.path.getsize(f) > 1000
    assert "CONTROL q[0]" in v.draw_qprog(p, "text")


@pytest.mark.parametrize("kind,p0_after_x,x_after_h", [
    ("BITFLIP_KRAUS_OPERATOR", 0.1, 1.0), ("BIT_PHASE_FLIP_KRAUS_OPERATOR", 0.1, 0.8),
    ("PHASE_FLIP_KRAUS_OPERATOR", 0.0, 0.8), ("DEPOLARIZING_KRAUS_OPERATOR", 0.05, 0.9),
])
def test_pauli_channels(kind, p0_after_x, x_after_h):
    nm = v.NoiseModel().add_gate_error(kind, ["X", "H"], 0.1)
    m = v.CPUQVM()
    m.run(v.QProg() << v.X(0), shots=0, model=nm)
    assert m.result().get_prob_dict([0])["0"] == pytest.approx(p0_after_x)
    assert v.expval_pauli_operator(v.QProg() << v.H(0), PauliOperator({"X0": 1}), model=nm) == pytest.approx(x_after_h)
