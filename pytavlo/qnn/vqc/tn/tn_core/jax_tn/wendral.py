"""Gate unitaries of the tensor-network simulator, as JAX arrays.

One function per gate, `<gate>_matrix(..., dtype=complex64)`, returning a new array of one gate for
one set of parameters (a batch is formed by mapping the caller's whole circuit function with
`jax.vmap`). The parametric builders use jax.numpy only: no parameter becomes a host number and no
branch depends on its value, so they run under `jax.jit`, `jax.vmap` and `jax.grad`.

Basis order: rows and columns are numbered by the bits of the gate's wires, the first wire being the
most significant bit; entry [r][c] takes basis state c to r. In a controlled gate the first wire is
the control.

The fixed gates are host constants built once, in double precision, and converted on every call, so
each entry is rounded once to the asked `dtype` (single precision gets the nearest single values).
"""
import numpy as np
from pytavlo._extras import needs_extra

try:
    import jax.numpy as jnp

    JAX_AVAILABLE = True
except ImportError:
    jnp = None
    JAX_AVAILABLE = False

_complex64 = jnp.complex64 if jnp is not None else np.complex64

_H = np.array([[1, 1], [1, -1]], dtype=np.complex128) * (1 / np.sqrt(2))
_I = np.array([[1, 0], [0, 1]], dtype=np.complex128)
_X = np.array([[0, 1], [1, 0]], dtype=np.complex128)
_Y = np.array([[0, -1j], [1j, 0]], dtype=np.complex128)
_Z = np.array([[1, 0], [0, -1]], dtype=np.complex128)
_S = np.array([[1, 0], [0, 1j]], dtype=np.complex128)
_T = np.array([[1, 0], [0, np.exp(np.pi / 4 * 1j)]], dtype=np.complex128)
_X1 = np.array([[1, -1j], [-1j, 1]], dtype=np.complex128) * (1 / np.sqrt(2))
_Y1 = np.array([[1, -1], [1, 1]], dtype=np.complex128) * (1 / np.sqrt(2))
_Z1 = np.array([[1 - 1j, 0], [0, 1 + 1j]], dtype=np.complex128) * (np.sqrt(2) / 2)
_CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=np.complex128)
_CZ = np.array(np.diag([1, 1, 1, -1]), dtype=np.complex128)
_CY = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, -1j], [0, 0, 1j, 0]], dtype=np.complex128)
_SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=np.complex128)
_TOFFOLI = np.array(np.eye(8)[[0, 1, 2, 3, 4, 5, 7, 6]], dtype=np.complex128)
_CSWAP = np.array(np.eye(8)[[0, 1, 2, 3, 4, 6, 5, 7]], dtype=np.complex128)
_CCZ = np.array(np.diag([1, 1, 1, 1, 1, 1, 1, -1]), dtype=np.complex128)


def _to(x, dtype=_complex64):
    return jnp.array(x, dtype=dtype)


def h_matrix(dtype=_complex64):
    return _to(_H, dtype)


def x_matrix(dtype=_complex64):
    return _to(_X, dtype)


def y_matrix(dtype=_complex64):
    return _to(_Y, dtype)


def z_matrix(dtype=_complex64):
    return _to(_Z, dtype)


def s_matrix(dtype=_complex64):
    return _to(_S, dtype)


def t_matrix(dtype=_complex64):
    return _to(_T, dtype)


def x1_matrix(dtype=_complex64):
    return _to(_X1, dtype)


def y1_matrix(dtype=_complex64):
    return _to(_Y1, dtype)


def z1_matrix(dtype=_complex64):
    return _to(_Z1, dtype)


def cnot_matrix(dtype=_complex64):
    return _to(_CNOT, dtype)


def cz_matrix(dtype=_complex64):
    return _to(_CZ, dtype)


def cy_matrix(dtype=_complex64):
    return _to(_CY, dtype)


def swap_matrix(dtype=_complex64):
    return _to(_SWAP, dtype)


