"""Recorded gates wait in the machine and run together as one op when the states are read: the
states and every gradient equal those of the gates applied one by one."""
import copy
import itertools
import pickle

import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor, no_grad, tensor

# gate function -> (wires, parameters): every gate the direct road knows and every gate applied from
# its form; all wait, but for the gates of several wires or angles on machines of more wires than the
# segment takes rows whole, which make the waiting ones run first
GATES = {
    "rx": (1, 1), "ry": (1, 1), "rz": (1, 1), "u1": (1, 1), "p": (1, 1), "phaseshift": (1, 1),
    "crx": (2, 1), "cry": (2, 1), "crz": (2, 1), "cr": (2, 1), "controlledphaseshift": (2, 1),
    "hadamard": (1, 0), "paulix": (1, 0), "pauliy": (1, 0), "pauliz": (1, 0), "s": (1, 0), "t": (1, 0),
    "sdg": (1, 0), "tdg": (1, 0), "x1": (1, 0), "y1": (1, 0), "z1": (1, 0), "i": (1, 0), "cnot": (2, 0),
    "cy": (2, 0), "cz": (2, 0), "vqc_controlled_hadamard_wrapper": (2, 0), "toffoli": (3, 0),
    "vqc_ccz_wrapper": (3, 0), "swap": (2, 0), "iswap": (2, 0), "cswap": (3, 0),
    "rxx": (2, 1), "ryy": (2, 1), "rzz": (2, 1), "rzx": (2, 1), "isingxx": (2, 1), "isingyy": (2, 1),
    "isingzz": (2, 1), "isingxy": (2, 1), "multirz": (3, 1), "_se": (2, 1), "double_excitation": (4, 1),
    "u2": (1, 2), "u3": (1, 3), "rot": (1, 3), "CRot_wrapper": (2, 3),
}


@pytest.fixture
def one_by_one(monkeypatch):
    """A context in which every gate is applied at once (no gate waits)."""
    wires, wide = b._SEGMENT_MAX_WIRES, b._SEGMENT_WIDE_MAX_WIRES

    class Ctx:
        def __enter__(self):
            monkeypatch.setattr(b, "_SEGMENT_MAX_WIRES", 0)
            monkeypatch.setattr(b, "_SEGMENT_WIDE_MAX_WIRES", -1)

        def __exit__(self, *exc):
            monkeypatch.setattr(b, "_SEGMENT_MAX_WIRES", wires)
            monkeypatch.setattr(b, "_SEGMENT_WIDE_MAX_WIRES", wide)
    return Ctx()


def _program(n, batch, real, seed, n_gates=60):
    """A random circuit: (gate, wires, angle index or None, dagger) and the angle arrays, in every
    form a gate takes (one angle, one per row as [B, 1] and [B]; k angles as [k], [1, k] and [B, k]);
    some angles serve several gates."""
    rng = np.random.default_rng(seed)
    names = sorted(GATES)
    angles, of = [], {}
    for k in (1, 2, 3):
        if k == 1:
            forms = [(1,), (batch, 1), (batch,)] if batch > 1 else [(1,), (1, 1)]
        else:
            forms = [(k,), (1, k), (batch, k)]
        of[k] = list(range(len(angles), len(angles) + 12))
        angles += [rng.uniform(-3, 3, forms[i % len(forms)]).astype(real) for i in range(12)]
    prog = []
    for _ in range(n_gates):
        name = names[int(rng.integers(len(names)))]
        n_wires, n_params = GATES[name]
        if n_wires > n:
            continue
        ws = [int(w) for w in rng.permutation(n)[:n_wires]]
        prog.append((name, ws[0] if n_wires == 1 else ws, of[n_params][int(rng.integers(12))] if n_params else None,
                     bool(rng.integers(2))))
    return prog, angles


def _run(prog, angles_np, x_np, dtype):
    x = QTensor(x_np, dtype=dtype, requires_grad=True)
    angles = [QTensor(a, requires_grad=True) for a in angles_np]
    qm = Corvane(x_np.ndim - 1, dtype=dtype)
    qm.states = x
    for name, wires, k, dagger in prog:
        if k is None:
            getattr(b, name)(qm, wires, use_dagger=dagger)
        else:
            getattr(b, name)(qm, wires, angles[k], use_dagger=dagger)
    out = qm.states
    rng = np.random.default_rng(5)
    c = rng.normal(size=x_np.shape) + 1j * rng.normal(size=x_np.shape)
    loss = tensor.sums(tensor.real(out * QTensor(c, dtype=dtype)))  # sees the phases too
    loss.backward()
    grads = [a.grad.to_numpy() if a.grad is not None else np.zeros(a.shape) for a in angles]
    return out.to_numpy(), x.grad.to_numpy(), grads


def _state(n, batch, dtype, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(batch, 2 ** n)) + 1j * rng.normal(size=(batch, 2 ** n))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.reshape([batch] + [2] * n).astype(np.complex64 if dtype == kcomplex64 else np.complex128)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
# above 14 wires the rows go through the gates in tiles (of 2^14 amplitudes in complex64, 2^13 in
# complex128), several gates per pass: runs on the tiles' low bits and on high bits gathered in
# the gates of several wires or angles wait too and go through the tiles with the others, their wires
# on the tiles' low bits or among the gathered high bits
@pytest.mark.parametrize("n,batch,n_gates", [(1, 1, 30), (4, 1, 80), (5, 3, 80), (8, 64, 60), (5, 2, 300),
                                             (14, 2, 40), (15, 3, 120), (16, 2, 60), (17, 1, 90)])
def test_waiting_gates_equal_gates_one_by_one(one_by_one, dtype, n, batch, n_gates):
    real = np.float32 if dtype == kcomplex64 else np.float64
    prog, angles = _program(n, batch, real, seed=n * 100 + batch, n_gates=n_gates)
    _agree_gate_by_gate(one_by_one, prog, angles, _state(n, batch, dtype, seed=n), dtype)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("taken", [False, True])
def test_a_form_wider_than_a_tile(one_by_one, monkeypatch, dtype, taken):
    # a Pauli word on more wires than a tile holds beside its own low bits: applied alone, the gates
    # around it in tiles (not taken), or held by the segment, which then takes its rows whole
    if taken:
        monkeypatch.setattr(b, "_SEGMENT_TILE_FORM_WIRES", 16)
    n = 16
    real = np.float32 if dtype == kcomplex64 else np.float64
    rng = np.random.default_rng(3)
    angles = [rng.uniform(-3, 3, (2, 1)).astype(real), rng.uniform(-3, 3, (1,)).astype(real),
              rng.uniform(-3, 3, (3,)).astype(real)]
    wide = [0, 2, 3, 5, 8, 11, 13, 15]
    prog = []
    for k in range(3):
        prog += [("ry", w, k % 2, False) for w in range(0, n, 3)]
        prog += [("multirz", wide, (k + 1) % 2, k == 1), ("isingxx", [1, 14], k % 2, False),
                 ("swap", [15, 0], None, False), ("u3", 15, 2, k == 2)]
    _agree_gate_by_gate(one_by_one, prog, angles, _state(n, 2, dtype, seed=9), dtype, angle_scale=True)


