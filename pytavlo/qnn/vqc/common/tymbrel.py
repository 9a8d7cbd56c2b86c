"""Gate matrices: the constant unitaries of the fixed gates, the builders of the parametric gates and
the per-precision lookups `float_mat_dict` and `double_mat_dict`.

Index convention: a row or column index of a k-wire matrix is the base-2 number whose most
significant bit belongs to the gate's first wire. Fixed matrices are [2^k, 2^k]; builders take a
real parameter tensor [batch, n_params] and return complex matrices of the paired precision,
computed with tensor operations only, so they are differentiable in their parameters.
Every call returns a new tensor owned by the caller.
"""
import numpy as np

from pytavlo._typecheck import typechecked
from pytavlo.dtype import (  # noqa: F401
    C_DTYPE, D_DTYPE, F_DTYPE, Z_DTYPE, float_dtype_to_complex_dtype, get_readable_dtype_str, kcomplex64,
    kcomplex128, kfloat32, kfloat64,
)
from pytavlo.native.autograd._quantum_ops import native_rotation_matrix  # the builders' fast road
from pytavlo.qnn.vqc.common import _gate_registry
from pytavlo.qnn.vqc.common.utils import FLOAT_2_COMPLEX, INV_SQRT2, SQRT2
from pytavlo.tensor import QTensor, tensor



def rx_matrix(params):
    """A rotation about X. Matrix: RX(theta) = exp(-i theta X / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 2, 2] of the paired precision (kcomplex64 or kcomplex128), [1, 2, 2] for a
        batch of one as well; differentiable in the angles
    """
    native = native_rotation_matrix(params, "x")
    if native is not None:
        return native
    x = FLOAT_2_COMPLEX(params)
    h = x / 2
    co = tensor.cos(h)
    jsi = 1j * tensor.sin(-h)
    return tensor.stack([tensor.cat([co, jsi], dim=-1), tensor.cat([jsi, co], dim=-1)], dim=-2)


def rz_matrix(params):
    """A rotation about Z. Matrix: RZ(theta) = exp(-i theta Z / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 2, 2] of the paired precision (kcomplex64 or kcomplex128), [1, 2, 2] for a
        batch of one as well; differentiable in the angles
    """
    native = native_rotation_matrix(params, "z")
    if native is not None:
        return native
    x = FLOAT_2_COMPLEX(params)
    e = tensor.exp(complex(-0.0, -0.5) * x)
    z = tensor.zeros(e.shape, device=params.device, dtype=e.dtype)
    return tensor.stack([tensor.cat([e, z], dim=-1), tensor.cat([z, tensor.conj(e)], dim=-1)], dim=-2)


from pytavlo.backends import global_backend  # noqa: E402  # rebound by set_backend


def ry_matrix(params):
    """A rotation about Y. Matrix: RY(theta) = exp(-i theta Y / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 2, 2] of the paired precision (kcomplex64 or kcomplex128), [1, 2, 2] for a
        batch of one as well; differentiable in the angles
    """
    return global_backend.ry_matrix(params)


def _squeeze0(t):
    return tensor.squeeze(t, 0)


def _from_entries(entries, size):
    """Entry columns [batch, 1] in row-major order joined into [batch, size, size], axis 0 squeezed."""
    flat = tensor.cat(entries, dim=-1)
    return _squeeze0(tensor.reshape(flat, [entries[0].shape[0], size, size]))


def _half_cos_sin(params):
    x = FLOAT_2_COMPLEX(params)
    return tensor.cos(x / 2), tensor.sin(x / 2)


def _pauli_product_rotation(params, pattern):
    """exp(-i θ/2 P) for a two-wire Pauli product P: c on the diagonal, -i·s·P off it.

    pattern: the 16 entries, "c", "0", "-is" (−i·s) or "+is" (+i·s)."""
    c, s = _half_cos_sin(params)
    mis, pis = complex(-0.0, -1.0) * s, 1j * s
    pick = {"c": lambda: c, "-is": lambda: mis, "+is": lambda: pis, "0": lambda: tensor.zeros_like(c)}
    return _from_entries([pick[p]() for p in pattern], 4)


