"""The run layouts of the one-target gate kernel (lowest wires, short runs, blocks under controls),
in place and out of place, against dense operators; and the one-pass rotation backward."""
import numpy as np
import pytest

from pytavlo import _core
from tests.core.test_quantum_kernels import _ct, _dense, _run, _state
from tests.gradcheck import check_grad

tv = _core.tavlo
ad = _core.tavlo.autograd

N = 7  # large enough for blocks of several pairs, small enough for dense references
_H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
_X = np.array([[0, 1], [1, 0]], dtype=complex)
_U = np.array([[0.6 + 0.1j, -0.2 + 0.77j], [0.3 - 0.74j, 0.5 + 0.33j]])
_D = np.array([np.exp(0.4j), np.exp(-1.3j)])
_RX = np.array([[np.cos(0.35), -1j * np.sin(0.35)], [-1j * np.sin(0.35), np.cos(0.35)]])
_RY = np.array([[np.cos(0.35), -np.sin(0.35)], [np.sin(0.35), np.cos(0.35)]], dtype=complex)
# U3(0.7, 1.3, -0.4): a general matrix whose first entry is real
_U3 = np.array([[np.cos(0.35), -np.exp(-0.4j) * np.sin(0.35)],
                [np.exp(1.3j) * np.sin(0.35), np.exp(0.9j) * np.cos(0.35)]])


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 2e-6), (np.complex128, 1e-12)])
@pytest.mark.parametrize("target,ctrls", [
    (6, []), (5, []), (4, []), (3, []), (2, []), (1, []),  # lowest wire, runs of 2, 4, 8, 16, 32,
    (0, []),                                               # one run of 64
    (6, [0]), (6, [2, 4]), (0, [6]), (3, [5]), (5, [6]), (4, [1, 6]), (2, [3, 5]),
    (6, [1]), (6, [2]),                                    # blocks of 16 and 8 pairs: either side of the block road
    (6, [4]), (6, [3]), (5, [3]), (4, [2]), (3, [4, 6]),   # short blocks: pairs of the lowest wire, whole groups,
    (1, [4]),                                              # runs cut short by the control; (3, [4, 6]) one pair
])
@pytest.mark.parametrize("kind", ["matrix", "x", "diag", "rx", "ry", "u3"])
def test_one_target_layouts_match_dense(target, ctrls, kind, dtype, tol):
    batch = 3
    psi = _state(N, batch, dtype, seed=target + 7 * len(ctrls))
    m = {"matrix": _U, "x": _X, "diag": np.diag(_D), "rx": _RX, "ry": _RY, "u3": _U3}[kind]
    want = psi @ _dense(N, m, target, ctrls).T
    op = _ct((_D if kind == "diag" else m).astype(dtype))
    fn, fn_ = (tv.qapply_diag, tv.qapply_diag_) if kind == "diag" else (tv.qapply, tv.qapply_)
    np.testing.assert_allclose(_run(fn, psi, N, op, [target], ctrls), want, atol=tol)
    np.testing.assert_allclose(_run(fn_, psi, N, op, [target], ctrls), want, atol=tol)
    # dagger, and one operator per row
    want_dag = psi @ _dense(N, m.conj().T, target, ctrls).T
    np.testing.assert_allclose(_run(fn, psi, N, op, [target], ctrls, True), want_dag, atol=tol)
    per_row = np.stack([m, _H if kind != "diag" else np.diag(_D.conj()), m @ m])
    ops = per_row if kind != "diag" else np.stack([np.diagonal(r) for r in per_row])
    want_rows = np.stack([psi[i] @ _dense(N, per_row[i], target, ctrls).T for i in range(batch)])
    np.testing.assert_allclose(_run(fn_, psi, N, _ct(ops.astype(dtype)), [target], ctrls), want_rows, atol=tol)


