"""Every in-place state kernel stays inside the rows it is given: each runs on a narrowed view of a
larger buffer whose rows before and after the view hold sentinels that must stay bit-identical,
and the rows of the view are checked against a dense NumPy reference. 1 to 4 qubits, both
precisions, 1 to 3 rows, every target under every set of the other wires as controls, and every
form of 2x2 the kernels tell apart (general, X, real, real diagonal with imaginary off-diagonal,
diagonal, one operator per row)."""
import itertools

import numpy as np
import pytest

from pytavlo import _core

tv = _core.tavlo
ad = tv.autograd
CT = _core.Tensor

FRAME_BYTES = 256  # sentinels on either side: more than the widest vector of any clone
TOL = {np.complex64: 2e-5, np.complex128: 1e-12}
_X = np.array([[0, 1], [1, 0]], complex)
_Y = np.array([[0, -1j], [1j, 0]])
_Z = np.diag([1.0 + 0j, -1.0])


def _rx(t):
    return np.cos(t / 2) * np.eye(2) - 1j * np.sin(t / 2) * _X


def _ry(t):
    return np.cos(t / 2) * np.eye(2) - 1j * np.sin(t / 2) * _Y


def _unitary(rng):
    q, r = np.linalg.qr(rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2)))
    return q * (np.diagonal(r) / np.abs(np.diagonal(r)))


def _forms(rng, rows):
    """The operators by form: 2x2 shared by the rows, or [rows, 2, 2] ("per row")."""
    return {"general": _unitary(rng), "x": _X, "real": _ry(0.7), "realimag": _rx(0.9),
            "diag": np.diag(np.exp([0.3j, -1.1j])), "per row": np.stack([_unitary(rng) for _ in range(rows)])}


def _rotation(kind, t):
    """The rotation of kind x, y, z or p (the phase gate) by t, and its derivative in t."""
    if kind == "p":
        return np.diag([1, np.exp(1j * t)]), np.diag([0, 1j * np.exp(1j * t)])
    g = {"x": _X, "y": _Y, "z": _Z}[kind]
    u = np.cos(t / 2) * np.eye(2) - 1j * np.sin(t / 2) * g
    return u, -0.5j * g @ u


def _layouts(n):
    """(target, controls): every target, under every set of the other wires."""
    for t in range(n):
        others = [w for w in range(n) if w != t]
        for k in range(len(others) + 1):
            for c in itertools.combinations(others, k):
                yield t, list(c)


def _apply(psi, m, target, controls, n):
    """m ([2, 2], or [rows, 2, 2] one per row) on `target` of the rows of psi [rows, 2**n], on the
    amplitudes whose controls are all 1 (the others kept)."""
    rows = psi.shape[0]
    s = psi.reshape((rows,) + (2,) * n).copy()
    at = [slice(None)] * (n + 1)
    for c in controls:
        at[c + 1] = 1
    at = tuple(at)
    axis = 1 + target - sum(c < target for c in controls)
    m = np.broadcast_to(m, (rows, 2, 2))
    s[at] = np.moveaxis(np.einsum("rij,rj...->ri...", m, np.moveaxis(s[at], axis, 1)), 1, axis)
    return s.reshape(rows, -1)


def _dagger(m):
    return np.conj(np.swapaxes(m, -1, -2))


def _states(rng, rows, n):
    psi = rng.standard_normal((rows, 2 ** n)) + 1j * rng.standard_normal((rows, 2 ** n))
    return psi / np.linalg.norm(psi, axis=1, keepdims=True)


