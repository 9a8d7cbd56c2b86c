"""Decomposition rules: each sequence multiplied out equals the gate's own matrix, also daggered."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor


def unitary_of(ops, n):
    """The matrix of applying `ops` in order on n wires (column k = image of basis state k)."""
    d = 2 ** n
    qm = Corvane(n, dtype=kcomplex64)
    qm.reset_states(d)
    qm.set_states(QTensor(np.eye(d, dtype=np.complex64).reshape([d] + [2] * n)))
    for op in ops:
        op(q_machine=qm)
    return qm.states.to_numpy().reshape(d, d).T


# class name, wires, parameter row (None: no parameter)
CASES = [
    ("CZ", [0, 1], None), ("CRX", [1, 0], [0.7]), ("CRY", [0, 1], [0.7]), ("CRZ", [0, 1], [0.7]),
    ("CH", [0, 1], None), ("Rot", [0], [0.3, 0.9, -1.2]), ("IsingXX", [1, 0], [0.7]),
    ("IsingYY", [0, 1], [0.7]), ("IsingZZ", [0, 1], [-0.4]), ("IsingXY", [0, 1], [0.9]),
    ("RZZ", [1, 0], [0.7]), ("RYY", [0, 1], [1.1]), ("RZX", [0, 1], [0.7]), ("CCZ", [2, 0, 1], None),
    ("MultiRZ", [0, 2, 1], [0.8]), ("RING_CNOT", [0, 1, 2], None), ("SingleExcitation", [0, 1], [0.6]),
    ("DoubleExcitation", [0, 1, 2, 3], [0.9]), ("RXX", [0, 1], [0.7]), ("CRot", [0, 1], [0.3, 0.9, -1.2]),
    ("ControlledPhaseShift", [1, 0], [0.7]), ("U2", [0], [0.3, -0.8]), ("U3", [0], [0.3, 0.9, -1.2]),
    ("CSWAP", [0, 1, 2], None),
]


def _gate(name, wires, row, dagger):
    cls = getattr(b, name)
    if row is None:
        return cls(wires=wires, use_dagger=dagger, dtype=kcomplex64)
    return cls(has_params=True, trainable=False, init_params=QTensor(np.array([row], dtype=np.float32)),
               wires=wires, use_dagger=dagger, dtype=kcomplex64)


@pytest.mark.parametrize("name,wires,row", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("dagger", [False, True])
def test_sequence_multiplies_out_to_the_gate(name, wires, row, dagger):
    n = max(wires) + 1
    gate = _gate(name, wires, row, dagger)
    ops = gate.decompositions()
    assert all(op.use_dagger == dagger for op in ops if name not in ("CCZ", "SingleExcitation", "RING_CNOT"))
    assert all(not op.trainable for op in ops)
    want = unitary_of([_gate(name, wires, row, dagger)], n)
    np.testing.assert_allclose(unitary_of(ops, n), want, atol=2e-6)


def test_rules_build_fresh_objects_and_read_params_at_call_time():
    gate = _gate("CRX", [0, 1], [0.7], False)
    first, second = gate._get_decomp_ops(), gate._get_decomp_ops()
    assert not {id(o) for o in first} & {id(o) for o in second}
    gate.params = QTensor(np.array([[0.2]], dtype=np.float32))
    np.testing.assert_allclose(gate._get_decomp_ops()[1].params.to_numpy(), [[0.1]], rtol=1e-6)
    np.testing.assert_allclose(first[1].params.to_numpy(), [[0.35]], rtol=1e-6)


def test_shapes_of_the_element_angles():
    batch = QTensor(np.array([[0.1], [0.2], [0.3], [0.4]], dtype=np.float32))
    crx = b.CRX(has_params=True, init_params=batch, wires=[0, 1])
    ops = crx._get_decomp_ops()
    assert ops[0].params.shape == [4, 1]
    np.testing.assert_allclose(ops[0].params.to_numpy(), np.full((4, 1), np.pi / 2), rtol=1e-6)
    crot = b.CRot(has_params=True, init_params=QTensor(np.array([[1.0, 2.0, 3.0]] * 2, dtype=np.float32)),
                  wires=[0, 1])
    angles = [op.params.to_numpy() for op in crot._get_decomp_ops() if op.params is not None]
    np.testing.assert_allclose(np.stack(angles)[:, 0], [-1.0, -2.0, -1.0, 1.0, 3.0])
    assert crot._get_decomp_ops()[0].params.shape == [2]
    cswap = b.CSWAP(wires=[3, 5, 7])
    assert [op.wires for op in cswap._get_decomp_ops()] == [(3, 7, 5), (3, 5, 7), (3, 7, 5)]
    mrz = b.MultiRZ(has_params=True, init_params=QTensor(np.array([[0.5]], dtype=np.float32)), wires=[4, 5, 6])
    assert [op.name for op in mrz._get_decomp_ops()] == ["CNOT", "CNOT", "RZ", "CNOT", "CNOT"]
    assert [tuple(op.wires) for op in mrz._get_decomp_ops()][:2] == [(6, 5), (5, 4)]


def test_rxx_without_parameters_refuses_to_decompose():
    with pytest.raises(ValueError, match="RXX"):
        b.RXX(wires=[0, 1])._get_decomp_ops()


def test_decompose_switch_applies_the_elements_and_marks_the_records():
    qm = Corvane(2, dtype=kcomplex64)
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    qm.set_enable_decompose(True) if hasattr(qm, "set_enable_decompose") else setattr(qm, "_enable_decompose", True)
    b.RXX(has_params=True, init_params=0.4, wires=[0, 1])(q_machine=qm)
    names = [rec["name"] for rec in qm.op_history]
    assert len(names) == 7
    assert all("params_before_decompose" in rec for rec in qm.op_history)
    b.CRot(has_params=True, init_params=QTensor(np.array([[0.1, 0.2, 0.3]], dtype=np.float32)),
           wires=[0, 1])(q_machine=qm)
    assert len(qm.op_history) == 8


# ---- precision pairing of plain-number angles and of the caller's arrays ---------------------------------
from pytavlo.dtype import kcomplex128  # noqa: E402


@pytest.mark.parametrize("cls", ["CZ", "CH"])
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_fixed_angle_elements_take_the_gate_precision(cls, dtype):
    qm, ref = Corvane(2, dtype=dtype), Corvane(2, dtype=dtype)
    b.hadamard(qm, 0)
    b.hadamard(qm, 1)
    b.hadamard(ref, 0)
    b.hadamard(ref, 1)
    for op in getattr(b, cls)(wires=[0, 1], dtype=dtype).decompositions():
        op(q_machine=qm)
    getattr(b, cls)(wires=[0, 1], dtype=dtype)(q_machine=ref)
    np.testing.assert_allclose(qm.states.to_numpy(), ref.states.to_numpy(), atol=1e-6)


@pytest.mark.parametrize("fname,wires", [("single_excitation", [0, 1]), ("double_excitation", [0, 1, 2, 3])])
@pytest.mark.parametrize("dtype,other", [(kcomplex128, np.float32), (kcomplex64, np.float64)])
def test_excitation_angles_follow_the_machine(fname, wires, dtype, other):
    qm = Corvane(4, dtype=dtype)
    getattr(b, fname)(qm, wires, np.array([[0.3]], other))  # the caller's array: converted
    getattr(b, fname)(qm, wires, 0.2)
    assert qm.states.dtype == dtype
    with pytest.raises(ValueError, match="param dtype"):  # a tensor of the other precision: refused
        getattr(b, fname)(qm, wires, QTensor(np.array([[0.3]], other)))


def test_basis_rotation_of_a_double_matrix_on_a_single_machine():
    from pytavlo.qnn.vqc.common._chemistry import vqc_basisrotation

    u = np.array([[np.cos(0.3), -np.sin(0.3)], [np.sin(0.3), np.cos(0.3)]]) * np.exp(0.2j)
    out = {}
    for dtype in (kcomplex64, kcomplex128):
        qm = Corvane(2, dtype=dtype)
        b.paulix(qm, 0)
        vqc_basisrotation(qm, [0, 1], QTensor(u.astype(np.complex128)))
        out[dtype] = qm.states.to_numpy()
    np.testing.assert_allclose(out[kcomplex64], out[kcomplex128], atol=1e-6)


@pytest.mark.parametrize("cls,wires,n", [("CRot", [0, 1], 3), ("Rot", 0, 3), ("U3", 0, 3), ("U2", 0, 2)])
def test_one_row_of_initial_parameters_is_one_sample(cls, wires, n):
    flat, rows = Corvane(2, dtype=kcomplex128), Corvane(2, dtype=kcomplex128)
    for qm in (flat, rows):
        b.hadamard(qm, 0)
    values = np.array([0.1, 0.2, 0.3][:n])
    getattr(b, cls)(has_params=True, init_params=values, wires=wires, dtype=kcomplex128)(q_machine=flat)
    getattr(b, cls)(has_params=True, init_params=values[None], wires=wires, dtype=kcomplex128)(q_machine=rows)
    np.testing.assert_allclose(flat.states.to_numpy(), rows.states.to_numpy(), atol=1e-12)
