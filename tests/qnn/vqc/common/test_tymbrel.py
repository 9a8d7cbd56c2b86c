"""Gate matrices: fixed matrices and tables against closed forms, builders against closed forms and
their gradients against finite differences."""
import numpy as np
import pytest
import scipy.linalg

from pytavlo.dtype import kbfloat16, kcomplex64, kcomplex128, kfloat32, kfloat64
from pytavlo.qnn.vqc.common import tymbrel as tb
from pytavlo.tensor import QTensor, to_tensor
from tests.gradcheck import check_grad

h = 1 / np.sqrt(2)
X = np.array([[0, 1], [1, 0]])
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1, -1])
I2 = np.eye(2)

FIXED = {
    "identity": I2, "paulix": X, "X": X, "pauliy": Y, "Y": Y, "pauliz": Z, "Z": Z,
    "hadamard": [[h, h], [h, -h]], "s": np.diag([1, 1j]), "sdg": np.diag([1, -1j]),
    "t": np.diag([1, np.exp(1j * np.pi / 4)]), "tdg": np.diag([1, np.exp(-1j * np.pi / 4)]),
    "sx": 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]),
    "shadamard": [[np.cos(np.pi / 8), -np.sin(np.pi / 8)], [np.sin(np.pi / 8), np.cos(np.pi / 8)]],
    "x1": scipy.linalg.expm(-0.25j * np.pi * X), "y1": scipy.linalg.expm(-0.25j * np.pi * Y),
    "z1": scipy.linalg.expm(-0.25j * np.pi * Z),
    "cnot": scipy.linalg.block_diag(I2, X), "cz": np.diag([1, 1, 1, -1]), "cy": scipy.linalg.block_diag(I2, Y),
    "ch": scipy.linalg.block_diag(I2, [[h, h], [h, -h]]), "swap": np.eye(4)[[0, 2, 1, 3]],
    "iswap": [[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]],
    "sswap": scipy.linalg.sqrtm(np.eye(4)[[0, 2, 1, 3]]),
    "toffoli": scipy.linalg.block_diag(np.eye(6), X),
    "cswap": scipy.linalg.block_diag(np.eye(4), np.eye(4)[[0, 2, 1, 3]]),
    "ccz": np.diag([1] * 7 + [-1]),
}


@pytest.mark.parametrize("name", sorted(FIXED))
@pytest.mark.parametrize("prec,cdt,tol", [(kfloat32, kcomplex64, 1e-6), (kfloat64, kcomplex128, 1e-14)])
def test_fixed_matrices(name, prec, cdt, tol):
    fn = getattr(tb, name + "_matrix")
    m = fn(prec)
    assert m.dtype == cdt
    np.testing.assert_allclose(m.to_numpy(), np.asarray(FIXED[name], dtype=np.complex128), atol=tol)
    # a new tensor every call
    again = fn(dtype=prec)
    again[0, 0] = 7.0
    assert fn(prec).to_numpy()[0, 0] != 7.0


def test_fixed_matrix_precisions_and_refusals():
    assert tb.s_matrix(kbfloat16).dtype == kcomplex64
    with pytest.raises(AssertionError, match="not valid float dtype"):
        tb.t_matrix(kcomplex64)
    # z1's real parts come from SQRT2 / 2
    assert tb.z1_matrix(kfloat64).to_numpy()[0, 0].real == tb.SQRT2 / 2


def test_tables():
    names = [k for k, _, _ in tb._TABLE_KEYS]
    assert len(names) == 54 and len(set(names)) == 54
    for key, fname, builder in tb._TABLE_KEYS:
        f = tb.float_mat_dict(key)
        d = tb.double_mat_dict(name=key)
        if builder:
            assert f is d is getattr(tb, fname)
        else:
            assert f.dtype == kcomplex64 and d.dtype == kcomplex128
            np.testing.assert_allclose(f.to_numpy(), d.to_numpy(), atol=1e-6)
    assert tb.float_mat_dict("cr") is tb.float_mat_dict("cu1") is tb.cu1_matrix
    a, b = tb.float_mat_dict("i"), tb.float_mat_dict("I")
    assert a is not b and np.array_equal(a.to_numpy(), b.to_numpy())
    for bad in ("ccz", "ch", "x", "CNOT", "RX", "h"):
        with pytest.raises(KeyError):
            tb.float_mat_dict(bad)

    class S(str):
        pass

    for bad in (None, 5, b"cnot", S("cnot")):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type \\(expected str"):
            tb.double_mat_dict(bad)


def test_a_rebound_function_is_seen_by_the_next_lookup(monkeypatch):
    monkeypatch.setattr(tb, "hadamard_matrix", lambda dtype: "rebound")
    assert tb.float_mat_dict("hadamard") == "rebound"


# ---- builders ----------------------------------------------------------------------------------
def _rot(phi, theta, omega):
    rz = lambda a: np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])  # noqa: E731
    ry = scipy.linalg.expm(-0.5j * theta * Y)
    return rz(omega) @ ry @ rz(phi)


def _u3(theta, phi, lam):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -np.exp(1j * lam) * s], [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]])


