"""Fixed gates on two wires that move two of their basis states (SWAP, iSWAP, under controls CSWAP, and
any other such matrix) in the adjoint sweep and its replay, against a dense NumPy road that applies
every op to the whole state: the Jacobian, the swept ket and bras, the replayed state, and the rows
around the swept ones left alone; wires in both orders, adjacent or not, on the high bits of a row and
on the bits within a vector of lanes, daggers, controls; rows of one piece, of pieces in cache, of
slices and of pieces beyond a row in cache. The same bits under one thread and four (tests/samebits.py)."""
import numpy as np
import pytest

from tests import samebits
from tests.qnn.vqc.test_adjoint_same_bits import _states
from tests.qnn.vqc.test_adjoint_same_bits import _sweep as same_bits_sweep

SWAP = np.eye(4)[[0, 2, 1, 3]]
ISWAP = np.array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]])


def _ct(a):
    from pytavlo import _core

    return _core.Tensor(np.ascontiguousarray(a), None, -1)


def _unitary(rng, k):
    q, _ = np.linalg.qr(rng.standard_normal((k, k)) + 1j * rng.standard_normal((k, k)))
    return q


def _on_states(block, a, b):
    """The 4x4 that acts as `block` on the basis states a and b of two wires, the identity elsewhere."""
    m = np.eye(4, dtype=complex)
    m[np.ix_([a, b], [a, b])] = block
    return m