class Framed:
    """`values` [rows, 2**n] as a narrowed view (`view`, shape [rows] + [2] * n) of a buffer whose
    rows before and after it hold random sentinels."""

    def __init__(self, values, n, dtype, rng, grad=False):
        self.n, self.rows = n, values.shape[0]
        self.pad = -(-FRAME_BYTES // (2 ** n * np.dtype(dtype).itemsize))
        full = _states(rng, self.rows + 2 * self.pad, n) * 3
        full[self.pad:self.pad + self.rows] = values
        self.full = full.astype(dtype)
        self.base = CT(np.ascontiguousarray(self.full.reshape((-1,) + (2,) * n)), None, -1)
        self.base.requires_grad = grad
        self.view = ad.narrow(self.base, 0, self.pad, self.rows)

    def now(self):
        return np.array(self.base).reshape(self.full.shape)

    def inside(self):
        return self.now()[self.pad:self.pad + self.rows]

    def check(self, what, untouched=False):
        """The sentinels (and, when `untouched`, the view's own rows) kept to the bit."""
        now, p, r = self.now(), self.pad, self.rows
        assert now[:p].tobytes() == self.full[:p].tobytes(), f"{what}: a row before the view was written"
        assert now[p + r:].tobytes() == self.full[p + r:].tobytes(), f"{what}: a row after the view was written"
        if untouched:
            assert now[p:p + r].tobytes() == self.full[p:p + r].tobytes(), f"{what}: the input was written"


def _ct(a, dtype):
    return CT(np.ascontiguousarray(np.asarray(a).astype(dtype)), None, -1)


# ---- the kernels: each runs its ops on the view of one layout and checks the result ------------------
def _gate_application(rng, n, dtype, rows, target, controls, what):
    """qapply_ of every form (and the dagger of a general one), qapply_diag_ shared and per row."""
    ops = [(m, False) for m in _forms(rng, rows).values()] + [(_unitary(rng), True)]
    diags = [np.exp([0.4j, -1.3j]), np.exp(1j * rng.uniform(-3, 3, (rows, 2)))]
    psi = _states(rng, rows, n)
    f = Framed(psi, n, dtype, rng)
    for m, dagger in ops:
        assert tv.qapply_(f.view, _ct(m, dtype), [target], controls, dagger) is f.view
        psi = _apply(psi, _dagger(m) if dagger else m, target, controls, n)
    for d in diags:
        tv.qapply_diag_(f.view, _ct(d, dtype), [target], controls, False)
        psi = _apply(psi, d[..., :, None] * np.eye(2), target, controls, n)
    f.check(what)
    np.testing.assert_allclose(f.inside(), psi, atol=TOL[dtype], err_msg=what)


def _rotation_in_place(rng, n, dtype, rows, target, controls, what):
    """The rotations in place, by one angle and by one angle per row."""
    real = np.float32 if dtype == np.complex64 else np.float64
    psi = _states(rng, rows, n)
    f = Framed(psi, n, dtype, rng)
    for kind in "xyzp":
        for angles in (np.array([0.8]), rng.uniform(-3, 3, rows)):
            assert tv._rotation(f.view, _ct(angles, real), kind, target, controls, False, True) is f.view
            u = np.stack([_rotation(kind, a)[0] for a in np.broadcast_to(angles, rows)])
            psi = _apply(psi, u, target, controls, n)
    f.check(what)
    np.testing.assert_allclose(f.inside(), psi, atol=TOL[dtype], err_msg=what)


def _replay(rng, n, dtype, rows, target, controls, what):
    """_adjoint_replay_ of an op of each form, each also daggered, and a diagonal op, in one call."""
    ops = [(m, False, dagger) for m in _forms(rng, rows).values() for dagger in (False, True)]
    ops.append((np.exp([0.4j, -1.3j]), True, False))
    psi = _states(rng, rows, n)
    f = Framed(psi, n, dtype, rng)
    tv._adjoint_replay_(f.view, [(_ct(m, dtype), diag, [target], controls, dagger, None, -1)
                                 for m, diag, dagger in ops])
    f.check(what)
    want = psi
    for m, diag, dagger in ops:
        want = _apply(want, np.diag(m) if diag else _dagger(m) if dagger else m, target, controls, n)
    np.testing.assert_allclose(f.inside(), want, atol=TOL[dtype], err_msg=what)


def _sweep(rng, n, dtype, rows, target, controls, what, ops):
    """adjoint_jacobian in place over `ops` (u, its derivatives) with two bras, against the dense
    sweep: from the last op to the first, k = U^H k, the column of each derivative D of the op
    2 Re <b| D k> (D under the op's controls), b = U^H b; the ket and bras end swept."""
    ket = _states(rng, rows, n)
    bras = [_states(rng, rows, n) for _ in range(2)]
    fk = Framed(ket, n, dtype, rng)
    fb = [Framed(b, n, dtype, rng) for b in bras]
    args, cols = [], 0
    for u, derivs in ops:
        columns = list(range(cols, cols + len(derivs)))
        cols += len(derivs)
        args.append((_ct(u, dtype), False, [target], controls, False, [_ct(d, dtype) for d in derivs], columns))
    jac = np.array(tv.adjoint_jacobian(fk.view, [f.view for f in fb], args, cols, True))
    want = np.zeros((rows, len(bras), cols))
    for j, b in enumerate(bras):
        k = ket
        for (u, derivs), (*_, columns) in zip(ops[::-1], args[::-1], strict=True):
            k = _apply(k, _dagger(u), target, controls, n)
            for c, d in zip(columns, derivs, strict=True):
                want[:, j, c] = 2 * np.einsum("ri,ri->r", b.conj(), _apply(k, d, target, controls, n)).real
            b = _apply(b, _dagger(u), target, controls, n)
        np.testing.assert_allclose(fb[j].inside(), b, atol=TOL[dtype] * 10, err_msg=what)
    np.testing.assert_allclose(fk.inside(), k, atol=TOL[dtype] * 10, err_msg=what)
    np.testing.assert_allclose(jac, want, atol=TOL[dtype] * 30, err_msg=what)
    for f in [fk] + fb:
        f.check(what)


def _row_sweep(rng, n, dtype, rows, target, controls, what):
    """The sweep row by row: an op of each form, with a derivative of the next form (none under
    controls)."""
    forms = list(_forms(rng, rows).values())
    ops = [(u, [] if controls else [forms[(k + 1) % len(forms)] * 0.5]) for k, u in enumerate(forms)]
    _sweep(rng, n, dtype, rows, target, controls, what, ops)


def _op_sweep(rng, n, dtype, rows, target, controls, what):
    """The sweep op by op over all the rows: ops with two derivatives each."""
    forms = _forms(rng, rows)
    derivs = [forms["real"], forms["per row"]]
    _sweep(rng, n, dtype, rows, target, controls, what, [(forms[k], derivs) for k in ("general", "x", "per row")])


def _segment(rng, n, dtype, rows, target, controls, what):
    """A gate segment over the view (left as it was) of a fixed gate of each form, a diagonal and
    each rotation by one angle per row; its backward: the state gradient U^H g into the view's rows
    of the buffer's gradient, each angle's gradient Re <g_k| dU_k psi_(k-1)>."""
    real = np.float32 if dtype == np.complex64 else np.float64
    psi = _states(rng, rows, n)
    f = Framed(psi, n, dtype, rng, grad=True)
    seg = tv._GateSegment(f.view)
    gates = []  # (u, du, angle tensor) as applied
    for m in [m for m in _forms(rng, 1).values() if m.ndim == 2] + [np.exp([0.4j, -1.3j])]:
        seg.fixed(_ct(m, dtype), m.ndim == 1, target, controls, False)
        gates.append((np.diag(m) if m.ndim == 1 else m, None, None))
    for kind in "xyzp":
        arg = rng.uniform(-3, 3, rows)
        angles = _ct(arg, real)
        angles.requires_grad = True
        seg.rotation(angles, kind, target, controls, False)
        pairs = [_rotation(kind, a) for a in arg]
        gates.append((np.stack([p[0] for p in pairs]), np.stack([p[1] for p in pairs]), angles))
    out = seg.run()
    f.check(what, untouched=True)
    states = [psi]
    for u, _, _ in gates:
        states.append(_apply(states[-1], u, target, controls, n))
    np.testing.assert_allclose(np.array(out).reshape(rows, -1), states[-1], atol=TOL[dtype], err_msg=what)
    g = _states(rng, rows, n)
    ad.backward([out], [_ct(g.reshape((rows,) + (2,) * n), dtype)], False, False, [])
    for (u, du, angles), before in zip(gates[::-1], states[-2::-1], strict=True):
        if du is not None:
            dpsi = _apply(before, du, target, controls, n) - _apply(before, np.zeros((2, 2)), target, controls, n)
            want = np.einsum("ri,ri->r", g.conj(), dpsi).real
            np.testing.assert_allclose(np.array(angles.grad), want, atol=TOL[dtype] * 30, err_msg=what)
        g = _apply(g, _dagger(u), target, controls, n)
    grad = np.array(f.base.grad).reshape(f.full.shape)
    assert not grad[:f.pad].any() and not grad[f.pad + rows:].any(), what
    np.testing.assert_allclose(grad[f.pad:f.pad + rows], g, atol=TOL[dtype] * 30, err_msg=what)


KERNELS = {"gate application": _gate_application, "rotation": _rotation_in_place, "replay": _replay,
           "row sweep": _row_sweep, "op sweep": _op_sweep, "segment": _segment}


@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128], ids=["c64", "c128"])
@pytest.mark.parametrize("kernel", list(KERNELS))
def test_kernel_stays_in_its_rows(kernel, dtype, n):
    rng = np.random.default_rng(n)
    for rows in (1, 2, 3):
        for target, controls in _layouts(n):
            what = f"{kernel}, {np.dtype(dtype).name}, {n} qubits, {rows} rows, target {target}, controls {controls}"
            KERNELS[kernel](rng, n, dtype, rows, target, controls, what)


