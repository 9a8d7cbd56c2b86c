"""Templates, fixed circuit blocks and encodings: worked vectors, circuits and refusals."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor, tensor


def machine(n, batch=1, dtype=kcomplex64, history=False):
    qm = Corvane(n, dtype=dtype)
    qm.reset_states(batch)
    if history:
        qm.set_save_op_history_flag(True)
    return qm


def amps(qm):
    return qm.states.to_numpy().reshape(qm.batch_size, -1)


def probs(qm):
    return np.abs(amps(qm)[0]) ** 2


def one(v=1.0):
    return QTensor(np.array([[v]], dtype=np.float32))


def names(qm):
    return [rec["name"] for rec in qm.op_history]


# ---- worked vectors ------------------------------------------------------------------------------
def test_basic_entangler_probabilities():
    qm = machine(3)
    b.VQC_BasicEntanglerTemplate(1, 3, "rx", initial=one())(q_machine=qm)
    want = [0.4568019, 0.0121430, 0.0406875, 0.1363309, 0.0406875, 0.1363309, 0.0406875, 0.1363309]
    np.testing.assert_allclose(probs(qm), want, atol=1e-6)
    qm = machine(4)
    b.VQC_BasicEntanglerTemplate(2, 4, "rz", initial=one())(qm)
    assert abs(probs(qm)[0] - 1) < 1e-6


def test_strongly_entangling_marginals():
    qm = machine(4)
    t = b.VQC_StronglyEntanglingTemplate(2, 4, initial=one())
    t(q_machine=qm)
    p = probs(qm).reshape(4, 4).sum(axis=1)
    np.testing.assert_allclose(p, [0.3745952, 0.1542980, 0.0591560, 0.4119508], atol=1e-6)
    assert len(list(t.parameters())) == 24


ANGLE_CASES = [
    ("X", [0.398068, -0.2174655j, -0.7821081j, -0.4272676]),
    ("Y", [-0.0240995 + 0.6589843j, 0.4207355 + 0.2476033j, 0.4042482 - 0.2184162j, -0.3401631j]),
    ("Z", [0.659407 + 0.0048471j, 0.4870554 - 0.0332093j, 0.4569675 + 0.047989j, 0.340018 + 0.0099326j]),
]


def test_angle_embedding_composes_without_reset():
    qm = machine(2)
    x = QTensor(np.array([2.2, 1.0], dtype=np.float32))
    for rotation, want in ANGLE_CASES:
        b.vqc_angle_embedding(x, [0, 1], qm, rotation)
        np.testing.assert_allclose(amps(qm)[0], want, atol=1e-6)


@pytest.mark.parametrize("rotation", ["RX", "rx", ""])
def test_angle_embedding_refuses_other_letters(rotation):
    with pytest.raises(ValueError, match="angle embed gate"):
        b.VQC_AngleEmbedding(QTensor(np.array([1.0], dtype=np.float32)), [0], machine(1), rotation)


def test_amplitude_embedding_and_zero_rows():
    qm = machine(3)
    feats = np.array([3.2, -2, -2, 0.3, 12, 0.1, 2, -1], dtype=np.float32)
    b.vqc_amplitude_embedding(QTensor(feats), qm)
    np.testing.assert_allclose(amps(qm)[0], feats / np.linalg.norm(feats), atol=1e-6)
    with pytest.raises(ValueError):
        b.vqc_amplitude_embedding(QTensor(np.zeros(8, dtype=np.float32)), machine(3))
    with pytest.raises(ValueError, match="2\\*\\* num_wires"):
        b.vqc_amplitude_embedding(QTensor(np.ones(9, dtype=np.float32)), machine(3))


# rows whose sum of squares overflows or falls among the subnormals, the direction each has, and
# whether its gradient is finite (some 1 / 1e-45 and 1 / 5e-324 overflow)
AMPLITUDE_EDGE_ROWS = [
    (np.float32, [1e20, 1e20], [2 ** -0.5, 2 ** -0.5], True),  # the squares overflow: was a zero state
    (np.float32, [3e-21, 4e-21], [0.6, 0.8], True),  # the squares are subnormal: was off by 1e-4
    (np.float32, [1e-45, 0.0], [1.0, 0.0], False),  # the smallest subnormal: was refused as a row of zeros
    (np.float64, [3e200, 4e200], [0.6, 0.8], True),  # was a zero state
    (np.float64, [3e-160, 4e-160], [0.6, 0.8], True),  # was off by 5e-6
    (np.float64, [3e-170, 4e-170], [0.6, 0.8], True),  # the squares underflow to zero: was refused
    (np.float64, [-5e-324, 0.0], [-1.0, 0.0], False),
]


def _embedded(row, real):
    """The amplitudes of the row embedded on one wire, and the gradient of a weighted sum of them."""
    qm = machine(1, dtype=kcomplex64 if real == np.float32 else kcomplex128)
    x = QTensor(np.array(row, dtype=real), requires_grad=True)
    b.vqc_amplitude_embedding(x, qm)
    tensor.sums(tensor.real(qm.states) * QTensor(np.array([[0.3, 1.1]], dtype=real))).backward()
    return amps(qm)[0], x.grad.to_numpy()


@pytest.mark.parametrize("real,row,want,finite_grad", AMPLITUDE_EDGE_ROWS)
def test_amplitude_embedding_of_huge_and_tiny_rows(real, row, want, finite_grad):
    got, grad = _embedded(row, real)
    np.testing.assert_allclose(got, want, rtol=0, atol=4 * np.finfo(real).eps)
    if finite_grad:
        # the same row scaled by a power of two into the normal range: its gradient times that factor
        e = int(np.frexp(np.max(np.abs(row)))[1])
        _, normal_grad = _embedded([np.ldexp(v, -e) for v in row], real)
        np.testing.assert_array_equal(grad, np.ldexp(normal_grad.astype(np.float64), -e).astype(real))


@pytest.mark.parametrize("history", [False, True], ids=["no-history", "history"])
def test_amplitude_embedding_starts_the_circuit_texts_anew(history):
    # the texts kept the gates applied before the load when no op history was kept: read back, they
    # described a circuit that did not make the states. They start anew from the loaded states, as
    # after `set_states`, whether or not the history is kept
    from pytavlo.dtype import kfloat64

    def run(load):
        qm = Corvane(2, dtype=kcomplex128, save_ir=True)
        qm.set_save_op_history_flag(history)
        qm.reset_states(1)
        b.rx(q_machine=qm, wires=0, params=QTensor(np.array([[0.3]]), dtype=kfloat64))
        load(qm)
        b.ry(q_machine=qm, wires=1, params=QTensor(np.array([[0.5]]), dtype=kfloat64))
        return qm

    row = np.array([1.0, 2.0, 3.0, 4.0])
    embedded = run(lambda qm: b.vqc_amplitude_embedding(QTensor(row, dtype=kfloat64), qm))
    loaded = run(lambda qm: qm.set_states(QTensor((row / np.linalg.norm(row)).reshape(1, 2, 2), dtype=kcomplex128)))
    assert embedded.haldenir_str_list == loaded.haldenir_str_list == ["QINIT 2\nCREG 2\nry q[1],(0.5)\n"]
    assert [rec["name"] for rec in embedded.op_history] == (["ry"] if history else [])
    np.testing.assert_allclose(amps(embedded), amps(loaded), atol=1e-15)


def test_amplitude_embedding_refuses_a_row_of_zeros_before_a_nan_row():
    with pytest.raises(ValueError, match="row of zeros"):
        b.vqc_amplitude_embedding(QTensor(np.array([[1.0, 0], [0, 0], [np.nan, 0]], dtype=np.float32)), machine(1, 3))


@pytest.mark.parametrize("row", [[np.inf, 1, 0, 0], [-np.inf, 0, 0, 0], [np.nan, 1, 0, 0]],
                         ids=["inf", "-inf", "nan"])
def test_amplitude_embedding_refuses_rows_without_a_finite_norm(row):
    # an infinite entry was normalised to NaN amplitudes without an error (a NaN refused as a row of
    # zeros); the machine keeps its states when refused
    from pytavlo.dtype import kcomplex128

    qm = machine(2, batch=2, dtype=kcomplex128)
    rows = np.array([[0.6, 0.8, 0, 0], row])
    with pytest.raises(ValueError, match="infinite or NaN"):
        b.vqc_amplitude_embedding(QTensor(rows), qm)
    np.testing.assert_array_equal(amps(qm), np.eye(1, 4).repeat(2, 0))


def test_amplitude_embedding_keeps_the_machines_batch():
    rows = np.array([[3.0, 4.0, 0.0, 0.0], [0.0, 1.0, 1.0, 0.0]], dtype=np.float32)
    unit = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    qm = machine(2, batch=3)
    b.vqc_amplitude_embedding(QTensor(rows[0]), qm)  # one row goes into every state
    np.testing.assert_allclose(amps(qm), np.tile(unit[0], (3, 1)), atol=1e-6)
    qm = machine(2, batch=2)
    b.vqc_amplitude_embedding(QTensor(rows), qm)
    np.testing.assert_allclose(amps(qm), unit, atol=1e-6)
    with pytest.raises(ValueError):  # the machine is never reset to the input's batch
        b.vqc_amplitude_embedding(QTensor(rows), machine(2, batch=1))


def test_amplitude_embedding_refuses_another_precision_also_without_assertions():
    # a real check, run where the interpreter drops assertions (-O): an input of the other precision
    # (or of integers, or complex) would become the states and switch the machine to its precision
    import subprocess
    import sys

    code = """