_XX = ["c", "0", "0", "-is", "0", "c", "-is", "0", "0", "-is", "c", "0", "-is", "0", "0", "c"]
_ZX = ["c", "-is", "0", "0", "-is", "c", "0", "0", "0", "0", "c", "+is", "0", "0", "+is", "c"]
_YY = ["c", "0", "0", "+is", "0", "c", "-is", "0", "0", "-is", "c", "0", "+is", "0", "0", "c"]


def rxx_matrix(params):
    """A two-qubit XX rotation. Matrix: exp(-i theta X(x)X / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    return _pauli_product_rotation(params, _XX)


def ryy_matrix(params):
    """A two-qubit YY rotation. Matrix: exp(-i theta Y(x)Y / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    return _pauli_product_rotation(params, _YY)


def rzz_matrix(params):
    """A two-qubit ZZ rotation. Matrix: exp(-i theta Z(x)Z / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    c, s = _half_cos_sin(params)
    m = c + complex(-0.0, -1.0) * s
    p = c + 1j * s
    return _diag4(m, p, p, m)


def rzx_matrix(params):
    """A two-qubit ZX rotation (Z on the first wire, X on the second). Matrix: exp(-i theta Z(x)X / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    return _pauli_product_rotation(params, _ZX)


def _diag4(a, b, c, d):
    z = [tensor.zeros_like(a) for _ in range(12)]
    return _from_entries([a, z[0], z[1], z[2], z[3], b, z[4], z[5], z[6], z[7], c, z[8], z[9], z[10], z[11], d], 4)


def _phase_factor(params):
    x = FLOAT_2_COMPLEX(params)
    return x, tensor.exp(1j * x)


def u1_matrix(params):
    """A phase on |1>. Matrix: U1(theta) = diag(1, exp(i theta)).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 2, 2] of the paired precision (kcomplex64 or kcomplex128), [2, 2] for a batch
        of one; differentiable in the angles
    """
    native = native_rotation_matrix(params, "p", squeeze=True)
    if native is not None:
        return native
    x, e = _phase_factor(params)
    row0 = tensor.cat([tensor.ones_like(x), tensor.zeros_like(x)], dim=-1)
    row1 = tensor.cat([tensor.zeros_like(x), e], dim=-1)
    return _squeeze0(tensor.stack([row0, row1], dim=-2))


def _angle_columns(params, count):
    if params.ndim == 1:
        params = tensor.unsqueeze(params, dim=0)
    return [FLOAT_2_COMPLEX(tensor.unsqueeze(params[:, c], dim=-1)) for c in range(count)]


def u2_matrix(params):
    """The two-angle single-qubit gate U2(phi, lambda) = U3(pi/2, phi, lambda). Matrix: [[1, -exp(i lambda)],
    [exp(i phi), exp(i (phi + lambda))]] / sqrt(2).

    :param params: the 2 angles of each gate, a real tensor [batch, 2] (kfloat32 or kfloat64), one gate per
        row
    :return: complex [batch, 2, 2] of the paired precision (kcomplex64 or kcomplex128), [2, 2] for a batch
        of one; differentiable in the angles
    """
    phi, lam = _angle_columns(params, 2)
    # exp(i (phi + lambda)) as exp(i phi) exp(i lambda): the sum would round away the smaller angle's bits
    e_phi, e_lam = tensor.exp(1j * phi), tensor.exp(1j * lam)
    cat1 = tensor.cat([tensor.ones_like(phi), -e_lam], dim=-1)
    cat2 = tensor.cat([e_phi, e_phi * e_lam], dim=-1)
    return _squeeze0(INV_SQRT2 * tensor.stack([cat1, cat2], dim=-2))


def u3_matrix(params):
    """The general single-qubit gate U3(theta, phi, lambda). Matrix: [[cos(theta/2), -exp(i lambda)
    sin(theta/2)], [exp(i phi) sin(theta/2), exp(i (phi + lambda)) cos(theta/2)]].

    :param params: the 3 angles of each gate, a real tensor [batch, 3] (kfloat32 or kfloat64), one gate per
        row
    :return: complex [batch, 2, 2] of the paired precision (kcomplex64 or kcomplex128), [2, 2] for a batch
        of one; differentiable in the angles
    """
    theta, phi, lam = _angle_columns(params, 3)
    co, si = tensor.cos(theta / 2), tensor.sin(theta / 2)
    e_phi, e_lam = tensor.exp(1j * phi), tensor.exp(1j * lam)  # exp(i (phi + lambda)) as their product
    cat1 = tensor.cat([co, (-si) * e_lam], dim=-1)
    cat2 = tensor.cat([si * e_phi, co * (e_phi * e_lam)], dim=-1)
    return _squeeze0(tensor.stack([cat1, cat2], dim=-2))


def _half_phases(phi, omega):
    """exp(-i (phi + omega) / 2) and exp(i (phi - omega) / 2) of complex angle tensors, as products of
    each angle's own phase: the sum or difference would round away the smaller angle's bits (Rot at
    phi = 1e15 was off by 0.01)."""
    e_phi, e_omega = tensor.exp(0.5j * phi), tensor.exp(-0.5j * omega)
    return tensor.conj(e_phi) * e_omega, e_phi * e_omega


def rot_matrix(params):
    """Three rotations Rot(phi, theta, omega) = RZ(omega) RY(theta) RZ(phi). Matrix: RZ(omega) RY(theta)
    RZ(phi).

    :param params: the 3 angles of each gate, a real tensor [batch, 3] (kfloat32 or kfloat64), one gate per
        row
    :return: complex [batch, 2, 2] of the paired precision (kcomplex64 or kcomplex128), [2, 2] for a batch
        of one; differentiable in the angles
    """
    phi, theta, omega = _angle_columns(params, 3)
    co, si = tensor.cos(theta / 2), tensor.sin(theta / 2)
    a, b = _half_phases(phi, omega)
    row0 = tensor.cat([a * co, -b * si], dim=-1)
    row1 = tensor.cat([tensor.conj(b) * si, tensor.conj(a) * co], dim=-1)
    return tensor.stack([row0, row1], dim=-2).squeeze(0)


def cu1_matrix(params):
    """Controlled U1. Matrix: diag(1, 1, 1, exp(i theta)).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    native = native_rotation_matrix(params, "p", 1, squeeze=True)
    if native is not None:
        return native
    x, e = _phase_factor(params)
    one = [tensor.ones_like(x) for _ in range(3)]
    return _diag4(one[0], one[1], one[2], e)


def basic_state_projector_matrix(basis_state):
    """Diagonal projectors onto computational basis states: [b, nq] digits (wire 0 first) give
    [b, 2^nq, 2^nq], each matrix with the 1 at the index its own row spells."""
    device, dtype = basis_state.device, basis_state.dtype
    if isinstance(basis_state, QTensor):
        basis_state = basis_state.to_numpy()
    nq, b = basis_state.shape[1], basis_state.shape[0]
    out = np.zeros((b, 2 ** nq, 2 ** nq))
    for r, row in enumerate(basis_state):
        k = int("".join(str(v) for v in row), 2)
        out[r, k, k] = 1
    return QTensor(out, device=device, dtype=dtype)


def isingxx_matrix(params):
    """The Ising XX coupling. Matrix: exp(-i theta X(x)X / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    return rxx_matrix(params)


def isingyy_matrix(params):
    """The Ising YY coupling. Matrix: exp(-i theta Y(x)Y / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    return ryy_matrix(params)


def isingzz_matrix(params):
    """The Ising ZZ coupling. Matrix: exp(-i theta Z(x)Z / 2).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    x = FLOAT_2_COMPLEX(params)
    m = tensor.exp(complex(-0.0, -0.5) * x)
    p = tensor.exp(0.5j * x)
    return _diag4(m, p, p, m)


def isingxy_matrix(params):
    """The Ising XY coupling: rotates |01>, |10> by [[cos(theta/2), i sin(theta/2)], [i sin(theta/2),
    cos(theta/2)]].

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    c, s = _half_cos_sin(params)
    pis = 1j * s
    o, z = tensor.ones_like, tensor.zeros_like
    return _from_entries([o(c), z(c), z(c), z(c), z(c), c, pis, z(c), z(c), pis, c, z(c), z(c), z(c), z(c), o(c)], 4)


def phaseshift_matrix(params):
    """A phase on |1> (the same matrix as u1). Matrix: diag(1, exp(i theta)).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 2, 2] of the paired precision (kcomplex64 or kcomplex128), [2, 2] for a batch
        of one; differentiable in the angles
    """
    return u1_matrix(params)


@typechecked
def pauli_eigs(n: "int") -> "QTensor":
    """The eigenvalues of Z ⊗ ... ⊗ Z on n wires in basis order: (-1) ** popcount(k)."""
    if n < 1:
        raise ValueError("pauli_eigs needs at least one wire, got " + str(n))
    v = QTensor([1, -1])
    for _ in range(n - 1):
        v = tensor.cat([v, -v])
    return v


@typechecked
def multirz_matrix(params, n_wires: "int"):
    """exp(-i θ/2 Z⊗...⊗Z) on n_wires wires: [2^n, 2^n] for one parameter row, [B, 2^n, 2^n] for B."""
    x = FLOAT_2_COMPLEX(params)
    lam = pauli_eigs(n_wires)
    if x.device != lam.device:
        lam = tensor.copy_to_device(lam, x.device)
    rows = x.shape[0] if x.ndim >= 1 else 1
    p = (complex(-0.0, -1.0) * tensor.reshape(x, [rows, 1]) / 2) * lam.astype(x.dtype)
    d = tensor.exp(p)
    if rows == 1:
        return tensor.diag(tensor.reshape(d, [-1]))
    # one diagonal matrix per parameter row
    size = d.shape[1]
    return tensor.unsqueeze(d, -1) * tensor.eye(size, device=d.device, dtype=d.dtype)


def controlledphaseshift_matrix(params):
    """Controlled phase shift. Matrix: diag(1, 1, 1, exp(i theta)).

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    return cu1_matrix(params)


def single_excitation_matrix(params):
    """The single excitation (a Givens rotation of |01> and |10>): rotates |01>, |10> by [[cos(theta/2),
    -sin(theta/2)], [sin(theta/2), cos(theta/2)]].

    :param params: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 4, 4] of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch
        of one; differentiable in the angles
    """
    theta = FLOAT_2_COMPLEX(params)
    s = tensor.sin(theta / 2)
    c = tensor.cos(theta / 2)
    o, z = tensor.ones_like, tensor.zeros_like
    return _from_entries([o(s), z(s), z(s), z(s), z(s), c, -s, z(s), z(s), s, c, z(s), z(s), z(s), z(s), o(s)], 4)


def double_excitation_matrix(phi):
    """The double excitation (a Givens rotation of |0011> and |1100>) on four wires: rotates |0011>, |1100> by
    [[cos(phi/2), -sin(phi/2)], [sin(phi/2), cos(phi/2)]].

    :param phi: the angle of each gate, a real tensor [batch, 1] (kfloat32 or kfloat64), one gate per row
    :return: complex [batch, 16, 16] of the paired precision (kcomplex64 or kcomplex128), [16, 16] for a
        batch of one; differentiable in the angles
    """
    phi = FLOAT_2_COMPLEX(phi)
    batch = phi.shape[0]
    eye16 = tensor.reshape(tensor.cat([tensor.eye(16, device=phi.device)] * batch, dim=0), [batch, 16, 16])
    c = tensor.cos(phi / 2)
    s = tensor.sin(phi / 2)
    e = tensor.exp(0.0 * phi)
    mask = np.zeros((batch, 16, 16))
    mask[:, 3, 12] = -1
    mask[:, 12, 3] = 1
    mask = QTensor(mask, dtype=phi.dtype, device=phi.device)
    diag = tensor.stack([c if k in (3, 12) else e for k in range(16)], dim=-1).reshape([batch, 16, 1])
    diag = diag * eye16.astype(phi.dtype)
    off_diag = (s.reshape([batch, 1, 1]) * mask).reshape([batch, 16, 16])
    return _squeeze0(diag + off_diag)


def crx_matrix(params):
    """Compute unitary matrix for CRX gate.

    `params` is a real tensor [batch, 1] (kfloat32 or kfloat64); the result is complex [batch, 4, 4]
    of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch of one, the rotation in
    the lower right block (control wire first), differentiable in the angles.
    """
    native = native_rotation_matrix(params, "x", 1, squeeze=True)
    if native is not None:
        return native
    a = FLOAT_2_COMPLEX(params)
    c = tensor.cos(a / 2)
    s = 1j * tensor.sin(-a / 2)
    return _controlled_block(c, s, s, c)


def cry_matrix(params):
    """Compute unitary matrix for CRY gate.

    `params` is a real tensor [batch, 1] (kfloat32 or kfloat64); the result is complex [batch, 4, 4]
    of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch of one, the rotation in
    the lower right block (control wire first), differentiable in the angles.
    """
    native = native_rotation_matrix(params, "y", 1, squeeze=True)
    if native is not None:
        return native
    a = FLOAT_2_COMPLEX(params)
    c = tensor.cos(a / 2)
    s = tensor.sin(a / 2)
    return _controlled_block(c, -s, s, c)


def _controlled_block(a, b, c, d):
    """The 4x4 identity on control |0> and [[a, b], [c, d]] on control |1>."""
    one, zero = tensor.ones_like(a), tensor.zeros_like(a)
    z = zero
    return _from_entries([one, z, z, z, z, one, z, z, z, z, a, b, z, z, c, d], 4)


def crot_matrix(params):
    """Compute unitary matrix for CRot gate.

    `params` is a real tensor [batch, 3] or [3] (kfloat32 or kfloat64); the result is complex [batch, 4, 4]
    of the paired precision (kcomplex64 or kcomplex128), [4, 4] for a batch of one, the rotation in
    the lower right block (control wire first), differentiable in the angles.
    """
    if params.ndim == 1:  # one gate's three angles, as Rot and U3 take them
        params = tensor.unsqueeze(params, dim=0)
    params = FLOAT_2_COMPLEX(params)
    phi, theta, omega = params[:, 0], params[:, 1], params[:, 2]
    c, s = tensor.cos(theta / 2), tensor.sin(theta / 2)
    base = QTensor([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]], dtype=params.dtype, device=params.device)
    mat = tensor.tile(base.unsqueeze(0), (phi.shape[0], 1, 1))
    a, b = _half_phases(phi, omega)
    mat[:, 2, 2] = a * c
    mat[:, 2, 3] = -b * s
    mat[:, 3, 2] = tensor.conj(b) * s
    mat[:, 3, 3] = tensor.conj(a) * c
    return mat.squeeze(0)


def crz_matrix(params):
    """Compute unitary matrix for CRZ gate.

    diag(1, 1, e^(-iφ/2), e^(iφ/2))

    `params` is a real tensor [batch, 1] (kfloat32 or kfloat64); the result is complex [batch, 4, 4]
    of the paired precision (kcomplex64 or kcomplex128) ([1, 4, 4] for a batch of one as well), the
    rotation in the lower right block (control wire first), differentiable in the angles.
    """
    from pytavlo.backends import global_backend

    return global_backend.crz_matrix(params)


# ---- fixed matrices: every call makes a new tensor from the cached entry list ---------------------
def _fixed(rows, dtype):
    return QTensor(rows, dtype=float_dtype_to_complex_dtype(dtype))


def ccz_matrix(dtype):
    """Doubly controlled Z. Matrix: diag(1, 1, 1, 1, 1, 1, 1, -1).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [8, 8]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[1 if r == k else 0 for k in range(8)] if r != 7 else [0] * 7 + [-1] for r in range(8)], dtype)


def hadamard_matrix(dtype):
    """The Hadamard gate. Matrix: H = [[1, 1], [1, -1]] / sqrt(2).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[INV_SQRT2, INV_SQRT2], [INV_SQRT2, -INV_SQRT2]], dtype)


