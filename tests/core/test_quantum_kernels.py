"""The rotation, CNOT, one-qubit-gate and Pauli-expectation kernels of the core."""
import numpy as np
import pytest

from pytavlo import _core
from tests.gradcheck import check_grad

ad = _core.tavlo.autograd
tv = _core.tavlo
CT = _core.Tensor

_X = np.array([[0, 1], [1, 0]], dtype=complex)


def _rot(kind, t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return {"x": np.array([[c, -1j * s], [-1j * s, c]]), "y": np.array([[c, -s], [s, c]]),
            "z": np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])}[kind]


def _dense(n, m, target, ctrls=()):
    """The dense operator of a 2x2 gate on `target` active where all `ctrls` are 1."""
    dim = 2 ** n
    out = np.zeros((dim, dim), complex)
    for j in range(dim):
        bits = [(j >> (n - 1 - w)) & 1 for w in range(n)]
        if not all(bits[c] for c in ctrls):
            out[j, j] = 1
            continue
        b = bits[target]
        for nb in (0, 1):
            i = j ^ ((b ^ nb) << (n - 1 - target))
            out[i, j] += m[nb, b]
    return out


def _state(n, batch, dtype=np.complex128, seed=0):
    rng = np.random.default_rng(seed)
    psi = rng.standard_normal((batch, 2 ** n)) + 1j * rng.standard_normal((batch, 2 ** n))
    psi /= np.linalg.norm(psi, axis=1, keepdims=True)
    return psi.astype(dtype)


def _ct(a):
    return CT(np.ascontiguousarray(a), None, -1)


def _run(fn, psi, n, *args):
    return np.array(fn(_ct(psi.reshape((psi.shape[0],) + (2,) * n)), *args)).reshape(psi.shape[0], -1)


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 1e-6), (np.complex128, 1e-12)])
@pytest.mark.parametrize("kind,core,ctrls", [
    ("x", "bs_1p_rx_forward", []), ("y", "bs_1p_ry_forward", []), ("z", "bs_1p_rz_forward", []),
    ("x", "bs_1p_rx_forward", [0]), ("y", "bs_1p_ry_forward", [3, 0]), ("z", "bs_1p_rz_forward", [2]),
])
def test_rotations_match_dense_and_the_generic_road_and_undo(kind, core, ctrls, dtype, tol):
    n, t, target = 4, 0.83, 1
    psi = _state(n, 3, dtype)
    fn = getattr(ad, core)
    angle = _ct(np.array([t], np.float32))
    got = _run(fn, psi, n, angle, target, ctrls)
    t32 = float(np.float32(t))
    want = psi @ _dense(n, _rot(kind, t32), target, ctrls).T
    np.testing.assert_allclose(got, want, atol=10 * tol)
    generic = _run(tv.qapply, psi, n, _ct(_rot(kind, t32).astype(dtype)), [target], ctrls)
    np.testing.assert_allclose(got, generic, atol=10 * tol)
    back = _run(fn, got.astype(dtype), n, _ct(np.array([-t], np.float32)), target, ctrls)
    np.testing.assert_allclose(back, psi, atol=tol)


@pytest.mark.parametrize("core", ["bs_1p_rx_forward", "bs_1p_ry_forward", "bs_1p_rz_forward"])
@pytest.mark.parametrize("ctrls", [[], [2]])
def test_rotation_gradients(core, ctrls):
    psi = _state(3, 2).reshape(2, 2, 2, 2)
    check_grad(lambda s, a: getattr(ad, core)(s, a, 0, ctrls), [psi, np.array([0.4])])
    # one angle per batch row
    check_grad(lambda s, a: getattr(ad, core)(s, a, 1, ctrls), [psi, np.array([0.4, -1.1])])


@pytest.mark.parametrize("core,kind", [("bs_1p_fused_crx_forward", "x"), ("bs_1p_fused_cry_forward", "y"),
                                       ("bs_1p_fused_linear_crz_forward", "z")])
def test_fused_rotations(core, kind):
    n = 4
    psi = _state(n, 2)
    thetas, targets, ctrls = [0.3, -0.7, 1.2], [1, 2, 3], [0, 1, 2]
    got = _run(getattr(ad, core), psi, n, _ct(np.array(thetas)), targets, ctrls)
    want = psi.T
    for t, w, c in zip(thetas, targets, ctrls, strict=False):
        want = _dense(n, _rot(kind, t), w, [c]) @ want
    np.testing.assert_allclose(got, want.T, atol=1e-12)
    check_grad(lambda s, a: getattr(ad, core)(s, a, targets, ctrls), [psi.reshape((2,) + (2,) * n), np.array(thetas)])
    check_grad(lambda s, a: getattr(ad, core)(s, a, [0, 1], []), [psi.reshape((2,) + (2,) * n), np.array([0.2, 0.9])])
    with pytest.raises(ValueError, match="one per target"):
        getattr(ad, core)(_ct(psi.reshape((2,) + (2,) * n)), _ct(np.array(thetas)), targets, [0])
    with pytest.raises(ValueError, match="angle"):
        getattr(ad, core)(_ct(psi.reshape((2,) + (2,) * n)), _ct(np.array([0.1])), targets, ctrls)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_cnots_and_one_qubit_gate(dtype):
    n = 3
    psi = _state(n, 2, dtype)
    got = _run(ad.cnot_forward, psi, n, 1, [0])
    np.testing.assert_allclose(got, psi @ _dense(n, _X, 1, [0]).T, atol=1e-6)
    np.testing.assert_allclose(_run(ad.cnot_forward, got, n, 1, [0]), psi, atol=1e-7)
    fused = _run(ad.bs_fused_cnot_forward, psi, n, [1, 2, 0], [0, 1, 2])
    want = _dense(n, _X, 0, [2]) @ _dense(n, _X, 2, [1]) @ _dense(n, _X, 1, [0])
    np.testing.assert_allclose(fused, psi @ want.T, atol=1e-6)
    u = _rot("y", 0.3) @ _rot("z", 1.1)
    for gate in (u, u[None]):
        out = _run(ad.apply_1q_gate_forward, psi, n, _ct(gate.astype(dtype)), 2, [])
        np.testing.assert_allclose(out, psi @ _dense(n, u, 2).T, atol=1e-6)


