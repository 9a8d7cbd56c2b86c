"""The fused sweep over rows of several pieces that stay in a core's cache: every op (or pair of ops on
one wire) goes through a whole row in one pass, its derivative terms still summed piece by piece. Such
rows are never cut into slices: on a team each member takes rows whole, so a row's bits are the same
under one thread and four (the roads below: tests/samebits.py); and the values of the op-by-op
road through the gate kernels, leaving the rows around the swept ones as they were."""
import numpy as np
import pytest

from tests import samebits
from tests.qnn.vqc.test_adjoint_same_bits import _states
from tests.qnn.vqc.test_adjoint_same_bits import _sweep as same_bits_sweep


def _ct(a):
    from pytavlo import _core

    return _core.Tensor(np.ascontiguousarray(a), None, -1)


def _unitary(rng):
    q, _ = np.linalg.qr(rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2)))
    return q


def _ops(n, rows, dtype, seed=3, layers=2):
    """Sweep entries of every kind the fused sweep takes, on far wires (the high bits of a row, above a
    piece) and near ones (down to bit 0, within a vector of lanes): rotations of every kind by their
    matrices (one per row or shared, daggered or not, differentiated or not) in pairs on one wire and
    alone, a gate with a derivative of no generator form, a swap under a control on the other side of
    the pieces' bits, a diagonal under two controls and a unitary under a control."""
    from pytavlo import _core

    tv = _core.tavlo
    real = np.float32 if dtype == np.complex64 else np.float64
    rng = np.random.default_rng(seed)
    ops, col = [], 0

    def rotation(kind, wire, dagger, differentiated):
        nonlocal col
        count = rows if rng.integers(2) else 1
        angles = _core.Tensor(rng.uniform(-np.pi, np.pi, (count, 1)).astype(real), None, -1)
        u, d = tv._rotation_sweep_operator(angles, kind, dagger)
        if differentiated:
            ops.append((u, False, [wire], [], False, d, col))
            col += 1
        else:
            ops.append((u, False, [wire], [], False, None, -1))

    x = _ct(np.array([[0, 1], [1, 0]], dtype))
    for layer in range(layers):
        for w in range(n):
            rotation("y", w, layer == 1 and w % 3 == 0, True)
            rotation("z", w, w % 2 == 1, w != 2)
        rotation("x", 0, True, True)
        rotation("p", n - 1, False, True)
        rotation("p", n // 2, True, True)
        ops.append((_ct(_unitary(rng).astype(dtype)), False, [1], [], False, [_ct(_unitary(rng).astype(dtype))], [col]))
        col += 1
        ops += [(x, False, [(w + 1) % n], [w], False, [], []) for w in range(n)]
        ops.append((x, False, [n - 1], [0], False, [], []))  # a near target under a far control
        ops.append((_ct(np.exp(1j * rng.uniform(-3, 3, 2)).astype(dtype)), True, [0], [n - 1, 1], False, [], []))
        ops.append((_ct(_unitary(rng).astype(dtype)), False, [n - 2], [n - 4], True, [], []))
    return ops, col


def _sweep(n, rows, dtype, bras=1, in_place=True):
    return same_bits_sweep(n, rows, dtype, _ops, bras, in_place)


def road_two_rows_of_13_qubits():
    return _sweep(13, 2, np.complex128)


def road_two_rows_of_14_qubits_complex64():
    return _sweep(14, 2, np.complex64)


def road_two_rows_of_13_qubits_two_bras_complex64():
    return _sweep(13, 2, np.complex64, bras=2)


def road_three_rows_of_13_qubits_dropped_copies():
    # the swept copies dropped: the sweep stops after the first differentiated op
    return _sweep(13, 3, np.complex128, in_place=False)[0]


ROADS = {
    "two rows of 13 qubits": road_two_rows_of_13_qubits,
    "two rows of 14 qubits, complex64": road_two_rows_of_14_qubits_complex64,
    "two rows of 13 qubits, two bras, complex64": road_two_rows_of_13_qubits_two_bras_complex64,
    "three rows of 13 qubits, the swept copies dropped": road_three_rows_of_13_qubits_dropped_copies,
}

bits, test_same_bits = samebits.module_tests(__file__, ROADS)


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 2e-4), (np.complex128, 1e-10)])
@pytest.mark.parametrize("n,rows,bras", [(9, 3, 1), (10, 1, 2), (11, 2, 1), (12, 1, 1), (13, 2, 1)])
def test_whole_rows_give_the_op_by_op_values_and_leave_the_rows_around_them(n, rows, bras, dtype, tol):
    """The ket and bras are rows of larger blocks, between two sentinel rows each, swept in place; the
    same ops behind a two-wire identity go through the gate kernels one by one."""
    from pytavlo import _core

    tv, ad = _core.tavlo, _core.tavlo.autograd
    ops, cols = _ops(n, rows, dtype)
    states = [np.asarray(s) for s in _states(n, rows, dtype, 1 + bras)]
    sentinels = [np.asarray(s) for s in _states(n, 2, dtype, 1 + bras, seed=9)]
    blocks = [_ct(np.concatenate([s[:1], st, s[1:]])) for s, st in zip(sentinels, states, strict=True)]
    views = [ad.narrow(b, 0, 1, rows) for b in blocks]
    got = np.asarray(tv.adjoint_jacobian(views[0], views[1:], ops, cols, True))
    identity = (_ct(np.eye(4, dtype=dtype)), False, [0, n - 1], [], False, [], [])
    ket, *others = [_ct(s) for s in states]
    want = np.asarray(tv.adjoint_jacobian(ket, others, [identity] + ops, cols, True))
    assert np.abs(want).max() > 0.01
    np.testing.assert_allclose(got, want, atol=tol, rtol=tol)
    for block, sentinel, swept, state in zip(blocks, sentinels, [ket, *others], states, strict=True):
        b = np.asarray(block)
        np.testing.assert_array_equal(b[0], sentinel[0])
        np.testing.assert_array_equal(b[-1], sentinel[1])
        np.testing.assert_allclose(b[1:-1], np.asarray(swept), atol=tol)
        assert not np.allclose(b[1:-1], state, atol=1e-3)
    # the swept copies dropped (the sweep stops after the first differentiated op): the same Jacobian
    ket, *others = [_ct(s) for s in states]
    np.testing.assert_array_equal(np.asarray(tv.adjoint_jacobian(ket, others, ops, cols)), got)