def shadamard_matrix(dtype):
    return _fixed([[np.cos(np.pi / 8), -np.sin(np.pi / 8)], [np.sin(np.pi / 8), np.cos(np.pi / 8)]], dtype)


def paulix_matrix(dtype):
    """Pauli X. Matrix: X = [[0, 1], [1, 0]].

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[0, 1], [1, 0]], dtype)


def pauliy_matrix(dtype):
    """Pauli Y. Matrix: Y = [[0, -i], [i, 0]].

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[0, -1j], [1j, 0]], dtype)


def pauliz_matrix(dtype):
    """Pauli Z. Matrix: Z = diag(1, -1).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[1, 0], [0, -1]], dtype)


def identity_matrix(dtype):
    """The identity. Matrix: I.

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[1, 0], [0, 1]], dtype)


def X_matrix(dtype):
    return _fixed([[0, 1], [1, 0]], dtype)


def Y_matrix(dtype):
    return _fixed([[0, -1j], [1j, 0]], dtype)


def Z_matrix(dtype):
    return _fixed([[1, 0], [0, -1]], dtype)


def s_matrix(dtype):
    """The S gate (a quarter turn about Z). Matrix: diag(1, i).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[1, 0], [0, 1j]], dtype)


def t_matrix(dtype):
    """The T gate (an eighth turn about Z). Matrix: diag(1, exp(i pi/4)).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[1, 0], [0, np.exp(1j * np.pi / 4)]], dtype)