def toffoli_matrix(dtype=_complex64):
    return _to(_TOFFOLI, dtype)


def cswap_matrix(dtype=_complex64):
    return _to(_CSWAP, dtype)


def ccz_matrix(dtype=_complex64):
    return _to(_CCZ, dtype)


# ---- the stacked construction ------------------------------------------------------------------
def _one_qubit(entries, dtype):
    """Four entries in row-major order, stacked on a new last axis and folded to (2, 2)."""
    return jnp.stack(entries, axis=-1).reshape((2, 2)).astype(dtype)


def _two_qubit(rows, dtype):
    """Four rows of four entries: each row stacked on a new last axis, the rows on axis -2, folded
    to (4, 4)."""
    return jnp.stack([jnp.stack(r, axis=-1) for r in rows], axis=-2).reshape((4, 4)).astype(dtype)


def _half_angle(theta):
    t = jnp.asarray(theta)
    return jnp.cos(t / 2), jnp.sin(t / 2)


def _phases(theta):
    t = jnp.asarray(theta)
    return jnp.exp(-0.5j * t), jnp.exp(0.5j * t)


def rx_matrix(theta, dtype=_complex64):
    c, s = _half_angle(theta)
    return _one_qubit([c, -1j * s, -1j * s, c], dtype)


def ry_matrix(theta, dtype=_complex64):
    c, s = _half_angle(theta)
    return _one_qubit([c, -s, s, c], dtype)


def rz_matrix(theta, dtype=_complex64):
    e, ep = _phases(theta)
    z = jnp.zeros_like(e)
    return _one_qubit([e, z, z, ep], dtype)


def _controlled(c, s, block, dtype):
    """Rows of a controlled one-qubit block [[b00, b01], [b10, b11]] made from the entries `block`,
    the constants made like `c`."""
    o, z = jnp.ones_like(c), jnp.zeros_like(c)
    (b00, b01), (b10, b11) = block
    return _two_qubit([[o, z, z, z], [z, o, z, z], [z, z, b00, b01], [z, z, b10, b11]], dtype)


def crx_matrix(theta, dtype=_complex64):
    c, s = _half_angle(theta)
    return _controlled(c, s, [[c, -1j * s], [-1j * s, c]], dtype)


def cry_matrix(theta, dtype=_complex64):
    c, s = _half_angle(theta)
    return _controlled(c, s, [[c, -s], [s, c]], dtype)


def crz_matrix(theta, dtype=_complex64):
    e, ep = _phases(theta)
    z = jnp.zeros_like(e)
    return _controlled(e, z, [[e, z], [z, ep]], dtype)


def _su4_basis():
    paulis = (_I, _X, _Y, _Z)
    return np.stack([np.kron(a, b) for i, a in enumerate(paulis) for j, b in enumerate(paulis) if i or j])


_SU4_BASIS = _su4_basis()


def su4_matrix(theta, dtype=_complex64):
    """exp(-i sum_k theta_k P_k) over the fifteen two-qubit Pauli products I⊗X, I⊗Y, I⊗Z, X⊗I, ...,
    Z⊗Z (first factor on the first wire; no factor 1/2). `theta` holds exactly fifteen real weights;
    the matrix exponential is JAX's, so the weights may be traced and differentiated."""
    with needs_extra:
        import jax.scipy.linalg

    t = jnp.asarray(theta)
    if t.shape != (15,):
        raise ValueError("su4_matrix needs 15 weights (one per two-qubit Pauli product), got shape "
                         + str(tuple(t.shape)))
    basis = jnp.asarray(_SU4_BASIS, dtype=jnp.result_type(t.dtype, jnp.complex64))
    generator = jnp.tensordot(t, basis, axes=1)
    return jax.scipy.linalg.expm(-1j * generator).astype(dtype)


def tdg_matrix(dtype=_complex64):
    """T† = [[1, 0], [0, exp(-iπ/4)]]"""
    return jnp.array([[1.0, 0.0], [0.0, jnp.exp(-1j * jnp.pi / 4)]], dtype=dtype)


