"""SDK program measurements and the quantum-information functions of host arrays."""
import numpy as np
import pytest
from pymorsk3 import core as vorp
from pymorsk3.cirro import CirroService

from pytavlo.qnn.vorp3 import measure as m
from pytavlo.qnn.vorp3.mirrowen import Quantum_Embedding

STATE_A = [0.9306699299765968, 0.18865613455240968, 0.1886561345524097, 0.03824249173404786,
           -0.048171819846746615j, -0.00976491131165138j, -0.23763904794287155j, -0.048171819846746615j]
STATE_B = [0.9022961387408862, -0.06676534788028633j, 0.18290448232350312, -0.3293638014158896j,
           0.03707657410649268, -0.06676534788028635j, 0.18290448232350312, -0.013534006039561714j]


# the matrix entries are given to eight decimals, the scalars in full
@pytest.mark.parametrize("fn,want,atol", [
    (lambda: m.DensityMatrixFromQstate(STATE_A, [0, 1])[0], [0.86846704, 0.1870241, 0.17604699, 0.03791166], 5e-9),
    (lambda: np.diag(m.DensityMatrixFromQstate(STATE_A, [1, 0])), [0.86846704, 0.09206345, 0.03568649, 0.00378301],
     5e-9),
    (lambda: m.VN_Entropy(STATE_B, [0, 1]), 0.14592917648464448, 1e-13),
    (lambda: m.Mutal_Info(STATE_B, [0], [2], 2), 0.13763425302805887, 1e-13),
    (lambda: m.Purity(STATE_A, [1]), 0.902503479761881, 1e-13),
])
def test_worked_examples(fn, want, atol):
    np.testing.assert_allclose(np.real(fn()), want, rtol=0, atol=atol)
    np.testing.assert_allclose(np.imag(fn()), 0, atol=1e-12)


def test_parse_vorp_fun_and_density_conventions():
    assert m._parse_vorp_fun(["a"], 0) == ["a"]
    assert m._parse_vorp_fun(list("abcd"), 2) == list("acbd")
    assert m._parse_vorp_fun(list(range(8)), 3) == [0, 4, 2, 6, 1, 5, 3, 7]
    assert m._parse_vorp_fun(list(range(8)), 2) == [0, 2, 1, 3]
    # X on SDK qubit 0 of two: the vector puts qubit 0 in the low bit, the matrix in the high bit
    psi = np.array([0, 1, 0, 0], complex)
    np.testing.assert_allclose(m.reduced_dm(psi, [0]), [[0, 0], [0, 1]])
    np.testing.assert_allclose(m.reduced_dm(np.outer(psi, psi.conj()), [0]), [[1, 0], [0, 0]])
    np.testing.assert_allclose(m.DensityMatrixFromQstate(STATE_A, []), [[np.vdot(STATE_A, STATE_A)]])
    rho = np.outer(STATE_A, np.conj(STATE_A))
    assert m._density_matrix_from_matrix(rho, [0, 1, 2]) is rho
    np.testing.assert_allclose(m.reduced_dm(rho, []), [[np.trace(rho)]])
    # tracing qubit 2 of the matrix equals the vector path on the bit-reversed state
    flipped = np.array(m._parse_vorp_fun(STATE_A, 3))
    np.testing.assert_allclose(m.reduced_dm(np.outer(flipped, flipped.conj()), [0, 1]),
                               m.reduced_dm(STATE_A, [0, 1]), atol=1e-12)


def test_entropy_purity_and_their_errors():
    assert abs(m.vn_entropy(STATE_A, [0, 1, 2])) < 1e-12
    assert m.vn_entropy(STATE_B, [0], base=2) == pytest.approx(m.vn_entropy(STATE_B, [0]) / np.log(2))
    with pytest.raises(ValueError, match="must not overlap"):
        m.mutal_info(np.zeros((2, 3)), [0, 1], [1])
    for bad in (np.zeros((2, 3)), np.array(1.0), np.zeros((2, 2, 2))):
        with pytest.raises(ValueError, match="not a state vector or a density matrix"):
            m.mutal_info(bad, [0], [1])
    assert m.purity(STATE_A, [0, 0, 7]) == 1 and type(m.purity(STATE_A, [0, 1, 2])) is int
    assert m.purity(STATE_A, []) == pytest.approx(1.0)
    with pytest.raises(TypeError, match="qubits_idx"):
        m.purity(STATE_A, (1,))
    with pytest.raises(ValueError, match="get_qstate"):
        m.purity(np.eye(2), [0])
    for q in (-1, 3):
        with pytest.raises(ValueError, match="indice should in range of 0 ~ 2$"):
            m.purity(STATE_A, [q])


