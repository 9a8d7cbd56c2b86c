"""Whole generated circuits through every gradient road that takes them, against each other: backprop
by gate functions and by gate modules, the adjoint layer over both, the torch backend's backprop, finite
differences for a few seeds; both dtypes, every gate kind of the registry, angles from a weight's slices
times numbers, fixed numbers and the batch's rows, embeddings, Pauli words and sums, dense measurements
and samples, and orders of calls (two calls before one backward, the circuit or the measured sum changed
between calls, a failed call before a clean one, accumulation and zero_grad)."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Module, Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith, vqc_angle_embedding, vqc_basis_embedding, vqc_iqp_embedding
from pytavlo.qnn.vqc.common import _gate_registry as registry
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common import silbane
from pytavlo.qnn.vqc.common.vantorel.vantorel import HermitianExpval, Probability, Samples
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor

N = 4
# the registry's kinds called as `fn(q_machine, wires, params, use_dagger)`; the wire count of the
# kinds on any number of wires is chosen here (0: all the machine's wires)
_ANY = {"MultiControlledX": 3, "MultiRZ": 3, "RING_CNOT": 0}
_SKIP = {"QFT", "_UnitaryOp", "_MultiControlRZOp"}  # other signatures
KINDS = [(g.cls, g.params, _ANY.get(g.cls, g.wires)) for g in registry.GATES
         if g.cls is not None and g.cls not in _SKIP and hasattr(b, g.cls)]
# parametric gate modules the adjoint layer declines (their gate functions it records)
REFUSED = {g.cls for g in registry.GATES if g.params and g.adjoint is None}
TOL = {kcomplex128: 1e-9, kcomplex64: 2e-4}
OBSERVABLES = [
    [{"Z%d" % q: 1.0} for q in range(N)],                             # <Z> on every wire
    {"X0 Y2 Z3": 0.7},                                                # one Pauli word
    {"Z0 Z1": 0.5, "Z1 Z0": -0.2, "I0": 0.3, "X2": 1.1, "Y1 X3": -0.4},  # a repeated term and the identity
]


EMBEDDINGS = {
    "angle X": lambda qm, x: vqc_angle_embedding(x[:, :3] * 1.5, [2, 0, 3], qm, "X"),
    "angle Z after H": lambda qm, x: (b.hadamard(qm, 1), b.hadamard(qm, 3),
                                      vqc_angle_embedding(x, [1, 3, 0, 2], qm, "Z")),
    "IQP twice": lambda qm, x: vqc_iqp_embedding(x * 0.5, qm, rep=2),
    "basis then RY": lambda qm, x: (vqc_basis_embedding([1, 0, 1, 1], qm), b.ry(qm, 1, x[:, [0]])),
}


def _fn(cls):
    return getattr(b, getattr(b, cls).func.__name__)


def _circuit(seed, kinds=None, length=10, n=N):
    """Ops (kind, wires, dagger, angle source): "w" a slice of the weight times a number, "x" the batch's
    columns, "f" fixed numbers; and the weight's width."""
    rng = np.random.default_rng(seed)
    kinds = kinds or KINDS
    ops, col = [], 0
    for i in range(length):
        cls, k, w = kinds[rng.integers(len(kinds))]
        wires = [int(q) for q in rng.permutation(n)[:w or n]]
        src = None
        if k:
            src = ("w", col, float(rng.choice([1.0, 2.0, -0.5]))) if i % 3 != 2 else ("x", "f")[i % 2]
            col += k if src[0] == "w" else 0
        ops.append((cls, wires, bool(rng.integers(2)), src, k, rng.uniform(-2, 2, k)))
    return ops, max(col, 1)