def _agree_gate_by_gate(one_by_one, prog, angles, x, dtype, angle_scale=False):
    """The program's states and gradients equal those of its gates applied one by one; the angles'
    tolerance scaled by their gradients' size when `angle_scale` (angles shared by many gates)."""
    got = _run(prog, angles, x, dtype)
    with one_by_one:
        want = _run(prog, angles, x, dtype)
    tol = 5e-5 if dtype == kcomplex64 else 1e-11
    np.testing.assert_allclose(got[0], want[0], atol=tol, err_msg="states")
    np.testing.assert_allclose(got[1], want[1], atol=tol, err_msg="state gradient")
    for i, (g, w) in enumerate(zip(got[2], want[2], strict=True)):
        scale = max(1.0, float(np.abs(w).max())) if angle_scale else 1.0
        np.testing.assert_allclose(g, w, atol=tol * 10 * scale, err_msg=f"angle {i}")


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("control", [0, 2, 15])  # the highest bits (off a tile, or gathered in), the lowest
def test_wide_controlled_gates_leave_the_amplitudes_off_their_control(one_by_one, dtype, control):
    # every gate under the one control wire: the amplitudes where it is clear, and their gradient,
    # come through untouched, as they do gate by gate
    n = 16
    real = np.float32 if dtype == kcomplex64 else np.float64
    rng = np.random.default_rng(control)
    angles = [rng.uniform(-3, 3, (2, 1)).astype(real), rng.uniform(-3, 3, (1,)).astype(real)]
    others = [w for w in range(n) if w != control]
    prog = []
    for k in range(40):
        t, u = (int(w) for w in rng.choice(others, 2, replace=False))
        name = ["crx", "cry", "crz", "cr", "cnot", "cy", "toffoli"][k % 7]
        wires = [control, u, t] if name == "toffoli" else [control, t]
        prog.append((name, wires, k % 2 if name[1] == "r" else None, bool(k % 3 == 0)))
    x = _state(n, 2, dtype, seed=control)
    got = _run(prog, angles, x, dtype)
    with one_by_one:
        want = _run(prog, angles, x, dtype)
    off = (slice(None),) + (slice(None),) * control + (0,)
    np.testing.assert_array_equal(got[0][off], x[off])
    np.testing.assert_array_equal(got[1][off], want[1][off])
    tol = 5e-5 if dtype == kcomplex64 else 1e-11
    np.testing.assert_allclose(got[0], want[0], atol=tol)
    np.testing.assert_allclose(got[1], want[1], atol=tol)
    for g, w in zip(got[2], want[2], strict=True):
        np.testing.assert_allclose(g, w, atol=tol * 10)


def _every_position_program(n, batch, real):
    """Every one-target kind on every target and under controls at every position (a vector of lanes
    holds the amplitudes of the lowest bits: two in complex128, four in complex64), and runs of gates
    on one target (one pass of the row or tile for several), alone, under one control and mixed."""
    pairs = list(itertools.permutations(range(n), 2)) if n <= 5 else \
        [(w, (w + 1) % n) for w in range(n)] + [(w, (w - 1) % n) for w in range(n)] + [(0, n - 1), (n - 1, 0)]
    prog, k = [], 0
    for w in range(n):
        for first, second in itertools.product(("rx", "ry", "rz"), repeat=2):
            prog += [(first, w, k % 6, False), (second, w, (k + 1) % 6, k % 4 == 1)]
            k += 2
        prog += [("p", w, k % 6, True), ("hadamard", w, None, False), ("s", w, None, True)]
    for ws in pairs:
        ws = list(ws)
        for name in ("crx", "crz", "controlledphaseshift", "cry", "crz"):  # the last two a pair
            prog.append((name, ws, k % 6, k % 3 == 0))
            k += 1
        prog += [("cnot", ws, None, False), ("cz", ws, None, False)]
        # one target's gates in one pass where they act uncontrolled, the controlled one between them
        prog += [("ry", ws[1], k % 6, False), ("crz", ws, (k + 1) % 6, False), ("rx", ws[1], (k + 2) % 6, False)]
        k += 3
    if n >= 3:
        for ws in itertools.islice(itertools.permutations(range(n), 3), 0, None, 1 if n <= 4 else 7):
            prog += [("toffoli", list(ws), None, False)]
    forms = [(1,), (batch, 1), (batch,)]
    rng = np.random.default_rng(n)
    return prog, [rng.uniform(-3, 3, forms[i % 3]).astype(real) for i in range(6)]


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("n", [2, 3, 4, 5, 15])  # rows of one or two vectors and more; 15: in tiles
def test_gates_on_every_bit_equal_gates_one_by_one(one_by_one, dtype, n):
    real = np.float32 if dtype == kcomplex64 else np.float64
    prog, angles = _every_position_program(n, 2, real)
    _agree_gate_by_gate(one_by_one, prog, angles, _state(n, 2, dtype, seed=n + 7), dtype, angle_scale=True)


def _chains_with_forms_program(n, batch, real):
    """Runs of one-target gates on one wire (one pass for several) broken by gates applied from their
    forms whose lowest bit is that wire's (a Pauli word, a two-state rotation, SWAP), and runs of
    one-target gates of several angles with rotations, alone and under a control."""
    prog, k = [], 0
    for w in range(1, n):
        pair = [w - 1, w]
        for form, wires in (("rzz", pair), ("isingxy", pair), ("rxx", pair), ("swap", pair)):
            prog += [("ry", w, k % 4, False), (form, wires, (k + 1) % 4 if form != "swap" else None, k % 3 == 0),
                     ("rz", w, (k + 2) % 4, False), ("hadamard", w, None, False)]
            k += 3
        prog += [("u3", w, 4 + k % 4, False), ("rz", w, k % 4, True), ("rot", w, 4 + (k + 1) % 4, True),
                 ("u2", w, 8 + k % 4, False), ("rx", w, (k + 1) % 4, False),
                 ("CRot_wrapper", [w - 1, w], 4 + (k + 2) % 4, False), ("ry", w, (k + 2) % 4, False)]
        k += 3
    forms = [(1,), (batch, 1), (batch,)]
    rng = np.random.default_rng(n)
    angles = [rng.uniform(-3, 3, forms[i % 3]).astype(real) for i in range(4)]
    for m in (3, 2):
        angles += [rng.uniform(-3, 3, ((m,), (1, m), (batch, m))[i % 3]).astype(real) for i in range(4)]
    return prog, angles


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("n", [2, 3, 5, 14, 15, 17])  # 15, 17: in tiles
def test_form_gates_break_the_runs_on_one_target(one_by_one, dtype, n):
    real = np.float32 if dtype == kcomplex64 else np.float64
    prog, angles = _chains_with_forms_program(n, 2, real)
    _agree_gate_by_gate(one_by_one, prog, angles, _state(n, 2, dtype, seed=n + 11), dtype, angle_scale=True)