def _exc(theta, size, i, j):
    m = np.eye(size, dtype=complex)
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    m[i, i] = m[j, j] = c
    m[i, j], m[j, i] = -s, s
    return m


def _ctrl(u):
    return scipy.linalg.block_diag(I2, u)


def _pauli_rot(p, theta):
    return scipy.linalg.expm(-0.5j * theta * p)


ONE_ANGLE = {
    "rx": lambda t: _pauli_rot(X, t), "ry": lambda t: _pauli_rot(Y, t), "rz": lambda t: _pauli_rot(Z, t),
    "crx": lambda t: _ctrl(_pauli_rot(X, t)), "cry": lambda t: _ctrl(_pauli_rot(Y, t)),
    "crz": lambda t: _ctrl(_pauli_rot(Z, t)),
    "u1": lambda t: np.diag([1, np.exp(1j * t)]), "phaseshift": lambda t: np.diag([1, np.exp(1j * t)]),
    "cu1": lambda t: np.diag([1, 1, 1, np.exp(1j * t)]),
    "controlledphaseshift": lambda t: np.diag([1, 1, 1, np.exp(1j * t)]),
    "rxx": lambda t: _pauli_rot(np.kron(X, X), t), "isingxx": lambda t: _pauli_rot(np.kron(X, X), t),
    "ryy": lambda t: _pauli_rot(np.kron(Y, Y), t), "isingyy": lambda t: _pauli_rot(np.kron(Y, Y), t),
    "rzz": lambda t: _pauli_rot(np.kron(Z, Z), t), "isingzz": lambda t: _pauli_rot(np.kron(Z, Z), t),
    "rzx": lambda t: _pauli_rot(np.kron(Z, X), t),
    "isingxy": lambda t: scipy.linalg.expm(0.25j * t * (np.kron(X, X) + np.kron(Y, Y))),
    "single_excitation": lambda t: _exc(t, 4, 1, 2),
    "double_excitation": lambda t: _exc(t, 16, 3, 12),
}
THREE_ANGLES = {"rot": _rot, "u3": _u3, "crot": lambda *a: _ctrl(_rot(*a))}
# builders whose single-row result keeps its batch axis under the native backend
KEEPS_AXIS = {"rx", "rz", "ry", "crz"}


def _builder(name):
    return getattr(tb, name + "_matrix")


@pytest.mark.parametrize("name", sorted(ONE_ANGLE))
@pytest.mark.parametrize("np_dt,cdt", [(np.float32, kcomplex64), (np.float64, kcomplex128)])
def test_one_angle_builders(name, np_dt, cdt):
    thetas = np.array([[0.0], [1.234], [-2.5]], dtype=np_dt)
    out = _builder(name)(QTensor(thetas))
    assert out.dtype == cdt
    want = np.stack([ONE_ANGLE[name](float(t)) for t in thetas[:, 0]])
    tol = 1e-6 if np_dt == np.float32 else 1e-12
    np.testing.assert_allclose(out.to_numpy(), want, atol=tol)
    single = _builder(name)(QTensor(thetas[1:2]))
    assert single.shape == ([1] if name in KEEPS_AXIS else []) + list(want.shape[1:])


@pytest.mark.parametrize("name", sorted(THREE_ANGLES))
def test_three_angle_builders(name):
    angles = np.array([[0.3, -1.1, 2.0], [1.7, 0.4, -0.6]])
    out = _builder(name)(QTensor(angles))
    want = np.stack([THREE_ANGLES[name](*row) for row in angles])
    np.testing.assert_allclose(out.to_numpy(), want, atol=1e-12)
    assert _builder(name)(QTensor(angles[:1])).shape == list(want.shape[1:])


def test_u2_and_vector_inputs():
    np.testing.assert_allclose(tb.u2_matrix(QTensor(np.zeros(2, np.float32))).to_numpy(),
                               [[h, -h], [h, h]], atol=1e-7)
    a = np.array([[0.4, -0.9, 5.0]])
    np.testing.assert_allclose(tb.u2_matrix(QTensor(a)).to_numpy(), _u3(np.pi / 2, 0.4, -0.9), atol=1e-12)
    np.testing.assert_allclose(tb.u3_matrix(QTensor(a[0])).to_numpy(), _u3(*a[0]), atol=1e-12)


def test_worked_values():
    np.testing.assert_allclose(tb.rx_matrix(QTensor(np.array([[np.pi]]))).to_numpy()[0], [[0, -1j], [-1j, 0]],
                               atol=1e-15)
    np.testing.assert_allclose(tb.rz_matrix(QTensor(np.array([[np.pi]]))).to_numpy()[0], np.diag([-1j, 1j]), atol=1e-15)
    np.testing.assert_allclose(tb.multirz_matrix(QTensor(np.array([[np.pi]])), 2).to_numpy(),
                               np.diag([-1j, 1j, 1j, -1j]), atol=1e-15)
    np.testing.assert_array_equal(tb.pauli_eigs(3).to_numpy(), [1, -1, -1, 1, -1, 1, 1, -1])
    np.testing.assert_array_equal(tb.pauli_eigs(2.9).to_numpy(), tb.pauli_eigs(2).to_numpy())
    m = tb.crot_matrix(QTensor(np.array([[0.0, 0.7, 0.0, 9.0]])))
    np.testing.assert_allclose(m.to_numpy(), tb.cry_matrix(QTensor(np.array([[0.7]]))).to_numpy(), atol=1e-12)