# ---- whole circuits on rows cut into pieces ----------------------------------------------------------
def _circuit(rng, n, rows):
    """Sweep entries (u, diag, target, controls, dagger, derivative or None) over every wire: an op of
    each form with a derivative of the next form, daggers, X under a control above and below, a
    general gate under two controls and a diagonal under one."""
    forms = list(_forms(rng, rows).values())
    ops = []
    for w in range(n):
        k = w % len(forms)
        ops.append((forms[k], False, w, [], w % 3 == 0, forms[(k + 1) % len(forms)] * 0.5))
        ops.append((_X, False, (w + 1) % n, [w], False, None))
        ops.append((_unitary(rng), False, w, [(w + 2) % n, (w + n - 1) % n], w % 2 == 1, None))
    ops.append((np.exp([0.4j, -1.3j]), True, n - 1, [0], False, None))
    return ops


@pytest.mark.parametrize("n,rows", [(9, 3), (12, 2), (14, 1), (15, 1)])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128], ids=["c64", "c128"])
def test_circuit_sweep_and_replay_in_pieces_match_the_gate_by_gate_road(n, rows, dtype):
    """The row-by-row sweep and replay of a circuit over every wire (pieces of 2^8 amplitudes and more,
    near and far targets, targets on the lowest bits, controls on either side, whole rows in the replay
    up to 2^14 amplitudes) on a view framed by sentinels, against the same ops behind a two-wire
    identity, which takes the gate-by-gate road."""
    rng = np.random.default_rng(n * 7 + rows)
    ops = _circuit(rng, n, rows)
    identity = (_ct(np.eye(4), dtype), False, [0, n - 1], [], False, None, -1)
    replay = [(_ct(u, dtype), diag, [t], c, dagger, None, -1) for u, diag, t, c, dagger, _ in ops]
    psi = _states(rng, rows, n)
    f = Framed(psi, n, dtype, rng)
    tv._adjoint_replay_(f.view, replay)
    f.check("replay")
    want = _ct(psi.reshape((rows,) + (2,) * n), dtype)
    tv._adjoint_replay_(want, [identity] + replay)
    tol = 2e-5 if dtype == np.complex64 else 1e-12
    np.testing.assert_allclose(f.inside(), np.array(want).reshape(rows, -1), atol=tol)

    cols = [k for k, op in enumerate(ops) if op[5] is not None]
    sweep = [(_ct(u, dtype), diag, [t], c, dagger, [] if d is None else [_ct(d, dtype)],
              [] if d is None else [cols.index(k)]) for k, (u, diag, t, c, dagger, d) in enumerate(ops)]
    ket, bra = _states(rng, rows, n), _states(rng, rows, n)
    fk, fb = Framed(ket, n, dtype, rng), Framed(bra, n, dtype, rng)
    jac = np.array(tv.adjoint_jacobian(fk.view, [fb.view], sweep, len(cols), True))
    fk.check("sweep, the ket")
    fb.check("sweep, the bra")
    k2, b2 = _ct(ket.reshape(want.shape), dtype), _ct(bra.reshape(want.shape), dtype)
    ref = np.array(tv.adjoint_jacobian(k2, [b2], [(*identity[:5], [], [])] + sweep, len(cols), True))
    np.testing.assert_allclose(jac, ref, atol=tol * 20)
    np.testing.assert_allclose(fk.inside(), np.array(k2).reshape(rows, -1), atol=tol * 10)
    np.testing.assert_allclose(fb.inside(), np.array(b2).reshape(rows, -1), atol=tol * 10)