def test_marginal_prob_labels_every_listed_order():
    rng = np.random.default_rng(3)
    p = rng.random(8)
    full = p.reshape(2, 2, 2)
    for wires in ([0], [1], [1, 0], [2, 0, 1], [1, 2, 0], [0, 2]):
        got = m.marginal_prob(p, 3, wires)
        rest = tuple(w for w in range(3) if w not in wires)
        want = np.transpose(full.sum(axis=rest) if rest else full, np.argsort(np.argsort(wires))).reshape(-1)
        for i in range(2 ** len(wires)):
            bits = [(i >> (len(wires) - 1 - j)) & 1 for j in range(len(wires))]
            idx = [slice(None)] * 3
            for w, b in zip(wires, bits, strict=False):
                idx[w] = b
            assert got[i] == pytest.approx(full[tuple(idx)].sum())
        np.testing.assert_allclose(got, want)
    assert m.marginal_prob(p, 3, None) is p
    assert m.analytic_probability(None, 3) is None


def test_basis_states_samples():
    assert m.generate_basis_states(2, dtype=np.uint8).tolist() == [[0, 0], [0, 1], [1, 0], [1, 1]]
    assert m.generate_basis_states(2).dtype == np.int64
    assert m.states_to_binary(np.array([5, 6]), 3).tolist() == [[1, 0, 1], [1, 1, 0]]
    assert m.states_to_binary(np.array([9]), 3).tolist() == [[0, 0, 1]]
    assert m.generate_samples(np.array([0, 0, 1, 0]), 2, 5).tolist() == [[1, 0]] * 5
    assert m.sample_basis_states(4, np.full((3, 4), 0.25), 10).shape == (3, 10)


Z = np.diag([1.0, -1.0])


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128, np.int64],
                         ids=lambda d: np.dtype(d).name)
def test_hermitian_gives_numpys_eigh_in_its_dtypes(dtype):
    # the core's solver computes single precision in double, as NumPy does: its bits on one BLAS thread
    from threadpoolctl import threadpool_limits

    rng = np.random.default_rng(0)
    a = rng.standard_normal((6, 6)) * 3
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 1j * rng.standard_normal((6, 6))
    a = a.astype(dtype)
    h = a + np.conj(a).T
    with threadpool_limits(1):
        got, (w, u) = m.hermitian(h, [0]), np.linalg.eigh(h)
    for x, want in zip(got, (u, w), strict=True):
        assert x.dtype == want.dtype
        np.testing.assert_array_equal(x, want)


def test_hermitian_and_expval():
    U, w = m.hermitian(Z, [0])
    np.testing.assert_allclose(w, [-1, 1])
    np.testing.assert_allclose(np.abs(U), [[0, 1], [1, 0]])
    with pytest.raises(ValueError, match="square"):
        m.hermitian(np.zeros((2, 3)), [0])
    with pytest.raises(ValueError, match="Hermitian"):
        m.hermitian(np.array([[0, 1], [0, 0]]), [0])
    m.hermitian(np.array([[1, 1e-9], [0, 1]]), [0])
    state = [0, 1, 0, 0]
    for shots in (0, 100):
        assert m.hermitian_expval(Z, [1, 0], [0], 1, shots) == 1.0
        assert m.hermitian_expval(Z, state, [0], 2, shots) == -1.0
        assert m.hermitian_expval(Z, state, [1], 2, shots) == 1.0


@pytest.mark.parametrize("shots", [[0], [50, 50], -2, True, 2.5, "10"])
def test_hermitian_expval_refuses_a_shot_count_that_is_no_count(shots):
    # a list was taken for the shape of the draws: [0] gave NaN, [50, 50] the mean of 2500 draws
    with pytest.raises(ValueError, match="shots must be a non-negative integer"):
        m.hermitian_expval(np.diag([1.0, -1.0]), [0.6, 0.8], [0], 1, shots)