def _loss_of(out):
    """The loss _run differentiates, from the states it returns."""
    rng = np.random.default_rng(5)
    c = rng.normal(size=out.shape) + 1j * rng.normal(size=out.shape)
    return float(np.sum((out * c).real))


# (n, batch, wire): rows shorter than a vector of lanes (n = 1, 2: the pass on zero-padded copies,
# which must not reach the next row), targets on bit 0 and 1 (pairs inside a vector) and above
@pytest.mark.parametrize("n,batch,wire", [(1, 3, 0), (2, 3, 0), (2, 1, 1), (5, 3, 4), (5, 1, 3), (5, 2, 2), (5, 3, 0),
                                          (9, 3, 2)])
@pytest.mark.parametrize("name,k", [("u3", 3), ("u2", 2), ("rot", 3)])
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_gates_of_several_angles_take_every_angle_in_one_pass(one_by_one, dtype, name, k, n, batch, wire):
    # uncontrolled, daggered or not, angles shared by the rows or one set per row; the gate's backward
    # takes both states back and every angle's term in one pass, against the gates one by one and
    # central differences of the loss
    real = np.float32 if dtype == kcomplex64 else np.float64
    rng = np.random.default_rng(n * 31 + batch * 7 + k)
    other = (wire + 1) % n
    prog = [(name, wire, 0, False), ("ry", other, 2, False), (name, wire, 1, True), ("hadamard", other, None, False)]
    angles = [rng.uniform(-3, 3, (k,)).astype(real), rng.uniform(-3, 3, (batch, k)).astype(real),
              rng.uniform(-3, 3, (1,)).astype(real)]
    x = _state(n, batch, dtype, seed=n + batch)
    _agree_gate_by_gate(one_by_one, prog, angles, x, dtype)
    if dtype != kcomplex128:
        return
    grads = _run(prog, angles, x, dtype)[2]
    h = 1e-6
    for i in (0, 1):
        for idx in np.ndindex(angles[i].shape):
            plus = [a.copy() for a in angles]
            minus = [a.copy() for a in angles]
            plus[i][idx] += h
            minus[i][idx] -= h
            fd = (_loss_of(_run(prog, plus, x, dtype)[0]) - _loss_of(_run(prog, minus, x, dtype)[0])) / (2 * h)
            assert abs(grads[i][idx] - fd) < 1e-6, (i, idx, grads[i][idx], fd)


# rows of 16 wires go through the segment in tiles, each taking the Rot's phase back on its own
@pytest.mark.parametrize("n,batch", [(6, 3), (16, 1)])
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_rot_layers_keep_the_state_gradient_phase(one_by_one, dtype, n, batch):
    # Rot's backward takes the rows back through its U3 and leaves a phase of its angles on them, one
    # per row with angles per row, put right on the state's gradient at the end: layers of Rot on every
    # wire (daggered on some, on targets inside a vector of lanes and above) between CNOT rings and a
    # controlled Rot, against the gates one by one
    real = np.float32 if dtype == kcomplex64 else np.float64
    rng = np.random.default_rng(17)
    prog = []
    for layer in range(2):
        prog += [("rot", w, (layer * n + w) % 4, (w + layer) % 3 == 0) for w in range(n)]
        prog += [("cnot", [w, (w + 1) % n], None, False) for w in range(n)]
    prog.append(("CRot_wrapper", [1, 4], 2, False))
    angles = [rng.uniform(-3, 3, (batch, 3) if i % 2 else (3,)).astype(real) for i in range(4)]
    _agree_gate_by_gate(one_by_one, prog, angles, _state(n, batch, dtype, seed=23), dtype, angle_scale=True)


def _layers_and_ladders_program(n, batch, real, ladder, kinds, layers=3):
    """Rotation layers (two rotations of `kinds` on every wire, some daggered, the angles shared or
    one per row), each followed by a ladder of two-wire gates: "down" CNOT(w, w + 1) and the ring's
    closing CNOT(n - 1, 0), "up" CNOT(w + 1, w), or "mixed": CNOTs down with a Toffoli, a CZ, a
    lone rotation and a gate on the control between a rotation pair and its CNOT."""
    prog = []
    for layer in range(layers):
        for w in range(n):
            k = 2 * (layer * n + w) % 6
            prog += [(kinds[0], w, k, w % 3 == 0), (kinds[1], w, k + 1, False)]
        for w in range(n):
            a, c = (w, (w + 1) % n) if ladder != "up" else ((w + 1) % n, w)
            if ladder == "mixed" and w % 4 == 1:
                prog += [("rx", c, (w + 2) % 6, False), ("toffoli", [a, (c + 1) % n, c], None, False)]
            elif ladder == "mixed" and w % 4 == 2:
                prog += [("rz", a, w % 6, True), ("cz", [a, c], None, False)]
            elif ladder == "mixed" and w % 4 == 3:
                prog += [("ry", a, (w + 1) % 6, False), ("cnot", [a, c], None, w % 8 == 3)]
            else:
                prog.append(("cnot", [a, c], None, w % 2 == 1))
    rng = np.random.default_rng(n * 13 + batch)
    forms = [(1,), (batch, 1), (batch,)]
    return prog, [rng.uniform(-3, 3, forms[i % 3]).astype(real) for i in range(6)]


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
# whole rows up to 14 wires (3: rows of two complex128 vectors of lanes, the CNOTs' targets inside a
# vector), in tiles from 15; 17 and 18 wires: the CNOTs' controls on the tiles' gathered high bits and
# off the tiles (the tile either swaps every pair or none)
@pytest.mark.parametrize("n,batch", [(3, 3), (6, 3), (12, 2), (15, 2), (17, 1), (18, 1)])
@pytest.mark.parametrize("ladder,kinds", [("down", ("ry", "rz")), ("up", ("ry", "rz")), ("down", ("rx", "ry")),
                                          ("mixed", ("rz", "rx")), ("mixed", ("ry", "rz"))])
def test_rotation_layers_and_cnot_ladders_equal_gates_one_by_one(one_by_one, dtype, n, batch, ladder, kinds):
    # a CNOT and the rotation pair before it on its target go in one pass, forward and backward;
    # every other gate of the ladders one by one
    if n > 15 and (dtype == kcomplex64 or ladder == "up"):
        pytest.skip("the tiles' cases of the larger rows are those of complex128 with the CNOTs down")
    real = np.float32 if dtype == kcomplex64 else np.float64
    prog, angles = _layers_and_ladders_program(n, batch, real, ladder, kinds)
    _agree_gate_by_gate(one_by_one, prog, angles, _state(n, batch, dtype, seed=n + 3), dtype, angle_scale=True)