def sx_matrix(dtype):
    return 0.5 * _fixed([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]], dtype)


def _perm4(pairs, values=None):
    m = [[0] * 4 for _ in range(4)]
    for i, (r, c) in enumerate(pairs):
        m[r][c] = 1 if values is None else values[i]
    return m


def iswap_matrix(dtype):
    """Swaps two wires with a phase i on |01> and |10>: |01> -> i|10>, |10> -> i|01>.

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [4, 4]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed(_perm4([(0, 0), (1, 2), (2, 1), (3, 3)], [1, 1j, 1j, 1]), dtype)


def cnot_matrix(dtype):
    """CNOT: X on the second wire when the first wire is 1, on the wires [control, target].

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [4, 4]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed(_perm4([(0, 0), (1, 1), (2, 3), (3, 2)]), dtype)


def cz_matrix(dtype):
    """Controlled Z. Matrix: diag(1, 1, 1, -1).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [4, 4]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed(_perm4([(0, 0), (1, 1), (2, 2), (3, 3)], [1, 1, 1, -1]), dtype)


def cy_matrix(dtype):
    """Controlled Y, on the wires [control, target].

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [4, 4]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed(_perm4([(0, 0), (1, 1), (2, 3), (3, 2)], [1, 1, -1j, 1j]), dtype)