class Functions(Module):
    """The circuit by gate functions; its trained angles are slices of one weight times numbers."""

    def __init__(self, ops, width, dtype, obs, kittering="", seed=0, n=N):
        super().__init__()
        self.qm = Corvane(n, dtype=dtype, kittering=kittering)
        self.ops = ops
        real = silbane.complex_dtype_to_float_dtype(dtype)
        self.w = Parameter([1, width], dtype=real)
        self.w.init_from_tensor(QTensor(np.random.default_rng(seed).uniform(-2, 2, (1, width)), dtype=real))
        self.meas = Orvalith(obs=obs)
        self.real = real

    def _angles(self, op, x):
        cls, wires, dagger, src, k, fixed = op
        if src[0] == "w":
            # a basic slice times the number, a listed column times it, the number times a slice
            if src[2] == 2.0 and k == 1:
                return self.w[:, [src[1]]] * src[2]
            if src[2] < 0:
                return src[2] * self.w[:, src[1]:src[1] + k]
            return self.w[:, src[1]:src[1] + k] * src[2]
        if src == "x":
            return x[:, :k] * 0.9
        if k == 1 and fixed[0] > 0:
            return float(fixed[0])  # a plain number
        return QTensor(fixed.reshape(1, k), dtype=self.real)

    def gate(self, i, op, x):
        cls, wires, dagger, src, k, fixed = op
        _fn(cls)(self.qm, wires, self._angles(op, x) if k else None, use_dagger=dagger)

    embed = "ry"

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        n = self.qm.num_wires
        if self.embed == "ry":
            for q in range(n):
                b.ry(q_machine=self.qm, wires=q, params=x[:, [q % N]])
        else:
            EMBEDDINGS[self.embed](self.qm, x)
        for i, op in enumerate(self.ops):
            self.gate(i, op, x)
        return self.meas(q_machine=self.qm)


class Modules(Functions):
    """The same circuit with a gate module per gate; a trained gate's module holds the angles that the
    weight's slice times its number gives."""

    def __init__(self, ops, width, dtype, obs, kittering="", seed=0, n=N):
        super().__init__(ops, width, dtype, obs, kittering, seed, n)
        w = self.w.to_numpy()
        self.mods = []
        for i, (cls, wires, dagger, src, k, fixed) in enumerate(ops):
            c = getattr(b, cls)
            if src is not None and src[0] == "w":
                m = c(has_params=True, trainable=True, init_params=w[:, src[1]:src[1] + k] * src[2], wires=wires,
                      dtype=dtype, use_dagger=dagger)
            elif src == "f":
                m = c(has_params=True, trainable=False, init_params=fixed.reshape(1, k), wires=wires, dtype=dtype,
                      use_dagger=dagger)
            elif src is None:
                m = c(wires=wires, dtype=dtype, use_dagger=dagger)
            else:
                m = None  # the batch's angles go by the gate function
            if m is not None:
                setattr(self, "g%d" % i, m)
            self.mods.append(m)

    def gate(self, i, op, x):
        m = self.mods[i]
        if m is None:
            return super().gate(i, op, x)
        m(q_machine=self.qm)

    def weight_grad(self):
        """The gradient of the weight the modules' angles were made from."""
        g = np.zeros_like(self.w.to_numpy())
        for (_, _, _, src, k, _), m in zip(self.ops, self.mods, strict=True):
            if src is not None and src[0] == "w" and m.params.grad is not None:
                g[:, src[1]:src[1] + k] += src[2] * m.params.grad.to_numpy().reshape(1, k)
        return g


def _data(batch, real, requires_grad=True):
    return QTensor(np.linspace(-0.8, 1.3, batch * N).reshape(batch, N), requires_grad=requires_grad, dtype=real)


def _step(model, x, adjoint):
    run = PellanceAdjoint(model) if adjoint else model
    y = run(x)
    out = y.to_numpy().copy()
    wts = QTensor(np.linspace(1.0, -0.6, out.shape[1]).reshape(1, -1), dtype=model.real)
    (y * wts).sum().backward()
    if isinstance(model, Modules):
        wg = model.weight_grad()
    else:  # no gradient where no gate reads the weight
        wg = model.w.grad.to_numpy().copy() if model.w.grad is not None else np.zeros(model.w.shape)
    return out, wg, x.grad.to_numpy().copy()


def _road(make, ops, width, dtype, obs, batch, adjoint):
    model = make(ops, width, dtype, obs, "adjoint" if adjoint else "")
    return _step(model, _data(batch, model.real), adjoint)


def _close(got, want, tol, what):
    for a, c, name in zip(got, want, ("values", "weight gradient", "data gradient"), strict=True):
        np.testing.assert_allclose(a, c, atol=tol, rtol=tol, err_msg="%s: %s" % (what, name))


SEEDS = list(range(12))