def test_rotation_layers_and_cnot_ring_match_central_differences():
    # the README's layers (RX embedding of a new state, RY and RZ on every wire, a CNOT ring), in tiles:
    # every angle's gradient against central differences of the loss
    n, batch, h = 15, 2, 1e-6
    rng = np.random.default_rng(3)
    feats = rng.uniform(0, np.pi, (batch, n))
    w = rng.uniform(-3, 3, (2, 2, n))

    def loss_and_grad(w_np):
        ws = QTensor(w_np, requires_grad=True)
        qm = Corvane(n, dtype=kcomplex128)
        qm.reset_states(batch)
        for q in range(n):
            b.rx(qm, q, QTensor(feats[:, q:q + 1]))
        for layer in range(2):
            for q in range(n):
                b.ry(qm, q, ws[layer, 0, q:q + 1])
                b.rz(qm, q, ws[layer, 1, q:q + 1])
            for q in range(n):
                b.cnot(qm, [q, (q + 1) % n])
        loss = Orvalith(obs=[{f"Z{q}": 1.0 + 0.1 * q} for q in range(n)])(q_machine=qm).sum()
        loss.backward()
        return float(loss.item()), ws.grad.to_numpy()

    _, grad = loss_and_grad(w)
    for idx in [(0, 0, 0), (0, 1, 3), (0, 0, 7), (1, 1, 1), (1, 0, 13), (1, 1, 14), (0, 1, 14), (1, 0, 8)]:
        plus, minus = w.copy(), w.copy()
        plus[idx] += h
        minus[idx] -= h
        fd = (loss_and_grad(plus)[0] - loss_and_grad(minus)[0]) / (2 * h)
        assert abs(grad[idx] - fd) < 1e-6, (idx, grad[idx], fd)


def _agree_one_by_one(grads, one_by_one, dtype):
    """The state's and the angles' gradients (the pair `grads()` returns) of the waiting road equal
    those of the gates applied one by one."""
    got = grads()
    with one_by_one:
        want = grads()
    tol = 5e-5 if dtype == kcomplex64 else 1e-11
    np.testing.assert_allclose(got[0], want[0], atol=tol)
    np.testing.assert_allclose(got[1], want[1], atol=tol * 100)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_wide_output_written_before_backward(one_by_one, dtype):
    # the backward takes the output's values again from the input through the tiles
    n = 15
    real = np.float32 if dtype == kcomplex64 else np.float64
    x_np = _state(n, 2, dtype, seed=11)

    def grads():
        x = QTensor(x_np, dtype=dtype, requires_grad=True)
        w = QTensor(np.array([[0.4], [-1.3]], dtype=real), requires_grad=True)
        qm = Corvane(n, dtype=dtype)
        qm.states = x
        for q in range(n):
            b.ry(qm, q, w)
            b.cnot(qm, [q, (q + 1) % n])
            b.rz(qm, n - 1 - q, w, use_dagger=True)
        st = qm.states
        loss = tensor.sums(tensor.real(st))
        with no_grad():
            st.fill_(0.0)
        loss.backward()
        return x.grad.to_numpy(), w.grad.to_numpy()

    _agree_one_by_one(grads, one_by_one, dtype)


def _layer(qm, w):
    b.ry(qm, 0, w)
    b.cnot(qm, [0, 1])
    b.rz(qm, 1, w, use_dagger=True)

@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("n,batch", [(8, 3), (12, 1)])
def test_fixed_pairs_on_every_window_equal_gates_one_by_one(one_by_one, dtype, n, batch):
    # SWAP, iSWAP (a pair with an imaginary entry) and CSWAP on every ring window, daggered or not,
    # between rotations: the pairs' bits low (inside a vector of lanes) and high, forward and backward
    real = np.float32 if dtype == kcomplex64 else np.float64
    rng = np.random.default_rng(n)
    angles = [rng.uniform(-3, 3, (batch, 1)).astype(real) for _ in range(2)]
    prog = []
    for q in range(n):
        for k, name in enumerate(("swap", "iswap", "cswap")):
            wires = [(q + j) % n for j in range(GATES[name][0])]
            prog.append((name, wires, None, (q + k) % 2 == 1))
        prog.append(("ry", q, q % 2, False))
    _agree_gate_by_gate(one_by_one, prog, angles, _state(n, batch, dtype, seed=n), dtype)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("angled", [0, 1, 3])  # rotations among the last gates only, or none at all
@pytest.mark.parametrize("written", [False, True])
def test_wide_fixed_gates_below_the_first_rotation(one_by_one, dtype, angled, written):
    # below its first rotation the backward takes the gradient alone back through the fixed gates
    # and the gates of forms whose angles need no gradient (several passes of them, whole ones when no
    # gate has an angle), with the output written or not
    n = 15
    real = np.float32 if dtype == kcomplex64 else np.float64
    x_np = _state(n, 2, dtype, seed=angled)
    fixed = ["hadamard", "cnot", "s", "swap", "cy", "t", "iswap", "toffoli", "paulix", "cswap"]
    data = [QTensor(np.array([0.4], dtype=real)), QTensor(np.array([0.3, -0.8, 1.1], dtype=real))]

    def grads():
        x = QTensor(x_np, dtype=dtype, requires_grad=True)
        w = QTensor(np.array([[0.7], [-0.2]], dtype=real), requires_grad=True)
        qm = Corvane(n, dtype=dtype)
        qm.states = x
        for k in range(3 * n):
            q = k % n
            name = fixed[k % len(fixed)]
            wires = [q, (q + 1) % n, (q + 2) % n][:GATES[name][0]]
            getattr(b, name)(qm, wires[0] if len(wires) == 1 else wires, use_dagger=k % 4 == 0)
            if k % 5 == 0:
                b.isingxy(qm, [q, (q + 7) % n], data[0], use_dagger=k % 2 == 0)
                b.CRot_wrapper(qm, [(q + 3) % n, q], data[1])
        for q in range(angled):
            b.rx(qm, 3 * q + 1, w, use_dagger=q == 1)
        b.hadamard(qm, 0)
        st = qm.states
        # through a transposed view: the gradient reaching the segment is a strided one that the
        # backward copies, and then works in
        yt = st.reshape([2, 2 ** n]).transpose([1, 0])
        loss = tensor.sums(tensor.real(yt)) - tensor.sums(tensor.imag(yt)) * 0.5  # sees the phases too
        if written:
            with no_grad():
                st.fill_(0.0)
        loss.backward()
        return x.grad.to_numpy(), (w.grad.to_numpy() if w.grad is not None else np.zeros(2))

    _agree_one_by_one(grads, one_by_one, dtype)



def _machine():
    qm = Corvane(2, dtype=kcomplex128)
    qm.reset_states(2)
    b.hadamard(qm, 1)
    return qm


# ---- the order of operations: every case on the waiting road and with each gate applied at once ----
class _Run:
    """What a case works with: leaves whose gradients are compared (an angle `w`, an angle `u`, an
    input state `x` of 2 rows over 2 wires), machines, the errors a case catches, steps taken after
    the loss is formed and before backward, and whether the loss weighs the outputs (keeping them)."""

    def __init__(self):
        self.w = QTensor(np.array([0.7]), requires_grad=True)
        self.u = QTensor(np.array([-0.4]), requires_grad=True)
        self.x = QTensor(_state(2, 2, kcomplex128, seed=3), requires_grad=True)
        self.leaves = [self.w, self.u, self.x]
        self.caught = []
        self.before_backward = []
        self.weighted = True

    def machine(self, states=None):
        qm = Corvane(2, dtype=kcomplex128)
        qm.reset_states(2)
        if states is not None:
            qm.states = states
        return qm

    def catch(self, fn):
        try:
            fn()
        except Exception as e:  # noqa: BLE001  # compared between the roads
            self.caught.append((type(e).__name__, str(e)))