def swap_matrix(dtype):
    """Swaps two wires: |ab> -> |ba>.

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [4, 4]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed(_perm4([(0, 0), (1, 2), (2, 1), (3, 3)]), dtype)


def sswap_matrix(dtype):
    a, b = 0.5 + 0.5j, 0.5 - 0.5j
    return _fixed([[1, 0, 0, 0], [0, a, b, 0], [0, b, a, 0], [0, 0, 0, 1]], dtype)


def _perm8(swap):
    m = [[1 if r == k else 0 for k in range(8)] for r in range(8)]
    i, j = swap
    m[i][i] = m[j][j] = 0
    m[i][j] = m[j][i] = 1
    return m


def cswap_matrix(dtype):
    """Controlled swap (Fredkin), on the wires [control, target 1, target 2].

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [8, 8]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed(_perm8((5, 6)), dtype)


def toffoli_matrix(dtype):
    """Toffoli: X on the third wire when both others are 1, on the wires [control 1, control 2, target].

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [8, 8]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed(_perm8((6, 7)), dtype)


def x1_matrix(dtype):
    """RX(pi/2). Matrix: exp(-i pi/4 X).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[INV_SQRT2, -1j * INV_SQRT2], [-1j * INV_SQRT2, INV_SQRT2]], dtype)