def test_cnot_and_gate_gradients():
    psi = _state(3, 2).reshape(2, 2, 2, 2)
    check_grad(lambda s: ad.cnot_forward(s, 2, [0]), [psi])
    check_grad(lambda s: ad.bs_fused_cnot_forward(s, [1, 2], [0, 1]), [psi])
    u = _rot("x", 0.5)
    check_grad(lambda s, g: ad.apply_1q_gate_forward(s, g, 1, [2]), [psi, u])


_LETTERS = "IXYZ"


@pytest.mark.parametrize("n", [1, 3, 6, 10])
@pytest.mark.parametrize("dtype,tol", [(np.complex64, 2e-5), (np.complex128, 1e-12)])
def test_expval_pauli_matches_dense_words(n, dtype, tol):
    rng = np.random.default_rng(n)
    psi = _state(n, 3, dtype, seed=n)
    for _ in range(4):
        k = int(rng.integers(1, n + 1))
        wires = [int(w) for w in rng.permutation(n)[:k]]
        letters = [_LETTERS[int(i)] for i in rng.integers(0, 4, size=k)]
        if all(letter == "I" for letter in letters):
            letters[0] = "Y"
        coeff = float(rng.uniform(-2, 2))
        got = np.array(ad.expval_pauli(_ct(psi), letters, wires, coeff))
        dense = np.ones(1)
        facs = {"I": np.eye(2), "X": _X, "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0])}
        ops = [np.eye(2)] * n
        for letter, w in zip(letters, wires, strict=False):
            ops[w] = facs[letter]
        for o in ops:
            dense = np.kron(dense, o)
        want = coeff * np.real(np.einsum("bi,ij,bj->b", psi.conj().astype(complex), dense, psi))
        assert got.shape == (3, 1)
        assert got.dtype == (np.float32 if dtype == np.complex64 else np.float64)
        np.testing.assert_allclose(got[:, 0], want, atol=tol * 10, rtol=tol)


def test_expval_pauli_large_state_and_lower_case():
    psi = _state(15, 1)
    got = np.array(ad.expval_pauli(_ct(psi), ["z", "x"], [0, 14], 1.0))
    z0x = psi.reshape(2, 2 ** 13, 2)
    want = np.sum(np.conj(z0x[0]) * z0x[0][:, ::-1]) - np.sum(np.conj(z0x[1]) * z0x[1][:, ::-1])
    np.testing.assert_allclose(got[0, 0], np.real(want), atol=1e-12)


def test_expval_pauli_gradient_and_errors():
    psi = _state(3, 2)
    check_grad(lambda s: ad.expval_pauli(s, ["Y", "Z", "X"], [2, 0, 1], 0.7), [psi])
    check_grad(lambda s: ad.expval_pauli(s, ["X"], [1], -1.5), [psi.reshape(2, 2, 2, 2)])
    s = _ct(psi)
    for letters, wires, msg in [(["Q"], [0], "unknown Pauli letter"), (["XX"], [0], "unknown Pauli letter"),
                                (["X"], [3], "out of range"), (["X", "Z"], [1, 1], "repeated"),
                                (["X"], [0, 1], "letter")]:
        with pytest.raises(ValueError, match=msg):
            ad.expval_pauli(s, letters, wires, 1.0)
    with pytest.raises(TypeError):
        ad.expval_pauli(_ct(psi.real.copy()), ["X"], [0], 1.0)
    with pytest.raises(ValueError, match="2\\*\\*n"):
        ad.expval_pauli(_ct(np.ones((2, 3), complex)), ["X"], [0], 1.0)


def test_copy_to_device_is_a_recorded_copy():
    a = np.array([1.0, 2.0])
    check_grad(lambda t: ad.copy_to_device(t, 0), [a])
    with pytest.raises(ValueError, match="invalid device code 5"):
        ad.copy_to_device(_ct(a), 5)


# ---- the adjoint sweep of the core -----------------------------------------------------------------------
def _rx_and_derivative(a):
    c, s = np.cos(a / 2), np.sin(a / 2)
    return _rot("x", a), np.array([[-s / 2, -0.5j * c], [-0.5j * c, -s / 2]])


@pytest.mark.parametrize("a", [0.4, 1.3])
def test_adjoint_jacobian_adds_the_ops_of_one_column(a):
    """RX(a) twice on |0>, <Z> = cos 2a: both ops name column 0, whose value is the sum."""
    m, d = _rx_and_derivative(a)
    psi = np.array([[1, 0]], complex) @ (m @ m).T
    ket = CT(np.ascontiguousarray(psi), None, -1)
    bra = CT(np.ascontiguousarray(psi * np.array([1, -1])), None, -1)
    op = (CT(m.copy(), None, -1), False, [0], [], False, CT(d.copy(), None, -1), 0)
    jac = np.asarray(tv.adjoint_jacobian(ket, [bra], [op, op], 1))
    assert jac.shape == (1, 1, 1)
    assert jac[0, 0, 0] == pytest.approx(-2 * np.sin(2 * a), abs=1e-12)
    # a gate of several parameters: its derivatives and columns as lists
    op2 = (CT(m.copy(), None, -1), False, [0], [], False, [CT(d.copy(), None, -1), CT(d.copy(), None, -1)], [0, 1])
    jac2 = np.asarray(tv.adjoint_jacobian(ket, [bra], [op2], 2))
    np.testing.assert_allclose(jac2[0, 0], [-np.sin(2 * a), -np.sin(2 * a)], atol=1e-12)


@pytest.mark.parametrize("rows", [1, 3])
def test_an_empty_op_list_sweeps_and_replays_nothing(rows):
    # a circuit whose history holds none of the recorded gates: the state as it is, no columns
    psi = np.random.default_rng(rows).standard_normal((rows, 2, 2, 2, 2)) + 0j
    state = CT(np.ascontiguousarray(psi), None, -1)
    np.testing.assert_array_equal(np.asarray(tv._adjoint_replay_(state, [])), psi)
    jac = np.asarray(tv.adjoint_jacobian(state, [CT(np.ascontiguousarray(psi), None, -1)], [], 0))
    assert jac.shape == (rows, 1, 0)


def test_adjoint_jacobian_leaves_its_bras_and_sweeps_a_repeated_bra_once():
    m, d = _rx_and_derivative(0.7)
    psi = np.array([[1, 0]], complex) @ m.T
    given = np.ascontiguousarray(psi * np.array([1, -1]))
    ket, bra = CT(np.ascontiguousarray(psi), None, -1), CT(given.copy(), None, -1)
    op = (CT(m.copy(), None, -1), False, [0], [], False, CT(d.copy(), None, -1), 0)
    jac = np.asarray(tv.adjoint_jacobian(ket, [bra, bra], [op], 1))
    np.testing.assert_allclose(jac[0, :, 0], [-np.sin(0.7)] * 2, atol=1e-12)
    np.testing.assert_array_equal(np.asarray(bra), given)
    with pytest.raises(ValueError, match="fills no column"):
        tv.adjoint_jacobian(ket, [bra], [(CT(m.copy(), None, -1), False, [0], [], False, None, 0)], 1)


def _on_wire(psi, m, w, n):
    """m [2, 2] (or [rows, 2, 2], one per row) on wire w of the rows of psi [rows, 2 ** n]."""
    s = psi.reshape((psi.shape[0],) + (2,) * n)
    if m.ndim == 2:
        m = np.broadcast_to(m, (psi.shape[0], 2, 2))
    s = np.moveaxis(np.einsum("rij,rj...->ri...", m, np.moveaxis(s, w + 1, 1)), 1, w + 1)
    return s.reshape(psi.shape)


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 1e-5), (np.complex128, 1e-12)])
@pytest.mark.parametrize("n,rows,per_row,wires", [
    (5, 3, True, range(5)), (5, 1, False, range(5)),  # every run length, the short ones pair by pair
    (16, 1, False, [0, 9, 15]),                         # one row split over threads in chunks
])
def test_adjoint_derivative_products_on_every_wire(n, rows, per_row, wires, dtype, tol):
    """An identity op with a derivative D on wire w: column 0 is 2 Re <b_j| D k> per row and bra."""
    rng = np.random.default_rng(n + rows)
    ket = _state(n, rows, dtype, seed=1)
    bras = [_state(n, rows, dtype, seed=2 + j) for j in range(3)]
    shape = (rows,) + (2,) * n
    for w in wires:
        d = rng.standard_normal((rows, 2, 2) if per_row else (2, 2)) + 1j * rng.standard_normal(
            (rows, 2, 2) if per_row else (2, 2))
        op = (_ct(np.eye(2, dtype=dtype)), False, [w], [], False, _ct(d.astype(dtype)), 0)
        jac = np.asarray(tv.adjoint_jacobian(_ct(ket.reshape(shape)), [_ct(b.reshape(shape)) for b in bras], [op], 1))
        dk = _on_wire(ket.astype(np.complex128), d, w, n)
        want = np.array([[2 * np.vdot(b[r].astype(np.complex128), dk[r]).real for b in bras] for r in range(rows)])
        np.testing.assert_allclose(jac[:, :, 0], want, atol=tol * 10, rtol=tol)


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 1e-5), (np.complex128, 1e-12)])
@pytest.mark.parametrize("form", ["plain", "conjugated", "transposed", "diag"])
def test_sweep_matrices_of_every_layout(form, dtype, tol):
    """The fused replay and sweep read a matrix (and derivative) given as a contiguous block, a lazily
    conjugated or a transposed view, or a per-row diagonal, as the same operator."""
    n, rows = 3, 2
    rng = np.random.default_rng(7)
    m = rng.standard_normal((rows, 2, 2)) + 1j * rng.standard_normal((rows, 2, 2))
    d = rng.standard_normal((rows, 2, 2)) + 1j * rng.standard_normal((rows, 2, 2))
    if form == "diag":
        m = m * np.eye(2)

    def given(a, diag=False):
        if diag:
            return _ct(np.ascontiguousarray(np.diagonal(a, axis1=1, axis2=2)).astype(dtype))
        if form == "conjugated":
            return ad.conj(_ct(np.conj(a).astype(dtype)))
        if form == "transposed":
            return ad.permute(_ct(np.ascontiguousarray(np.swapaxes(a, 1, 2)).astype(dtype)), [0, 2, 1])
        return _ct(a.astype(dtype))

    a, b = m.astype(dtype).astype(complex), d.astype(dtype).astype(complex)
    psi = _state(n, rows, dtype, seed=3)
    shape = (rows,) + (2,) * n
    op = (given(m, form == "diag"), form == "diag", [1], [], False, given(d), 0)
    out = np.asarray(tv._adjoint_replay_(_ct(psi.reshape(shape).copy()), [op[:5] + (None, -1)]))
    np.testing.assert_allclose(out.reshape(rows, -1), _on_wire(psi.astype(complex), a, 1, n), atol=tol * 10)
    bra = _state(n, rows, dtype, seed=4)
    jac = np.asarray(tv.adjoint_jacobian(_ct(psi.reshape(shape)), [_ct(bra.reshape(shape))], [op], 1))
    # the ket taken back through U^H: 2 Re <bra| D U^H ket>
    dk = _on_wire(_on_wire(psi.astype(complex), np.conj(np.swapaxes(a, 1, 2)), 1, n), b, 1, n)
    want = [2 * np.vdot(bra[r].astype(complex), dk[r]).real for r in range(rows)]
    np.testing.assert_allclose(jac[:, 0, 0], want, atol=tol * 10, rtol=tol * 10)


