"""Gate matrices of the tensor-network simulator: constants, builders, basis order, JAX transforms."""
import numpy as np
import pytest
from scipy.linalg import expm

jax = pytest.importorskip("jax")
import jax.numpy as jnp  # noqa: E402

from pytavlo.qnn.vqc.tn.tn_core.jax_tn import wendral as W  # noqa: E402

I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0, -1.0]).astype(complex)
P0, P1 = np.diag([1.0, 0]), np.diag([0, 1.0])
r = 1 / np.sqrt(2)


def _rot(P, t):
    return expm(-0.5j * t * P)


def _ctrl(U):
    return np.kron(P0, I2) + np.kron(P1, U)


FIXED = [
    (W.h_matrix, r * np.array([[1, 1], [1, -1]])),
    (W.x_matrix, X), (W.y_matrix, Y), (W.z_matrix, Z),
    (W.s_matrix, np.diag([1, 1j])), (W.t_matrix, np.diag([1, np.exp(1j * np.pi / 4)])),
    (W.x1_matrix, _rot(X, np.pi / 2)), (W.y1_matrix, _rot(Y, np.pi / 2)), (W.z1_matrix, _rot(Z, np.pi / 2)),
    (W.cnot_matrix, _ctrl(X)), (W.cz_matrix, _ctrl(Z)), (W.cy_matrix, _ctrl(Y)),
    (W.swap_matrix, np.eye(4)[[0, 2, 1, 3]]),
    (W.toffoli_matrix, np.eye(8)[[0, 1, 2, 3, 4, 5, 7, 6]]),
    (W.cswap_matrix, np.eye(8)[[0, 1, 2, 3, 4, 6, 5, 7]]),
    (W.ccz_matrix, np.diag([1, 1, 1, 1, 1, 1, 1, -1])),
    (W.tdg_matrix, np.diag([1, np.exp(-1j * np.pi / 4)])), (W.sdg_matrix, np.diag([1, -1j])),
    (W.iswap_matrix, np.array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]])),
]


