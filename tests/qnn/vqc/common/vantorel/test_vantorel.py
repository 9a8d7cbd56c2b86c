import numpy as np
import pytest

from pytavlo.dtype import kcomplex128, kint64
from pytavlo.qnn.vqc import Corvane, Probability, hadamard, paulix, rx, ry
from pytavlo.qnn.vqc.common.vantorel import HermitianExpval, Hermitian_expval, Samples
from pytavlo.qnn.vqc.common.vantorel import vantorel as V
from pytavlo.qnn.vqc.sv.native import corvane
from pytavlo.tensor import QTensor


def _state(angles):
    qm = Corvane(len(angles))
    qm.reset_states(1)
    for w, a in enumerate(angles):
        ry(qm, w, a)
    return qm


@pytest.mark.parametrize("wires", [range(3), [2, 0], 1, (1, 2)])
def test_probability_of_a_product_state(wires):
    angles = [0.3, 1.1, 2.0]
    single = [np.array([np.cos(a / 2) ** 2, np.sin(a / 2) ** 2]) for a in angles]
    listed = [wires] if isinstance(wires, int) else list(wires)
    want = single[listed[0]]
    for w in listed[1:]:
        want = np.outer(want, single[w]).reshape(-1)  # the first listed wire is the most significant
    got = Probability(wires=wires)(_state(angles)).to_numpy()
    np.testing.assert_allclose(got, [want], atol=1e-6)


def test_probability_refuses_a_missing_wire():
    with pytest.raises(ValueError, match="out of range"):
        Probability(wires=range(2))(_state([0.3]))


@pytest.mark.parametrize("wires, msg", [
    ((), "at least one wire"), ([], "at least one wire"), (None, "a wire or a sequence"),
    # no longer rounded to a wire or read as wire 1
    ([0.5], "out of range"), ([True], "out of range"), (1.0, "a wire or a sequence"),
    ([1, 1], "repeated wire"),
])
def test_probability_refuses_wires_that_name_no_wire_or_no_integer(wires, msg):
    with pytest.raises(ValueError, match=msg):
        Probability(wires=wires)(_state([0.3, 1.1]))


def test_probability_takes_the_machine_by_keyword_and_numpy_wires():
    qm = _state([0.3, 1.1])
    want = Probability(wires=[1, 0])(qm).to_numpy()
    np.testing.assert_array_equal(Probability(wires=[1, 0])(q_machine=qm).to_numpy(), want)
    np.testing.assert_array_equal(Probability(wires=np.array([1, 0]))(qm).to_numpy(), want)
    np.testing.assert_array_equal(Probability(wires=np.int64(1))(qm).to_numpy(), Probability(wires=1)(qm).to_numpy())


# ---- Hermitian expectation --------------------------------------------------------------------------------------
def _random_hermitian(rng, d):
    a = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    return a + a.conj().T


def _dense_expectation(psi, h, wires, n):
    """<psi|H|psi> with H embedded on `wires` by explicit permutation of a full matrix."""
    rest = [w for w in range(n) if w not in wires]
    full = np.kron(h, np.eye(2 ** len(rest)))
    order = wires + rest  # axis i of `full` is wire order[i]
    full = full.reshape([2] * (2 * n))
    inv = [order.index(w) for w in range(n)]
    full = full.transpose(inv + [n + i for i in inv]).reshape(2 ** n, 2 ** n)
    return np.real(psi.conj() @ full @ psi)


@pytest.mark.parametrize("wires", [[0], [2], [2, 0], [1, 2, 0]])
def test_hermitian_expval_matches_a_dense_embedding(wires, rng):
    n, batch = 3, 2
    psi = rng.normal(size=(batch, 2 ** n)) + 1j * rng.normal(size=(batch, 2 ** n))
    psi /= np.linalg.norm(psi, axis=1, keepdims=True)
    h = _random_hermitian(rng, 2 ** len(wires))
    got = Hermitian_expval(QTensor(h), QTensor(psi.reshape([batch] + [2] * n)), wires).to_numpy()
    assert got.shape == (batch, 1)
    np.testing.assert_allclose(got[:, 0], [_dense_expectation(p, h, wires, n) for p in psi], atol=1e-12)


@pytest.mark.parametrize("h, wires, msg", [
    (np.eye(2), [3], "wires must be integers in 0 .. 2"),
    (np.eye(4), [1, 1], "repeated wires"),
    (np.eye(2), [0, 1], "H must be 4 x 4"),
    (np.array([[0, 1], [0, 0]]), [0], "H is not Hermitian"),
])
def test_hermitian_expval_refusals(h, wires, msg):
    state = QTensor(np.eye(8)[:1].reshape(1, 2, 2, 2).astype(np.complex128))
    with pytest.raises(ValueError, match=msg):
        Hermitian_expval(QTensor(h.astype(np.complex128)), state, wires)