@pytest.mark.parametrize("rows", [1, 4])  # four rows of a small state are swept on several threads
def test_adjoint_sweep_errors_reach_the_caller(rows):
    n = 3
    ket = _ct(_state(n, rows, seed=4).reshape((rows,) + (2,) * n))
    bra = _ct(_state(n, rows, seed=5).reshape((rows,) + (2,) * n))
    m, d = _rx_and_derivative(0.3)
    good = (_ct(m), False, [1], [], False, _ct(d), 0)
    with pytest.raises(ValueError, match="out of range"):
        tv.adjoint_jacobian(ket, [bra], [good, (_ct(m), False, [n], [], False, _ct(d), 0)], 1)
    with pytest.raises(TypeError, match="dtype"):
        tv.adjoint_jacobian(ket, [bra], [good, (_ct(m.astype(np.complex64)), False, [0], [], False, None, -1)], 1)
    # and the sweep still works on the same inputs afterwards
    assert np.asarray(tv.adjoint_jacobian(ket, [bra], [good], 1)).shape == (rows, 1, 1)


def _random_states(rows, n, count, seed):
    rng = np.random.default_rng(seed)
    return [np.ascontiguousarray(rng.normal(size=(rows,) + (2,) * n) + 1j * rng.normal(size=(rows,) + (2,) * n))
            for _ in range(count)]