def _pairs(n, rng):
    """(matrix, wires, controls, dagger) of the two-wire ops the sweep takes as fixed pairs: bits 0 and 1
    of a row are wires n-1 and n-2."""
    return [
        (SWAP, [0, 1], [], False),
        (SWAP, [n - 1, n - 2], [], False),                   # both bits within a vector
        (ISWAP, [n - 2, n - 1], [], False),
        (ISWAP, [n - 1, 0], [], True),                      # the lowest and the highest bit, daggered
        (SWAP, [2, n - 1], [], False),
        (SWAP, [1, n - 1], [0], False),                      # CSWAP, a far control
        (SWAP, [n - 2, 0], [n - 1], False),                  # a control on bit 0
        (ISWAP, [0, 2], [n - 1, 1], True),                   # two controls
        (_on_states(_unitary(rng, 2), 0, 3), [n // 2, n - 1], [], True),  # |00> and |11>, a general 2x2
        (_on_states(_unitary(rng, 2), 1, 0), [n - 1, 1], [], False),      # one flipped bit
        (np.diag([1, 1, 1, np.exp(0.7j)]), [1, n // 2 + 1], [], False),  # a phase on one state
    ]


def _ops(n, rows, dtype, seed=2, layers=2, extra=(), gates=_pairs):
    """Sweep entries as (op tuples of the core, NumPy ops (applied matrix, wires, controls, derivative,
    column)) and the column count: RY on every wire with its derivative (angles one per row on even
    wires), the two-wire ops of `gates` (the fixed pairs), RZ on every wire (a shared angle,
    differentiated on every other wire), a CNOT ring; `extra` ops (matrix, wires) after the two-wire
    ops of the first layer."""
    rng = np.random.default_rng(seed)
    core, ref, col = [], [], 0

    def add(m, wires, controls=(), dagger=False, d=None):
        nonlocal col
        m = np.asarray(m, dtype=complex)
        applied = np.conj(np.swapaxes(m, -1, -2)) if dagger else m
        if d is None:
            core.append((_ct(m.astype(dtype)), False, list(wires), list(controls), dagger, [], []))
            ref.append((applied, list(wires), list(controls), None, -1))
        else:
            core.append((_ct(m.astype(dtype)), False, list(wires), [], False, [_ct(d.astype(dtype))], [col]))
            ref.append((m, list(wires), [], d, col))
            col += 1

    for layer in range(layers):
        for w in range(n):
            t = rng.uniform(-3, 3, rows if w % 2 == 0 else 1)[:, None, None]
            c, s = np.cos(t / 2), np.sin(t / 2)
            ry, dry = np.block([[c, -s], [s, c]]), np.block([[-s, -c], [c, -s]]) / 2
            if len(t) == 1:  # shared by the rows: one [2, 2]
                ry, dry = ry[0], dry[0]
            add(ry, [w], d=dry)
        for m, wires, controls, dagger in gates(n, rng):
            add(m, wires, controls, dagger)
        if layer == 0:
            for m, wires in extra:
                add(m, wires)
        for w in range(n):
            a = rng.uniform(-3, 3)
            rz = np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])
            add(rz, [w], d=-0.5j * rz @ np.diag([1, -1]) if w % 2 else None)
        for w in range(n):
            add(np.array([[0, 1], [1, 0]]), [(w + 1) % n], [w])
    return core, ref, col


def _apply(psi, m, wires, controls):
    """psi [rows] + [2]*n after m (shared, or one per row) on `wires` (wires[0] its high bit) where every
    control is 1."""
    axes = [1 + w for w in list(controls) + list(wires)]
    front = list(range(1, 1 + len(axes)))
    x = np.moveaxis(psi, axes, front).copy()
    at = (slice(None),) + (1,) * len(controls)
    sub = x[at]
    flat = sub.reshape(sub.shape[0], 2 ** len(wires), -1)
    new = np.einsum("rij,rjk->rik" if m.ndim == 3 else "ij,rjk->rik", m, flat)
    x[at] = new.reshape(sub.shape)
    return np.moveaxis(x, front, axes)


def _reference(ket, bras, ref, cols):
    """The Jacobian and the swept ket and bras, every op applied to whole states in complex128."""
    ket = ket.astype(np.complex128)
    bras = [b.astype(np.complex128) for b in bras]
    jac = np.zeros((ket.shape[0], len(bras), cols))
    for m, wires, controls, d, col in reversed(ref):
        back = np.conj(np.swapaxes(m, -1, -2))
        ket = _apply(ket, back, wires, controls)
        if d is not None:
            dk = _apply(ket, d, wires, controls)
            for j, b in enumerate(bras):
                jac[:, j, col] += 2 * np.real(np.sum(np.conj(b) * dk, axis=tuple(range(1, b.ndim))))
        bras = [_apply(b, back, wires, controls) for b in bras]
    return jac, ket, bras


# (qubits, rows, dtype, tolerance): one piece, one piece in rows of a whole batch, pieces in cache,
# whole rows in cache, pieces beyond a row in cache (in slices when the team is larger than the rows)
SIZES = [(4, 1, np.complex128, 1e-12), (5, 3, np.complex64, 1e-6), (8, 16, np.complex128, 1e-12),
         (9, 4, np.complex64, 1e-6), (12, 1, np.complex128, 1e-12), (14, 1, np.complex64, 1e-6),
         (15, 2, np.complex128, 1e-12)]


def sweep_and_replay_agree(n, rows, dtype, tol, gates=_pairs):
    """The sweep in place (Jacobian, swept ket and bras, sentinel rows), the sweep on copies and the
    replay of the circuit of `_ops` with the two-wire ops of `gates`, against the dense NumPy road."""
    from pytavlo import _core

    tv, ad = _core.tavlo, _core.tavlo.autograd
    core, ref, cols = _ops(n, rows, dtype, gates=gates)
    states = [np.asarray(s) for s in _states(n, rows, dtype, 3, seed=n)]
    # the ket and the bras as rows of larger blocks between sentinel rows, swept in place
    sentinels = [np.asarray(s) for s in _states(n, 2, dtype, 3, seed=n + 20)]
    blocks = [_ct(np.concatenate([s[:1], st, s[1:]])) for s, st in zip(sentinels, states, strict=True)]
    views = [ad.narrow(b, 0, 1, rows) for b in blocks]
    got = np.asarray(tv.adjoint_jacobian(views[0], views[1:], core, cols, True))
    want, ket, bras = _reference(states[0], states[1:], ref, cols)
    assert np.abs(want).max() > 5e-3
    np.testing.assert_allclose(got, want, atol=tol)
    for block, sentinel, swept in zip(blocks, sentinels, [ket, *bras], strict=True):
        b = np.asarray(block)
        np.testing.assert_array_equal(b[0], sentinel[0])
        np.testing.assert_array_equal(b[-1], sentinel[1])
        np.testing.assert_allclose(b[1:-1], swept, atol=tol)
    # the sweep on copies that stops at the first differentiated op: the same Jacobian
    copies = [_ct(s) for s in states]
    np.testing.assert_array_equal(np.asarray(tv.adjoint_jacobian(copies[0], copies[1:], core, cols)), got)
    # the replay: every op applied in order, the ops as recorded (daggers applied as their adjoints)
    (state,) = _states(n, rows, dtype, 1, seed=n + 40)
    want = np.asarray(state).astype(np.complex128)
    for m, wires, controls, _, _ in ref:
        want = _apply(want, m, wires, controls)
    tv._adjoint_replay_(state, [op[:5] + (None, -1) for op in core])
    np.testing.assert_allclose(np.asarray(state), want, atol=tol)


@pytest.mark.parametrize("n,rows,dtype,tol", SIZES)
def test_the_sweep_and_replay_of_fixed_pairs_equal_the_dense_road(n, rows, dtype, tol):
    sweep_and_replay_agree(n, rows, dtype, tol)


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 1e-6), (np.complex128, 1e-12)])
@pytest.mark.parametrize("extra", [
    # matrices that are no fixed pair: a cycle of three basis states and a dense unitary (dense two-wire
    # ops of the sweep), an identity (left to the gate kernels)
    [(np.eye(4)[[1, 2, 0, 3]], [0, 2])], [(_unitary(np.random.default_rng(5), 4), [3, 1])], [(np.eye(4), [1, 2])],
    # a fixed pair of a permutation and a diagonal of one state given as a full matrix
    [(np.eye(4)[[0, 1, 3, 2]], [3, 0]), (np.diag([np.exp(-1j), 1, 1, 1]), [2, 3])],
], ids=["three states", "dense", "identity", "pairs"])
def test_two_wire_matrices_of_other_kinds_keep_their_values(extra, dtype, tol):
    from pytavlo import _core

    n, rows = 5, 2
    core, ref, cols = _ops(n, rows, dtype, layers=1, extra=extra)
    ket, *bras = [np.asarray(s) for s in _states(n, rows, dtype, 2, seed=1)]
    got = np.asarray(_core.tavlo.adjoint_jacobian(_ct(ket), [_ct(b) for b in bras], core, cols))
    np.testing.assert_allclose(got, _reference(ket, bras, ref, cols)[0], atol=tol)


def _core_ops(n, rows, dtype):
    core, _, cols = _ops(n, rows, dtype)
    return core, cols


def road_sweep_one_row_of_15_qubits():
    return same_bits_sweep(15, 1, np.complex128, _core_ops)


def road_sweep_two_rows_of_13_qubits_complex64():
    return same_bits_sweep(13, 2, np.complex64, _core_ops)


def road_replay_one_row_of_15_qubits_complex64():
    from pytavlo import _core

    core, _, _ = _ops(15, 1, np.complex64)
    (state,) = _states(15, 1, np.complex64, 1, seed=3)
    _core.tavlo._adjoint_replay_(state, [op[:5] + (None, -1) for op in core])
    return state


ROADS = {
    "sweep, one row of 15 qubits": road_sweep_one_row_of_15_qubits,
    "sweep, two rows of 13 qubits, complex64": road_sweep_two_rows_of_13_qubits_complex64,
    "replay, one row of 15 qubits, complex64": road_replay_one_row_of_15_qubits_complex64,
}

bits, test_same_bits = samebits.module_tests(__file__, ROADS)