def sdg_matrix(dtype=_complex64):
    """S† = [[1, 0], [0, -1j]]"""
    return jnp.array([[1.0, 0.0], [0.0, -1j]], dtype=dtype)


def u1_matrix(lamda, dtype=_complex64):
    """U1(λ) = [[1, 0], [0, exp(iλ)]] = PhaseShift"""
    lam = jnp.asarray(lamda)
    return jnp.array([[1.0, 0.0], [0.0, jnp.exp(1j * lam)]], dtype=dtype)


def rxx_matrix(theta, dtype=_complex64):
    c, s = _half_angle(theta)
    z = jnp.zeros_like(c)
    return _two_qubit([[c, z, z, -1j * s], [z, c, -1j * s, z], [z, -1j * s, c, z], [-1j * s, z, z, c]], dtype)


def ryy_matrix(theta, dtype=_complex64):
    c, s = _half_angle(theta)
    z = jnp.zeros_like(c)
    return _two_qubit([[c, z, z, 1j * s], [z, c, -1j * s, z], [z, -1j * s, c, z], [1j * s, z, z, c]], dtype)


def rzz_matrix(theta, dtype=_complex64):
    """R_{ZZ}(θ) = exp(-iθ/2 Z⊗Z) = diag(e^{-iθ/2}, e^{iθ/2}, e^{iθ/2}, e^{-iθ/2})"""
    e, ep = _phases(theta)
    z = jnp.zeros_like(e)
    return _two_qubit([[e, z, z, z], [z, ep, z, z], [z, z, ep, z], [z, z, z, e]], dtype)


def rzx_matrix(theta, dtype=_complex64):
    c, s = _half_angle(theta)
    z = jnp.zeros_like(c)
    return _two_qubit([[c, -1j * s, z, z], [-1j * s, c, z, z], [z, z, c, 1j * s], [z, z, 1j * s, c]], dtype)


def isingxx_matrix(theta, dtype=_complex64):
    return rxx_matrix(theta, dtype)


def isingyy_matrix(theta, dtype=_complex64):
    return ryy_matrix(theta, dtype)


def isingzz_matrix(theta, dtype=_complex64):
    """IsingZZ = R_{ZZ}(θ)"""
    return rzz_matrix(theta, dtype)


def isingxy_matrix(theta, dtype=_complex64):
    c, s = _half_angle(theta)
    z, o = jnp.zeros_like(c), jnp.ones_like(c)
    return _two_qubit([[o, z, z, z], [z, c, 1j * s, z], [z, 1j * s, c, z], [z, z, z, o]], dtype)


def multirz_matrix(theta, dtype=_complex64, nwires=2):
    """MultiRZ(θ) on `nwires` wires = exp(-iθ/2 Z⊗...⊗Z): e^{-iθ/2} on basis states of even parity,
    e^{iθ/2} on odd ones (R_{ZZ} for two wires)."""
    if nwires == 2:
        return rzz_matrix(theta, dtype)
    e, ep = _phases(theta)
    odd = np.array([bin(k).count("1") % 2 for k in range(2 ** nwires)], dtype=bool)
    return jnp.diag(jnp.where(odd, ep, e)).astype(dtype)


def iswap_matrix(dtype=_complex64):
    """iSWAP = [[1,0,0,0],[0,0,1j,0],[0,1j,0,0],[0,0,0,1]]"""
    return jnp.array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]], dtype=dtype)


def single_excitation_matrix(theta, dtype=_complex64):
    """Single excitation gate: rotation between |01⟩ and |10⟩.

    [[1, 0,  0, 0],
     [0, c, -s, 0],
     [0, s,  c, 0],
     [0, 0,  0, 1]]   with c = cos(θ/2), s = sin(θ/2)
    """
    c, s = _half_angle(theta)
    z, o = jnp.zeros_like(c), jnp.ones_like(c)
    return _two_qubit([[o, z, z, z], [z, c, -s, z], [z, s, c, z], [z, z, z, o]], dtype)