def test_adjoint_jacobian_in_place_in_pieces_equals_one_sweep():
    """Three ops (one a two-wire gate, one per batch row) swept in one call against two in-place calls
    over the same ket and bras held as views of one term-major block; the pieces' Jacobians add up and
    the swept states are what the first call's sweep would leave."""
    rows, n = 2, 3
    psi, b0, b1 = _random_states(rows, n, 3, seed=5)
    angles = [0.3, -1.1]
    rx = np.stack([_rx_and_derivative(a)[0] for a in angles])
    drx = np.stack([_rx_and_derivative(a)[1] for a in angles])
    m2 = np.linalg.qr(np.random.default_rng(6).normal(size=(4, 4)) + 0j)[0]
    ry, dry = _rot("y", 0.8), 0.5 * np.array([[-np.sin(0.4), -np.cos(0.4)], [np.cos(0.4), -np.sin(0.4)]])

    def ops():
        return [(CT(rx.copy(), None, -1), False, [1], [], False, CT(drx.copy(), None, -1), 0),
                (CT(m2.copy(), None, -1), False, [2, 0], [], False, None, -1),
                (CT(ry.astype(complex), None, -1), False, [0], [], True, CT(dry.astype(complex), None, -1), 1)]

    want = np.asarray(tv.adjoint_jacobian(CT(psi.copy(), None, -1), [CT(b0.copy(), None, -1), CT(b1.copy(), None, -1)],
                                          ops(), 2))
    ket = CT(psi.copy(), None, -1)
    block = CT(np.ascontiguousarray(np.stack([b0, b1])), None, -1)
    views = [ad.select_1dim(block, 0, j) for j in range(2)]
    o = ops()
    got = np.asarray(tv.adjoint_jacobian(ket, views, o[1:], 2, True))
    got = got + np.asarray(tv.adjoint_jacobian(ket, views, o[:1], 2, True))
    np.testing.assert_allclose(got, want, atol=1e-12)
    # the ket is back at the state before the first op: applying the circuit again gives psi
    k = CT(np.asarray(ket).copy(), None, -1)
    for m, _, w, _, dag, _, _ in o:
        k = tv.qapply(k, m, w, [], dag)
    np.testing.assert_allclose(np.asarray(k), psi, atol=1e-12)
    assert not np.allclose(np.asarray(block)[0], b0)


def test_adjoint_jacobian_in_place_refuses_shared_or_strided_states():
    psi, b = _random_states(1, 2, 2, seed=1)
    m, d = _rx_and_derivative(0.2)
    op = (CT(m.copy(), None, -1), False, [0], [], False, CT(d.copy(), None, -1), 0)
    ket, bra = CT(psi.copy(), None, -1), CT(b.copy(), None, -1)
    with pytest.raises(ValueError, match="overlaps another swept state"):
        tv.adjoint_jacobian(ket, [bra, bra], [op], 1, True)
    with pytest.raises(ValueError, match="overlaps another swept state"):
        tv.adjoint_jacobian(ket, [ket], [op], 1, True)
    strided = ad.permute(CT(np.ascontiguousarray(b.transpose(0, 2, 1)), None, -1), [0, 2, 1])
    with pytest.raises(ValueError, match="must be contiguous"):
        tv.adjoint_jacobian(ket, [strided], [op], 1, True)
    np.testing.assert_array_equal(np.asarray(ket), psi)  # refused before anything is swept


@pytest.mark.parametrize("letters,wires", [(["Y", "Z"], [14, 0]), (["X", "Y", "Z"], [3, 9, 12]), (["Z"], [1])])
def test_expval_pauli_large_state_gradient_is_twice_the_word_on_the_state(letters, wires):
    # 2**15 amplitudes: the forward sums each row in chunks, the backward splits rows into runs
    n, c = 15, 0.6
    psi = _state(n, 2, seed=3)
    x = _ct(psi)
    x.requires_grad = True
    out = ad.expval_pauli(x, letters, wires, c)
    g = np.array([[0.5], [-2.0]])
    ad.backward([out], [CT(g, None, -1)], False, False, [])
    idx = np.arange(2 ** n)
    xmask = sum(1 << (n - 1 - w) for p, w in zip(letters, wires, strict=True) if p in "XY")
    signmask = sum(1 << (n - 1 - w) for p, w in zip(letters, wires, strict=True) if p in "YZ")
    sign = np.where(np.array([bin(i & signmask).count("1") % 2 for i in idx]) == 1, -1.0, 1.0)
    word_psi = (-1j) ** letters.count("Y") * sign * psi[:, idx ^ xmask]
    np.testing.assert_allclose(np.array(out)[:, 0], c * np.real(np.sum(np.conj(psi) * word_psi, axis=1)), atol=1e-12)
    np.testing.assert_allclose(np.array(x.grad), 2 * c * g * word_psi, atol=1e-12)