def _angle_nonleaf_written_in_place(r):
    qm = r.machine()
    theta = r.w * 1.0
    b.ry(qm, 0, theta)
    theta *= 3.0  # a new history for theta, not for the gate that was given it
    return [qm.states]


def _angle_nonleaf_used_with_two_histories(r):
    qm = r.machine(r.x)
    theta = r.w * 1.0
    b.ry(qm, 0, theta)
    theta *= 3.0
    b.rx(qm, 1, theta)
    b.crz(qm, [0, 1], theta, use_dagger=True)
    return [qm.states]


def _angle_per_row_written_in_place(r):
    qm = r.machine()
    rows = r.w * QTensor(np.array([[1.0], [-2.0]]))
    b.ry(qm, 0, rows)
    b.crx(qm, [0, 1], rows)
    rows *= 0.5
    b.rz(qm, 1, rows)
    return [qm.states]


def _angle_view_whose_base_is_written(r):
    qm = r.machine()
    base = r.w * QTensor(np.array([1.0, 2.0]))
    b.rx(qm, 0, base.reshape([2, 1]))  # one angle per row, a view of base
    base *= -1.5  # the view's history goes stale: the gate keeps the one it had
    b.ry(qm, 1, base.reshape([2, 1]))
    return [qm.states]


def _angle_leaf_written_under_no_grad(r):
    qm = _machine()
    _layer(qm, r.w)
    with no_grad():
        r.w.fill_(0.1)  # the gates keep the angle they were given
    return [qm.states]


def _input_written_under_no_grad(r):
    x = QTensor(r.x.to_numpy())
    qm = r.machine(x)
    b.rx(qm, 0, r.w)
    with no_grad():
        x.fill_(0)  # the gate read the states before; its backward finds them written
    return [qm.states]


def _input_leaf_written_after_a_fixed_gate(r):
    qm = r.machine(r.x)
    b.hadamard(qm, 0)
    b.rx(qm, 1, r.w)
    with no_grad():
        r.x.fill_(0)
    return [qm.states]


def _input_written_through_a_view(r):
    s = r.x * 1.0
    qm = r.machine(s)
    view = s.reshape([2, 4])
    del s  # only the machine and the view hold the states
    b.s(qm, 0)
    b.ry(qm, 1, r.w)
    view *= 0.5
    return [qm.states]


def _input_nonleaf_written_in_place(r):
    s = r.x * 1.0
    qm = r.machine(s)
    b.rx(qm, 0, r.w)
    s *= 2.0
    return [qm.states]


def _input_not_contiguous_written(r):
    qm = r.machine(r.x.permute([0, 2, 1]))
    b.rx(qm, 0, r.w)
    with no_grad():
        r.x.fill_(0)  # the gate read a contiguous copy of the view
    return [qm.states]


def _input_reshaped_in_place(r):
    s = r.x * 1.0
    qm = r.machine(s)
    b.rx(qm, 0, r.w)
    s.reshape_([2, 4])  # the gate had read the states in their shape
    return [qm.states]


def _input_written_after_more_gates_than_a_segment_holds(r):
    x = QTensor(r.x.to_numpy())
    qm = r.machine(x)
    for k in range(140):
        b.rx(qm, k % 2, r.w if k % 3 else r.u)
    with no_grad():
        x.fill_(0)
    return [qm.states]


def _read_back_written_before_the_next_gate_runs(r):
    qm = _machine()
    b.rx(qm, 0, r.w)
    s = qm.states
    b.ry(qm, 1, r.w)
    with no_grad():
        s.fill_(0)
    return [qm.states]


def _read_back_written_before_backward(r):
    qm = r.machine(r.x)
    _layer(qm, r.w)
    st = qm.states

    def write():
        with no_grad():
            st.fill_(0.0)  # no gate reads its output in backward
    r.before_backward.append(write)
    r.weighted = False  # a loss that keeps no value of its own
    return [st]


def _read_back_written_in_place_then_gated(r):
    qm = _machine()
    _layer(qm, r.w)
    st = qm.states
    st *= 2.0
    b.rx(qm, 0, r.u)
    return [st, qm.states]


def _angle_requires_grad_switched_off(r):
    qm = r.machine()
    b.rx(qm, 0, r.w)
    r.w.requires_grad = False
    return [qm.states]


def _angle_requires_grad_switched_off_between_gates(r):
    qm = r.machine(r.x)
    b.rx(qm, 0, r.w)
    r.w.requires_grad = False
    b.ry(qm, 1, r.w)
    return [qm.states]


def _angle_requires_grad_switched_on(r):
    r.u.requires_grad = False
    qm = r.machine()
    b.rx(qm, 0, r.w)
    b.ry(qm, 1, r.u)
    r.u.requires_grad = True
    b.rz(qm, 0, r.u)
    return [qm.states]


def _input_requires_grad_switched_on(r):
    r.x.requires_grad = False
    qm = r.machine(r.x)
    b.rx(qm, 0, r.w)
    r.x.requires_grad = True
    return [qm.states]


def _input_requires_grad_switched_off(r):
    qm = r.machine(r.x)
    b.hadamard(qm, 1)
    r.x.requires_grad = False
    return [qm.states]


def _no_grad_around_a_gate(r):
    qm = _machine()
    b.rx(qm, 0, r.w)
    with no_grad():
        b.ry(qm, 1, r.w)
    b.rz(qm, 0, r.u)
    return [qm.states]


def _no_grad_around_the_first_gates(r):
    qm = r.machine(r.x)
    with no_grad():
        b.rx(qm, 0, r.w)
        b.hadamard(qm, 1)
    b.ry(qm, 1, r.w)
    return [qm.states]


def _read_under_no_grad(r):
    qm = _machine()
    _layer(qm, r.w)
    with no_grad():
        st = qm.states
    return [st]


def _read_in_between(r):
    qm = _machine()
    _layer(qm, r.w)
    mid = qm.states
    b.rx(qm, 0, r.w)
    return [tensor.sums(tensor.real(mid)) + qm.states]


def _deepcopied_machine(r):
    qm = _machine()
    _layer(qm, r.w)
    return [copy.deepcopy(qm).states + qm.states]


def _deepcopied_machine_gated_on(r):
    qm = _machine()
    _layer(qm, r.w)
    twin = copy.deepcopy(qm)
    b.rx(twin, 0, r.u)
    b.ry(qm, 1, r.u)
    with no_grad():
        r.u.fill_(2.0)
    return [twin.states, qm.states]