def double_excitation_matrix(theta, dtype=_complex64):
    """Double excitation gate: rotation between |1100⟩ and |0011⟩.

    A 4-qubit gate: only the |1100⟩ ↔ |0011⟩ block is rotated (c = cos(θ/2), s = sin(θ/2)); every
    other basis state picks up a phase of 1.
    """
    c, s = _half_angle(theta)
    m = jnp.eye(16, dtype=dtype)
    c, s = c.astype(m.dtype), s.astype(m.dtype)  # written into the matrix in its own dtype
    m = m.at[12, 12].set(c)
    m = m.at[12, 3].set(s)
    m = m.at[3, 12].set(-s)
    return m.at[3, 3].set(c)


def u2_matrix_from_flat(theta_flat, dtype):
    """Build U2 matrix from a packed flat array [phi, lamda]."""
    phi, lamda = theta_flat[0], theta_flat[1]
    k = jnp.asarray(1.0) / jnp.sqrt(jnp.asarray(2.0))
    e_phi, e_lam = jnp.exp(1j * phi), jnp.exp(1j * lamda)  # e^{i(phi+lamda)} as their product: keeps both angles' bits
    return jnp.array([[k, (-k) * e_lam], [k * e_phi, k * (e_phi * e_lam)]], dtype=dtype)


def u3_matrix_from_flat(theta_flat, dtype):
    """Build U3 matrix from a packed flat array [theta, phi, lamda]."""
    theta, phi, lamda = theta_flat[0], theta_flat[1], theta_flat[2]
    c, s = jnp.cos(theta / 2), jnp.sin(theta / 2)
    e_phi, e_lam = jnp.exp(1j * phi), jnp.exp(1j * lamda)  # e^{i(phi+lamda)} as their product: keeps both angles' bits
    return jnp.array([[c, (-s) * e_lam], [s * e_phi, c * (e_phi * e_lam)]], dtype=dtype)


def _rot_entries(theta_flat):
    phi, theta, omega = theta_flat[0], theta_flat[1], theta_flat[2]
    co, si = jnp.cos(theta / 2), jnp.sin(theta / 2)
    # e^{-i(phi+omega)/2} and e^{i(phi-omega)/2} as products of each angle's phase: a sum of the angles
    # would round away the smaller one's bits
    e_phi, e_omega = jnp.exp(0.5j * phi), jnp.exp(-0.5j * omega)
    a, b = jnp.conj(e_phi) * e_omega, e_phi * e_omega
    return co, [[a * co, (-b) * si], [jnp.conj(b) * si, jnp.conj(a) * co]]


def tavlo_crot_matrix_from_flat(theta_flat, dtype):
    """Controlled Rot: Rz(omega)·Ry(theta)·Rz(phi) in the phase convention of the rot builder,
    applied to the target (second wire) when the control (first wire) is |1⟩."""
    co, ((r00, r01), (r10, r11)) = _rot_entries(theta_flat)
    z, o = jnp.zeros_like(co), jnp.ones_like(co)
    return jnp.array([[o, z, z, z], [z, o, z, z], [z, z, r00, r01], [z, z, r10, r11]], dtype=dtype)


def tavlo_rot_matrix_from_flat(theta_flat, dtype):
    """Rot(phi, theta, omega) = [[e^{-i(phi+omega)/2} cos(theta/2), -e^{i(phi-omega)/2} sin(theta/2)],
                                [e^{-i(phi-omega)/2} sin(theta/2),  e^{i(phi+omega)/2} cos(theta/2)]],
    that is Rz(phi) Ry(theta) Rz(omega) written in the order of application (Rz(phi) acts first);
    it differs from U3(theta, omega, phi) by the global phase exp(i(phi + omega)/2)."""
    _, rows = _rot_entries(theta_flat)
    return jnp.array(rows, dtype=dtype)