# angles of a rotation at and around the points where its cosine or sine vanishes, and between
_ANGLES = [0.0, np.pi, -np.pi, np.pi / 2, -np.pi / 2 + 1e-9, 2.5, -0.3, 3.0, -2.2, 1.0]


def _pair_ops(n, rows, dtype, order, controls=(), differentiated=True):
    """RY and RZ on every wire, in the given order (applied first to last), as one pass takes them (the
    RY's matrix divided by its larger entry, the RZ's times it): angles where either entry vanishes or
    both are equal, shared or one per row, daggered or not, then ops that only move amplitudes (a CNOT
    ring, an X, a Toffoli, one CNOT twice), which rows taken whole take as one gather; every rotation
    differentiated (or none), under `controls` (the other wires of the first two)."""
    from pytavlo import _core

    tv = _core.tavlo
    real = np.float32 if dtype == np.complex64 else np.float64
    ops, col = [], 0
    for w in range(n):
        ctrl = [c for c in controls if c != w]
        for i, kind in enumerate(order):
            k = 2 * w + i
            angle = _ANGLES[k % len(_ANGLES)]
            values = [angle] + ([] if k % 3 else [_ANGLES[(k + 3) % len(_ANGLES)]] * (rows - 1))
            u, d = tv._rotation_sweep_operator(_ct(np.array(values, real).reshape(-1, 1)), kind, k % 4 == 1)
            if differentiated and not ctrl:
                ops.append((u, False, [w], [], False, d, col))
                col += 1
            else:
                ops.append((u, False, [w], ctrl, False, None, -1))
    x = _ct(np.array([[0, 1], [1, 0]], dtype))
    ops += [(x, False, [(w + 1) % n], [w], False, [], []) for w in range(n)]
    ops += [(x, False, [1], [], False, [], []), (x, False, [n - 1], [0, 2], False, [], [])]
    ops += [(x, False, [3], [n - 2], False, [], [])] * 2
    return ops, col


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 2e-4), (np.complex128, 1e-10)])
@pytest.mark.parametrize("order", ["yz", "zy"])
@pytest.mark.parametrize("n,rows", [(9, 3), (12, 2)])
def test_rotation_pairs_in_one_pass_and_runs_of_swaps_give_the_op_by_op_values(n, rows, order, dtype, tol):
    """The sweep and the replay of RY and RZ on every wire (near and far bits, bit 0 of half-width lanes),
    against the same ops behind a two-wire identity, which go through the gate kernels one by one."""
    from pytavlo import _core

    tv = _core.tavlo
    identity = (_ct(np.eye(4, dtype=dtype)), False, [0, n - 1], [], False, [], [])
    ops, cols = _pair_ops(n, rows, dtype, order)
    got_ket, got_bra = _states(n, rows, dtype, 2)
    want_ket, want_bra = _states(n, rows, dtype, 2)
    got = np.asarray(tv.adjoint_jacobian(got_ket, [got_bra], ops, cols, True))
    want = np.asarray(tv.adjoint_jacobian(want_ket, [want_bra], [identity] + ops, cols, True))
    assert np.abs(want).max() > 0.01
    np.testing.assert_allclose(got, want, atol=tol, rtol=tol)
    for g, w in ((got_ket, want_ket), (got_bra, want_bra)):
        np.testing.assert_allclose(np.asarray(g), np.asarray(w), atol=tol)
    # the replay, also under controls (no derivative terms), and a real gate of another kind (a
    # Hadamard, which is not divided) before an RZ on one wire
    hadamard = _ct((np.array([[1, 1], [1, -1]]) / np.sqrt(2)).astype(dtype))
    for controls in ((), (0, n - 1)):
        ops, _ = _pair_ops(n, rows, dtype, order, controls, differentiated=False)
        ops = [(hadamard, False, [0], [], False, None, -1)] + ops
        (got,) = _states(n, rows, dtype, 1, seed=7)
        (want,) = _states(n, rows, dtype, 1, seed=7)
        tv._adjoint_replay_(got, [op[:5] + (None, -1) for op in ops])
        tv._adjoint_replay_(want, [identity[:5] + (None, -1)] + [op[:5] + (None, -1) for op in ops])
        np.testing.assert_allclose(np.asarray(got), np.asarray(want), atol=tol)
        assert not np.allclose(np.asarray(got), np.asarray(_states(n, rows, dtype, 1, seed=7)[0]), atol=1e-3)