def _shallow_copied_machine_gated_on(r):
    qm = _machine()
    _layer(qm, r.w)
    twin = copy.copy(qm)
    b.rx(twin, 0, r.u)
    b.ry(qm, 1, r.w)
    return [twin.states, qm.states]


def _pickled_machine_gated_on(r):
    qm = r.machine(r.x)
    _layer(qm, r.w)
    loaded = pickle.loads(pickle.dumps(qm))
    b.rx(loaded, 0, r.u)
    b.rx(qm, 1, r.u)
    return [loaded.states, qm.states]


def _two_machines_sharing_angles(r):
    one, two = r.machine(), r.machine(r.x)
    theta = r.w * 2.0
    b.rx(one, 0, theta)
    b.ry(two, 1, theta)
    theta *= -1.0
    b.rz(one, 1, theta)
    b.rx(two, 0, r.u)
    with no_grad():
        r.u.fill_(0.2)
    b.ry(one, 0, r.u)
    return [one.states, two.states]


def _two_machines_sharing_states(r):
    one = _machine()
    b.rx(one, 0, r.w)
    two = r.machine(one.states)
    b.ry(one, 1, r.u)
    b.rz(two, 0, r.u)
    return [one.states, two.states]


def _failing_gate_between_waiting_ones(r):
    qm = _machine()
    b.rx(qm, 0, r.w)
    r.catch(lambda: b.rx(qm, 5, r.w))
    r.catch(lambda: b.ry(qm, 0, QTensor(np.ones(3))))
    b.ry(qm, 1, r.u)
    return [qm.states]


def _failing_gate_ends_the_case(r):
    qm = _machine()
    b.rx(qm, 0, r.w)
    b.crx(qm, [0, 0], r.w)
    return [qm.states]


_LOSS_WEIGHTS = QTensor(np.array([1 + 2j, -0.5j, 0.3, 1j, 0.2 - 1j, 2, -1j, 0.5 + 0.5j]).reshape(2, 2, 2))


def _outcome(case, at_once, monkeypatch):
    """Everything a user sees of the case: the outputs (values, requires_grad, leaf or not), the
    errors caught on the way, the error that ended the case or its backward (type and text) and
    the gradients of the leaves."""
    monkeypatch.setattr(b, "_SEGMENT_MAX_WIRES", 0 if at_once else 14)
    r = _Run()
    outputs, error = [], None
    try:
        outs = case(r)
        outputs = [(o.to_numpy(), o.requires_grad, o.is_leaf) for o in outs]
        loss = None
        for o in outs:
            term = tensor.sums(tensor.real(o * _LOSS_WEIGHTS if r.weighted else o))
            loss = term if loss is None else loss + term
        for step in r.before_backward:
            step()
        loss.backward()
    except Exception as e:  # noqa: BLE001  # compared between the roads
        error = (type(e).__name__, str(e))
    grads = [None if leaf.grad is None else leaf.grad.to_numpy() for leaf in r.leaves]
    return outputs, r.caught, error, grads


@pytest.mark.parametrize("case", [
    _angle_nonleaf_written_in_place, _angle_nonleaf_used_with_two_histories, _angle_per_row_written_in_place,
    _angle_view_whose_base_is_written, _angle_leaf_written_under_no_grad, _input_written_under_no_grad,
    _input_leaf_written_after_a_fixed_gate, _input_written_through_a_view, _input_nonleaf_written_in_place,
    _input_not_contiguous_written, _input_reshaped_in_place, _input_written_after_more_gates_than_a_segment_holds,
    _read_back_written_before_the_next_gate_runs, _read_back_written_before_backward,
    _read_back_written_in_place_then_gated, _angle_requires_grad_switched_off,
    _angle_requires_grad_switched_off_between_gates, _angle_requires_grad_switched_on,
    _input_requires_grad_switched_on, _input_requires_grad_switched_off, _no_grad_around_a_gate,
    _no_grad_around_the_first_gates, _read_under_no_grad, _read_in_between, _deepcopied_machine,
    _deepcopied_machine_gated_on, _shallow_copied_machine_gated_on, _pickled_machine_gated_on,
    _two_machines_sharing_angles, _two_machines_sharing_states, _failing_gate_between_waiting_ones,
    _failing_gate_ends_the_case,
], ids=lambda case: case.__name__.strip("_"))
def test_waiting_gates_give_what_applying_each_at_once_gives(monkeypatch, case):
    got_outputs, got_caught, got_error, got_grads = _outcome(case, False, monkeypatch)
    want_outputs, want_caught, want_error, want_grads = _outcome(case, True, monkeypatch)
    assert got_error == want_error
    assert got_caught == want_caught
    assert [o[1:] for o in got_outputs] == [o[1:] for o in want_outputs]  # requires_grad, leaf
    for (got, *_), (want, *_) in zip(got_outputs, want_outputs, strict=True):
        np.testing.assert_allclose(got, want, atol=1e-12)
    for leaf, got, want in zip("wux", got_grads, want_grads, strict=True):
        assert (got is None) == (want is None), leaf
        if want is not None:
            np.testing.assert_allclose(got, want, atol=1e-12, err_msg=leaf)


def test_replaced_states_drop_the_waiting_gates():
    w = QTensor(np.array([0.7]), requires_grad=True)
    qm = _machine()
    _layer(qm, w)
    assert qm._pending is not None and len(qm._pending) == 4  # the Hadamard and the layer
    fresh = QTensor(np.eye(4, dtype=np.complex128)[:2].reshape(2, 2, 2))
    qm.states = fresh
    assert qm._pending is None and qm.states is fresh
    qm.reset_states(1)
    _layer(qm, w)
    qm.reset_states(1)  # a new run forgets the gates of the last
    np.testing.assert_allclose(qm.states.to_numpy().ravel(), [1, 0, 0, 0])


def test_a_pickled_machine_carries_its_applied_gates():
    w = QTensor(np.array([0.7]), requires_grad=True)
    qm = _machine()
    _layer(qm, w)
    loaded = pickle.loads(pickle.dumps(qm))
    assert loaded._pending is None
    np.testing.assert_allclose(loaded.states.to_numpy(), qm.states.to_numpy(), atol=0)


def test_gates_that_failed_to_run_still_wait():
    class Failing:
        def run(self):
            raise MemoryError("no room for the states")

    qm = _machine()
    qm._pending = Failing()
    for _ in range(2):  # never the states from before the gates
        with pytest.raises(MemoryError):
            _ = qm.states


@pytest.mark.parametrize("gate", ["rx", "measure"])
def test_writing_into_a_saved_state_is_caught_gate_by_gate(one_by_one, gate):
    # the gates applied one by one and the measurement read the states they were given in backward
    w = QTensor(np.array([0.7]), requires_grad=True)
    with one_by_one:
        qm = _machine()
        b.ry(qm, 0, w)
        st = qm.states
        if gate == "rx":
            b.rx(qm, 1, w)
        out = Orvalith({"Z0": 1.0, "X1": 0.5})(qm) if gate == "measure" else tensor.real(qm.states)
        loss = tensor.sums(out)
        with no_grad():
            st.fill_(0.0)
        with pytest.raises(RuntimeError, match="modified by an in-place operation"):
            loss.backward()