@pytest.mark.parametrize("n", [3, 15])
def test_expval_pauli_sums_equal_the_words_one_by_one(n):
    # 2**15 amplitudes: rows split into runs and blocks of the low bits, the words' gradients added
    words = [(["Y", "Z"], [n - 1, 0], 0.6, 0), (["X", "Y", "Z"], [1, 0, n - 1], -1.2, 1), (["Z"], [1], 2.0, 0),
             (["X"], [n - 1], 0.3, 2)]
    psi = _state(n, 2, seed=4)
    g = np.array([[0.5, 1.0, -1.0], [-2.0, 0.25, 3.0]])
    x = _ct(psi)
    x.requires_grad = True
    out = ad.expval_pauli_sums(x, [w[0] for w in words], [w[1] for w in words], [w[2] for w in words],
                               [w[3] for w in words], 3)
    ad.backward([out], [CT(g, None, -1)], False, False, [])
    y = _ct(psi)
    y.requires_grad = True
    want = np.zeros((2, 3))
    for letters, wires, c, o in words:
        v = ad.expval_pauli(y, letters, wires, c)
        want[:, o] += np.array(v)[:, 0]
        ad.backward([v], [CT(g[:, o:o + 1].copy(), None, -1)], False, False, [])
    np.testing.assert_allclose(np.array(out), want, atol=1e-12)
    np.testing.assert_allclose(np.array(x.grad), np.array(y.grad), atol=1e-12)
    bras = tv._pauli_weighted_sum(_ct(psi), [w[0] for w in words], [w[1] for w in words], [w[2] for w in words],
                                  [w[3] for w in words], CT(g, None, -1))
    np.testing.assert_allclose(np.array(bras), np.array(y.grad) / 2, atol=1e-12)


def test_expval_pauli_sums_of_no_words_have_no_gradient():
    # no word: the outputs are zeros and so is the state's gradient, none of it left unwritten
    n = 15
    psi = _state(n, 2, seed=5)
    x = _ct(psi)
    x.requires_grad = True
    out = ad.expval_pauli_sums(x, [], [], [], [], 2)
    freed = _ct(psi)  # a block of the gradient's size, written and freed just before the backward
    del freed
    ad.backward([out], [CT(np.ones((2, 2)), None, -1)], False, False, [])
    np.testing.assert_array_equal(np.array(out), 0)
    np.testing.assert_array_equal(np.array(x.grad), 0)


def _pauli_word_state(psi, letters, wires, n):
    """P psi for the Pauli word `letters` on `wires`, rows of psi [rows, 2**n], densely."""
    idx = np.arange(2 ** n)
    xmask = sum(1 << (n - 1 - w) for p, w in zip(letters, wires, strict=True) if p in "XY")
    signmask = sum(1 << (n - 1 - w) for p, w in zip(letters, wires, strict=True) if p in "YZ")
    sign = np.where(np.array([bin(i & signmask).count("1") % 2 for i in idx]) == 1, -1.0, 1.0)
    return (-1j) ** letters.count("Y") * sign * psi[:, idx ^ xmask]


def _straddling_words(n):
    """Z words whose signs lie both within a block of 64 amplitudes and above it (the highest and the
    lowest wires), two of them sharing their bits above the block, and one wire's word given twice."""
    if n < 3:
        return [(["Z"] * n, list(range(n))[::-1], 0.25, 4)]
    return [(["Z", "Z"], [0, n - 1], 0.8, 4), (["Z", "Z"], [n - 2, 0], -0.45, 2), (["Z"], [n - 1], 1.1, 4)]


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 2e-6), (np.complex128, 1e-13)])
@pytest.mark.parametrize("n,mixed", [(1, False), (2, True), (5, False), (7, True), (13, False), (13, True)])
def test_pauli_weighted_sum_of_diagonal_words_in_one_pass(n, mixed, dtype, tol):
    """Words of Z and I only (one wire, several, I among them, on the lowest and highest bits, a word
    of identities) go through the state in one pass, the others are added after them: the weighted sum
    equals the words' states added densely, per-row weights, an output no word measures, words
    out of output order."""
    rng = np.random.default_rng(n)
    words = [(["Z"], [w], 0.7 - 0.2 * w, w % 3) for w in range(n)]
    words += [(["Z", "I", "Z"][:min(n, 3)], list(range(min(n, 3)))[::-1], -1.3, 1), (["I"], [n - 1], 0.4, 0)]
    words += _straddling_words(n)
    if mixed:
        words.insert(1, (["X", "Z"][:min(n, 2)], [n - 1, 0][:min(n, 2)], 0.9, 2))
        words.append((["Y"], [0], -0.6, 3))
    n_out = 5
    rows = 3
    psi = _state(n, rows, dtype, seed=n)
    g = rng.uniform(-2, 2, (rows, n_out))
    got = np.asarray(tv._pauli_weighted_sum(_ct(psi), [w[0] for w in words], [w[1] for w in words],
                                            [w[2] for w in words], [w[3] for w in words], CT(g, None, -1)))
    want = np.zeros((rows, 2 ** n), complex)
    for letters, wires, c, o in words:
        want += c * g[:, o:o + 1] * _pauli_word_state(psi.astype(complex), letters, wires, n)
    assert got.dtype == dtype
    np.testing.assert_allclose(got.reshape(rows, -1), want, atol=tol * 10, rtol=tol)


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 1e-6), (np.complex128, 1e-13)])
@pytest.mark.parametrize("n,rows,mixed", [(1, 1, False), (3, 2, True), (6, 1, False), (8, 3, True), (12, 2, False),
                                          (15, 2, True)])