def test_multirz_rows_and_pauli_eigs_errors():
    thetas = np.array([[0.3], [1.0], [-2.0]])
    out = tb.multirz_matrix(QTensor(thetas), 2)
    assert out.shape == [3, 4, 4]
    lam = np.array([1, -1, -1, 1])
    for b in range(3):
        np.testing.assert_allclose(out.to_numpy()[b], np.diag(np.exp(-0.5j * thetas[b, 0] * lam)), atol=1e-12)
    for shape in ([1, 1], [1], []):
        assert tb.multirz_matrix(QTensor(np.full(shape, 0.2)), 1).shape == [2, 2]
    for n in (0, -3):
        with pytest.raises(ValueError, match="at least one wire"):
            tb.pauli_eigs(n)
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
        tb.pauli_eigs("2")
    with pytest.raises(TypeError, match="Argument 'n_wires' has incorrect type"):
        tb.multirz_matrix(QTensor(thetas), "2")


def test_rx_entry_derivative():
    p = QTensor(np.array([[0.8]], np.float32))
    p.requires_grad = True
    tb.rx_matrix(p)[0, 0, 0].real().backward()
    np.testing.assert_allclose(p.grad.to_numpy(), [[-np.sin(0.4) / 2]], rtol=1e-5)


BUILDER_ARGS = [(n, 1) for n in sorted(ONE_ANGLE)] + [(n, 3) for n in sorted(THREE_ANGLES)] + [("u2", 2)]


@pytest.mark.parametrize("name,k", BUILDER_ARGS)
def test_builder_gradients_against_finite_differences(name, k):
    rng = np.random.default_rng(len(name))
    params = rng.uniform(-3, 3, size=(2, k))
    check_grad(lambda p: _builder(name)(to_tensor(p)).data, [params])


def test_multirz_gradient_against_finite_differences():
    check_grad(lambda p: tb.multirz_matrix(to_tensor(p), 3).data, [np.array([[0.7], [-1.3]])])


def test_basic_state_projector():
    m = tb.basic_state_projector_matrix(QTensor(np.array([[1, 0, 1]])))
    arr = m.to_numpy()
    assert arr.shape == (1, 8, 8) and arr[0, 5, 5] == 1 and arr.sum() == 1
    assert m.dtype == QTensor(np.array([[1, 0, 1]])).dtype
    with pytest.raises(ValueError):
        tb.basic_state_projector_matrix(QTensor(np.array([[1.0, 0.0]])))


# ---- the core's rotation builder behind the rotation, phase and controlled-rotation matrices -------
def _expm_rot(P, t):
    return scipy.linalg.expm(-0.5j * t * P)


_PX = np.array([[0, 1], [1, 0]], dtype=complex)
_PY = np.array([[0, -1j], [1j, 0]])
_PZ = np.diag([1.0 + 0j, -1.0])


def _controlled(m):
    out = np.eye(4, dtype=complex)
    out[2:, 2:] = m
    return out


@pytest.mark.parametrize("builder,ref", [
    ("rx_matrix", lambda t: _expm_rot(_PX, t)), ("ry_matrix", lambda t: _expm_rot(_PY, t)),
    ("rz_matrix", lambda t: _expm_rot(_PZ, t)), ("u1_matrix", lambda t: np.diag([1, np.exp(1j * t)])),
    ("phaseshift_matrix", lambda t: np.diag([1, np.exp(1j * t)])),
    ("crx_matrix", lambda t: _controlled(_expm_rot(_PX, t))), ("cry_matrix", lambda t: _controlled(_expm_rot(_PY, t))),
    ("crz_matrix", lambda t: _controlled(_expm_rot(_PZ, t))),
    ("cu1_matrix", lambda t: _controlled(np.diag([1, np.exp(1j * t)]))),
    ("controlledphaseshift_matrix", lambda t: _controlled(np.diag([1, np.exp(1j * t)]))),
])
@pytest.mark.parametrize("dtype,tol", [(np.float32, 1e-6), (np.float64, 1e-13)])
def test_native_rotation_builders_match_the_closed_forms_and_differentiate(builder, ref, dtype, tol):
    fn = getattr(tb, builder)
    angles = np.array([[0.3], [-1.7], [2.9]], dtype)
    got = fn(QTensor(angles)).to_numpy()
    want = np.stack([ref(float(t)) for t in angles[:, 0]])
    assert got.dtype == (np.complex64 if dtype == np.float32 else np.complex128)
    np.testing.assert_allclose(got, want, atol=tol)
    one = fn(QTensor(angles[:1])).to_numpy()
    np.testing.assert_allclose(one.reshape(want[0].shape), want[0], atol=tol)  # one row: squeezed or not, same entries
    if dtype == np.float64:
        check_grad(lambda a: fn(to_tensor(a)).data, [angles])