@pytest.mark.parametrize("fn,want", FIXED, ids=[f.__name__ for f, _ in FIXED])
def test_fixed_gates(fn, want):
    m = fn()
    assert isinstance(m, jax.Array) and m.dtype == jnp.complex64 and m.shape == want.shape
    np.testing.assert_allclose(np.asarray(m), want, atol=1e-7)
    assert fn() is not m
    wide = fn(jnp.complex128)
    assert wide.dtype == jnp.complex128 and fn(dtype=jnp.complex128).dtype == jnp.complex128
    # a double-precision circuit gets the double-precision gate, not a widened single one
    np.testing.assert_allclose(np.asarray(wide), want, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(np.asarray(m), want.astype(np.complex64))
    with pytest.raises(TypeError):
        fn(jnp.complex64, 1)


def test_stored_constants_round_once_to_the_asked_precision():
    # T's phase and H's entries are the double values, rounded once when single precision is asked
    t = np.asarray(W.t_matrix(jnp.complex128))[1, 1]
    assert t == np.exp(1j * np.pi / 4)
    assert np.asarray(W.t_matrix())[1, 1] == np.complex64(np.exp(1j * np.pi / 4))
    np.testing.assert_allclose(np.asarray(W.tdg_matrix() @ W.t_matrix()), np.eye(2), atol=1e-7)
    np.testing.assert_array_equal(np.asarray(W.sdg_matrix() @ W.s_matrix()), np.eye(2))
    assert np.asarray(W.h_matrix())[0, 0] == np.float32(0.70710677)
    assert np.asarray(W.h_matrix(jnp.complex128))[0, 0] == 1 / np.sqrt(2)


def _fswap(m):
    s = np.eye(4)[[0, 2, 1, 3]]
    return s @ m @ s


# builder -> the closed form from generators and blocks, wire 0 the most significant bit
PARAM = [
    (W.rx_matrix, lambda t: _rot(X, t)),
    (W.ry_matrix, lambda t: _rot(Y, t)),
    (W.rz_matrix, lambda t: _rot(Z, t)),
    (W.u1_matrix, lambda t: np.diag([1, np.exp(1j * t)])),
    (W.crx_matrix, lambda t: _ctrl(_rot(X, t))),
    (W.cry_matrix, lambda t: _ctrl(_rot(Y, t))),
    (W.crz_matrix, lambda t: _ctrl(_rot(Z, t))),
    (W.rxx_matrix, lambda t: _rot(np.kron(X, X), t)),
    (W.ryy_matrix, lambda t: _rot(np.kron(Y, Y), t)),
    (W.rzz_matrix, lambda t: _rot(np.kron(Z, Z), t)),
    (W.rzx_matrix, lambda t: _rot(np.kron(Z, X), t)),
    (W.isingxx_matrix, lambda t: _rot(np.kron(X, X), t)),
    (W.isingyy_matrix, lambda t: _rot(np.kron(Y, Y), t)),
    (W.isingzz_matrix, lambda t: _rot(np.kron(Z, Z), t)),
    (W.multirz_matrix, lambda t: _rot(np.kron(Z, Z), t)),
    (W.isingxy_matrix, lambda t: expm(0.25j * t * (np.kron(X, X) + np.kron(Y, Y)))),
    (W.single_excitation_matrix, lambda t: expm(0.5 * t * (np.outer(np.eye(4)[2], np.eye(4)[1])
                                                           - np.outer(np.eye(4)[1], np.eye(4)[2])))),
    (W.double_excitation_matrix, lambda t: expm(0.5 * t * (np.outer(np.eye(16)[12], np.eye(16)[3])
                                                           - np.outer(np.eye(16)[3], np.eye(16)[12])))),
]
ANGLES = [0.0, 0.37, -1.2, np.pi, 2 * np.pi]


@pytest.mark.parametrize("fn,ref", PARAM, ids=[f.__name__ for f, _ in PARAM])
def test_parametric_builders(fn, ref):
    for t in ANGLES:
        m = fn(t)
        assert m.dtype == jnp.complex64
        np.testing.assert_allclose(np.asarray(m), ref(t), atol=2e-6)
        d = m.shape[0]
        wide = np.asarray(fn(jnp.float64(t), jnp.complex128))
        assert wide.dtype == np.complex128
        np.testing.assert_allclose(wide.conj().T @ wide, np.eye(d), atol=1e-12)
        np.testing.assert_allclose(wide @ np.asarray(fn(-t, jnp.complex128)), np.eye(d), atol=1e-12)
    np.testing.assert_array_equal(np.asarray(fn(0)), np.eye(fn(0.0).shape[0]))


@pytest.mark.parametrize("fn,ref", PARAM[:3] + PARAM[4:], ids=[f.__name__ for f, _ in PARAM[:3] + PARAM[4:]])
def test_transforms_and_shapes(fn, ref):
    if fn is not W.double_excitation_matrix:
        np.testing.assert_allclose(np.asarray(fn(jnp.array([0.4]))), np.asarray(fn(0.4)), atol=1e-7)
    with pytest.raises((TypeError, ValueError, IndexError)):
        fn(jnp.array([0.1, 0.2]))
    angles = jnp.array([0.1, 0.5, -2.0])
    batch = jax.vmap(fn)(angles)
    d = fn(0.0).shape[0]
    assert batch.shape == (3, d, d)
    np.testing.assert_allclose(np.asarray(jax.jit(fn)(0.5)), np.asarray(fn(0.5)), atol=1e-7)
    # the derivative in the angle follows the closed form
    t, eps = 0.7, 1e-6
    jac = jax.jacfwd(lambda a: fn(a, jnp.complex128), holomorphic=False)(jnp.float64(t))
    fd = (ref(t + eps) - ref(t - eps)) / (2 * eps)
    np.testing.assert_allclose(np.asarray(jac), fd, atol=1e-7)


WORKED = [
    (W.rx_matrix, np.pi, [[0, -1j], [-1j, 0]]),
    (W.ry_matrix, np.pi, [[0, -1], [1, 0]]),
    (W.rz_matrix, np.pi, np.diag([-1j, 1j])),
    (W.u1_matrix, np.pi, np.diag([1, -1])),
    (W.crz_matrix, np.pi, np.diag([1, 1, -1j, 1j])),
    (W.crx_matrix, 2 * np.pi, np.diag([1, 1, -1, -1])),
    (W.rzz_matrix, np.pi, np.diag([-1j, 1j, 1j, -1j])),
    (W.rxx_matrix, np.pi, -1j * np.eye(4)[::-1]),
    (W.ryy_matrix, np.pi, np.diag([1j, -1j, -1j, 1j])[::-1]),
    (W.isingxy_matrix, np.pi, np.asarray(W.iswap_matrix())),
    (W.isingxy_matrix, 2 * np.pi, np.diag([1, -1, -1, 1])),
    (W.single_excitation_matrix, 2 * np.pi, np.diag([1, -1, -1, 1])),
]


@pytest.mark.parametrize("fn,t,want", WORKED)
def test_worked_numbers(fn, t, want):
    np.testing.assert_allclose(np.asarray(fn(t)), np.asarray(want), atol=1e-6)


def test_basis_order_of_two_qubit_gates():
    # symmetric gates do not care which wire comes first; ZX does
    for fn in (W.rxx_matrix, W.ryy_matrix, W.rzz_matrix, W.isingxy_matrix):
        m = np.asarray(fn(0.8))
        np.testing.assert_allclose(_fswap(m), m, atol=1e-7)
    m = np.asarray(W.rzx_matrix(0.8))
    assert not np.allclose(_fswap(m), m)
    # the control is the first wire: |10> -> |11>
    np.testing.assert_array_equal(np.asarray(W.cnot_matrix())[:, 2], np.eye(4)[3])
    d = np.asarray(W.double_excitation_matrix(np.pi))
    np.testing.assert_allclose(d[:, 3], np.eye(16)[12], atol=1e-7)


def test_su4():
    np.testing.assert_allclose(np.asarray(W.su4_matrix(np.zeros(15))), np.eye(4), atol=1e-7)
    one = np.zeros(15)
    one[14] = 0.3
    np.testing.assert_allclose(np.asarray(W.su4_matrix(one)),
                               np.diag(np.exp(-1j * 0.3 * np.array([1, -1, -1, 1]))), atol=1e-6)
    one = np.zeros(15)
    one[3] = 0.3  # X on the first wire only
    np.testing.assert_allclose(np.asarray(W.su4_matrix(one)), np.kron(expm(-0.3j * X), I2), atol=1e-6)
    rng = np.random.default_rng(5)
    w = rng.normal(size=15)
    paulis = [np.kron(a, b) for a in (I2, X, Y, Z) for b in (I2, X, Y, Z)][1:]
    want = expm(-1j * sum(t * p for t, p in zip(w, paulis, strict=False)))
    got = np.asarray(W.su4_matrix(w, jnp.complex128))
    np.testing.assert_allclose(got, want, atol=1e-12)
    assert abs(np.linalg.det(got) - 1) < 1e-12 and W.su4_matrix(w).dtype == jnp.complex64
    # traced and differentiable in its weights
    f = lambda v: jnp.real(W.su4_matrix(v, jnp.complex128)[0, 0])  # noqa: E731
    g = np.asarray(jax.jit(jax.grad(f))(jnp.asarray(w)))
    eps = 1e-6
    fd = [(f(w + eps * e) - f(w - eps * e)) / (2 * eps) for e in np.eye(15)]
    np.testing.assert_allclose(g, fd, atol=1e-6)
    for bad in (np.zeros(14), np.zeros(16), 0.5, np.zeros((2, 15))):
        with pytest.raises(ValueError, match="15 weights"):
            W.su4_matrix(bad)


PACKED = [
    (W.u2_matrix_from_flat, [0, 0], r * np.array([[1, -1], [1, 1]])),
    (W.u2_matrix_from_flat, [0, np.pi], r * np.array([[1, 1], [1, -1]])),
    (W.u3_matrix_from_flat, [0, 0, 0], np.eye(2)),
    (W.u3_matrix_from_flat, [np.pi, 0, np.pi], X),
    (W.tavlo_rot_matrix_from_flat, [0, 0, 0], np.eye(2)),
    (W.tavlo_rot_matrix_from_flat, [0, np.pi, 0], [[0, -1], [1, 0]]),
    (W.tavlo_rot_matrix_from_flat, [0.3, 0, 0.5], np.diag([np.exp(-0.4j), np.exp(0.4j)])),
    (W.tavlo_crot_matrix_from_flat, [0, 0, 0, 9.0], np.eye(4)),
]


@pytest.mark.parametrize("fn,p,want", PACKED)
def test_packed_builders(fn, p, want):
    np.testing.assert_allclose(np.asarray(fn(p, jnp.complex64)), np.asarray(want), atol=1e-6)
    np.testing.assert_allclose(np.asarray(fn(jnp.asarray(p, jnp.float64), jnp.complex128)), np.asarray(want),
                               atol=1e-12)
    with pytest.raises(TypeError):
        fn(p)


def test_packed_builders_relations():
    phi, theta, omega = 0.3, 1.1, -0.7
    rot = np.asarray(W.tavlo_rot_matrix_from_flat([phi, theta, omega], jnp.complex128))
    np.testing.assert_allclose(rot, _rot(Z, omega) @ _rot(Y, theta) @ _rot(Z, phi), atol=1e-12)
    u3 = np.asarray(W.u3_matrix_from_flat([theta, omega, phi], jnp.complex128))
    np.testing.assert_allclose(np.exp(0.5j * (phi + omega)) * rot, u3, atol=1e-12)
    crot = np.asarray(W.tavlo_crot_matrix_from_flat([phi, theta, omega], jnp.complex128))
    np.testing.assert_allclose(crot, _ctrl(rot), atol=1e-12)
    np.testing.assert_allclose(np.asarray(W.u3_matrix_from_flat([np.pi / 2, phi, omega], jnp.complex128)),
                               np.asarray(W.u2_matrix_from_flat([phi, omega], jnp.complex128)), atol=1e-12)
    batch = W.tavlo_crot_matrix_from_flat(jnp.ones((3, 4)), jnp.complex64)
    assert batch.shape == (4, 4, 4)
    assert jax.vmap(lambda p: W.u3_matrix_from_flat(p, jnp.complex64))(jnp.ones((5, 3))).shape == (5, 2, 2)


@pytest.mark.parametrize("real,big", [(np.float32, 1e4), (np.float64, 1e15)])
@pytest.mark.parametrize("fn,cls,n", [(W.u2_matrix_from_flat, "U2", 2), (W.u3_matrix_from_flat, "U3", 3),
                                      (W.tavlo_rot_matrix_from_flat, "Rot", 3),
                                      (W.tavlo_crot_matrix_from_flat, "CRot", 3)])
def test_packed_builders_keep_the_bits_of_a_large_angle(fn, cls, n, real, big):
    # e^{i(phi+lamda)} and e^{-i(phi+omega)/2} from the sum of the angles lost the smaller angle's bits
    # (U3 at phi = 1e15 off by 0.02, at 1e4 in float32 by 3e-4)
    from tests.qnn.vqc.common.test_gate_forms import angles_reference
    dtype = jnp.complex64 if real == np.float32 else jnp.complex128
    for k in range(n):
        angles = np.array([0.3, -0.7, 1.1][:n], dtype=real)
        angles[k] = big
        want, _ = angles_reference(cls, angles.astype(np.float64), False)
        got = np.asarray(fn(jnp.asarray(angles), dtype))
        np.testing.assert_allclose(got, want, rtol=0, atol=3e-6 if real == np.float32 else 1e-12, err_msg=f"angle {k}")