def y1_matrix(dtype):
    """RY(pi/2). Matrix: exp(-i pi/4 Y).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[INV_SQRT2, -INV_SQRT2], [INV_SQRT2, INV_SQRT2]], dtype)


def z1_matrix(dtype):
    """RZ(pi/2). Matrix: exp(-i pi/4 Z).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[SQRT2 / 2 - 1j * SQRT2 / 2, 0], [0, SQRT2 / 2 + (1j * SQRT2) / 2]], dtype)


def sdg_matrix(dtype):
    """The inverse of S. Matrix: diag(1, -i).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[1, 0], [0, -1j]], dtype)


def tdg_matrix(dtype):
    """The inverse of T. Matrix: diag(1, exp(-i pi/4)).

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [2, 2]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[1, 0], [0, np.exp(-1j * np.pi / 4)]], dtype)


def ch_matrix(dtype):
    """Controlled Hadamard: H on the second wire when the first is 1, on the wires [control, target].

    The constant matrix of the fixed gate. `dtype` names the precision: kfloat32 gives a new complex [4, 4]
    tensor of kcomplex64, kfloat64 one of kcomplex128.
    """
    return _fixed([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, INV_SQRT2, INV_SQRT2], [0, 0, INV_SQRT2, -INV_SQRT2]], dtype)