def test_expval_pauli_sums_of_diagonal_words_in_one_pass(n, rows, mixed, dtype, tol):
    """Words of Z and I only (every wire alone, several wires on the bits within a block of 64
    amplitudes and above it, identities, a word of identities, several words on one output) are
    measured together in one pass over each row, the others (X and Y letters, phases) word by word:
    the values equal a dense reference and the words one by one, and rows beside the measured ones
    (NaN here) are never read. 2**15 amplitudes: rows summed in chunks."""
    words = [(["Z"], [w], 0.7 - 0.1 * w, w % 3) for w in range(n)]
    words += [(["Z", "I", "Z"][:min(n, 3)], list(range(min(n, 3)))[::-1], -1.3, 1), (["I"], [n - 1], 0.4, 0)]
    words += _straddling_words(n)
    if mixed:
        words.insert(1, (["X", "Z"][:min(n, 2)], [n - 1, 0][:min(n, 2)], 0.9, 2))
        words.append((["Y", "Z"][:min(n, 2)], [0, n - 1][:min(n, 2)], -0.6, 3))
    n_out = 5
    psi = _state(n, rows, dtype, seed=n)
    padded = np.full((rows + 2, 2 ** n), np.nan, dtype)  # a sentinel row on each side
    padded[1:-1] = psi
    x = ad.narrow(_ct(padded), 0, 1, rows)
    args = ([w[0] for w in words], [w[1] for w in words], [w[2] for w in words], [w[3] for w in words], n_out)
    got = np.asarray(ad.expval_pauli_sums(x, *args))
    want = np.zeros((rows, n_out))
    one_by_one = np.zeros((rows, n_out))
    for letters, wires, c, o in words:
        word_psi = _pauli_word_state(psi.astype(complex), letters, wires, n)
        want[:, o] += c * np.real(np.sum(np.conj(psi.astype(complex)) * word_psi, axis=1))
        one_by_one[:, o] += np.asarray(ad.expval_pauli(_ct(psi), letters, wires, c))[:, 0]
    assert got.dtype == (np.float32 if dtype == np.complex64 else np.float64) and got.shape == (rows, n_out)
    np.testing.assert_allclose(got, want, atol=tol * 10, rtol=tol)
    np.testing.assert_allclose(got, one_by_one, atol=tol * 10, rtol=tol)
    # the state's gradient (the diagonal words in one pass too): 2 c g P psi summed densely
    g = np.random.default_rng(n).uniform(-2, 2, (rows, n_out))
    leaf = _ct(psi)
    leaf.requires_grad = True
    ad.backward([ad.expval_pauli_sums(leaf, *args)], [CT(g, None, -1)], False, False, [])
    bra = np.zeros((rows, 2 ** n), complex)
    for letters, wires, c, o in words:
        bra += 2 * c * g[:, o:o + 1] * _pauli_word_state(psi.astype(complex), letters, wires, n)
    np.testing.assert_allclose(np.asarray(leaf.grad).reshape(rows, -1), bra, atol=tol * 100, rtol=tol * 10)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("n,rows", [(1, 1), (3, 0), (4, 3), (8, 1), (15, 2)])
def test_prepared_pauli_sums_give_the_bits_of_the_words_given_at_each_call(n, rows, dtype):
    """Sums prepared once for n qubits (`_pauli_sums`) and measured on many states: the same bits as
    the words given at the call, values and the state's gradient, rows beside the measured ones (NaN)
    never read, and one preparation serving states of any batch size and either precision."""
    words = [(["Z"], [w], 0.7 - 0.1 * w, w % 3) for w in range(n)]
    words += [(["Z", "I", "Z"][:min(n, 3)], list(range(min(n, 3)))[::-1], -1.3, 1), (["I"], [n - 1], 0.4, 0)]
    words += _straddling_words(n)
    words.insert(1, (["X", "Z"][:min(n, 2)], [n - 1, 0][:min(n, 2)], 0.9, 2))
    words.append((["Y", "Z"][:min(n, 2)], [0, n - 1][:min(n, 2)], -0.6, 3))
    n_out = 5
    args = ([w[0] for w in words], [w[1] for w in words], [w[2] for w in words], [w[3] for w in words], n_out)
    prepared = tv._pauli_sums(n, *args)
    assert (prepared.n_qubits, prepared.n_out, len(prepared)) == (n, n_out, len(words))
    for batch in (rows, 2):
        psi = _state(n, batch, dtype, seed=n + batch)
        padded = np.full((batch + 2, 2 ** n), np.nan, dtype)
        padded[1:-1] = psi
        x = ad.narrow(_ct(padded), 0, 1, batch)
        np.testing.assert_array_equal(np.asarray(ad.expval_pauli_sums(x, prepared)),
                                      np.asarray(ad.expval_pauli_sums(x, *args)))
    g = CT(np.random.default_rng(n).uniform(-2, 2, (2, n_out)), None, -1)

    def state_grad(*call):
        leaf = _ct(psi)
        leaf.requires_grad = True
        out = ad.expval_pauli_sums(leaf, *call)
        return out, leaf

    pending = state_grad(tv._pauli_sums(n, *args))  # its backward runs after the handle is dropped
    grads = []
    for out, leaf in (state_grad(prepared), state_grad(*args), pending):
        ad.backward([out], [g], False, False, [])
        grads.append(np.asarray(leaf.grad))
    np.testing.assert_array_equal(grads[0], grads[1])
    np.testing.assert_array_equal(grads[2], grads[1])


@pytest.mark.parametrize("n,args,match", [
    (3, ([["Z"]], [[3]], [1.0], [0], 1), "wire 3 is out of range for a state of 3 qubits"),
    (3, ([["Z", "X"]], [[1, 1]], [1.0], [0], 1), "wire 1 is repeated"),
    (3, ([["Q"]], [[0]], [1.0], [0], 1), "unknown Pauli letter 'Q'"),
    (3, ([["Z", "X"]], [[0]], [1.0], [0], 1), "2 Pauli letter\\(s\\) for 1 wire\\(s\\)"),
    (3, ([["Z"]], [[0]], [1.0, 2.0], [0], 1), "do not pair"),
    (3, ([["Z"]], [[0]], [1.0], [1], 1), "output out of range"),
    (3, ([["Z"]], [[0]], [1.0], [0], 0), "at least one output"),
    (0, ([["Z"]], [[0]], [1.0], [0], 1), "1 to 60 qubits"),
])
def test_prepared_pauli_sums_refuse_what_the_call_refuses(n, args, match):
    with pytest.raises(ValueError, match=match):
        tv._pauli_sums(n, *args)
    if n:
        with pytest.raises(ValueError, match=match):
            ad.expval_pauli_sums(_ct(_state(n, 1)), *args)