import warnings; warnings.simplefilter("ignore")
import numpy as np
from pytavlo.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64, kint64
from pytavlo.qnn.vqc import Corvane, vqc_amplitude_embedding
from pytavlo.tensor import QTensor
for machine, given in ((kcomplex64, kfloat64), (kcomplex128, kfloat32), (kcomplex64, kint64),
                       (kcomplex128, kcomplex128), (kcomplex64, kfloat32), (kcomplex128, kfloat64)):
    qm = Corvane(2, dtype=machine)
    qm.reset_states(1)
    try:
        vqc_amplitude_embedding(QTensor(np.array([1.0, 2.0, 3.0, 4.0]), dtype=given), qm)
        print("taken", qm.states.dtype == machine)
    except AssertionError as e:
        print("refused", "is not the real dtype of the machine" in str(e), qm.states.dtype == machine)
"""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True, timeout=120)
    assert out.stdout.split("\n")[:6] == ["refused True True"] * 4 + ["taken True"] * 2


def test_iqp_embedding_state_and_record():
    qm = machine(3, history=True)
    b.vqc_iqp_embedding(QTensor(np.array([3.2, -2, -2], dtype=np.float32)), qm)
    want = [0.0309356 - 0.3521973j, 0.3256442 + 0.1376801j, 0.3256442 + 0.1376801j, 0.2983474 + 0.1897071j,
            0.0309356 + 0.3521973j, -0.3170519 - 0.1564546j, -0.3170519 - 0.1564546j, -0.2310978 - 0.2675701j]
    np.testing.assert_allclose(amps(qm)[0], want, atol=1e-6)
    assert len(qm.op_history) == 15


def test_z_feature_map_amplitudes_and_input_kept():
    qm = machine(3)
    for w in range(3):
        b.hadamard(q_machine=qm, wires=w)
    x = QTensor(np.array([[0.1, 0.2, 0.3]], dtype=np.float32))
    b.vqc_zfeaturemap(x, qm, data_map_func=lambda v: v)
    want = [0.353553, 0.291800 + 0.199631j, 0.325644 + 0.137680j, 0.191026 + 0.297505j,
            0.346506 + 0.070240j, 0.246323 + 0.253624j, 0.291800 + 0.199631j, 0.128113 + 0.329526j]
    np.testing.assert_allclose(amps(qm)[0], want, atol=1e-5)
    # a tripling map changes the angles, never the caller's tensor
    x = QTensor(np.array([[0.1, 0.2, 0.3]], dtype=np.float32))
    qm = machine(3)
    b.vqc_zfeaturemap(x, qm, data_map_func=lambda v: v * 3, rep=1)
    np.testing.assert_allclose(x.to_numpy(), [[0.1, 0.2, 0.3]], rtol=1e-6)
    np.testing.assert_allclose(np.angle(amps(qm)[0][1] / amps(qm)[0][0]), 6 * 0.3, atol=1e-5)


def test_zz_feature_map_amplitudes():
    qm = machine(3)
    x = QTensor(np.array([[0.1, 0.2, 0.3]], dtype=np.float32))
    b.vqc_zzfeaturemap(x, qm)
    want = [-0.423485 - 0.048057j, -0.144067 + 0.122018j, -0.080065 + 0.048444j, -0.551287 - 0.294781j,
            0.008401 - 0.005007j, -0.259400 - 0.271712j, -0.196193 - 0.347054j, 0.278620 + 0.073204j]
    np.testing.assert_allclose(amps(qm)[0], want, atol=1e-5)
    np.testing.assert_allclose(x.to_numpy(), [[0.1, 0.2, 0.3]], rtol=1e-6)


@pytest.mark.parametrize("feature_map", [b.vqc_zfeaturemap, b.vqc_zzfeaturemap])
def test_feature_maps_differentiate_their_features(feature_map):
    # a batch of two rows against central differences of the expectation
    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn.vqc import Orvalith

    X = np.array([[0.2, -0.7, 0.9], [1.1, 0.4, -0.3]])

    def expval(values, grad=False):
        qm = machine(3, batch=2, dtype=kcomplex128)
        x = QTensor(values, requires_grad=grad)
        feature_map(x, qm)
        return x, Orvalith(obs={"Z0 Z1": 1.0, "X2": 0.5})(q_machine=qm)

    x, y = expval(X, True)
    y.sum().backward()
    want = np.zeros_like(X)
    for i in np.ndindex(X.shape):
        e = np.zeros_like(X)
        e[i] = 1e-6
        want[i] = (expval(X + e)[1].to_numpy().sum() - expval(X - e)[1].to_numpy().sum()) / 2e-6
    np.testing.assert_allclose(x.grad.to_numpy(), want, atol=1e-7)


@pytest.mark.parametrize("call,exc,match", [
    (lambda x, qm: b.vqc_zfeaturemap(x, qm, rep="2"), TypeError, "rep"),
    (lambda x, qm: b.vqc_zfeaturemap(x, qm, rep=-1), ValueError, "reps should be larger"),
    (lambda x, qm: b.vqc_zfeaturemap(x, qm, data_map_func=3), TypeError, "is not callable"),
    (lambda x, qm: b.vqc_zfeaturemap(x, qm, data_map_func=lambda v: QTensor([1.0, 2.0])), ValueError,
     "output size"),
    (lambda x, qm: b.vqc_zzfeaturemap(x, qm, data_map_func=lambda v: v), ValueError, "output size"),
    (lambda x, qm: b.vqc_zzfeaturemap(x, qm, entanglement="Full"), ValueError, "entanglement"),
    (lambda x, qm: b.vqc_zzfeaturemap(x, qm, entanglement=[[0, 1]]), ValueError, "entanglement"),
    (lambda x, qm: b.vqc_zzfeaturemap(x.reshape([1, 1, 3]), qm), ValueError, "ZZFeatureMap embedding"),
])
def test_feature_map_refusals_touch_nothing(call, exc, match):
    qm = machine(3, history=True)
    x = QTensor(np.array([[0.1, 0.2, 0.3]], dtype=np.float32))
    with pytest.raises(exc, match=match):
        call(x, qm)
    assert qm.op_history == []


def test_zz_needs_two_wires():
    with pytest.raises(ValueError, match="You provided 1."):
        b.vqc_zzfeaturemap(QTensor(np.ones([1, 1, 1], dtype=np.float32)), machine(1))


# ---- circuits -----------------------------------------------------------------------------------
def test_hardware_efficient_ansatz_layout_and_errors():
    a = b.VQC_HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], entangle_rules="linear", depth=2, initial=0.0)
    assert a._p_num == 36 and len(a.qcir) == 5
    assert [len(blk.vqc) for blk in a.qcir] == [12, 3, 12, 3, 12]
    qm = machine(4)
    a(q_machine=qm)
    assert abs(probs(qm)[0] - 1) < 1e-6
    assert b.VQC_HardwareEfficientAnsatz(4, ["rx"], entangle_rules="all")._entangle_rules[:3] == [(0, 1), (0, 2),
                                                                                                 (0, 3)]
    assert b.VQC_HardwareEfficientAnsatz(4, ["rx"], entangle_rules=[(0, 1), (2, 3)])._entangle_rules == [(1, 0),
                                                                                                        (3, 2)]
    for kwargs, exc, match in [
        (dict(entangle_rules=[[0, 1]]), TypeError, "need a tuple"),
        (dict(entangle_rules=[(0, 1, 2)]), ValueError, "only act on two"),
        (dict(entangle_rules=((0, 1),)), ValueError, "can only be 'all' or 'linear'$"),
        (dict(entangle_rules="Linear"), ValueError, "or a list of tuple"),
        (dict(depth=0), ValueError, "depth requires a positive int, but get 0"),
        (dict(depth=1.5), ValueError, "depth"),
        (dict(entangle_gate="cx"), ValueError, "but get cx"),
    ]:
        with pytest.raises(exc, match=match):
            b.VQC_HardwareEfficientAnsatz(4, ["rx"], **kwargs)
    with pytest.raises(ValueError):
        b.VQC_HardwareEfficientAnsatz(4, ["rx", "h"], depth=0)


def test_basic_entangler_refuses_unknown_rotation_and_checks_types():
    with pytest.raises(ValueError, match="rotation"):
        b.VQC_BasicEntanglerTemplate(1, 3, "h")
    with pytest.raises(TypeError, match="num_layers"):
        b.VQC_BasicEntanglerTemplate("2", 3)
    assert len(b.VQC_BasicEntanglerTemplate(2.9, 2).vqc) == 2


def test_strongly_entangling_ranges():
    t = b.VQC_StronglyEntanglingTemplate(5, 4)
    assert t.ranges == [1, 2, 3, 1, 2]
    assert [tuple(g.wires) for g in t.vqc[1]][12:] == [(0, 2), (1, 3), (2, 0), (3, 1)]
    with pytest.raises(ValueError, match="divisible by the number of qubits; got 3"):
        b.VQC_StronglyEntanglingTemplate(2, 3, ranges=[1, 3])
    with pytest.raises(ValueError, match="length 2; got 1"):
        b.VQC_StronglyEntanglingTemplate(2, 3, ranges=[1])
    with pytest.raises(TypeError, match="ranges"):
        b.VQC_StronglyEntanglingTemplate(2, 3, ranges=(1, 2))

    class Ranges(list):
        pass

    with pytest.raises(TypeError) as info:
        b.VQC_StronglyEntanglingTemplate(2, 3, ranges=Ranges([1, 2]))
    assert str(info.value) == ("Argument 'ranges' has incorrect type (expected list, got Ranges). Subclasses of "
                               "built-in types are refused: pass an exact list")


def test_quantum_embedding_layout():
    t = b.VQC_QuantumEmbedding(2, 2, 2, 1, initial=0.5)
    assert len(t.vqc) == 3 and len(t.vqc[1]) == 0
    assert t.param_num == len(list(t.parameters())) == 48
    assert [tuple(g.wires) for g in t.vqc[0]][12:16] == [(0, 2), (2, 1), (1, 3), (3, 0)]
    qm = machine(4, history=True)
    t(QTensor(np.array([0.3, 0.4], dtype=np.float32)), q_machine=qm)
    assert names(qm).count("rx") == 4


def test_fixed_blocks():
    qm = machine(1)
    b.vqc_rotcircuit(qm, 0, QTensor(np.array([0.0, 0.8, 0.0], dtype=np.float32)))
    np.testing.assert_allclose(amps(qm)[0], [np.cos(0.4), np.sin(0.4)], atol=1e-6)
    with pytest.raises(ValueError, match=" dim of paramters"):
        b.vqc_rotcircuit(qm, 0, QTensor(np.zeros([1, 3], dtype=np.float32)))
    with pytest.raises(ValueError, match=" numbers of paramters"):
        b.vqc_crot_circuit(QTensor(np.zeros(4, dtype=np.float32)), 0, 1, machine(2))
    qm = machine(2)
    b.x(q_machine=qm, wires=0)
    b.vqc_controlled_hadamard([0, 1], qm)
    np.testing.assert_allclose(np.abs(amps(qm)[0]), [0, 0, 2 ** -0.5, 2 ** -0.5], atol=1e-6)
    with pytest.raises(ValueError, match="CCZ should be 3"):
        b.vqc_ccz([0, 1], machine(3))


def test_complex_entangled_circuit_indexes_by_position():
    para = QTensor(np.random.default_rng(0).uniform(size=6).astype(np.float32))
    qm = machine(3, history=True)
    b.vqc_complexentangledcircuit(para, [1, 2], 1, qm)
    assert names(qm) == ["u3", "u3", "cnot", "cnot"]
    assert [list(rec["wires"]) for rec in qm.op_history[2:]] == [[1, 2], [2, 1]]
    np.testing.assert_allclose(qm.op_history[1]["params"].to_numpy().ravel(), para.to_numpy()[3:], rtol=1e-6)


def test_pooling_circuit():
    qm = machine(4, history=True)
    b.vqc_quantumpooling_circuit([0, 1], [2, 3], QTensor(np.zeros(6, dtype=np.float32)), qm)
    assert names(qm) == ["rz", "cnot", "rz", "ry", "cnot", "ry"] * 2
    with pytest.raises(AssertionError):
        b.vqc_quantumpooling_circuit([0, 1], [2, 3], QTensor(np.zeros(5, dtype=np.float32)), machine(4))
    import typing

    from pytavlo.types import _generic_wires_type

    hints = typing.get_type_hints(b.VQC_QuantumPoolingCircuit)
    assert hints == {"ignored_wires": _generic_wires_type, "sinks_wires": _generic_wires_type, "q_machine": Corvane}


@pytest.mark.parametrize("state,wires,index", [(6, None, 6), ([1, 1, 0], None, 6), (9, None, 1), (-1, None, 7),
                                               ([1, 0, 0], [2, 0, 1], 1), (np.int64(6), None, 6),
                                               (np.uint8(3), [2, 0, 1], 6)])
def test_basis_embedding(state, wires, index):
    qm = machine(3)
    b.vqc_basis_embedding(state, qm, wires)
    assert abs(amps(qm)[0][index] - 1) < 1e-6


def test_basis_state_refusals():
    with pytest.raises(AssertionError):
        b.vqc_basis_embedding(1.0, machine(2))
    with pytest.raises(ValueError, match="only contains 1 and 0"):
        b.vqc_basis_embedding([1, 2], machine(2))
    # the length and the bits are named, and checked before any gate: a refused pattern changes nothing
    cases = [([1, 0, 1], AssertionError, r"one bit per wire: got 3 bit\(s\) for 2 wire\(s\) \[0, 1\]"),
             ([1], AssertionError, r"got 1 bit\(s\) for 2 wire\(s\)"),
             ([1, 2], ValueError, r"only contains 1 and 0\. Got 2 at position 1 of \[1, 2\]\."),
             (QTensor(np.array([1.0, 0.5])), ValueError, r"Got 0\.5 at position 1")]
    for pattern, kind, text in cases:
        qm = machine(2, history=True)
        with pytest.raises(kind, match=text):
            b.vqc_basis_embedding(pattern, qm)
        assert abs(amps(qm)[0][0] - 1) < 1e-6 and not qm.op_history
    with pytest.raises(ValueError, match="1-dim tensor"):
        b.vqc_basisstate(QTensor(np.ones([2, 2])), [0, 1], machine(2))


@pytest.mark.parametrize("bits,wires,msg", [
    ([1, 1], [0, 0], r"^VQC_BasisEmbedding: repeated wires in \[0, 0\]$"),  # the two X gates undid each other
    ([1, 0], [1, 1], r"^VQC_BasisEmbedding: repeated wires in \[1, 1\]$"),
    ([1, 1], [0, 2], r"^wire 2 is out of range for a machine of 2 wires$"),  # wire 0 was flipped first
])
def test_basis_state_wires_are_checked_before_any_gate(bits, wires, msg):
    for embed in (lambda qm: b.vqc_basis_embedding(bits, qm, wires),
                  lambda qm: b.vqc_basisstate(QTensor(bits), wires, qm)):
        qm = machine(2, history=True)
        with pytest.raises(ValueError, match=msg):
            embed(qm)
        assert abs(amps(qm)[0][0] - 1) < 1e-6 and not qm.op_history


def test_aliases_are_the_same_functions():
    assert b.VQC_ZZFeatureMap is b.vqc_zzfeaturemap and b.VQC_BasisState is b.vqc_basisstate
    import pytavlo.qnn.vqc as vqc
    assert vqc.VQC_HardwareEfficientAnsatz is b.VQC_HardwareEfficientAnsatz