def test_a_large_state_split_over_threads_matches_dense_rows():
    # 2^15 amplitudes: the kernel splits the pairs of one row into chunks that cut blocks
    n = 15
    psi = _state(n, 1, seed=3)
    for target, ctrls in [(14, [0]), (0, [14]), (13, [3, 14]), (14, [])]:
        got = _run(tv.qapply, psi, n, _ct(_U), [target], ctrls).reshape(-1)
        ref = psi.reshape([2] * n).copy()
        sl = tuple(1 if w in ctrls else slice(None) for w in range(n))
        sub = ref[sl]
        t_axis = target - sum(1 for c in ctrls if c < target)
        sub = np.moveaxis(np.tensordot(_U, np.moveaxis(sub, t_axis, 0), axes=(1, 0)), 0, t_axis)
        ref[sl] = sub
        np.testing.assert_allclose(got, ref.reshape(-1), atol=1e-12)


def _gated(psi, ms, n, target, ctrls):
    """ms[r] (2x2) on `target` of row r of psi [rows, 2 ** n] where every control is 1."""
    out = psi.reshape((psi.shape[0],) + (2,) * n).copy()
    for r in range(psi.shape[0]):
        sl = tuple(1 if w in ctrls else slice(None) for w in range(n))
        axis = target - sum(1 for c in ctrls if c < target)
        out[r][sl] = np.moveaxis(np.tensordot(ms[r], np.moveaxis(out[r][sl], axis, 0), axes=(1, 0)), 0, axis)
    return out.reshape(psi.shape)


@pytest.mark.parametrize("dtype,tol", [(np.complex64, 2e-6), (np.complex128, 1e-12)])
@pytest.mark.parametrize("target,ctrls", [
    (0, []), (1, []), (2, []),  # runs of 1024 and 512 pairs (past the block kernels), 256 (their last)
    (0, [1]), (1, [5]),         # the same under a control: blocks of 512 and of 32 pairs
    (0, [10]), (10, [0]),       # a control on the lowest wire; the lowest wire as the target
    (1, [9]), (3, [10, 0]),     # controls inside a vector of lanes, alone and beside one above them
    (8, [10]), (9, [10]),       # the target two and one wires above such a control
])
@pytest.mark.parametrize("kind", ["matrix", "x", "diag", "rx", "ry", "u3"])
def test_one_target_long_runs_match_the_reference(target, ctrls, kind, dtype, tol):
    # 11 qubits: the high wires' runs go through the vector loops whole, beyond the lengths of N
    n, batch = 11, 2
    psi = _state(n, batch, dtype, seed=target + 5 * len(ctrls))
    m = {"matrix": _U, "x": _X, "diag": np.diag(_D), "rx": _RX, "ry": _RY, "u3": _U3}[kind]
    fn, fn_ = (tv.qapply_diag, tv.qapply_diag_) if kind == "diag" else (tv.qapply, tv.qapply_)
    shared = _ct((_D if kind == "diag" else m).astype(dtype))
    per_row = np.stack([m, m.conj().T])
    rows = _ct((np.stack([np.diagonal(r) for r in per_row]) if kind == "diag" else per_row).astype(dtype))
    want = _gated(psi, [m, m], n, target, ctrls)
    for f in (fn, fn_):
        np.testing.assert_allclose(_run(f, psi, n, shared, [target], ctrls), want, atol=tol)
        np.testing.assert_allclose(_run(f, psi, n, shared, [target], ctrls, True),
                                   _gated(psi, [m.conj().T] * 2, n, target, ctrls), atol=tol)
        np.testing.assert_allclose(_run(f, psi, n, rows, [target], ctrls), _gated(psi, per_row, n, target, ctrls),
                                   atol=tol)


@pytest.mark.parametrize("core", ["bs_1p_rx_forward", "bs_1p_ry_forward", "bs_1p_rz_forward"])
@pytest.mark.parametrize("target,ctrls", [(3, []), (2, []), (0, []), (3, [1]), (1, [3])])
def test_one_pass_rotation_backward(core, target, ctrls):
    psi = _state(4, 2, seed=5).reshape((2,) + (2,) * 4)
    check_grad(lambda s, a: getattr(ad, core)(s, a, target, ctrls), [psi, np.array([0.4])])
    check_grad(lambda s, a: getattr(ad, core)(s, a, target, ctrls), [psi, np.array([0.4, -1.1])])