# ---- an embedding on a new state: its gates wait too, written as a product state ----
def _embedded_step(n, batch, dtype, x, w, features_grad, prefix):
    """An angle embedding of x [batch, n] (per-row angles) on a new state, `prefix` fixed gates after
    it, then two RY/RZ layers and CNOT rings; <Z> on every wire, loss = their sum. Returns the
    outputs, the gradients of w (and of x when it requires grad) and the gates waiting after the
    embedding."""
    qm = _embedded_machine(n, batch, dtype, QTensor(x, requires_grad=features_grad))
    xs = qm._features
    waiting = len(qm._pending) if qm._pending is not None else 0
    for name, wire in prefix:
        getattr(b, name)(qm, wire)
    ws = [QTensor(w[k:k + 1], requires_grad=True) for k in range(len(w))]
    for layer in range(2):
        for q in range(n):
            b.ry(qm, q, ws[2 * layer * n + 2 * q])
            b.rz(qm, q, ws[2 * layer * n + 2 * q + 1])
        for q in range(n):
            b.cnot(qm, [q, (q + 1) % n])
    out = Orvalith(obs=[{f"Z{q}": 1.0} for q in range(n)])(q_machine=qm)
    out.sum().backward()
    grads = [wk.grad.to_numpy() for wk in ws] + ([xs.grad.to_numpy()] if features_grad else [])
    return out.to_numpy(), grads, waiting


def _embedded_machine(n, batch, dtype, xs):
    from pytavlo.qnn.vqc import vqc_angle_embedding

    qm = Corvane(n, dtype=dtype)
    qm.reset_states(batch)
    vqc_angle_embedding(xs, list(range(n)), qm, "X")
    qm._features = xs
    return qm


def _rx_product_states(x):
    """Row r: the product over wires q (wire 0 the most significant) of RX(x[r, q]) |0>."""
    out = []
    for row in x.astype(np.float64):
        v = np.ones(1, dtype=np.complex128)
        for a in row:
            v = np.kron(v, [np.cos(a / 2), -1j * np.sin(a / 2)])
        out.append(v)
    return np.array(out)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("n,batch", [(5, 3), (15, 2), (16, 2)])  # rows whole, and in tiles
@pytest.mark.parametrize("features_grad", [False, True])
@pytest.mark.parametrize("prefix", [[], [("hadamard", 0), ("pauliz", 1)]], ids=["embedding", "fixed gates after it"])
def test_embedding_waits_with_the_gates_after_it(one_by_one, dtype, n, batch, features_grad, prefix):
    # per-row angles, each row and wire its own
    rng = np.random.default_rng(n * 10 + batch)
    real = np.float32 if dtype == kcomplex64 else np.float64
    x = rng.uniform(0.2, np.pi - 0.2, (batch, n)).astype(real)
    w = rng.uniform(0, 2 * np.pi, 4 * n).astype(real)
    got, got_grads, waiting = _embedded_step(n, batch, dtype, x, w, features_grad, prefix)
    assert waiting == n  # the embedding's gates wait in the machine's segment
    with one_by_one:
        want, want_grads, _ = _embedded_step(n, batch, dtype, x, w, features_grad, prefix)
    tol = 2e-5 if dtype == kcomplex64 else 1e-11
    np.testing.assert_allclose(got, want, atol=tol)
    for g, wg in zip(got_grads, want_grads, strict=True):
        np.testing.assert_allclose(g, wg, atol=tol * 10)
    # the embedded states against dense product states; they tell the right angles from angles of
    # other rows, in another wire order, or with the last wire's gate skipped
    states = _embedded_machine(n, batch, dtype, QTensor(x)).states.to_numpy().reshape(batch, -1)
    np.testing.assert_allclose(states, _rx_product_states(x), atol=tol / 10)
    skipped = x.copy()
    skipped[:, -1] = 0
    for wrong in (x[::-1], x[:, ::-1], skipped):
        assert np.abs(states - _rx_product_states(wrong)).max() > 1e-2


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("n", [3, 13, 15])  # one chunk of a row, several; whole rows and tiles
@pytest.mark.parametrize("wires", ["every", "some", "every, shuffled"])  # wires no gate touches stay |0>
def test_leading_gates_on_a_new_state_give_its_product_state(dtype, n, wires):
    # gates of several kinds (per-row angles, fixed and diagonal gates) on a scaled |0...0> (rows of
    # one basis amplitude), against a dense product state; then a repeated wire and a controlled
    # gate, which end the leading run, go on from it as the gates applied one by one do. The gates
    # come in wire order or in another one: a chunk's amplitudes take their factors bit by bit
    batch = 2
    real = np.float32 if dtype == kcomplex64 else np.float64
    cplx = np.complex64 if dtype == kcomplex64 else np.complex128
    rng = np.random.default_rng(n)
    x = rng.uniform(-3, 3, (batch, n)).astype(real)
    touched = [q for q in range(n) if q % 3 != 1] if wires == "some" else list(range(n))
    if wires == "every, shuffled":
        touched = [int(q) for q in rng.permutation(n)]
    scale = np.array([0.6 - 0.8j, 1.0])
    start = np.zeros((batch, 2 ** n), dtype=np.complex128)
    start[:, 0] = scale
    fixed = {"hadamard": np.array([[1, 1], [1, -1]]) / np.sqrt(2), "paulix": np.array([[0, 1], [1, 0]]),
             "s": np.diag([1, 1j])}

    def rotation(kind, a):
        c, s = np.cos(a / 2), np.sin(a / 2)
        return np.array({"rx": [[c, -1j * s], [-1j * s, c]], "ry": [[c, -s], [s, c]],
                         "rz": [[c - 1j * s, 0], [0, c + 1j * s]]}[kind])

    def machine():
        qm = Corvane(n, dtype=dtype)
        qm.states = QTensor(start.reshape([batch] + [2] * n).astype(cplx))
        return qm

    def leading(qm):
        for i, q in enumerate(touched):
            kind = ("rx", "ry", "rz", "hadamard", "paulix", "s")[i % 6]
            if kind in fixed:
                getattr(b, kind)(qm, q)
            else:
                getattr(b, kind)(qm, q, QTensor(x[:, q:q + 1]))
            yield kind, q

    cols = [[np.array([1, 0], dtype=np.complex128) for _ in range(n)] for _ in range(batch)]
    w0 = QTensor(np.array([0.4], dtype=real), requires_grad=True)
    qm = machine()
    for kind, q in leading(qm):
        for r in range(batch):
            cols[r][q] = (fixed[kind] if kind in fixed else rotation(kind, float(x[r, q]))) @ cols[r][q]
    assert len(qm._pending) == len(touched)
    want = []
    for r in range(batch):
        v = np.ones(1, dtype=np.complex128)
        for f in cols[r]:
            v = np.kron(v, f)
        want.append(v * scale[r])
    tol = 2e-6 if dtype == kcomplex64 else 1e-13
    np.testing.assert_allclose(qm.states.to_numpy().reshape(batch, -1), np.array(want), atol=tol)
    got = machine()
    list(leading(got))
    b.ry(got, touched[0], w0)
    b.cnot(got, [touched[0], touched[-1]])
    b.rz(got, touched[-1], w0)
    with no_grad():
        ref = machine()
        list(leading(ref))
        b.ry(ref, touched[0], w0)
        b.cnot(ref, [touched[0], touched[-1]])
        b.rz(ref, touched[-1], w0)
    np.testing.assert_allclose(got.states.to_numpy(), ref.states.to_numpy(), atol=tol * 10)