# ---- the per-precision lookups ------------------------------------------------------------------
# key -> (function name, is a builder), one entry per matrix of the gate registry
_TABLE_KEYS = _gate_registry.matrix_table()
_TABLE = {k: (f, b) for k, f, b in _TABLE_KEYS}


def _lookup(name, precision_name):
    try:
        fname, builder = _TABLE[name]
    except KeyError:
        raise KeyError(name) from None
    g = globals()
    # names are looked up at each call, so a rebound module attribute is seen by the next lookup
    return g[fname] if builder else g[fname](g[precision_name])


@typechecked
def float_mat_dict(name: "str"):
    """The single-precision entry of a gate name: a new kcomplex64 matrix for a fixed gate, the
    builder function for a parametric one. KeyError for an unknown name.

    Builders take parameters [batch, n_params] in kfloat32 and return kcomplex64 matrices [batch, d,
    d]; fixed gates give a new [d, d] constant.
    """
    return _lookup(name, "kfloat32")


@typechecked
def double_mat_dict(name: "str"):
    """The double-precision entry of a gate name: a new kcomplex128 matrix for a fixed gate, the
    builder function for a parametric one. KeyError for an unknown name.

    Builders take parameters [batch, n_params] in kfloat64 and return kcomplex128 matrices [batch,
    d, d]; fixed gates give a new [d, d] constant.
    """
    return _lookup(name, "kfloat64")