_Y = np.array([[0, -1j], [1j, 0]])


def _rx_machine(angle, record_only=False):
    qm = Corvane(2, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    qm.set_just_defined(record_only)
    rx(qm, 0, QTensor(np.array([[angle]])))
    return qm


def test_hermitian_module_measures_the_replayed_state_and_gives_the_start_back():
    want = -np.sin(0.7)  # <Y> after RX(0.7)
    obs = {"wires": [0], "observables": QTensor(_Y)}
    np.testing.assert_allclose(HermitianExpval(obs)(_rx_machine(0.7)).to_numpy(), [[want]], atol=1e-12)
    qm = _rx_machine(0.7, record_only=True)
    start = qm.states.to_numpy().copy()
    for _ in range(2):  # a second measurement of the run replays from the same start
        np.testing.assert_allclose(HermitianExpval(obs)(qm).to_numpy(), [[want]], atol=1e-12)
        np.testing.assert_array_equal(qm.states.to_numpy(), start)
    corvane.set_just_return_ops(True)
    try:
        modules, m_proc = HermitianExpval([1, 2])(qm)  # any obs: no measurement is made
    finally:
        corvane.set_just_return_ops(False)
    assert [type(m).__name__ for m in modules] == ["RX"] and m_proc == []


def _record_only_pair(measure, machine_class):
    """measure(machine) after RX(0.7) on wire 0, RY(-1.2) on wire 1 and a CNOT, on a machine that
    applies the gates and on one that only records them (whose measurements record no gradient). Both
    save circuit text, which must hold each gate once after the measurements: the replay of the
    recorded gates wrote them a second time, and a circuit run from that text (a forward-only layer
    over the SDK's machines) applied them twice."""
    from pytavlo.qnn.vqc import cnot

    out = []
    for record_only in (False, True):
        qm = machine_class(2, dtype=kcomplex128, save_ir=True)
        qm.set_save_op_history_flag(True)
        qm.set_just_defined(record_only)
        rx(qm, 0, QTensor(np.array([[0.7]])))
        ry(qm, 1, QTensor(np.array([[-1.2]])))
        cnot(qm, [0, 1])
        start = qm.states.to_numpy().copy()
        text = list(qm.haldenir_str_list)
        got = measure(qm).to_numpy()
        if record_only:
            np.testing.assert_array_equal(qm.states.to_numpy(), start)  # the start is given back
            np.testing.assert_allclose(measure(qm).to_numpy(), got, atol=1e-12)  # replayed again
        assert qm.haldenir_str_list == text and text[0].count("\n") == 5, (record_only, qm.haldenir_str_list)
        out.append(got)
    return out


RECORD_ONLY_MEASUREMENTS = {
    "probability": lambda V, vqc: lambda qm: V.Probability([1, 0])(qm),
    "samples": lambda V, vqc: lambda qm: V.Samples(wires=[1, 0], shots=200)(qm),
    "variance": lambda V, vqc: lambda qm: vqc.VQC_VarMeasure(qm, vqc.PauliX(wires=1)),
    "density matrix": lambda V, vqc: lambda qm: vqc.VQC_DensityMatrix(qm, [0, 1]),
    "entropy": lambda V, vqc: lambda qm: vqc.VQC_Mutal_Info(qm, [0], [1]) + vqc.VQC_VN_Entropy(qm, [1]),
    "pauli sum": lambda V, vqc: lambda qm: vqc.Orvalith(obs={"Z0 X1": 1.0, "Y0": 0.5})(qm),
}


def _backend_measurements(backend):
    """(the machine class, the module of Probability and Samples) of `backend`, which is set."""
    from pytavlo.backends import set_backend

    set_backend(backend)
    if backend == "torch":
        from pytavlo.qnn.vqc.sv.torch.corvane import Corvane as machine_class
        from pytavlo.qnn.vqc.tn.torch import vantorel as V

        return machine_class, V
    return Corvane, type("V", (), {"Probability": Probability, "Samples": Samples})


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("name", list(RECORD_ONLY_MEASUREMENTS))
def test_measurements_of_a_record_only_machine_replay_its_gates(name, backend):
    from pytavlo.backends import set_backend
    from pytavlo.qnn import vqc
    from pytavlo.utils.initializer import get_random_seed, set_random_seed

    try:
        machine_class, V = _backend_measurements(backend)
        seed = get_random_seed()
        set_random_seed(11)
        try:
            want, got = _record_only_pair(RECORD_ONLY_MEASUREMENTS[name](V, vqc), machine_class)
        finally:
            set_random_seed(seed)
    finally:
        set_backend("pytavlo-ad")
    np.testing.assert_allclose(got, want, atol=1e-12)
    if name == "samples":
        assert 0 < want.sum() < want.size  # the bits vary: not those of the untouched |00>


RECORD_ONLY_MEASUREMENTS["hermitian"] = lambda V, vqc: lambda qm: HermitianExpval(
    {"wires": [0], "observables": QTensor(_Y)})(qm)
# the name each refusal starts with: that of the function or class the user called
REFUSING_OWNERS = {"probability": "Probability", "samples": "Samples", "variance": "VQC_VarMeasure",
                   "density matrix": "VQC_DensityMatrix", "entropy": "VQC_Mutal_Info", "pauli sum": "Orvalith",
                   "hermitian": "HermitianExpval"}


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("name", list(RECORD_ONLY_MEASUREMENTS))
def test_a_record_only_machine_without_op_records_refuses_to_measure_its_gates(name, backend):
    # with op-history saving off the record-only gates left neither the states changed nor a record to
    # replay: the measurement read |00>, Probability [1, 0, 0, 0] after RX(0.7) and a CNOT
    from pytavlo.backends import set_backend
    from pytavlo.qnn import vqc

    try:
        machine_class, V = _backend_measurements(backend)
        measure = RECORD_ONLY_MEASUREMENTS[name](V, vqc)
        untouched = measure(machine_class(2, dtype=kcomplex128)).to_numpy()
        qm = machine_class(2, dtype=kcomplex128, save_ir=True)
        qm.set_just_defined(True)
        # a run without gates measures its start state, before and after a run with gates
        np.testing.assert_allclose(measure(qm).to_numpy(), untouched, atol=1e-12)
        rx(qm, 0, QTensor(np.array([[0.7]])))
        vqc.cnot(qm, [0, 1])
        refusal = "^" + REFUSING_OWNERS[name] + ": .*record-only mode .* without op records"
        with pytest.raises(ValueError, match=refusal):
            measure(qm)
        with corvane.return_op_list():  # a layer taking the circuit text, which reads no measured value
            measure(qm)
        qm.reset_states(1)
        np.testing.assert_allclose(measure(qm).to_numpy(), untouched, atol=1e-12)
    finally:
        set_backend("pytavlo-ad")


def test_an_adjoint_machine_in_record_only_mode_without_op_records_refuses_too():
    from pytavlo.qnn.vqc import Orvalith, cnot

    qm = Corvane(2, dtype=kcomplex128, kittering="adjoint")
    qm.set_just_defined(True)
    rx(qm, 0, QTensor(np.array([[0.7]])))
    cnot(qm, [0, 1])
    with pytest.raises(ValueError, match="Orvalith: the machine is in record-only mode"):
        Orvalith(obs={"Z1": 1.0})(qm)
    qm.set_save_op_history_flag(True)  # gates recorded from here on are replayed
    qm.reset_states(1)
    rx(qm, 0, QTensor(np.array([[0.7]])))
    cnot(qm, [0, 1])
    np.testing.assert_allclose(Orvalith(obs={"Z1": 1.0})(qm).to_numpy(), [[np.cos(0.7)]], atol=1e-12)


class _Sparse:
    is_dense = False


@pytest.mark.parametrize("obs, kittering, msg", [
    ([{"wires": [0]}], "", "Not support observables for measure all."),
    ({"wires": [0], "observables": QTensor(_Y)}, "adjoint", "HermitianExpval does not support adjoint gradient"),
    ({"wires": [0], "observables": _Sparse()}, "", "H should be dense."),
    # a NumPy matrix or nested list failed with AttributeError: 'is_dense'
    ({"wires": [0], "observables": np.asarray(_Y)}, "", "must be a tensor of the matrix, got ndarray; pass QTensor"),
    ({"wires": [0], "observables": [[0, 1], [1, 0]]}, "", "must be a tensor of the matrix, got list"),
])
def test_hermitian_module_errors_clear_the_measurement_mark(obs, kittering, msg):
    qm = _rx_machine(0.3)
    qm._kittering = kittering
    with pytest.raises(ValueError, match=msg):
        HermitianExpval(obs)(qm)
    assert qm.get_if_op_within_measure_proc() is False


# ---- samples ----------------------------------------------------------------------------------------------------
@pytest.fixture
def seed(monkeypatch):
    """Sets the global random seed that sampling reads."""
    from pytavlo.utils import initializer

    def set_seed(value):
        monkeypatch.setattr(initializer, "get_random_seed", lambda: value)

    return set_seed


def _basis_machine(bits, batch=1):
    qm = Corvane(len(bits))
    qm.reset_states(batch)
    for w, b in enumerate(bits):
        if b:
            paulix(qm, w)
    return qm


def test_samples_decode_the_most_significant_wire_first():
    out = Samples(shots=3)(_basis_machine([1, 1, 0]))
    assert out.dtype == kint64 and out.shape == [3, 3]
    np.testing.assert_array_equal(out.to_numpy(), [[1, 1, 0]] * 3)
    np.testing.assert_array_equal(Samples(wires=[2, 0], shots=1)(_basis_machine([0, 0, 1])).to_numpy(), [[1, 0]])
    assert Samples(wires=1, shots=2)(_basis_machine([0, 1])).to_numpy().tolist() == [[1], [1]]
    assert Samples(shots=2)(_basis_machine([1], batch=3)).shape == [3, 2, 1]


def test_samples_are_reproducible_without_touching_numpys_generator(seed):
    qm = Corvane(3)
    for w in range(3):
        hadamard(qm, w)
    np.random.seed(5)
    before = np.random.get_state()[1].copy()
    seed(1234)
    a, b = (Samples(shots=200)(qm).to_numpy() for _ in range(2))
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(np.random.get_state()[1], before)
    assert 0.35 < a.mean() < 0.65
    seed(0)  # no seed: fresh draws
    assert not np.array_equal(Samples(shots=200)(qm).to_numpy(), Samples(shots=200)(qm).to_numpy())


def test_every_batch_row_is_sampled_from_its_own_state(seed):
    seed(7)
    qm = Corvane(2)
    qm.reset_states(3)
    rx(qm, 0, QTensor(np.array([[0.0], [np.pi], [np.pi / 2]], dtype=np.float32)))
    hadamard(qm, 1)
    out = Samples(shots=400)(qm).to_numpy()
    assert out.shape == (3, 400, 2)
    np.testing.assert_array_equal(out[0, :, 0], 0)
    np.testing.assert_array_equal(out[1, :, 0], 1)
    assert 0.4 < out[2, :, 0].mean() < 0.6
    # rows of equal probabilities draw independently
    assert not np.array_equal(out[0, :, 1], out[1, :, 1])


@pytest.mark.parametrize("seed_value, used", [(4294967295, 0), (-1, 4294967294), (12, 12)])
def test_seed_is_taken_modulo_two_to_the_32_minus_one(seed, seed_value, used):
    seed(seed_value)
    np.testing.assert_array_equal(V._sample_generator().randint(0, 1000, 5),
                                  np.random.RandomState(used).randint(0, 1000, 5))


@pytest.mark.parametrize("sums, batched, divided", [
    ([1.0], False, False),
    ([1.0 + 5e-8], False, True),
    ([1.0 + 2e-7], False, False),  # beyond the cutoff: left to the draw
    ([1.0 + 5e-8, 1.0 - 2e-7], True, False),  # one row beyond the cutoff: no row is divided
    ([1.0 + 5e-8, 1.0], True, True),
    ([1.0, 1.0], True, False),
])
def test_renormalisation_rule(sums, batched, divided):
    p = np.array([[s / 2, s / 2] for s in sums])
    got = V._normalised(p, batched)
    np.testing.assert_array_equal(got, p / p.sum(-1, keepdims=True) if divided else p)


def test_samples_refusals():
    with pytest.raises(ValueError, match="obs must be None"):
        Samples(obs={"Z0": 1.0})
    with pytest.raises(ValueError, match="shots must be a positive integer"):
        Samples(shots=0)
    with pytest.raises(ValueError, match="wires must be integers in 0 .. 1"):
        Samples(wires=[2])(Corvane(2))
    with pytest.raises(ValueError, match=r"wires \[1, 1\] hold a repeated wire"):
        Samples(wires=[1, 1])(Corvane(2))


@pytest.mark.parametrize("memory, shots, batch, refused", [
    ([1 << 20], 43_690, 1, False),  # 43,690 x 3 wires x 8 bytes: just under one MiB
    ([1 << 20], 43_691, 1, True),
    ([1 << 20], 20_000, 3, True),  # every row of the batch is drawn
    ([None], 2**61, 1, True),  # no memory figure: any size an index can hold
    (None, 2**62, 1, True),  # this machine's own memory
])
def test_samples_larger_than_the_memory_are_refused_before_any_draw(monkeypatch, memory, shots, batch, refused):
    if memory is not None:
        monkeypatch.setattr(corvane, "_MEMORY", memory)
    drawn = []
    real = V._sample_generator
    monkeypatch.setattr(V, "_sample_generator", lambda: drawn.append(1) or real())
    qm = _basis_machine([1, 0, 1], batch=batch)
    if not refused:
        assert Samples(shots=shots)(qm).shape == [shots, 3]
        return
    with pytest.raises(MemoryError, match=f"^{shots} shots of 3 wires for {batch} state"):
        Samples(shots=shots)(qm)
    assert drawn == []
