"""Dense fixed gates on two wires (any 4x4 that is no fixed pair, under any controls) in the adjoint sweep
and its replay, against the dense NumPy road of tests/core/test_adjoint_fixed_pairs.py: the Jacobian,
the swept ket and bras, the replayed state and the rows around the swept ones left alone, at 4-15
qubits; wires in both orders, adjacent or apart, on the high bits of a row and on the bits within a
vector of lanes (two amplitudes of complex128, four of complex64), daggers, controls near and far,
beside the fixed pairs. The same bits under one thread and four (tests/samebits.py)."""
import numpy as np
import pytest

from tests import samebits
from tests.core.test_adjoint_fixed_pairs import (SIZES, _ct, _on_states, _ops, _pairs, _reference, _unitary,
                                                 sweep_and_replay_agree)
from tests.qnn.vqc.test_adjoint_same_bits import _states
from tests.qnn.vqc.test_adjoint_same_bits import _sweep as same_bits_sweep

H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def _dense(n, rng):
    """(matrix, wires, controls, dagger) of dense two-wire ops: bits 0, 1 and 2 of a row are wires n-1,
    n-2 and n-3 (a run of heads below bit 1 is shorter than a vector of complex128, below bit 2 than one
    of complex64)."""
    def u():
        return _unitary(rng, 4)

    return [
        (u(), [0, 1], [], False),               # the two highest bits
        (u(), [1, 0], [], True),                # the other order, daggered
        (u(), [n - 1, n - 2], [], False),       # both bits within a vector
        (u(), [n - 2, n - 1], [], True),
        (u(), [n - 1, 0], [], False),           # the lowest and the highest bit
        (u(), [n - 3, 0], [], False),           # runs of four heads: one vector of complex64
        (u(), [n - 2, 0], [], True),            # runs of two heads: one vector of complex128
        (u(), [1, n - 1], [0], False),          # a far control
        (u(), [0, n - 3], [n - 1], True),       # a control on bit 0
        (u(), [0, n - 2], [1, n - 1], False),   # two controls
        (np.kron(H, H), [n // 2, n - 1], [], False),                    # a real matrix
        (np.eye(4)[[1, 2, 0, 3]], [n - 1, 1], [], True),                # a cycle of three basis states
        (_on_states(_unitary(rng, 2), 1, 2) @ _on_states(_unitary(rng, 2), 2, 3), [1, n // 2 + 1], [], False),
    ] + [g for g in [
        # runs of heads one vector long under a control: at 4 qubits (complex128) and at 5 (complex64) a
        # row holds one such run, which takes its vectors' pass alone
        (u(), [n - 2, 0], [n - 3], False),
        (u(), [n - 3, 0], [1], True),
        # complex128 with a wire on bit 0 takes its heads four at a time: at 4 qubits one head in a row
        (u(), [n - 1, 0], [1, 2], False),
        # and four from one run where a run holds them, else gathered from several runs: bits 0 and 1
        # under a far control and under one on bit 2; bit 0 with bit 2 (runs of two heads), with bit 3
        # (runs of four), with a far bit under a control on bit 1 (runs of one head)
        (u(), [n - 1, n - 2], [0], True),
        (u(), [n - 2, n - 1], [n - 3], False),
        (u(), [n - 1, n - 3], [], False),
        (u(), [n - 4, n - 1], [], True),
        (u(), [n - 1, 1], [n - 2], False),
    ] if len({*g[1], *g[2]}) == len(g[1]) + len(g[2])] + ([
        # high wires under a control on bit 3 or 4: runs of eight or sixteen heads, one or two of the
        # widest vectors of complex128 and none or one of complex64
        (u(), [0, 2], [n - 4], False),
        (u(), [2, 0], [n - 5], True),
    ] if n >= 6 else [])


def _dense_and_pairs(n, rng):
    return _dense(n, rng) + _pairs(n, rng)


@pytest.mark.parametrize("gates", [_dense, _dense_and_pairs], ids=["dense", "dense and pairs"])
@pytest.mark.parametrize("n,rows,dtype,tol", SIZES)
def test_the_sweep_and_replay_of_dense_two_wire_ops_equal_the_dense_road(n, rows, dtype, tol, gates):
    sweep_and_replay_agree(n, rows, dtype, tol, gates)


@pytest.mark.parametrize("n,rows,dtype,tol,bras", [
    (4, 1, np.complex128, 1e-12, 15),   # the ket and the bras: 16 states, one call of them all
    (5, 2, np.complex64, 1e-6, 16),     # 17: a call of 16 and one of the last state
    (9, 3, np.complex128, 1e-12, 20),   # pieces of rows, 21 states
])
def test_dense_two_wire_ops_take_every_state_of_many(n, rows, dtype, tol, bras):
    # the states of a row go through a dense op in calls of several at once: every bra swept and its
    # Jacobian rows as the dense road's, whichever call took it
    from pytavlo import _core

    core, ref, cols = _ops(n, rows, dtype, gates=_dense_and_pairs)
    states = [np.asarray(s) for s in _states(n, rows, dtype, 1 + bras, seed=n + 7)]
    swept = [_ct(s) for s in states]
    got = np.asarray(_core.tavlo.adjoint_jacobian(swept[0], swept[1:], core, cols, True))
    want, ket, want_bras = _reference(states[0], states[1:], ref, cols)
    np.testing.assert_allclose(got, want, atol=tol)
    for s, w in zip(swept, [ket, *want_bras], strict=True):
        np.testing.assert_allclose(np.asarray(s), w, atol=tol)


def _core_ops(n, rows, dtype):
    core, _, cols = _ops(n, rows, dtype, gates=_dense_and_pairs)
    return core, cols


def road_sweep_one_row_of_15_qubits():
    return same_bits_sweep(15, 1, np.complex128, _core_ops)


def road_sweep_two_rows_of_13_qubits_complex64():
    return same_bits_sweep(13, 2, np.complex64, _core_ops)


def road_replay_one_row_of_15_qubits():
    from pytavlo import _core

    core, _, _ = _ops(15, 1, np.complex128, gates=_dense)
    (state,) = _states(15, 1, np.complex128, 1, seed=3)
    _core.tavlo._adjoint_replay_(state, [op[:5] + (None, -1) for op in core])
    return state


ROADS = {
    "sweep, one row of 15 qubits": road_sweep_one_row_of_15_qubits,
    "sweep, two rows of 13 qubits, complex64": road_sweep_two_rows_of_13_qubits_complex64,
    "replay, one row of 15 qubits": road_replay_one_row_of_15_qubits,
}

bits, test_same_bits = samebits.module_tests(__file__, ROADS)