@pytest.mark.parametrize("dtype", [kcomplex128, kcomplex64], ids=["c128", "c64"])
@pytest.mark.parametrize("seed", SEEDS)
def test_every_road_gives_the_same_values_and_gradients(seed, dtype):
    ops, width = _circuit(seed)
    obs = OBSERVABLES[seed % len(OBSERVABLES)]
    batch = (1, 3)[seed % 2]
    want = _road(Functions, ops, width, dtype, obs, batch, False)
    _close(_road(Modules, ops, width, dtype, obs, batch, False), want, TOL[dtype], "backprop by modules")
    refused = bool({op[0] for op in ops if op[3] != "x"} & REFUSED)
    for make in (Functions, Modules):
        if refused and make is Modules:
            with pytest.raises(RuntimeError, match="Adjoint gradient mode only support"):
                _road(make, ops, width, dtype, obs, batch, True)
            continue
        _close(_road(make, ops, width, dtype, obs, batch, True), want, TOL[dtype], "adjoint by %s" % make.__name__)


def _one_kind(cls, k, w):
    """The kind on rotating wires with every angle source, plain and daggered, around CNOTs."""
    ops = []
    srcs = [("w", 0, 2.0), ("x", "f"), ("w", k, -0.5), "f"] if k else [None] * 3
    for i, src in enumerate(srcs):
        wires = [(q + i) % N for q in range(w or N)][::(-1) ** i]
        ops.append((cls, wires, i % 2 == 1, src if not isinstance(src, tuple) or src[0] == "w" else src[0], k,
                    np.linspace(-1.2, 0.7, k) + i))
        ops.append(("CNOT", [i % N, (i + 2) % N], False, None, 0, np.zeros(0)))
    return ops, max(2 * k, 1)


@pytest.mark.parametrize("cls,k,w", KINDS, ids=[k[0] for k in KINDS])
def test_each_kind_alone_on_every_road(cls, k, w):
    ops, width = _one_kind(cls, k, w)
    obs = OBSERVABLES[2]
    dtype = kcomplex128
    want = _road(Functions, ops, width, dtype, obs, 2, False)
    _close(_road(Modules, ops, width, dtype, obs, 2, False), want, TOL[dtype], "backprop by modules")
    for make in (Functions, Modules):
        if cls in REFUSED and make is Modules:
            with pytest.raises(RuntimeError, match="Adjoint gradient mode only support"):
                _road(make, ops, width, dtype, obs, 2, True)
            continue
        _close(_road(make, ops, width, dtype, obs, 2, True), want, TOL[dtype], "adjoint by %s" % make.__name__)


def _loss(y, model):
    wts = QTensor(np.linspace(1.0, -0.6, y.shape[1]).reshape(1, -1), dtype=model.real)
    return (y * wts).sum()


@pytest.mark.parametrize("seed", [1, 4, 9])
def test_finite_differences_referee_the_gradients(seed):
    ops, width = _circuit(seed)
    obs = OBSERVABLES[seed % len(OBSERVABLES)]
    model = Functions(ops, width, kcomplex128, obs)
    x = _data(2, model.real)
    _, wg, xg = _step(model, x, False)

    def f(w, xv):
        model.w.init_from_tensor(QTensor(w, dtype=model.real))
        return float(_loss(model(QTensor(xv, dtype=model.real)), model).to_numpy())

    w0, x0, h = model.w.to_numpy().copy(), x.to_numpy().copy(), 1e-5
    for base, grad, is_w in ((w0, wg, True), (x0, xg, False)):
        fd = np.zeros_like(base)
        for i in np.ndindex(base.shape):
            up, down = base.copy(), base.copy()
            up[i] += h
            down[i] -= h
            fd[i] = (f(up, x0) - f(down, x0)) / (2 * h) if is_w else (f(w0, up) - f(w0, down)) / (2 * h)
        np.testing.assert_allclose(grad, fd, atol=1e-6)


def _accepted(seed, length=10):
    """A circuit every road takes."""
    return _circuit(seed, [k for k in KINDS if k[0] not in REFUSED], length)


ROADS = [(Functions, False), (Modules, False), (Functions, True), (Modules, True)]
ROAD_IDS = ["backprop-functions", "backprop-modules", "adjoint-functions", "adjoint-modules"]


def _runner(make, adjoint, ops, width, dtype, obs):
    model = make(ops, width, dtype, obs, "adjoint" if adjoint else "")
    return model, (PellanceAdjoint(model) if adjoint else model)


def _grads(model, x):
    wg = model.weight_grad() if isinstance(model, Modules) else model.w.grad.to_numpy().copy()
    return wg, x.grad.to_numpy().copy()