def test_prepared_pauli_sums_refuse_a_state_of_another_size():
    prepared = tv._pauli_sums(3, [["Z"]], [[2]], [1.0], [0], 1)
    with pytest.raises(ValueError, match="prepared for states of 3 qubits, got a state of 4 qubits"):
        ad.expval_pauli_sums(_ct(_state(4, 1)), prepared)
    with pytest.raises(TypeError, match="complex64 or complex128"):
        ad.expval_pauli_sums(CT(np.zeros((1, 8)), None, -1), prepared)
    with pytest.raises(TypeError):
        ad.expval_pauli_sums(_ct(_state(3, 1)), "not prepared")


def _unitary(rng, k=2):
    q, r = np.linalg.qr(rng.standard_normal((k, k)) + 1j * rng.standard_normal((k, k)))
    return q * (np.diag(r) / abs(np.diag(r)))


def _one_target_ops(rng, n, rows, controlled_derivative):
    """(target, controls, matrix [2, 2] or [rows, 2, 2], diag, dagger, derivative or None) of a circuit
    over every wire: rotations with derivatives (shared and one per row, some as daggers), controlled
    gates whose target or controls sit on the lowest bits, diagonal gates under controls, and general
    unitaries."""
    ops = []
    for w in range(n):
        for kind in "xyz":
            t = rng.uniform(-3, 3, rows) if (w + ord(kind)) % 2 else rng.uniform(-3, 3)
            m = np.stack([_rot(kind, a) for a in np.atleast_1d(t)])
            h = 1e-6
            d = np.stack([(_rot(kind, a + h) - _rot(kind, a - h)) / (2 * h) for a in np.atleast_1d(t)])
            m, d = (m[0], d[0]) if np.ndim(t) == 0 else (m, d)
            dagger = (w + ord(kind)) % 3 == 0
            ops.append((w, [], m, False, dagger, d.conj().swapaxes(-1, -2) if dagger else d))
        ops.append((w, [(w + 1) % n], np.array([[0, 1], [1, 0]], complex), False, False, None))
        ops.append(((w + 1) % n, [w], _unitary(rng), False, w % 2 == 1, None))
        ops.append((w, [], _unitary(rng), False, False, _unitary(rng)))
    ops.append((n - 2, [n - 1, 0], np.array([1, np.exp(0.7j)]), True, False, None))
    ops.append((n - 1, [], np.array([np.exp(-0.2j), np.exp(0.4j)]), True, True, None))
    ops.append((0, [n - 1, 1], np.array([[0, 1], [1, 0]], complex), False, False, None))
    if controlled_derivative:
        ops.append((1, [n - 1], _rot("y", 0.4), False, False, _rot("x", 0.9)))
    return ops


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 2e-5), (np.complex128, 1e-11)])
@pytest.mark.parametrize("n,rows,controlled_derivative", [(6, 3, False), (6, 1, False), (5, 4, True)])
def test_adjoint_jacobian_of_one_target_circuits_equals_the_dense_sweep(n, rows, controlled_derivative, dtype, tol):
    """Column k is 2 Re <b_k| D_k psi_(k-1)> with the bras and kets of the dense circuit, for every kind of
    one-target op; the same ops behind a two-wire identity (another road through the sweep) agree."""
    rng = np.random.default_rng(n * 10 + rows)
    ops = _one_target_ops(rng, n, rows, controlled_derivative)
    psi0 = _state(n, rows, seed=7).astype(np.complex128)
    bras = [_state(n, rows, seed=8 + j).astype(np.complex128) for j in range(2)]

    def applied(m, diag, dagger, r):
        m = m[r] if m.ndim == (2 if diag else 3) else m
        m = np.diag(m) if diag else m
        return m.conj().T if dagger else m

    def dense(op, r, deriv=False):
        target, controls, m, diag, dagger, d = op
        if deriv:
            return _dense(n, d[r] if d.ndim == 3 else d, target, controls)
        return _dense(n, applied(m, diag, dagger, r), target, controls)

    cols = [k for k, op in enumerate(ops) if op[5] is not None]
    want = np.zeros((rows, len(bras), len(cols)))
    final = np.zeros_like(psi0)
    for r in range(rows):
        kets = [psi0[r]]
        for op in ops:
            kets.append(dense(op, r) @ kets[-1])
        final[r] = kets[-1]
        for j, bra in enumerate(bras):
            b = bra[r]
            for k in range(len(ops) - 1, -1, -1):
                if ops[k][5] is not None:
                    want[r, j, cols.index(k)] = 2 * np.vdot(b, dense(ops[k], r, True) @ kets[k]).real
                b = dense(ops[k], r).conj().T @ b

    shape = (rows,) + (2,) * n

    def sweep_ops(prefix=()):
        out = list(prefix)
        for k, (target, controls, m, diag, dagger, d) in enumerate(ops):
            derivs, columns = ([], []) if d is None else ([_ct(d.astype(dtype))], [cols.index(k)])
            out.append((_ct(m.astype(dtype)), diag, [target], controls, dagger, derivs, columns))
        return out

    def sweep(ops_list):
        return np.asarray(tv.adjoint_jacobian(_ct(final.astype(dtype).reshape(shape)),
                                              [_ct(b.astype(dtype).reshape(shape)) for b in bras], ops_list, len(cols)))

    got = sweep(sweep_ops())
    np.testing.assert_allclose(got, want, atol=tol * 10, rtol=tol)
    identity = (_ct(np.eye(4, dtype=dtype)), False, [0, n - 1], [], False, [], [])
    np.testing.assert_allclose(sweep(sweep_ops([identity])), got, atol=tol * 10, rtol=tol)


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 2e-6), (np.complex128, 1e-13)])
@pytest.mark.parametrize("n,rows,two_wire", [(6, 3, False), (6, 1, False), (5, 4, True)])
def test_adjoint_replay_applies_the_ops_as_the_gate_kernels_do(n, rows, two_wire, dtype, tol):
    """The replay in one call (row by row for one-target ops; op by op with a two-wire gate among them)
    against each op applied by the in-place gate kernels."""
    rng = np.random.default_rng(n + rows)
    ops = []
    for target, controls, m, diag, dagger, _ in _one_target_ops(rng, n, rows, False):
        ops.append((_ct(m.astype(dtype)), diag, [target], controls, dagger, None, -1))
    if two_wire:
        ops.insert(3, (_ct(_unitary(rng, 4).astype(dtype)), False, [n - 1, 1], [], False, None, -1))
    psi = _state(n, rows, dtype, seed=3).reshape((rows,) + (2,) * n)
    want = _ct(psi.copy())
    for m, diag, wires, controls, dagger, _, _ in ops:
        (tv.qapply_diag_ if diag else tv.qapply_)(want, m, wires, controls, dagger)
    got = _ct(psi.copy())
    assert tv._adjoint_replay_(got, ops) is got
    np.testing.assert_allclose(np.asarray(got), np.asarray(want), atol=tol)
    assert not np.allclose(np.asarray(got), psi)