@pytest.mark.parametrize("n", [4, 15])
@pytest.mark.parametrize("held", [False, True])
def test_gates_that_record_nothing_write_the_states_in_place_unless_held(n, held):
    # under grad mode, with nothing requiring grad, the gates wait and then write the machine's
    # states in place, and so does a gate applied at once after them; a holder of the states before
    # them keeps its values
    def gates(qm):
        b.rx(qm, 1, QTensor(np.array([[0.3], [1.1]])))
        b.cnot(qm, [1, 2])
        b.ry(qm, n - 1, QTensor(np.array([0.7])))

    qm = Corvane(n, dtype=kcomplex128)
    qm.reset_states(2)
    b.hadamard(qm, 0)
    before = qm.states
    kept = before.to_numpy().copy()
    address = before.data.data_ptr()
    if not held:
        del before
    gates(qm)
    assert len(qm._pending) == 3
    b.swap(qm, [0, n - 1])  # a gate applied at once runs them first, then goes on in place too
    got = qm.states
    assert not got.requires_grad
    with no_grad():
        ref = Corvane(n, dtype=kcomplex128)
        ref.reset_states(2)
        b.hadamard(ref, 0)
        gates(ref)
        b.swap(ref, [0, n - 1])
    np.testing.assert_allclose(got.to_numpy(), ref.states.to_numpy(), atol=1e-13)
    if held:
        np.testing.assert_array_equal(before.to_numpy(), kept)
        assert got.data.data_ptr() != address
    else:
        assert got.data.data_ptr() == address


@pytest.mark.parametrize("state_grad,leading,recorded,waiting", [
    (False, 20, 191, 211),  # the leading gates record nothing: the backward never crosses them
    (False, 20, 192, 0),  # the 192nd gate the backward crosses runs the segment
    (True, 20, 172, 0),  # a state that records: the backward crosses every gate
    (False, 600, 0, 88),  # gates that record nothing: at most 512 wait
])
def test_a_segment_runs_when_its_backward_would_cross_too_many_gates(state_grad, leading, recorded, waiting):
    qm = Corvane(3, dtype=kcomplex128)
    qm.states = QTensor(np.eye(8, dtype=np.complex128)[:2].reshape(2, 2, 2, 2), requires_grad=state_grad)
    x = QTensor(np.array([[0.3], [0.9]]))
    w = QTensor(np.array([0.5]), requires_grad=True)
    for k in range(leading):
        b.rx(qm, k % 3, x)
    for k in range(recorded):
        b.ry(qm, k % 3, w)
    assert (len(qm._pending) if qm._pending is not None else 0) == waiting


@pytest.mark.parametrize("add,error,message", [
    (lambda s, a: s.pauli(a, "XQ", [0, 1], False), ValueError, "unknown Pauli letter 'Q'"),
    (lambda s, a: s.pauli(a, "XX", [0], False), ValueError, "does not pair with 1 wire(s)"),
    (lambda s, a: s.pauli(a, "XX", [0, 3], False), ValueError, "wire 3 out of range for 3 wires"),
    (lambda s, a: s.pair(a, [1, 1], 1, 2, 0.0, 1.0, False), ValueError, "wire 1 repeated"),
    (lambda s, a: s.pair(a, [0, 1], 2, 2, 0.0, 1.0, False), ValueError, "are not two states of 2 wire(s)"),
    (lambda s, a: s.angles(a, "q", 0, [], False), ValueError, "unknown gate kind 'q'"),
    (lambda s, a: s.angles(a, "3", 0, [], False), ValueError, "expected 3 angle(s) per gate, or 3 per batch row"),
    (lambda s, a: s.angles(QTensor(np.ones(2)).data, "2", 1, [1], False), ValueError,
     "the wires of a gate must differ"),
    (lambda s, a: s.pauli(QTensor(np.ones(3)).data, "ZZ", [0, 1], False), ValueError, "expected 1 angle or 2"),
    (lambda s, a: s.pauli(QTensor(np.ones(1, np.complex128)).data, "ZZ", [0, 1], False), TypeError,
     "the angles must be a real floating tensor"),
])
def test_segment_refuses_bad_form_gates_and_keeps_its_gates(add, error, message):
    x = QTensor(_state(3, 2, kcomplex128, 1))
    seg = b._tv._GateSegment(x.data, True)
    a = QTensor(np.array([0.4])).data
    seg.pauli(a, "XY", [0, 2], False)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        add(seg, a)
    assert len(seg) == 1
    want = x.to_numpy()
    u = np.cos(0.2) * np.eye(8) - 1j * np.sin(0.2) * np.kron(np.kron([[0, 1], [1, 0]], np.eye(2)),
                                                             [[0, -1j], [1j, 0]])
    np.testing.assert_allclose(QTensor(seg.run()).to_numpy().reshape(2, 8), want.reshape(2, 8) @ u.T, atol=1e-12)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("gate", ["swap", "iswap", "cswap"])
def test_fixed_pairs_wait_and_other_matrices_are_refused(dtype, gate):
    # the fixed gates of two basis states wait (no op runs until the states are read); a matrix of
    # more moved states is not taken
    qm = Corvane(4, dtype=dtype)
    qm.states = QTensor(_state(4, 2, dtype, 3), dtype=dtype, requires_grad=True)
    b.rx(qm, 1, QTensor(np.array([0.3], np.float32 if dtype == kcomplex64 else np.float64)))
    getattr(b, gate)(qm, [0, 2, 3] if gate == "cswap" else [2, 0])
    assert qm._pending is not None and len(qm._pending) == 2
    x = QTensor(_state(2, 1, dtype, 4)).data
    seg = b._tv._GateSegment(x, True)
    cnot = QTensor(np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], np.complex128)).data
    seg.fixed_pair(cnot, [0, 1], [], False)  # the states 2 and 3 alone move
    hh = QTensor(np.kron([[1, 1], [1, -1]], [[1, 1], [1, -1]]).astype(np.complex128) / 2).data
    with pytest.raises(ValueError, match="moves two basis states alone"):
        seg.fixed_pair(hh, [0, 1], [], False)
    with pytest.raises(ValueError, match="moves two basis states alone"):
        seg.fixed_pair(cnot, [0, 1, 2], [], False)
    assert len(seg) == 1
