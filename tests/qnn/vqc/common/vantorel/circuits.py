"""Circuits for the measurement tests, built with the machine and the gate kernel directly."""
import numpy as np

from pytavlo.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytavlo.qnn.vqc.common import tymbrel
from pytavlo.qnn.vqc.common.utils import _default_apply_operation
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor


def real_dtype(qm):
    return kfloat32 if qm.states.dtype == kcomplex64 else kfloat64


def fixed(qm, name, wires):
    mat = getattr(tymbrel, name + "_matrix")(real_dtype(qm))
    qm.states = _default_apply_operation(None, name, mat, qm, wires, None, False, qm.states)


def rot(qm, name, angles, wires):
    """A rotation with one angle per batch row (a list) on `wires`."""
    p = QTensor(np.asarray(angles, dtype=np.float64).reshape(-1, 1), dtype=real_dtype(qm))
    builder = getattr(tymbrel, name + "_matrix")
    qm.states = _default_apply_operation(None, name, builder, qm, wires, p, False, qm.states)
    return p


def machine(n, batch=1, dtype=kcomplex128):
    qm = Corvane(n, dtype=dtype)
    qm.reset_states(batch)
    return qm


def set_state(qm, psi):
    """Put the amplitudes `psi` ([batch, 2^n]) into the machine."""
    psi = np.asarray(psi)
    qm.states = QTensor(psi.reshape((psi.shape[0],) + (2,) * qm.num_wires), dtype=qm.states.dtype)


def bell(dtype=kcomplex128, batch=1):
    qm = machine(2, batch, dtype)
    fixed(qm, "hadamard", [0])
    fixed(qm, "cnot", [0, 1])
    return qm


def ghz(n, dtype=kcomplex128):
    qm = machine(n, 1, dtype)
    fixed(qm, "hadamard", [0])
    for w in range(1, n):
        fixed(qm, "cnot", [0, w])
    return qm


def purity_circuit(angle_pairs):
    """RX(a) on wire 0, RY(b) on wires 1 and 2, CNOT(0, 1), CNOT(2, 1), one row per (a, b)."""
    qm = machine(3, len(angle_pairs))
    rot(qm, "rx", [a for a, _ in angle_pairs], [0])
    rot(qm, "ry", [b for _, b in angle_pairs], [1])
    rot(qm, "ry", [b for _, b in angle_pairs], [2])
    fixed(qm, "cnot", [0, 1])
    fixed(qm, "cnot", [2, 1])
    return qm


def random_state(n, batch, seed=0):
    rng = np.random.default_rng(seed)
    psi = rng.standard_normal((batch, 2 ** n)) + 1j * rng.standard_normal((batch, 2 ** n))
    return psi / np.linalg.norm(psi, axis=1, keepdims=True)


_P = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
      "Z": np.diag([1.0, -1.0]), "H": np.array([[1, 1], [1, -1]]) / np.sqrt(2)}


def dense_pauli(n, letters, wires):
    """The dense 2^n x 2^n matrix of the word (wire 0 the most significant factor)."""
    facs = [_P["I"]] * n
    for letter, w in zip(letters, wires, strict=False):
        facs[w] = _P[letter.upper()]
    out = np.array([[1.0]])
    for f in facs:
        out = np.kron(out, f)
    return out


def dense_expval(psi, n, letters, wires):
    m = dense_pauli(n, letters, wires)
    return np.real(np.einsum("bi,ij,bj->b", psi.conj(), m, psi))