def test_hermitian_expval_on_a_cyclic_wire_order():
    # H on three wires in the order [2, 0, 1]; the expectation must not depend on how it is listed
    rng = np.random.default_rng(5)
    a = rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8))
    H = a + a.conj().T
    psi = rng.normal(size=8) + 1j * rng.normal(size=8)
    psi /= np.linalg.norm(psi)
    wire_state = np.array(m._parse_vorp_fun(psi, 3)).reshape(2, 2, 2)
    # H listed on [2, 0, 1] acts on the state with axes reordered (2, 0, 1)
    v = np.transpose(wire_state, (2, 0, 1)).reshape(-1)
    want = np.real(np.vdot(v, H @ v))
    assert m.hermitian_expval(H, psi, [2, 0, 1], 3) == pytest.approx(want)
    shifted = m._apply_unitary(np.array([[0, 0], [1, 0]], complex), np.array([[0, 1], [1, 0]]), [1], 2)
    np.testing.assert_allclose(shifted, [[0, 0], [0, 1]])


def _bell():
    prog = vorp.QProg()
    prog << vorp.H(0) << vorp.CNOT(0, 1)
    return prog


def test_sdk_measurements_leave_the_program_alone():
    prog = _bell()
    before = str(prog)
    counts = m.quantum_measure(vorp.CPUQVM(), prog, [1, 0], shots=100)
    assert sum(counts) == 100 and counts[1] == counts[2] == 0
    m.quantum_measure(vorp.CPUQVM(), prog, [0, 1], shots=10)
    assert str(prog) == before
    with pytest.raises(RuntimeError, match="Only support"):
        m.quantum_measure(object(), prog, [0])
    assert str(prog) == before
    with pytest.raises(TypeError, match="measure_qubits"):
        m.quantum_measure(vorp.CPUQVM(), prog, (0, 1))
    cloud = m.quantum_measure(CirroService("secret-token", seed=1), prog, [0, 1], shots=50)
    assert sum(cloud) == 50
    np.testing.assert_allclose(m.probs_measure(vorp.CPUQVM(), prog, 0), [0.5, 0.5])
    np.testing.assert_allclose(m.probs_measure(vorp.CPUQVM(), prog, [0, 1], noise_model=vorp.NoiseModel()),
                               [0.5, 0, 0, 0.5])
    assert str(prog) == before
    with pytest.raises(TypeError, match="shots"):
        m.probs_measure(vorp.CPUQVM(), prog, [0], shots="10")


def test_expval_and_expval_cirro():
    prog = vorp.QProg()
    prog << vorp.H(0)
    assert m.expval(vorp.CPUQVM(), prog, {"X0": 1}) == pytest.approx(1.0)
    assert m.ExpVal(vorp.GPUQVM(), prog, {"Z0": 2, "": 0.5}) == pytest.approx(0.5)

    class Sub(dict):
        pass

    with pytest.raises(TypeError, match="pauli_str_dict"):
        m.expval(vorp.CPUQVM(), prog, Sub(Z0=1))
    with pytest.raises(ValueError, match=r"Pauli string should be a dict,got \[1, 2\]\.$"):
        m.expval_cirro(CirroService("t"), prog, [1, 2], [0], [0])
    with pytest.raises(RuntimeError, match="only supports on Cirro"):
        m.expval_cirro(vorp.CPUQVM(), prog, {"Z0": 1}, [0], [0])
    got = m.expval_cirro(CirroService("t", seed=2), prog, Sub({"X0": 1, "": 0.25}), [0], [0], shots=200,
                         cirro_option=m.CirroOptions(),
                         qtype="full_amplitude")
    assert got == pytest.approx(1.25)
    assert m.__all__ == ["expval", "QuantumMeasure", "ProbsMeasure", "DensityMatrixFromQstate", "VN_Entropy",
                         "Mutal_Info", "Hermitian_expval", "Purity"]


