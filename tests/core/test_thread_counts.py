"""The threaded kernels at odd thread counts: a team of 3 or 7 cuts a state or a batch into chunks that
are no power of two and cut runs and blocks of pairs, which the suite's own thread count may never do.
Each count runs in a child process (the count is fixed when the runtime starts), against NumPy."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _apply(psi, m, wires, ctrls, n, dagger=False):
    """psi [B, 2^n] after the gate m ([K, K], or [B, K, K] per row) on `wires` where all `ctrls` are 1."""
    if dagger:
        m = np.conj(np.swapaxes(m, -1, -2))
    t = psi.reshape((psi.shape[0],) + (2,) * n).copy()
    idx = tuple(1 if w - 1 in ctrls else slice(None) for w in range(n + 1))
    sub = t[idx]
    pos = [1 + w - sum(1 for c in ctrls if c < w) for w in wires]
    k = len(wires)
    tail = list(range(sub.ndim - k, sub.ndim))
    s = np.moveaxis(sub, pos, tail)
    shp = s.shape
    s = s.reshape(shp[:-k] + (2 ** k,))
    r = np.einsum("b...j,bij->b...i", s, m) if m.ndim == 3 else np.einsum("...j,ij->...i", s, m)
    t[idx] = np.moveaxis(r.reshape(shp), tail, pos)
    return t.reshape(psi.shape[0], -1)


def _unitary(rng, k):
    q, _ = np.linalg.qr(rng.standard_normal((k, k)) + 1j * rng.standard_normal((k, k)))
    return q


def _state(rng, b, n):
    psi = rng.standard_normal((b, 2 ** n)) + 1j * rng.standard_normal((b, 2 ** n))
    return psi / np.linalg.norm(psi, axis=1, keepdims=True)


def _gate_errors(tv, ct):
    """Gates on states of 2^17 amplitudes (eight chunks of the threshold), some in batches of three rows:
    targets at both ends and in the middle (runs of 8 to 512 pairs among them), controls above and
    below, X, a general matrix, a real one, one with a real diagonal and an imaginary off-diagonal, and
    a diagonal."""
    rng = np.random.default_rng(11)
    n = 17
    errs = {}
    x = np.array([[0, 1], [1, 0]], complex)
    ry = np.array([[np.cos(0.4), -np.sin(0.4)], [np.sin(0.4), np.cos(0.4)]], complex)
    rx = np.array([[np.cos(0.4), -1j * np.sin(0.4)], [-1j * np.sin(0.4), np.cos(0.4)]])
    cases = [([0], [], "u"), ([16], [], "x"), ([8], [], "ry"), ([16], [3], "x"), ([0], [16], "u"),
             ([9], [12, 2], "u"), ([16], [15], "diag"), ([5, 13], [], "u"), ([14, 1], [16], "u"),
             ([0], [], "rx"), ([12], [], "u"), ([12], [], "rx"), ([13], [], "ry"), ([13], [], "diag"),
             ([16], [13], "u"), ([14], [12], "ry"), ([12], [15], "x"), ([10], [14, 2], "rx"), ([13], [16], "x"),
             ([11], [], "rx"), ([10], [], "u"), ([9], [], "diag"), ([8], [], "u"), ([7], [], "rx")]
    for dtype in (np.complex64, np.complex128):
        for i, (wires, ctrls, kind) in enumerate(cases):
            rows = 3 if i % 4 == 0 else 1  # the groups of several rows in one region
            psi = _state(rng, rows, n)
            m = {"x": x, "ry": ry, "rx": rx}.get(kind)
            if m is None:
                m = np.diag(np.exp(1j * rng.standard_normal(2))) if kind == "diag" else _unitary(rng, 2 ** len(wires))
            want = _apply(psi, m, wires, ctrls, n, dagger=True)
            st = psi.astype(dtype).reshape((rows,) + (2,) * n)
            op = np.diagonal(m) if kind == "diag" else m
            fns = (tv.qapply_diag, tv.qapply_diag_) if kind == "diag" else (tv.qapply, tv.qapply_)
            for fn in fns:
                got = np.array(fn(ct(st), ct(op.astype(dtype)), wires, ctrls, True)).reshape(rows, -1)
                key = f"{fn.__name__}/{np.dtype(dtype).name}/{wires}/{ctrls}/{kind}"
                errs[key] = float(np.abs(got - want).max())
    return errs


def _jacobian_ref(psi0, ops, bras, n, n_cols):
    states = [psi0]
    for m, w, c, dag, _, _ in ops:
        states.append(_apply(states[-1], m, w, c, n, dag))
    jac = np.zeros((psi0.shape[0], len(bras), n_cols))
    for i, (_, w, c, _, d, col) in enumerate(ops):
        if d is None:
            continue
        phi = _apply(states[i], d, w, c, n)
        for m2, w2, c2, dag2, _, _ in ops[i + 1:]:
            phi = _apply(phi, m2, w2, c2, n, dag2)
        for j, br in enumerate(bras):
            jac[:, j, col] += 2 * np.real(np.sum(np.conj(br) * phi, axis=1))
    return states[-1], jac


def _adjoint_errors(tv, ct, entered):
    """The adjoint sweep of small states in a batch (rows to threads, each through every op: op by op
    with a two-wire gate among the ops, one fused pass per op without) and of one large state (one-wire
    derivatives summed over threads), on copies and in place, and the replay of one-target ops row by
    row. The batches are large enough to fill more than one thread. `entered` gets the parallel regions
    each call entered."""
    rng = np.random.default_rng(12)
    errs = {}

    def run(key, fn, *args):
        before = tv._parallel_regions()
        out = fn(*args)
        entered[key] = tv._parallel_regions() - before
        return out

    for n, b in [(6, 160), (5, 360), (16, 1)]:
        ops = []
        for i, (wires, ctrls) in enumerate([([0], []), ([n - 1], [1]), ([2, n - 2], []), ([n - 1], []),
                                            ([1], [n - 1, 0])]):
            k = 2 ** len(wires)
            per_row = b > 1 and i % 2 == 0
            m = np.stack([_unitary(rng, k) for _ in range(b)]) if per_row else _unitary(rng, k)
            dshape = (b, k, k) if per_row else (k, k)
            d = rng.standard_normal(dshape) + 1j * rng.standard_normal(dshape)
            ops.append((m, wires, ctrls, i == 3, d, i % 3))
        # without the two-wire gate, and no derivative under controls: the fused road
        fused = [(m, w, c, dag, None if c else d, col) for m, w, c, dag, d, col in ops if len(w) == 1]
        psi0 = _state(rng, b, n)
        bras = [_state(rng, b, n) for _ in range(3)]
        shape = (b,) + (2,) * n
        for road, road_ops in (("", ops), ("/fused", fused)):
            final, want = _jacobian_ref(psi0, road_ops, bras, n, 3)
            for dtype in (np.complex64, np.complex128):
                core_ops = [(ct(m.astype(dtype)), False, w, c, dag, None if d is None else ct(d.astype(dtype)),
                             -1 if d is None else col) for m, w, c, dag, d, col in road_ops]
                for in_place in (False, True):
                    st = ct(final.astype(dtype).reshape(shape))
                    key = f"adjoint{road}/{n}x{b}/{np.dtype(dtype).name}/{in_place}"
                    got = np.array(run(key, tv.adjoint_jacobian, st, [ct(x.astype(dtype).reshape(shape)) for x in bras],
                                       core_ops, 3, in_place))
                    errs[key] = float(np.abs(got - want).max())
                    if in_place:  # swept back to the state before the first op
                        errs[key + "/ket"] = float(np.abs(np.array(st).reshape(b, -1) - psi0).max())
                if road and b > 1:
                    # the ops twice over: work for more than one thread
                    st = ct(psi0.astype(dtype).reshape(shape))
                    key = f"replay/{n}x{b}/{np.dtype(dtype).name}"
                    run(key, tv._adjoint_replay_, st, [op[:5] + (None, -1) for op in core_ops] * 2)
                    twice, _ = _jacobian_ref(final, road_ops, bras, n, 3)
                    errs[key] = float(np.abs(np.array(st).reshape(b, -1) - twice).max())
    # one-target circuits on rows of 15 qubits, which the sweep cuts into pieces and the team into
    # slices: targets within a piece and above it, controls on the bits a slice fixes, per-row
    # matrices, daggers, columns shared by several ops
    x = np.array([[0, 1], [1, 0]], complex)
    for n, b in [(15, 1), (15, 2)]:
        ops = []
        for layer in range(2):
            for w in range(n):
                per_row = b > 1 and w % 3 == 1
                m = np.stack([_unitary(rng, 2) for _ in range(b)]) if per_row else _unitary(rng, 2)
                d = rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2))
                ops.append((m, [w], [], (w + layer) % 4 == 0, d, (w + layer) % 5))
            ops += [(x, [(w + 1) % n], [w], False, None, 0) for w in range(n)]
            ops.append((_unitary(rng, 2), [0], [n - 1, 1], False, None, 0))
            ops.append((_unitary(rng, 2), [n - 1], [0, 2], True, None, 0))
        psi0 = _state(rng, b, n)
        bras = [_state(rng, b, n) for _ in range(2)]
        shape = (b,) + (2,) * n
        final, want = _jacobian_ref(psi0, ops, bras, n, 5)
        for dtype in (np.complex64, np.complex128):
            core_ops = [(ct(m.astype(dtype)), False, w, c, dag, None if d is None else ct(d.astype(dtype)),
                         -1 if d is None else col) for m, w, c, dag, d, col in ops]
            st = ct(final.astype(dtype).reshape(shape))
            key = f"adjoint/pieces/{n}x{b}/{np.dtype(dtype).name}"
            got = np.array(run(key, tv.adjoint_jacobian, st, [ct(x.astype(dtype).reshape(shape)) for x in bras],
                               core_ops, 5, True))
            errs[key] = float(np.abs(got - want).max())
            errs[key + "/ket"] = float(np.abs(np.array(st).reshape(b, -1) - psi0).max())
            key = f"replay/pieces/{n}x{b}/{np.dtype(dtype).name}"
            st = ct(psi0.astype(dtype).reshape(shape))
            run(key, tv._adjoint_replay_, st, [op[:5] + (None, -1) for op in core_ops])
            errs[key] = float(np.abs(np.array(st).reshape(b, -1) - final).max())
    return errs


def _batch_norm_errors(ad, ct):
    """Training-mode batch norm with channels innermost in several blocks, and long runs per channel."""
    rng = np.random.default_rng(13)
    errs = {}
    for shape in [(3001, 67), (5, 129, 97)]:
        for dtype in (np.float32, np.float64):
            x = (rng.standard_normal(shape) * 2 + 5).astype(dtype)
            c = shape[1]
            w, b = rng.standard_normal(c), rng.standard_normal(c)
            axes = (0,) + tuple(range(2, x.ndim))
            bshape = (1, c) + (1,) * (x.ndim - 2)
            x64 = x.astype(np.float64)
            mean, var = x64.mean(axes, keepdims=True), x64.var(axes, keepdims=True)
            want = (x64 - mean) / np.sqrt(var + 1e-5) * w.reshape(bshape) + b.reshape(bshape)
            got = np.array(ad.thornwick(ct(x), ct(w.astype(dtype)), ct(b.astype(dtype)), ct(), ct(), True, 0.1,
                                        1e-5))
            errs[f"batch_norm/{shape}/{np.dtype(dtype).name}"] = float(np.abs(got - want).max())
    return errs


def _child():
    from pytavlo import _core

    tv, ad = _core.tavlo, _core.tavlo.autograd

    def ct(a=None):
        return _core.Tensor() if a is None else _core.Tensor(np.ascontiguousarray(a), None, -1)

    entered = {}
    errs = {**_gate_errors(tv, ct), **_adjoint_errors(tv, ct, entered), **_batch_norm_errors(ad, ct)}
    print(json.dumps({"errs": errs, "serial": [k for k, v in entered.items() if v == 0]}))


@pytest.mark.parametrize("threads", [3, 7])
def test_threaded_kernels_match_numpy_at_odd_thread_counts(threads):
    env = {**os.environ, "OMP_NUM_THREADS": str(threads), "OMP_DYNAMIC": "false",
           "PYTHONPATH": ROOT + os.pathsep + os.environ.get("PYTHONPATH", "")}
    out = subprocess.run([sys.executable, "-c", "from tests.core.test_thread_counts import _child; _child()"],
                         cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    res = json.loads(out.stdout.strip().splitlines()[-1])
    errs = res["errs"]
    assert len(errs) > 50
    assert not res["serial"], f"these calls ran on one thread: {res['serial']}"
    bad = {k: v for k, v in errs.items()
           if not v < (2e-4 if "float32" in k or "complex64" in k else 1e-9)}
    assert not bad, bad


def _region_counts():
    """The parallel regions entered by kernel calls of small work (the states of a few wires in a
    small batch, whole circuits at once) and of large work, in a child with a team of 4."""
    from pytavlo import _core

    tv, ad = _core.tavlo, _core.tavlo.autograd
    rng = np.random.default_rng(5)

    def ct(a):
        return _core.Tensor(np.ascontiguousarray(a), None, -1)

    def circuit(n, count, two_wire=False, derivs=True):
        ops = []
        for i in range(count):
            wires = [i % n, (i + 1) % n] if two_wire and i % 5 == 4 and n > 1 else [i % n]
            m = ct(_unitary(rng, 2 ** len(wires)))
            d = ct(rng.standard_normal((2 ** len(wires),) * 2) + 0j) if derivs else None
            ops.append((m, False, wires, [], False, d, i if derivs else -1))
        return ops

    def states(n, rows, count=1):
        return [ct(_state(rng, rows, n).reshape((rows,) + (2,) * n)) for _ in range(count)]

    def sweep(n, rows, count, two_wire=False):
        ket, bra = states(n, rows, 2)
        ops = circuit(n, count, two_wire)
        return lambda: tv.adjoint_jacobian(ket, [bra], ops, count)

    def replay(n, rows, count):
        (st,) = states(n, rows)
        ops = circuit(n, count, derivs=False)
        return lambda: tv._adjoint_replay_(st, ops)

    def gate(n, rows):
        (st,) = states(n, rows)
        m = ct(_unitary(rng, 2))
        return lambda: tv.qapply_(st, m, [n // 2], [], False)

    def segment(n, rows, count):
        (st,) = states(n, rows)
        seg = tv._GateSegment(st)
        for i in range(count):
            seg.rotation(ct(rng.uniform(0, 3, rows)), "xyz"[i % 3], i % n, [], False)
        return seg.run

    def add(size):
        a, b = ct(rng.standard_normal(size)), ct(rng.standard_normal(size))
        return lambda: ad.add(a, b)

    calls = {
        "small/replay 1 wire x 3": replay(1, 3, 1),
        "small/replay 4 wires x 32": replay(4, 32, 40),
        "small/sweep 2 wires x 3": sweep(2, 3, 30),
        "small/sweep 4 wires x 32": sweep(4, 32, 40),
        "small/sweep with a two-wire gate 4 wires x 32": sweep(4, 32, 40, two_wire=True),
        "small/gate 4 wires x 32": gate(4, 32),
        "small/segment 4 wires x 32": segment(4, 32, 28),
        "small/add 512": add(512),
        "large/replay 10 wires x 64": replay(10, 64, 20),
        "large/sweep 10 wires x 64": sweep(10, 64, 20),
        "large/sweep with a two-wire gate 10 wires x 64": sweep(10, 64, 20, two_wire=True),
        "large/gate 16 wires": gate(16, 1),
        "large/segment 10 wires x 64": segment(10, 64, 20),
        "large/add 2^17": add(1 << 17),
        # a row that stays in a core's cache goes through every op whole on the calling thread
        "whole/sweep 14 wires x 1": sweep(14, 1, 40),
        "whole/replay 14 wires x 1": replay(14, 1, 40),
        # a circuit on one large row: a region per run of ops, not a few per op
        "large/sweep 16 wires x 1, 96 ops": sweep(16, 1, 96),
        "large/replay 16 wires x 1, 96 ops": replay(16, 1, 96),
    }
    counts = {}
    for name, call in calls.items():
        before = tv._parallel_regions()
        call()
        counts[name] = tv._parallel_regions() - before
    print(json.dumps(counts))


def test_small_work_never_wakes_the_team_and_large_work_does():
    env = {**os.environ, "OMP_NUM_THREADS": "4", "OMP_DYNAMIC": "false",
           "PYTHONPATH": ROOT + os.pathsep + os.environ.get("PYTHONPATH", "")}
    out = subprocess.run([sys.executable, "-c", "from tests.core.test_thread_counts import _region_counts; "
                          "_region_counts()"], cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    counts = json.loads(out.stdout.strip().splitlines()[-1])
    assert {k: v for k, v in counts.items() if k.startswith(("small/", "whole/")) and v} == {}
    assert [k for k, v in counts.items() if k.startswith("large/") and not v] == []
    assert {k: v for k, v in counts.items() if k.endswith("96 ops") and v > 24} == {}