@pytest.mark.parametrize("n,rows", [(4, 3), (12, 2)])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128], ids=["c64", "c128"])
def test_sweep_of_copies_stops_at_the_first_derivative(n, rows, dtype):
    """A sweep whose states are dropped afterwards stops after the first differentiated op: behind
    leading ops without derivative (an embedding, CNOTs), the Jacobian is that of the states swept in
    place through every op, to the bit, the caller's states are left as they were, and ops with no
    derivative at all give zeros."""
    rng = np.random.default_rng(n * 5 + rows)
    real = np.float32 if dtype == np.complex64 else np.float64
    tape = tv._AdjointTape()
    for w in range(n):
        tape.rotation(_ct(rng.uniform(-3, 3, (rows, 1)), real), "x", w, False, -1)
    for w in range(n):
        tape.fixed(_ct(_X, dtype), False, [(w + 1) % n], [w], False)
    lead = len(tape)
    for w in range(n):
        for kind in "yz":
            tape.rotation(_ct(rng.uniform(-3, 3, (1, 1)), real), kind, w, w % 2 == 1, tape.columns)
        tape.fixed(_ct(_X, dtype), False, [(w + 1) % n], [w], False)
    ops, cols = tape.__getstate__()[1], tape.columns
    shape = (rows,) + (2,) * n
    ket, bra = _states(rng, rows, n), _states(rng, rows, n)
    k, b = _ct(ket.reshape(shape), dtype), _ct(bra.reshape(shape), dtype)
    copies = np.array(tv.adjoint_jacobian(k, [b], ops, cols))
    assert np.array(k).tobytes() == ket.astype(dtype).reshape(shape).tobytes()
    assert np.array(b).tobytes() == bra.astype(dtype).reshape(shape).tobytes()
    k1, b1 = _ct(ket.reshape(shape), dtype), _ct(bra.reshape(shape), dtype)
    whole = np.array(tv.adjoint_jacobian(k1, [b1], ops, cols, True))
    assert copies.tobytes() == whole.tobytes()
    assert np.abs(whole).min() > 0  # every column filled
    assert not np.array(tv.adjoint_jacobian(k, [b], ops[:lead], cols)).any()