# Words placed on the bits that the kernels treat apart, as (letters, wires counted from the lowest
# wire, -1 being the wire of the lowest bit): the lowest bit (X and Y swap the two amplitudes of a
# pair, Z and Y sign inside it), the bits of a pair's partner within a block of 64 amplitudes, the top
# bit of a block, the bits above a block (partner blocks, a block's sign) and mixtures, a diagonal word
# and a word of identities.
_PLACED_WORDS = [("X", [-1]), ("Y", [-1]), ("Z", [-1]), ("X", [-2]), ("Y", [-3]), ("XZ", [-6, -1]), ("YY", [-6, -2]),
                 ("X", [-7]), ("YZ", [-8, -1]), ("ZX", [-7, -4]), ("XYZ", [-9, -5, -1]), ("ZYX", [-7, -2, -1]),
                 ("ZZ", [-7, -1]), ("I", [-1])]


def _placed_words(n, n_out):
    rng = np.random.default_rng(n)
    words = []
    for letters, wires in _PLACED_WORDS:
        if -min(wires) <= n:
            words.append((list(letters), [n + w for w in wires], float(rng.uniform(-2, 2)), len(words) % n_out))
    # the highest wire too, and a Y far from the lowest bits
    if n > 1:
        words += [(["Y", "X"], [0, n - 1], -0.7, 0), (["Y"], [0], 1.3, n_out - 1)]
    return words


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 2e-6), (np.complex128, 1e-13)])
@pytest.mark.parametrize("n,rows", [(1, 2), (2, 1), (3, 3), (5, 2), (6, 2), (7, 1), (9, 3), (12, 2), (15, 1)])
def test_pauli_words_on_every_kind_of_bit_equal_the_dense_road(n, rows, dtype, tol):
    """Every kind of word placement (see _PLACED_WORDS) on rows shorter than a block of 64 amplitudes,
    of one block, of a few blocks, of the units a weighted sum goes through and of chunks summed in order (2**15): the
    values of a sum, its state gradient, the weighted sum on its own and each word alone equal dense
    NumPy, on rows taken from between sentinel rows (NaN) that must never be read."""
    n_out = 3
    words = _placed_words(n, n_out)
    args = ([w[0] for w in words], [w[1] for w in words], [w[2] for w in words], [w[3] for w in words])
    psi = _state(n, rows, dtype, seed=n + rows)
    padded = np.full((rows + 2, 2 ** n), np.nan, dtype)
    padded[1:-1] = psi
    wide = psi.astype(np.complex128)
    terms = [(c, o, _pauli_word_state(wide, letters, wires, n)) for letters, wires, c, o in words]

    def between_sentinels():
        return ad.narrow(_ct(padded), 0, 1, rows)

    want = np.zeros((rows, n_out))
    for c, o, word_psi in terms:
        want[:, o] += c * np.real(np.sum(np.conj(wide) * word_psi, axis=1))
    leaf = between_sentinels()
    leaf.requires_grad = True
    out = ad.expval_pauli_sums(leaf, *args, n_out)
    np.testing.assert_allclose(np.asarray(out), want, atol=tol * 10, rtol=tol)
    g = np.random.default_rng(n).uniform(-2, 2, (rows, n_out))
    ad.backward([out], [CT(g, None, -1)], False, False, [])
    bra = np.zeros((rows, 2 ** n), complex)
    for c, o, word_psi in terms:
        bra += c * g[:, o:o + 1] * word_psi
    grad = np.asarray(leaf.grad).reshape(rows, -1)
    assert grad.dtype == dtype
    np.testing.assert_allclose(grad, 2 * bra, atol=tol * 20, rtol=tol * 10)
    weighted = np.asarray(tv._pauli_weighted_sum(between_sentinels(), *args, CT(g, None, -1))).reshape(rows, -1)
    np.testing.assert_allclose(weighted, bra, atol=tol * 10, rtol=tol * 10)
    for (letters, wires, c, _), (_, _, word_psi) in zip(words, terms, strict=True):
        alone = between_sentinels()
        alone.requires_grad = True
        v = ad.expval_pauli(alone, letters, wires, c)
        np.testing.assert_allclose(np.asarray(v)[:, 0], c * np.real(np.sum(np.conj(wide) * word_psi, axis=1)),
                                   atol=tol * 10, rtol=tol)
        ad.backward([v], [CT(g[:, :1].copy(), None, -1)], False, False, [])
        np.testing.assert_allclose(np.asarray(alone.grad).reshape(rows, -1), 2 * c * g[:, :1] * word_psi,
                                   atol=tol * 10, rtol=tol * 10)