@pytest.mark.parametrize("make,adjoint", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("dtype", [kcomplex128, kcomplex64], ids=["c128", "c64"])
def test_orders_of_calls(make, adjoint, dtype):
    tol = TOL[dtype]
    ops, width = _accepted(21)
    obs = OBSERVABLES[2]
    # references: each input alone on a fresh model of the backprop road by gate functions
    refs = []
    for batch in (2, 1):
        refs.append(_road(Functions, ops, width, dtype, obs, batch, False))

    # two calls with different inputs before one backward: the gradients add up
    model, run = _runner(make, adjoint, ops, width, dtype, obs)
    x1, x2 = _data(2, model.real), _data(1, model.real)
    y1, y2 = run(x1), run(x2)
    np.testing.assert_allclose(y1.to_numpy(), refs[0][0], atol=tol)
    np.testing.assert_allclose(y2.to_numpy(), refs[1][0], atol=tol)
    (_loss(y1, model) + _loss(y2, model)).backward()
    wg, _ = _grads(model, x1)
    np.testing.assert_allclose(wg, refs[0][1] + refs[1][1], atol=tol)
    np.testing.assert_allclose(x1.grad.to_numpy(), refs[0][2], atol=tol)
    np.testing.assert_allclose(x2.grad.to_numpy(), refs[1][2], atol=tol)

    # a second backward accumulates, zero_grad starts again
    x3 = _data(2, model.real)
    _loss(run(x3), model).backward()
    np.testing.assert_allclose(_grads(model, x3)[0], 2 * refs[0][1] + refs[1][1], atol=tol)
    model.zero_grad()
    x4 = _data(2, model.real)
    _loss(run(x4), model).backward()
    np.testing.assert_allclose(_grads(model, x4)[0], refs[0][1], atol=tol)

    # the first call's backward after the second call (an input that needs no gradient), then the second's
    model.zero_grad()
    x5, x6 = _data(2, model.real), _data(1, model.real, requires_grad=False)
    y5, y6 = run(x5), run(x6)
    _loss(y5, model).backward()
    np.testing.assert_allclose(_grads(model, x5)[0], refs[0][1], atol=tol)
    np.testing.assert_allclose(x5.grad.to_numpy(), refs[0][2], atol=tol)
    _loss(y6, model).backward()
    np.testing.assert_allclose(_grads(model, x5)[0], refs[0][1] + refs[1][1], atol=tol)


@pytest.mark.parametrize("make,adjoint", ROADS, ids=ROAD_IDS)
def test_a_circuit_changed_between_calls(make, adjoint):
    dtype, tol = kcomplex128, TOL[kcomplex128]
    ops, width = _accepted(33)
    obs = OBSERVABLES[0]
    model, run = _runner(make, adjoint, ops, width, dtype, obs)
    x = _data(2, model.real)
    _loss(run(x), model).backward()
    # another wire for a gate and one gate more: a fresh model of the new circuit is the reference
    cls, wires, dagger, src, k, fixed = ops[3]
    changed = list(ops)
    changed[3] = (cls, wires[1:] + wires[:1], dagger, src, k, fixed) if len(wires) > 1 else \
        (cls, [(wires[0] + 1) % N], dagger, src, k, fixed)
    changed.append(("RY", [2], False, ("w", 0, 1.5), 1, np.zeros(1)))
    fresh, fresh_run = _runner(make, adjoint, changed, width, dtype, obs)
    for m in (model, fresh):
        m.ops = changed
        if make is Modules:
            extra = b.RY(has_params=True, trainable=True, init_params=model.w.to_numpy()[:, :1] * 1.5, wires=[2],
                         dtype=dtype)
            m.g_extra = extra
            m.mods = m.mods[:len(ops)] + [extra]
            if m is model:
                m.mods[3] = fresh.mods[3]
    model.zero_grad()
    x2 = _data(2, model.real)
    y = run(x2)
    _loss(y, model).backward()
    x3 = _data(2, fresh.real)
    want = fresh_run(x3)
    _loss(want, fresh).backward()
    np.testing.assert_allclose(y.to_numpy(), want.to_numpy(), atol=tol)
    np.testing.assert_allclose(x2.grad.to_numpy(), x3.grad.to_numpy(), atol=tol)
    if make is Functions:
        np.testing.assert_allclose(model.w.grad.to_numpy(), fresh.w.grad.to_numpy(), atol=tol)


class _Stop(Exception):
    pass


def _raise(qm):
    raise _Stop()


FAILURES = {
    "wire out of range": (lambda qm: b.cnot(qm, [0, N + 3]), ValueError),
    "angles of another batch": (lambda qm: b.rx(qm, 1, QTensor(np.zeros((5, 1)))), ValueError),
    "the caller's own exception": (_raise, _Stop),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("make,adjoint", ROADS, ids=ROAD_IDS)
def test_a_failed_call_then_a_clean_one(make, adjoint, failure):
    dtype, tol = kcomplex128, TOL[kcomplex128]
    ops, width = _accepted(40)
    obs = OBSERVABLES[2]
    want = _road(Functions, ops, width, dtype, obs, 2, False)
    model, run = _runner(make, adjoint, ops, width, dtype, obs)
    x = _data(2, model.real)
    _loss(run(x), model).backward()  # a step before: the kept plans and sums exist
    model.zero_grad()
    step = model.gate

    def gate(i, op, x):
        if i == 4:
            FAILURES[failure][0](model.qm)
        return step(i, op, x)

    model.gate = gate
    with pytest.raises(FAILURES[failure][1]):
        run(_data(2, model.real))
    del model.gate
    x = _data(2, model.real)
    y = run(x)
    _loss(y, model).backward()
    _close((y.to_numpy(), *_grads(model, x)), want, tol, "after a failed call")


@pytest.mark.parametrize("adjoint", [False, True], ids=["backprop", "adjoint"])
@pytest.mark.parametrize("change", ["in place", "new dict"])
def test_a_measurement_reused_and_its_sum_changed(adjoint, change):
    dtype, tol = kcomplex128, TOL[kcomplex128]
    ops, width = _accepted(52)
    first = dict(OBSERVABLES[2])
    model, run = _runner(Functions, adjoint, ops, width, dtype, first)
    for _ in range(2):  # the same object twice
        y = run(_data(2, model.real))
    np.testing.assert_allclose(y.to_numpy(), _road(Functions, ops, width, dtype, dict(OBSERVABLES[2]), 2, False)[0],
                               atol=tol)
    second = {"Z0 Z1": -0.25, "X3": 0.4, "I0": 2.0}
    if change == "in place":
        first["Z0 Z1"] = -0.25
        first["X3"] = 0.4
        first["I0"] = 2.0
        for key in [k for k in first if k not in second]:
            del first[key]
    else:
        model.meas.obs = second
    x = _data(2, model.real)
    y = run(x)
    _loss(y, model).backward()
    _close((y.to_numpy(), *_grads(model, x)), _road(Functions, ops, width, dtype, second, 2, False), tol,
           "after the sum changed")


@pytest.mark.parametrize("adjoint", [False, True], ids=["backprop", "adjoint"])
def test_a_list_of_sums_changed_inside(adjoint):
    dtype, tol = kcomplex128, TOL[kcomplex128]
    ops, width = _accepted(52)
    obs = [dict(d) for d in OBSERVABLES[0]]
    model, run = _runner(Functions, adjoint, ops, width, dtype, obs)
    for _ in range(2):
        run(_data(2, model.real))
    obs[1]["Z1"] = -2.0
    obs[2]["X0"] = 0.5
    obs.append({"Y3": 1.0, "Z0 Z1": 2})
    x = _data(2, model.real)
    y = run(x)
    _loss(y, model).backward()
    want = _road(Functions, ops, width, dtype, [dict(d) for d in obs], 2, False)
    assert y.shape == [2, 5]
    _close((y.to_numpy(), *_grads(model, x)), want, tol, "after a sum of the list changed")


@pytest.mark.parametrize("dtype", [kcomplex128, kcomplex64], ids=["c128", "c64"])
def test_the_torch_backend_takes_the_same_circuits(dtype):
    pytest.importorskip("torch")
    from pytavlo.backends import set_backend

    cases = [(_circuit(seed), OBSERVABLES[seed % len(OBSERVABLES)], (1, 3)[seed % 2]) for seed in SEEDS[:6]]
    wants = [_road(Functions, ops, width, dtype, obs, batch, False) for (ops, width), obs, batch in cases]
    set_backend("torch")
    try:
        for ((ops, width), obs, batch), want in zip(cases, wants, strict=True):
            for make in (Functions, Modules):
                got = _road(make, ops, width, dtype, obs, batch, False)
                _close([np.asarray(a) for a in got], want, TOL[dtype], "torch backend by %s" % make.__name__)
            with pytest.raises(NotImplementedError, match="torch backend"):
                _road(Functions, ops, width, dtype, obs, batch, True)
    finally:
        set_backend("pytavlo-ad")


@pytest.mark.parametrize("embed", EMBEDDINGS)
def test_embeddings_on_every_road(embed, monkeypatch):
    monkeypatch.setattr(Functions, "embed", embed)
    for dtype in (kcomplex128, kcomplex64):
        ops, width = _accepted(61)
        obs = OBSERVABLES[1]
        want = _road(Functions, ops, width, dtype, obs, 3, False)
        for make, adjoint in ROADS[1:]:
            _close(_road(make, ops, width, dtype, obs, 3, adjoint), want, TOL[dtype], "%s, %s" % (embed, adjoint))


MEASUREMENTS = {
    "probabilities": lambda: Probability(wires=[2, 0]),
    "Hermitian": lambda: HermitianExpval(obs={"wires": [1, 3], "observables": QTensor(np.array(
        [[1, 0.5 - 0.2j, 0, 0], [0.5 + 0.2j, -1, 0, 0.3], [0, 0, 0.7, 0], [0, 0.3, 0, 0.1]]))}),
}


@pytest.mark.parametrize("meas", MEASUREMENTS)
def test_measurements_the_adjoint_layer_declines(meas):
    """Dense measurements agree on both backprop roads; the adjoint layer refuses them."""
    ops, width = _accepted(70)
    got = []
    for make, adjoint in ROADS:
        model, run = _runner(make, adjoint, ops, width, kcomplex128, OBSERVABLES[0])
        model.meas = MEASUREMENTS[meas]()
        x = _data(2, model.real)
        if adjoint:
            with pytest.raises(ValueError):
                run(x)
            continue
        y = run(x)
        _loss(y, model).backward()
        got.append((y.to_numpy(), *_grads(model, x)))
    _close(got[1], got[0], 1e-12, meas)
    if meas == "probabilities":
        np.testing.assert_allclose(got[0][0].sum(1), 1.0, atol=1e-12)


@pytest.mark.parametrize("batch,shape", [(1, [5, 2]), (3, [3, 5, 2])])
def test_samples_shapes(batch, shape):
    ops, width = _accepted(71)
    for make, adjoint in ROADS[:2]:
        model, run = _runner(make, adjoint, ops, width, kcomplex128, OBSERVABLES[0])
        model.meas = Samples(wires=[0, 2], shots=5)
        bits = run(_data(batch, model.real)).to_numpy()
        assert list(bits.shape) == shape and set(np.unique(bits)) <= {0, 1}


def _ring_ops(wires, dagger):
    return [("RX", [3], False, ("w", 0, 1.0), 1, np.zeros(1)), ("RING_CNOT", wires, dagger, None, 0, np.zeros(0)),
            ("RY", [wires[2]], False, ("w", 1, -0.5), 1, np.zeros(1))]


@pytest.mark.parametrize("dagger", [False, True])
def test_the_ring_of_cnots_is_recorded_as_its_cnots_on_an_adjoint_machine(dagger):
    """The gate function records what the module records (one record of the whole ring would be swept
    as a matrix over all its wires: 2^n x 2^n), with the same values and gradients at 12 qubits."""
    dtype = kcomplex128
    wires = [2, 0, 3, 1]
    records = []
    for make in (Functions, Modules):
        model = make(_ring_ops(wires, dagger), 2, dtype, OBSERVABLES[1], "adjoint")
        _step(model, _data(1, model.real), True)
        records.append([(r["name"], list(r["wires"] or [])) for r in model.qm.op_history])
    pairs = [[wires[k], wires[(k + 1) % 4]] for k in range(4)]
    assert [r for r in records[0] if r[0] == "cnot"] == [("cnot", p) for p in (pairs[::-1] if dagger else pairs)]
    if not dagger:
        assert records[0] == records[1]
    n = 12
    ops = _ring_ops([5, 0, 11, 3, 8, 1, 2, 10, 4, 9, 7, 6], dagger)
    results = [_step(make(ops, 2, dtype, OBSERVABLES[1], "adjoint", n=n), _data(1, silbane.complex_dtype_to_float_dtype(
        dtype)), True) for make in (Functions, Modules)]
    want = _step(Functions(ops, 2, dtype, OBSERVABLES[1], n=n), _data(1, silbane.complex_dtype_to_float_dtype(dtype)),
                 False)
    for got, road in zip(results, ("functions", "modules"), strict=True):
        _close(got, want, TOL[dtype], "ring of CNOTs, adjoint by " + road)