# ---- runs of ops on one wire, rotations' derivatives by their generators -----------------------------
def _wire_runs(rng, n, rows, dtype):
    """Tape entries (the sweep's tuple form) and their column count: on every wire a run of rotations
    of every kind (daggers, shared and per-row angles, one not differentiated), then a fixed gate twice
    on the next wire under a control on this one and a general gate there under another control."""
    real = np.float32 if dtype == np.complex64 else np.float64
    tape = tv._AdjointTape()
    for w in range(n):
        for k, kind in enumerate("xyzpy"):
            angles = rng.uniform(-3, 3, (rows if (w + k) % 2 else 1, 1))
            tape.rotation(_ct(angles, real), kind, w, (w + k) % 3 == 0, -1 if k == 4 else tape.columns)
        for m in (_X, _X, _unitary(rng)):
            tape.fixed(_ct(m, dtype), False, [(w + 1) % n], [w if m is _X or n < 3 else (w + 2) % n], w % 2 == 1)
    return tape.__getstate__()[1], tape.columns


@pytest.mark.parametrize("n,rows", [(2, 1), (4, 3), (9, 2), (12, 1)])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128], ids=["c64", "c128"])
def test_runs_on_one_wire_match_the_ops_one_by_one(n, rows, dtype):
    """Runs of ops on one target (one pass for two ops) give the values of the same ops taken one call
    each to the last place, in the replay and the sweep (rows of one piece and of several, near and
    far targets, controls above and below, targets within a vector), on views framed by sentinels (a
    real rotation and a diagonal op that share a pass go through it as cheaper matrices, which may
    round otherwise); and the sweep, whose rotations' terms come from their generators, matches the
    gate-by-gate road."""
    rng = np.random.default_rng(n * 11 + rows)
    ops, cols = _wire_runs(rng, n, rows, dtype)
    eps = np.finfo(np.float32 if dtype == np.complex64 else np.float64).eps

    def last_place(a, b):
        np.testing.assert_allclose(a, b, rtol=16 * eps, atol=16 * eps)
    replay = [(u, diag, w, c, dagger, None, -1) for u, diag, w, c, dagger, _, _ in ops]
    psi = _states(rng, rows, n)
    shape = (rows,) + (2,) * n
    f = Framed(psi, n, dtype, rng)
    tv._adjoint_replay_(f.view, replay)
    f.check("replay")
    apart = _ct(psi.reshape(shape), dtype)
    for op in replay:  # a call per op: a pass per op
        tv._adjoint_replay_(apart, [op])
    last_place(f.inside(), np.array(apart).reshape(rows, -1))

    ket, bra = _states(rng, rows, n), _states(rng, rows, n)
    fk, fb = Framed(ket, n, dtype, rng), Framed(bra, n, dtype, rng)
    jac = np.array(tv.adjoint_jacobian(fk.view, [fb.view], ops, cols, True))
    fk.check("sweep, the ket")
    fb.check("sweep, the bra")
    k1, b1 = _ct(ket.reshape(shape), dtype), _ct(bra.reshape(shape), dtype)
    one_by_one = np.zeros_like(jac)
    for op in ops[::-1]:  # a call per op, each sweeping the states in place
        one_by_one += np.array(tv.adjoint_jacobian(k1, [b1], [op], cols, True))
    last_place(one_by_one, jac)
    last_place(np.array(k1).reshape(rows, -1), fk.inside())
    last_place(np.array(b1).reshape(rows, -1), fb.inside())

    # the gate-by-gate road: the ops behind a two-wire identity
    identity = (_ct(np.eye(4), dtype), False, [0, n - 1], [], False, [], [])
    k2, b2 = _ct(ket.reshape(shape), dtype), _ct(bra.reshape(shape), dtype)
    ref = np.array(tv.adjoint_jacobian(k2, [b2], [identity] + ops, cols, True))
    tol = 2e-5 if dtype == np.complex64 else 1e-12
    np.testing.assert_allclose(jac, ref, atol=tol * 20)
    np.testing.assert_allclose(fk.inside(), np.array(k2).reshape(rows, -1), atol=tol * 10)
    np.testing.assert_allclose(fb.inside(), np.array(b2).reshape(rows, -1), atol=tol * 10)
    # two bras: the second one's terms from the derivative matrices, the first one's as with one bra
    # (to the last place, as above)
    third = _states(rng, rows, n)
    k3, b3, c3 = (_ct(a.reshape(shape), dtype) for a in (ket, bra, third))
    two = np.array(tv.adjoint_jacobian(k3, [b3, c3], ops, cols, False))
    last_place(two[:, :1], jac)
    k4, b4, c4 = (_ct(a.reshape(shape), dtype) for a in (ket, bra, third))
    np.testing.assert_allclose(two, np.array(tv.adjoint_jacobian(k4, [b4, c4], [identity] + ops, cols)), atol=tol * 20)