def _reference_embedding(R, D, L, P, x, w, n):
    """The embedding circuit written out gate by gate from its definition."""
    gates = []
    N = R * D
    sigma = [(p % R) * D + p // R for p in range(N)]

    def block(rep):
        for k in range(L):
            for i in range(R):
                for j in range(D):
                    q = i * D + j
                    gates.extend([("RZ", q, w[i, j, k, rep, 0]), ("RY", q, w[i, j, k, rep, 1]),
                                  ("RZ", q, w[i, j, k, rep, 2])])
            if N > 1:
                s = k % (N - 1) + 1
                gates.extend(("CNOT", sigma[p], sigma[(p + s) % N]) for p in range(N))

    for rep in range(P):
        block(rep)
        gates.extend(("RX", i * D + j, x[j]) for i in range(R) for j in range(D))
    block(P)
    circuit = vorp.Brelvic(n)
    for g in gates:
        circuit << getattr(vorp, g[0])(*g[1:])
    prog = vorp.QProg()
    prog << circuit
    return prog, gates


@pytest.mark.parametrize("R,D,L,P,n", [(2, 2, 2, 2, 4), (1, 1, 2, 1, 1), (1, 2, 1, 1, 2), (2, 3, 1, 1, 6),
                                       (3, 1, 2, 1, 3), (2, 2, 4, 0, 4), (1, 2, 1, 1, 3)])
def test_quantum_embedding(R, D, L, P, n):
    rng = np.random.default_rng(0)
    qe = Quantum_Embedding(n, vorp.CPUQVM(), R, D, L, P)
    assert qe.param_num == (P + 1) * L * D * R * 3
    w = rng.normal(size=qe.param_num)
    x = rng.normal(size=D + 1)
    prog, gates = _reference_embedding(R, D, L, P, x, w.reshape(R, D, L, P + 1, 3), n)
    want = vorp.expval_pauli_operator(prog, m.PauliOperator({"Z" + str(n - 1): 1}))
    assert qe.compute_circuit(x, w) == pytest.approx(want, abs=1e-10)
    assert qe.compute_circuit(x, w.reshape(R, D, L, P + 1, 3)) == pytest.approx(want, abs=1e-10)
    if (R, D, L, P) == (2, 2, 2, 2):
        assert len(gates) == 104
        assert [g[1:] for g in gates if g[0] == "CNOT"][:8] == [(0, 2), (2, 1), (1, 3), (3, 0),
                                                              (0, 1), (2, 3), (1, 0), (3, 2)]
    if P == 0:
        assert qe.compute_circuit(x + 1, w) == pytest.approx(want, abs=1e-10)


@pytest.mark.parametrize("flipped, qubits, count_index, prob_index", [
    ([0], [0, 1, 2], 1, 4), ([0], [2, 1, 0], 1, 4),   # the listed order is not read
    ([2], [0, 2], 2, 1), ([1], [2, 1], 1, 2), ([0, 2], [0, 1, 2], 5, 5), ([1], [1], 1, 1)])
def test_sdk_measurement_bit_orders(flipped, qubits, count_index, prob_index):
    # counts: the highest measured qubit is the most significant bit of the index, as in the SDK's
    # keys; probabilities: the lowest is, as the state-vector machine numbers its wires
    prog = vorp.QProg()
    for q in range(max(qubits) + 1):
        prog << vorp.I(q)
    for q in flipped:
        prog << vorp.X(q)
    counts = m.quantum_measure(vorp.CPUQVM(), prog, list(qubits), shots=20)
    probs = m.probs_measure(vorp.CPUQVM(), prog, list(qubits))
    assert len(counts) == len(probs) == 2 ** len(qubits)
    assert counts[count_index] == 20 and probs[prob_index] == 1.0


@pytest.mark.parametrize("qubits", [[0, 0], [1, 0, 1], [2, 2, 2]])
def test_sdk_measurements_refuse_a_qubit_listed_twice(qubits):
    # each outcome of a repeated qubit has one bit where the index needs two: every entry came out 0
    prog = _bell()
    with pytest.raises(ValueError, match="more than once"):
        m.quantum_measure(vorp.CPUQVM(), prog, qubits, shots=10)
    for noise in (None, vorp.NoiseModel()):
        with pytest.raises(ValueError, match="more than once"):
            m.probs_measure(vorp.CPUQVM(), prog, qubits, noise_model=noise)


@pytest.mark.parametrize("own, qubits, refused", [((1, 1), [0], True), ((0, 2), [0, 1], True),
                                                 ((0, 0), [0], False), ((1, 1), [0, 1], False)])
def test_counts_of_a_program_that_measures_into_bits_of_its_own(own, qubits, refused):
    # its counts' keys carry the program's own bits too, so no key named an outcome and every count was 0
    prog = vorp.QProg()
    prog << vorp.X(0) << vorp.I(1) << vorp.I(2) << vorp.measure(*own)
    for machine in (vorp.CPUQVM(), CirroService("secret-token", seed=1)):
        if refused:
            with pytest.raises(ValueError, match="measures into other bits of its own"):
                m.quantum_measure(machine, prog, qubits, shots=10)
        else:
            counts = m.quantum_measure(machine, prog, qubits, shots=10)
            assert sum(counts) == 10 and counts[1] == 10
