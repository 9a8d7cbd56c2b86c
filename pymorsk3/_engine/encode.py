"""Amplitude encoding and the exact-oracle HHL circuit."""
import math

import numpy as np

from pytavlo.qnn.utils.utils import core_product, core_svd

from .. import _kernel
from .ops import Op


def prepare_vector(values, n_qubits):
    """The values zero-padded to 2^n and normalised (complex allowed)."""
    v = np.asarray(values, dtype=np.complex128).reshape(-1)
    d = 1 << n_qubits
    if v.size > d:
        raise ValueError(f"{v.size} values do not fit on {n_qubits} qubits")
    if not np.all(np.isfinite(v)):
        raise ValueError("amplitudes must be finite")
    nrm = float(np.sqrt(_kernel.ordered_vdot(v, v).real))  # np.linalg.norm's BLAS sum follows its threads
    if nrm == 0.0:
        raise ValueError("cannot encode a zero vector")
    out = np.zeros(d, dtype=np.complex128)
    out[: v.size] = v / nrm
    return out


def householder_unitary(v):
    """A unitary U with U|0> = v (v a unit vector): e^{i phi} times the Householder reflection
    that takes e0 to e^{-i phi} v, phi = arg v[0]."""
    d = v.size
    phi = float(np.angle(v[0])) if abs(v[0]) > 0 else 0.0
    ph = np.exp(1j * phi)
    u = v / ph
    w = -u.copy()
    w[0] += 1.0
    nw = float(_kernel.ordered_vdot(w, w).real)
    eye = np.eye(d, dtype=np.complex128)
    if nw < 1e-30:
        return ph * eye
    return ph * (eye - 2.0 * np.outer(w, w.conj()) / nw)


def encode_op(qubits, values):
    """One UNITARY op preparing `values` (padded, normalised) from |0..0> on `qubits`, amplitude
    i on the basis state where qubits[k] holds bit k of i. On no qubits one value is the state of
    dimension one: the op is its phase, a 1 x 1 matrix (which matters once the op is controlled)."""
    qubits = tuple(qubits)
    if len(set(qubits)) != len(qubits):
        raise ValueError("repeated qubit in amplitude encoding")
    v = prepare_vector(values, len(qubits))
    # the matrix's first qubit is its most significant bit: list the qubits highest bit first
    return Op("UNITARY", tuple(reversed(qubits)), (), (), False, householder_unitary(v))


def hhl_solution(a_flat, b):
    """x = pinv(A) b normalised, A the square power-of-two matrix of `a_flat` (row-major)."""
    a = np.asarray(a_flat, dtype=np.complex128).reshape(-1)
    n = int(round(math.sqrt(a.size)))
    if n * n != a.size or n < 2 or n & (n - 1):
        raise ValueError(f"HHL needs a square matrix of power-of-two side, got {a.size} entries")
    bb = np.asarray(b, dtype=np.complex128).reshape(-1)
    if bb.size != n:
        raise ValueError(f"b has {bb.size} entries, the matrix is {n}x{n}")
    # pinv(A) b as NumPy's pinv has it (singular values up to 1e-15 of the largest count as zero), from
    # the core's factors and products: NumPy's SVD and products follow its BLAS's thread count
    u, s, vh = core_svd(a.reshape(n, n))
    large = s > 1e-15 * np.max(s)
    s_inv = np.zeros_like(s)
    s_inv[large] = 1.0 / s[large]
    y = core_product(np.conj(u).T, bb.reshape(n, 1)).reshape(n) * s_inv
    x = core_product(np.conj(vh).T, y.reshape(n, 1)).reshape(n)
    nrm = float(np.sqrt(_kernel.ordered_vdot(x, x).real))
    if nrm == 0.0:
        raise ValueError("HHL: the solution is the zero vector")
    if np.isrealobj(a_flat) and np.isrealobj(b):
        x = x.real.astype(np.complex128)
    return x / nrm, int(math.log2(n))
