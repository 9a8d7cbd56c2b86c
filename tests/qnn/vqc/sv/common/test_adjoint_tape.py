"""The adjoint layer's native tape (one entry per gate recorded by the direct road, read by the
replay and the sweep) and its native gradient split, against the road that builds every op from its
record and splits the gradients in NumPy."""
import copy
import pickle

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytavlo.nn import Module, ModuleList
from pytavlo.nn.parameter import Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.common import helmish
from pytavlo.qnn.vqc.sv.common.helmish import AdjointPlan, PellanceAdjoint
from pytavlo.qnn.vqc.sv.native.corvane import begin_record_run, run_recorder
from pytavlo.tensor import QTensor

tv = _core.tavlo

ROTATIONS = ["rx", "ry", "rz", "phaseshift", "u1"]
FIXED = ["cnot", "hadamard", "s", "t", "cz", "swap", "toffoli", "paulix", "pauliy", "sdg"]


class Taped(Module):
    """A random circuit of gates the direct road records onto the tape: rotation functions on
    trained weights (some given to two gates), on encoded input columns and on fixed angles, gate
    classes (RY, RZ), and fixed gates, daggered or not; `extra` appends a `rot`, which the tape does
    not take (the run then builds every op from its record)."""

    def __init__(self, dtype, seed, n=4, depth=30, extra=False):
        super().__init__()
        rng = np.random.default_rng(seed)
        real = np.float32 if dtype == kcomplex64 else np.float64
        self.qm = Corvane(n, dtype=dtype, kittering="adjoint")
        self.steps, classes, weights = [], [], []
        for _ in range(depth):
            wires = [int(w) for w in rng.permutation(n)]
            dagger = bool(rng.integers(2))
            kind = rng.integers(5)
            if kind == 0:
                name = FIXED[rng.integers(len(FIXED))]
                nw = {"cnot": 2, "cz": 2, "swap": 2, "toffoli": 3}.get(name, 1)
                self.steps.append(("fixed", name, wires[:nw], dagger))
            elif kind == 1:
                gate = getattr(b, ["RY", "RZ"][rng.integers(2)])(
                    has_params=True, trainable=True, wires=wires[0], dtype=dtype,
                    init_params=float(rng.uniform(-np.pi, np.pi)), use_dagger=dagger)
                self.steps.append(("class", len(classes), None, None))
                classes.append(gate)
            else:
                name = ROTATIONS[rng.integers(len(ROTATIONS))]
                if kind == 2 and weights and rng.integers(2):
                    source = ("weight", int(rng.integers(len(weights))))  # a weight given to another gate
                elif kind == 2:
                    p = Parameter((1, 1), dtype=kfloat32 if dtype == kcomplex64 else kfloat64)
                    p.copy_value_from(rng.uniform(-np.pi, np.pi, size=(1, 1)).astype(real))
                    source = ("weight", len(weights))
                    weights.append(p)
                elif kind == 3:
                    source = ("input", int(rng.integers(3)))
                else:
                    source = ("fixed", QTensor(rng.uniform(-np.pi, np.pi, size=(1, 1)).astype(real)))
                self.steps.append(("rotation", name, wires[0], (source, dagger)))
        if extra:
            self.steps.append(("fixed", "rot", [1], False))
        self.gates = ModuleList(classes)
        for k, p in enumerate(weights):
            setattr(self, f"w{k}", p)
        self.weights = weights
        self.meas = Orvalith(obs=[{"Z0": 1.0, "X1 Y2": 0.5}, {"Y3": -2.0}, {"Z1 Z2": 0.7}])

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for step, name, wires, how in self.steps:
            if step == "class":
                self.gates[name](q_machine=self.qm)
            elif step == "fixed" and name == "rot":
                angles = QTensor(np.array([[0.3, -0.2, 0.5]], dtype=x.to_numpy().dtype))
                b.rot(self.qm, wires, self.weights[0] * angles if self.weights else angles)
            elif step == "fixed":
                getattr(b, name)(self.qm, wires, use_dagger=how)
            else:
                (kind, v), dagger = how
                params = self.weights[v] if kind == "weight" else x[:, v:v + 1] if kind == "input" else v
                getattr(b, name)(self.qm, wires, params, use_dagger=dagger)
        return self.meas(q_machine=self.qm)


def _no_tape(monkeypatch):
    """Every gate recorded onto a throwaway tape: the adjoint layer builds each op from its record."""
    monkeypatch.setattr(b, "record_tape", lambda qm, dtype: tv._AdjointTape())
    monkeypatch.setattr(helmish, "record_tape", lambda qm, dtype: tv._AdjointTape())


def _step(m, x, w):
    layer = PellanceAdjoint(m)
    xt = QTensor(x, requires_grad=True)
    y = layer(xt)
    (y * QTensor(w)).sum().backward()
    grads = [p.grad.to_numpy().copy() for p in m.parameters()] + [xt.grad.to_numpy().copy()]
    return layer, y.to_numpy(), grads


@pytest.mark.parametrize("dtype,tol", [(kcomplex64, 1e-6), (kcomplex128, 1e-13)])
@pytest.mark.parametrize("n,batch,seed", [(4, 1, 0), (4, 3, 1), (4, 1, 2), (5, 2, 3), (10, 8, 4)])
@pytest.mark.parametrize("extra", [False, True])
def test_tape_road_equals_the_record_road(monkeypatch, dtype, tol, n, batch, seed, extra):
    real = np.float32 if dtype == kcomplex64 else np.float64
    rng = np.random.default_rng(100 + seed)
    x = rng.uniform(-2, 2, size=(batch, 3)).astype(real)
    w = rng.uniform(-1, 1, size=(batch, 3)).astype(real)
    layer, y, grads = _step(Taped(dtype, seed, n=n, extra=extra), x, w)
    plan = layer.__dict__["_jac"]
    assert isinstance(plan, AdjointPlan)
    # the tape is the plan's sweep exactly when every gate of the run went onto it
    assert isinstance(plan.sweep, tv._AdjointTape) is (not extra)
    jac = layer.jac.to_numpy()
    with monkeypatch.context() as mp:
        _no_tape(mp)
        ref_layer, y_ref, g_ref = _step(Taped(dtype, seed, n=n, extra=extra), x, w)
        assert isinstance(ref_layer.__dict__["_jac"].sweep, list)
        jac_ref = ref_layer.jac.to_numpy()
    np.testing.assert_array_equal(y, y_ref)
    np.testing.assert_allclose(jac, jac_ref, rtol=0, atol=tol)
    assert len(grads) == len(g_ref) > 1
    for a, r in zip(grads, g_ref, strict=True):
        assert a.shape == r.shape and a.dtype == r.dtype
        np.testing.assert_allclose(a, r, rtol=0, atol=tol * 10)


def test_a_plan_keeps_its_tape_when_the_machine_records_more():
    m = Taped(kcomplex128, 5)
    layer = PellanceAdjoint(m)
    x = QTensor(np.full((1, 3), 0.4))
    y = layer(x)
    plan = layer.__dict__["_jac"]
    held = len(plan.sweep)
    # gates recorded on the same op history after the plan go to a new tape (a gate after the
    # measurement keeps the full road's record, so only the recorder's own call reaches it here)
    with helmish.AdjointRunningScope(m.qm):
        b.rx(m.qm, 0, QTensor(np.array([[0.2]])))
        rec = run_recorder(m.qm)
        tv._record_rotation(rec, m.qm._states.data, QTensor(np.array([[0.2]])).data, "x", 0, False, -1, QTensor, [],
                            "rx", 0, None)
    assert m.qm.op_history[-1]["name"] == "rx"
    assert len(plan.sweep) == held
    assert rec.tape is helmish.record_tape(m.qm, m.qm.dtype) is not plan.sweep and len(rec.tape) == 1
    y.sum().backward()
    assert all(p.grad is not None for p in m.parameters())


# ---- the core's own node against the Python node ------------------------------------------------
def _node_roads(monkeypatch, native):
    """Counts the layer's nodes recorded natively; `native` False sends every layer to the Python node."""
    made = []
    record = tv._adjoint_node

    def spy(*args):
        out = record(*args)
        made.append(out is not None)
        return out

    monkeypatch.setattr(helmish, "_NATIVE_NODE", native)
    monkeypatch.setattr(helmish.tavlo_core, "_adjoint_node", spy)
    return made


def _bit_equal(got, want):
    assert len(got) == len(want) > 0
    for a, r in zip(got, want, strict=True):
        assert a.shape == r.shape and a.dtype == r.dtype
        np.testing.assert_array_equal(a, r)


NODE_CASES = {  # circuit factories (batch -> module, x columns), every gate of each on the tape
    **{f"taped-{d}-{s}": (lambda batch, d=d, s=s: Taped(d, s), 3) for d in (kcomplex64, kcomplex128) for s in (0, 3)},
    **{f"forms-{d}": (lambda batch, d=d: Forms(batch, d, u3=False), 2) for d in (kcomplex64, kcomplex128)},
}


@pytest.mark.parametrize("case", sorted(NODE_CASES))
@pytest.mark.parametrize("batch", [1, 4])
def test_native_node_gives_the_python_nodes_bits(monkeypatch, case, batch):
    # weights given to one gate or to several, a weight of one row per sample, input columns that require
    # gradients, fixed angles; both precisions, one row and several
    factory, cols = NODE_CASES[case]
    make = lambda: factory(batch)  # noqa: E731
    dtype = make().qm.dtype
    real = np.float32 if dtype == kcomplex64 else np.float64
    rng = np.random.default_rng(len(case) + batch)
    x = rng.uniform(-2, 2, size=(batch, cols)).astype(real)
    w = rng.uniform(-1, 1, size=(batch, 3 if cols == 3 else 2)).astype(real)
    runs = {}
    for native in (True, False):
        made = _node_roads(monkeypatch, native)
        layer = PellanceAdjoint(make())
        xt = QTensor(x, requires_grad=True)
        y = layer(xt)
        assert y.data.grad_fn_name == "qadjointFunctionBackward"
        (y * QTensor(w)).sum().backward()
        assert made == ([True] if native else [])
        runs[native] = ([y.to_numpy()] + [p.grad.to_numpy() for p in layer.vqc_module.parameters()]
                        + [xt.grad.to_numpy(), layer.jac.to_numpy()])
    _bit_equal(runs[True], runs[False])


def test_native_node_keeps_the_graph_behaviour(monkeypatch):
    # a kept graph runs again, a freed one refuses as the Python node's does, and a second forward of the
    # layer before the first node's backward leaves that node's gradients as they were
    x1, x2 = np.array([[0.3, -0.8, 1.1]]), np.array([[-1.2, 0.5, 0.2]])
    seen = {}
    for native in (True, False):
        _node_roads(monkeypatch, native)
        layer = PellanceAdjoint(Taped(kcomplex128, 3))
        params = list(layer.vqc_module.parameters())
        y1 = layer(QTensor(x1))
        y2 = layer(QTensor(x2))
        y1.sum().backward(retain_graph=True)
        once = [p.grad.to_numpy().copy() for p in params]
        y1.sum().backward()
        twice = [p.grad.to_numpy().copy() for p in params]
        with pytest.raises(RuntimeError) as err:
            y1.sum().backward()
        for p in params:
            p.zero_grad()
        y2.sum().backward()
        seen[native] = (once, twice, [p.grad.to_numpy() for p in params], str(err.value))
    _bit_equal(seen[True][0] + seen[True][1] + seen[True][2], seen[False][0] + seen[False][1] + seen[False][2])
    assert seen[True][3] == seen[False][3]
    for a, b2 in zip(seen[True][0], seen[True][1], strict=True):
        np.testing.assert_array_equal(b2, a + a)


def test_native_node_leaves_other_parts_to_the_python_node(monkeypatch):
    # a sweep that is no tape (a gate the tape does not take), or entries the core does not split: the
    # Python node, with the same gradients as with the core's node switched off
    made = _node_roads(monkeypatch, True)
    x, w = np.array([[0.4, -0.3, 0.9]]), np.ones((1, 3))
    layer, y, grads = _step(Taped(kcomplex128, 1, extra=True), x, w)
    assert isinstance(layer.__dict__["_jac"].sweep, list) and made == [False]
    monkeypatch.setattr(helmish, "_NATIVE_NODE", False)
    _, y_ref, g_ref = _step(Taped(kcomplex128, 1, extra=True), x, w)
    _bit_equal([y] + grads, [y_ref] + g_ref)
    # straight calls: each part the node does not take leaves it to the Python node (None)
    state = QTensor(np.ones((1, 2, 2), np.complex128)).data
    out = QTensor(np.zeros((1, 1))).data
    weight = QTensor(np.zeros((1, 1)), requires_grad=True)
    terms = ([["Z"]], [[0]], [1.0], [0])

    def node(values, sweep=None, n_cols=1):
        return tv._adjoint_node(values, QTensor, state, *terms, tv._AdjointTape() if sweep is None else sweep, n_cols,
                                out)

    made = node([_registered(weight)])
    assert made[0] == [weight] and made[1].data.grad_fn_name == "qadjointFunctionBackward"
    assert node([_registered(QTensor(np.zeros((1, 1))))])[1].data.grad_fn_name is None  # nothing trained
    for values, sweep, n_cols in (([_registered(weight)], [], 1),  # no tape
                                  ([_registered(weight, uses=[(1, 1)])], tv._AdjointTape(), 1),  # column 1 of 1
                                  ([_registered(_Other(_Data(True)))], tv._AdjointTape(), 1),  # no core tensor
                                  ([_registered(QTensor(np.zeros((1, 1), complex), requires_grad=True))],
                                   tv._AdjointTape(), 1)):  # a complex tensor
        assert node(values, sweep, n_cols) is None
    with pytest.raises(KeyError):  # the registry's refusals, as `_adjoint_node_inputs` makes them
        node([{"value": weight, "input_or_w": "param"}])
    with pytest.raises(TypeError, match="takes 10 arguments"):
        tv._adjoint_node(state, *terms)



# ---- the measurement's prepared Pauli sums against the term lists ---------------------------------
def _term_lists_only(monkeypatch):
    """The adjoint plans without the measurement's prepared sums: the node and the backward take the
    four term lists instead."""
    plan = helmish.adjoint_plan
    monkeypatch.setattr(helmish, "adjoint_plan", lambda *args, **kwargs: plan(*args, **dict(kwargs, sums=None)))


@pytest.mark.parametrize("case", sorted(NODE_CASES))
@pytest.mark.parametrize("batch", [1, 4])
@pytest.mark.parametrize("native", [True, False])
def test_prepared_sums_give_the_term_lists_bits(monkeypatch, case, batch, native):
    # the core's node (or the Python node's one-call backward) of the measurement's prepared sums against
    # the same of the term lists: outputs, every gradient and the Jacobian, bit for bit
    factory, cols = NODE_CASES[case]
    dtype = factory(batch).qm.dtype
    real = np.float32 if dtype == kcomplex64 else np.float64
    rng = np.random.default_rng(len(case) + 7 * batch)
    x = rng.uniform(-2, 2, size=(batch, cols)).astype(real)
    w = rng.uniform(-1, 1, size=(batch, 3 if cols == 3 else 2)).astype(real)
    runs = {}
    for prepared in (True, False):
        if not prepared:
            _term_lists_only(monkeypatch)
        made = _node_roads(monkeypatch, native)
        layer = PellanceAdjoint(factory(batch))
        xt = QTensor(x, requires_grad=True)
        y = layer(xt)
        plan = layer.__dict__["_jac"]
        form = layer.vqc_module.meas.__dict__["_pauli_form"]
        # the plan holds the measurement's own prepared sums, or none when they are switched off
        assert (plan.sums is form.call is not None) if prepared else plan.sums is None
        (y * QTensor(w)).sum().backward()
        assert made == ([True] if native else [])
        runs[prepared] = ([y.to_numpy()] + [p.grad.to_numpy() for p in layer.vqc_module.parameters()]
                          + [xt.grad.to_numpy(), layer.jac.to_numpy()])
    _bit_equal(runs[True], runs[False])


def test_prepared_sums_calls_check_their_arguments():
    state = QTensor(np.ones((1, 2, 2), np.complex128) / 2).data
    out = QTensor(np.zeros((1, 1))).data
    weight = QTensor(np.zeros((1, 1)), requires_grad=True)
    terms = ([["Z"]], [[0]], [1.0], [0])
    sums = tv._pauli_sums(2, *terms, 1)
    made = tv._adjoint_node([_registered(weight)], QTensor, state, sums, tv._AdjointTape(), 1, out)
    assert made[0] == [weight] and made[1].data.grad_fn_name == "qadjointFunctionBackward"
    # not a tape: left to the Python node, as in the lists' form
    assert tv._adjoint_node([_registered(weight)], QTensor, state, sums, [], 1, out) is None
    with pytest.raises(TypeError, match="prepared Pauli sums"):
        tv._adjoint_node([_registered(weight)], QTensor, state, terms, tv._AdjointTape(), 1, out)
    with pytest.raises(TypeError, match="takes 10 arguments"):
        tv._adjoint_node([_registered(weight)], QTensor, state, sums, tv._AdjointTape(), 1, out, None)
    # sums prepared for another qubit count: refused by the product, by the node's backward as well
    other = tv._pauli_sums(3, *terms, 1)
    g = QTensor(np.ones((1, 1))).data
    with pytest.raises(ValueError, match="prepared for states of 3 qubits"):
        tv._adjoint_vjp(state, other, g, tv._AdjointTape(), 1, [])
    made = tv._adjoint_node([_registered(weight)], QTensor, state, other, tv._AdjointTape(), 1, out)
    with pytest.raises(ValueError, match="prepared for states of 3 qubits"):
        helmish.to_tensor(made[1]).sum().backward()
    # the same product of the sums and of their lists
    per, grads = tv._adjoint_vjp(state, sums, g, tv._AdjointTape(), 1, [([(0, 1)], False, weight.data)])
    per_l, grads_l = tv._adjoint_vjp(state, *terms, g, tv._AdjointTape(), 1, [([(0, 1)], False, weight.data)])
    _bit_equal([np.asarray(per)] + [np.asarray(t) for t in grads],
               [np.asarray(per_l)] + [np.asarray(t) for t in grads_l])


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_replayed_measurement_is_the_replay_then_the_measurement(dtype):
    # one call for the copy, the replay of the tape and the prepared sums' values: the same bits as the
    # three calls, the start left as it was; a state of another form is declined (None), not replayed
    real, dbl = (np.float32, False) if dtype == kcomplex64 else (np.float64, True)
    rng = np.random.default_rng(5)
    start = rng.normal(size=(3, 2, 2, 2)) + 1j * rng.normal(size=(3, 2, 2, 2))
    state = QTensor(start.astype(np.complex64 if not dbl else np.complex128)).data
    tape = tv._AdjointTape()
    for wire, kind, angle in ((0, "x", 0.3), (2, "y", -1.1), (1, "z", 0.7)):
        tape.rotation(QTensor(np.array([[angle]], dtype=real)).data, kind, wire, False, -1)
    sums = tv._pauli_sums(3, [["X", "Z"], ["Y"], ["I"]], [[0, 2], [1], [0]], [0.5, -1.5, 0.25], [0, 1, 1], 2)
    copy, values = tv._replay_expval_sums(QTensor, state, 3, dbl, tape, sums)
    want = tv.autograd.clone(state, 0)
    tv._adjoint_replay_(want, tape)
    np.testing.assert_array_equal(copy.to_numpy(), helmish.to_tensor(want).to_numpy())
    np.testing.assert_array_equal(values.to_numpy(),
                                  helmish.to_tensor(tv.autograd.expval_pauli_sums(want, sums)).to_numpy())
    np.testing.assert_array_equal(helmish.to_tensor(state).to_numpy(), start.astype(copy.to_numpy().dtype))
    np.testing.assert_array_equal(tv._expval_sums(QTensor, want, sums).to_numpy(), values.to_numpy())
    graph = QTensor(start, requires_grad=dtype == kcomplex128).data
    for args in ((state, 4, dbl), (state, 3, not dbl), (QTensor(np.ones((3, 8), start.dtype)).data, 3, dbl)) + (
            ((graph, 3, True),) if dbl else ()):
        assert tv._replay_expval_sums(QTensor, *args, tape, sums) is None
    with pytest.raises(TypeError, match="_AdjointTape"):
        tv._replay_expval_sums(QTensor, state, 3, dbl, [], sums)
    with pytest.raises(TypeError, match="prepared Pauli sums"):
        tv._replay_expval_sums(QTensor, state, 3, dbl, tape, None)
    with pytest.raises(TypeError, match="prepared Pauli sums"):
        tv._expval_sums(QTensor, state, [])
    with pytest.raises(ValueError, match="prepared for states of 3 qubits"):
        tv._expval_sums(QTensor, QTensor(np.ones((1, 2, 2), np.complex128)).data, sums)


def test_plan_takes_the_tape_only_when_every_part_fits():
    # the one call of the plan's checks: true for the usual parts, false where any one differs (the
    # general road then decides), never an error for counts of another type
    state = QTensor(np.ones((2, 2, 2), np.complex128)).data
    y = QTensor(np.zeros((2, 3))).data
    tape = tv._AdjointTape()
    tape.rotation(QTensor(np.array([[0.3]])).data, "y", 1, False, 0)
    usual = (state, 2, True, tape, 1, 1, y, 3)
    assert tv._plan_fits(*usual) is True
    for k, other in ((0, QTensor(np.ones((2, 4), np.complex128)).data), (0, QTensor(np.ones((2, 2, 2))).data),
                     (1, 3), (2, False), (4, 2), (5, 2), (6, QTensor(np.zeros((2, 2))).data),
                     (6, QTensor(np.zeros(())).data), (7, 2), (1, np.int64(2)), (4, 1.0), (5, True), (7, 2**70)):
        args = list(usual)
        args[k] = other
        assert tv._plan_fits(*args) is False, k
    with pytest.raises(TypeError, match="_AdjointTape"):
        tv._plan_fits(state, 2, True, [], 1, 1, y, 3)
    with pytest.raises(TypeError, match="takes 8 arguments"):
        tv._plan_fits(*usual[:7])


# ---- the gradients of the registered tensors, split by the core -----------------------------------
class Forms(Module):
    """Registered tensors of every form: a [1, 1] weight, one weight given to two gates, per-sample
    input columns, a weight with one row per sample, a weight of three angles (U3)."""

    def __init__(self, batch, dtype=kcomplex128, u3=True):
        super().__init__()
        real = kfloat32 if dtype == kcomplex64 else kfloat64
        self.qm = Corvane(3, dtype=dtype, kittering="adjoint")
        self.w = Parameter((1, 1), dtype=real)
        self.w.copy_value_from(np.array([[0.35]]))
        self.rows = Parameter((batch, 1), dtype=real)
        self.rows.copy_value_from(np.linspace(-1, 1, batch).reshape(batch, 1))
        # without the U3 every gate goes onto the tape
        self.u = b.U3(has_params=True, trainable=True, wires=2, init_params=np.array([[0.1, 0.7, -0.4]]),
                      dtype=dtype) if u3 else None
        self.meas = Orvalith(obs=[{"Z0": 1.0}, {"X1 Z2": 0.5, "Y2": 1.0}])

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        b.rx(self.qm, 0, self.w)
        b.ry(self.qm, 1, x[:, 0:1])
        b.cnot(self.qm, [0, 1])
        b.rz(self.qm, 1, self.w)
        b.ry(self.qm, 2, self.rows)
        b.rx(self.qm, 0, x[:, 1:2])
        if self.u is not None:
            self.u(q_machine=self.qm)
        b.cnot(self.qm, [1, 2])
        return self.meas(q_machine=self.qm)


@pytest.mark.parametrize("batch", [1, 4])
def test_core_gradient_split_equals_the_numpy_road(monkeypatch, batch):
    x = np.random.default_rng(batch).uniform(-2, 2, size=(batch, 2))
    w = np.random.default_rng(9).uniform(-1, 1, size=(batch, 2))
    _, y, grads = _step(Forms(batch), x, w)
    monkeypatch.setattr(helmish.tavlo_core, "_adjoint_column_grads", lambda per_sample, entries: None)
    _, y_ref, g_ref = _step(Forms(batch), x, w)
    np.testing.assert_array_equal(y, y_ref)
    assert len(grads) == len(g_ref) == 4
    for a, r in zip(grads, g_ref, strict=True):
        assert a.shape == r.shape and a.dtype == r.dtype
        np.testing.assert_allclose(a, r, rtol=0, atol=1e-14)


def test_core_gradient_split_takes_only_columns_it_holds():
    per = np.arange(12, dtype=np.float64).reshape(2, 1, 6)
    t = QTensor(per).data
    got = tv._adjoint_column_grads(t, [([(1, 2), (5, 2)], True, (1, 2), kfloat32), ([(3, 1)], False, (2, 1), kfloat64)])
    np.testing.assert_array_equal(np.asarray(got[0]), np.array([[0 + 4 + 6 + 10, 1 + 5 + 7 + 11]], np.float32))
    assert QTensor(got[0]).dtype == kfloat32
    np.testing.assert_array_equal(np.asarray(got[1]), np.array([[3.0], [9.0]]))
    for entries in ([([(6, 1)], True, (1, 1), kfloat64)],  # a column past the last
                    [([(0, 2)], True, (1, 2), kfloat64)],  # columns before the first
                    [([(3, 1), (5, 2)], True, (1, 1), kfloat64)],  # uses of different widths
                    [([(3, 1)], True, (1, 1), kcomplex128)],  # not a real dtype
                    [([], True, (1, 1), kfloat64)]):
        assert tv._adjoint_column_grads(t, entries) is None


@pytest.mark.parametrize("is_input,shape,summed", [
    (False, (1, 2), True),   # a weight: its columns summed over the batch
    (False, (2, 2), False),  # a weight broadcast to the batch: a row per sample
    (True, (2, 2), False),   # an input keeps its rows
    (True, (4,), False),     # an input of another shape takes the [rows, width] form
    (False, (2,), True),     # a flat weight of as many elements as the summed row
])
def test_core_gradient_split_reads_shape_and_dtype_from_the_tensor(is_input, shape, summed):
    per = QTensor(np.arange(12, dtype=np.float64).reshape(2, 1, 6)).data
    for dtype in (np.float32, np.float64):
        d = QTensor(np.zeros(shape, dtype=dtype)).data
        kind = kfloat32 if dtype == np.float32 else kfloat64
        given = tv._adjoint_column_grads(per, [([(1, 2), (5, 2)], is_input, d)])
        want = tv._adjoint_column_grads(per, [([(1, 2), (5, 2)], summed, shape, kind)])
        assert QTensor(given[0]).dtype == kind and list(given[0].shape) == list(want[0].shape)
        np.testing.assert_array_equal(np.asarray(given[0]), np.asarray(want[0]))
    # a complex tensor is not of the core's form
    assert tv._adjoint_column_grads(per, [([(1, 1)], False, QTensor(np.zeros((1, 1), complex)).data)]) is None


def test_core_gradient_split_reads_every_entry_form_alike():
    # the layer's own entries (tuples of a tuple or list of (int, int) uses, a bool, a core tensor) are read
    # through the C API; any other form by the general reading: the same gradients, the same refusals
    per = QTensor(np.arange(12, dtype=np.float64).reshape(2, 1, 6)).data
    d = QTensor(np.zeros((1, 2), dtype=np.float32)).data
    x = QTensor(np.zeros((2, 1))).data
    want = [np.asarray(g) for g in tv._adjoint_column_grads(per, [[[(1, 2), (5, 2)], False, d], [[(3, 1)], True, x]])]
    for entries in ([(((1, 2), (5, 2)), False, d), (((3, 1),), True, x)],
                    ((([(1, 2), (5, 2)]), False, d), ([(3, 1)], True, x)),
                    [(((1, 2), (5, 2)), False, d), [[(3, 1)], True, x]]):  # the first other entry: all read alike
        got = tv._adjoint_column_grads(per, entries)
        assert [g.dtype for g in got] == [d.dtype, x.dtype]
        for g, w in zip(got, want, strict=True):
            np.testing.assert_array_equal(np.asarray(g), w)
    for bad in ([((1, 2, 3),), False, d], (((1, 2, 3),), False, d), ([[1, 2, 3]], False, d)):
        with pytest.raises(ValueError, match="a use is"):
            tv._adjoint_column_grads(per, [bad])
    with pytest.raises((OverflowError, TypeError, RuntimeError)):
        tv._adjoint_column_grads(per, [(((2 ** 70, 1),), False, d)])


class _Data:
    """The data of a registered tensor of another backend: a requires-grad flag and nothing else."""

    def __init__(self, requires_grad):
        self.requires_grad = requires_grad


class _Other:
    """A registered tensor that is no QTensor, holding `data`."""

    def __init__(self, data):
        self.data = data


def _node_inputs(values):
    """The adjoint layer's loop over its registry that `_adjoint_node_inputs` makes in one core call."""
    inputs, entries, prepared = [], [], []
    for e in values:
        p = e["value"]
        d = p.data
        if d.requires_grad:
            inputs.append(p)
            entries.append((tuple(e["uses"]), e["input_or_w"] == "input", d))
            prepared.append(d if isinstance(p, QTensor) else p)
    return inputs, entries, prepared, all(type(t) is _core.Tensor for t in prepared)


def _registered(value, kind="param", uses=((0, 1),)):
    return {"value": value, "total_params": 0, "total_train_params": 0, "input_or_w": kind, "params_num": 1,
            "uses": list(uses)}


def _trained(rows=1):
    return QTensor(np.zeros((rows, 1), np.float32), requires_grad=True)


@pytest.mark.parametrize("values", [
    [],
    [_registered(QTensor(np.zeros((1, 1))))],  # nothing trained
    [_registered(_trained()), _registered(QTensor(np.zeros((1, 1)))),
     _registered(_trained(2), "input", [(1, 1), (3, 1)])],
    [_registered(Parameter((1, 1))), _registered(_trained(), "other")],
    [_registered(_trained()), _registered(_Other(_Data(True))), _registered(_Other(_Data(False)))],  # not core tensors
    [_registered(_Other(_trained().data))],  # a core tensor held by another object: prepared as that object
    [{"value": QTensor(np.zeros((1, 1)))}],  # the uses are read only of a trained tensor
])
def test_node_inputs_are_those_of_the_registry_loop(values):
    got = tv._adjoint_node_inputs(list(values), QTensor)
    want = _node_inputs(values)
    assert len(got) == 4 and got[3] == want[3]
    for g, w in zip(got[:3], want[:3], strict=True):
        assert type(g) is list and len(g) == len(w)
    assert all(a is b for k in (0, 2) for a, b in zip(got[k], want[k], strict=True))
    for (gu, gi, gd), (wu, wi, wd) in zip(got[1], want[1], strict=True):
        assert type(gu) is tuple and gu == wu and gi is wi and gd is wd


@pytest.mark.parametrize("values,error", [
    ([{"uses": []}], KeyError),  # no value
    ([{"value": _trained(), "input_or_w": "param"}], KeyError),  # a trained tensor without uses
    ([{"value": _trained(), "uses": [(0, 1)]}], KeyError),  # ... or without its kind
    ([_registered(object())], AttributeError),  # no data
    ([_registered(_Other(object()))], AttributeError),  # data without a requires-grad flag
    ([dict(_registered(_trained()), uses=None)], TypeError),  # uses that are no sequence
    ([None], TypeError),
])
def test_node_inputs_refuse_as_the_registry_loop(values, error):
    with pytest.raises(error):
        _node_inputs(values)
    with pytest.raises(error):
        tv._adjoint_node_inputs(values, QTensor)


def test_tape_refuses_angles_it_cannot_hold():
    tape = tv._AdjointTape()
    good = QTensor(np.array([[0.3]])).data
    copy = tape.rotation(good, "y", 1, False, 0)
    assert np.asarray(copy).tolist() == [[0.3]] and not copy.requires_grad
    with pytest.raises(ValueError, match=r"\[rows, 1\]"):
        tape.rotation(QTensor(np.array([0.3, 0.4])).data, "y", 0, False, 1)
    with pytest.raises(ValueError, match="negative wire"):
        tape.rotation(good, "y", -1, False, 1)
    with pytest.raises(ValueError):
        tape.rotation(good, "q", 0, False, 1)
    assert len(tape) == 1 and tape.columns == 1


@pytest.mark.parametrize("written", ["weights", "record copies"])
def test_records_and_gradients_keep_the_angles_of_the_run(written):
    # written after the forward, the weights or the records' copies of the angles: neither the other
    # nor the sweep (whose tape keeps the values themselves) sees it
    x = np.array([[0.3, -0.8, 1.1]])
    w = np.ones((1, 3))
    _, _, want = _step(Taped(kcomplex128, 6), x, w)
    m = Taped(kcomplex128, 6)
    layer = PellanceAdjoint(m)
    y = layer(QTensor(x, requires_grad=True))
    rotations = [r for r in m.qm.op_history if r["name"] in ROTATIONS]
    assert rotations
    for rec in rotations:  # the record's own detached copy of the angles, as the full road keeps it
        given = rec["params_with_autograd"]
        assert rec["params"] is not given and not rec["params"].requires_grad
        np.testing.assert_array_equal(rec["params"].to_numpy(), given.to_numpy())
    for t in m.parameters() if written == "weights" else [rec["params"] for rec in rotations]:
        t.copy_value_from(np.full(t.shape, 2.5, dtype=t.to_numpy().dtype))
    (y * QTensor(w)).sum().backward()
    got = [p.grad.to_numpy() for p in m.parameters()]
    for a, r in zip(got, want[:-1], strict=True):
        np.testing.assert_allclose(a, r, rtol=0, atol=1e-13)
    assert any(not np.array_equal(rec["params"].to_numpy(), rec["params_with_autograd"].to_numpy())
               for rec in rotations)


def test_a_layer_and_its_tape_copy_with_their_entries():
    m = Taped(kcomplex64, 7)
    layer = PellanceAdjoint(m)
    layer(QTensor(np.array([[0.3, -0.8, 1.1]], dtype=np.float32)))
    twin = copy.deepcopy(layer)  # the plan and the machine's tape go with it
    tape = layer.__dict__["_jac"].sweep
    assert isinstance(twin.__dict__["_jac"].sweep, tv._AdjointTape) and len(twin.__dict__["_jac"].sweep) == len(tape)
    # the measurement's prepared sums stay with the original plan, the copy's node takes the term lists
    assert layer.__dict__["_jac"].sums is not None and twin.__dict__["_jac"].sums is None
    np.testing.assert_array_equal(twin.jac.to_numpy(), layer.jac.to_numpy())
    back = pickle.loads(pickle.dumps(tape))
    assert (len(back), back.columns) == (len(tape), tape.columns)
    state = QTensor(np.eye(1, 16, dtype=np.complex64).reshape([1] + [2] * 4)).data
    np.testing.assert_array_equal(np.asarray(tv._adjoint_replay_(tv._zero_states(1, 4, False), back)),
                                  np.asarray(tv._adjoint_replay_(state, tape)))


def _tape_and_ops(real, rows, seed):
    """A tape of rotations of every kind (daggered or not, differentiated or not, one angle or one per
    row) between fixed gates, and the same entries as op tuples with the rotation matrices built by
    `_rotation_sweep_operator`; `two_target` gates (a swap) send the sweep off the row road."""
    rng = np.random.default_rng(seed)
    tape, ops, column = tv._AdjointTape(), [], 0
    cnot = tv._rotation_sweep_operator(QTensor(np.array([[np.pi]], dtype=real)).data, "x", False)[0]
    for k in range(24):
        wire = int(rng.integers(4))
        if k % 6 == 5:
            controls = [int((wire + 1) % 4)]
            tape.fixed(cnot, False, [wire], controls, False)
            ops.append((cnot, False, [wire], controls, False, None, -1))
            continue
        kind = "xyzp"[k % 4]
        dagger = bool(rng.integers(2))
        n = rows if rng.integers(2) else 1
        angles = QTensor(rng.uniform(-np.pi, np.pi, size=(n, 1)).astype(real)).data
        col = column if rng.integers(3) else -1
        column += col >= 0
        kept = tape.rotation(angles, kind, wire, dagger, col)
        np.testing.assert_array_equal(np.asarray(kept), np.asarray(angles))
        u, d = tv._rotation_sweep_operator(angles, kind, dagger)
        ops.append((u, False, [wire], [], False, d if col >= 0 else None, col))
    assert tape.columns == column
    return tape, ops, column


@pytest.mark.parametrize("before", [1, 40, 5000])
def test_a_new_tape_holds_its_own_entries_after_tapes_that_went(before):
    """Tapes that went leave their entry lists to new ones: a new tape starts empty and reads back
    exactly what it was given, whatever the tapes before it held (a list past the kept size is freed)."""
    fresh, _, column = _tape_and_ops(np.float64, 3, seed=5)
    angle = QTensor(np.array([[0.7]])).data
    for _ in range(6):  # more tapes than lists are kept
        old = tv._AdjointTape()
        for k in range(before):
            old.rotation(angle, "x", k % 3, False, k)
        del old
    empty = tv._AdjointTape()
    assert (len(empty), empty.columns) == (0, 0)
    again, _, _ = _tape_and_ops(np.float64, 3, seed=5)
    assert (len(again), again.columns) == (len(fresh), column)
    np.testing.assert_array_equal(np.asarray(tv._adjoint_replay_(tv._zero_states(3, 4, True), again)),
                                  np.asarray(tv._adjoint_replay_(tv._zero_states(3, 4, True), fresh)))


@pytest.mark.parametrize("real,complex_", [(np.float32, np.complex64), (np.float64, np.complex128)])
@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("two_target", [False, True])
def test_tape_rotations_read_as_their_matrices(real, complex_, rows, two_target):
    # the tape keeps a rotation by its angles: the fused sweep and replay build its blocks, the gate
    # kernels' road (a two-target gate on the tape), pickling and deepcopy its matrices; every reader
    # gives the bits of the same entries given as matrices
    tape, ops, n_cols = _tape_and_ops(real, rows, 11 + rows)
    if two_target:
        swap = QTensor(np.eye(4, dtype=complex_)[[0, 2, 1, 3]]).data
        tape.fixed(swap, False, [1, 2], [], False)
        ops.append((swap, False, [1, 2], [], False, None, -1))
    rng = np.random.default_rng(rows)
    psi = rng.normal(size=(rows, 16)) + 1j * rng.normal(size=(rows, 16))
    state = QTensor((psi / np.linalg.norm(psi, axis=1, keepdims=True)).astype(complex_).reshape([rows] + [2] * 4))
    bras = [QTensor(np.asarray(state.to_numpy()) * c).data for c in (1.0, -0.5j)]
    want = np.asarray(tv.adjoint_jacobian(state.data, bras, ops, n_cols))
    want_state = np.asarray(tv._adjoint_replay_(tv.autograd.clone(state.data, 0), ops))
    for t in (tape, pickle.loads(pickle.dumps(tape)), copy.deepcopy(tape)):
        np.testing.assert_array_equal(np.asarray(tv.adjoint_jacobian(state.data, bras, t, n_cols)), want)
        np.testing.assert_array_equal(np.asarray(tv._adjoint_replay_(tv.autograd.clone(state.data, 0), t)),
                                      want_state)
    # angles of the other precision: refused by the gate kernels as their matrices would be
    other = QTensor(np.zeros((1, 1), dtype=np.float64 if real is np.float32 else np.float32)).data
    tape.rotation(other, "y", 0, False, -1)
    with pytest.raises((TypeError, ValueError)):
        tv._adjoint_replay_(tv.autograd.clone(state.data, 0), tape)



def _record_run(dtype, batch, full, monkeypatch):
    """The records and registry of one record-only adjoint run over every form of gate argument the
    record road takes: trained weights (one given to two gates, one of fewer rows than the batch), an
    input column that requires gradients, a plain tensor, a one-row input on a batch (registered as
    its broadcast), fixed gates, gate classes, daggered or not (a controlled rotation is recorded as
    its decomposition's elements, tests/qnn/vqc/common/test_decomposed_road.py). `full` turns the
    direct road off by rebinding a library name, so every gate takes the full road."""
    real = kfloat32 if dtype == kcomplex64 else kfloat64
    npr = np.float32 if dtype == kcomplex64 else np.float64
    if full:
        gate_op = b.quantum_gate_op
        monkeypatch.setattr(b, "quantum_gate_op", lambda **kw: gate_op(**kw))
    qm = Corvane(3, dtype=dtype, kittering="adjoint")
    qm.reset_states(batch)
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    begin_record_run(qm)
    w = Parameter((1, 1), dtype=real)
    w.copy_value_from(np.array([[0.4]], dtype=npr))
    x = QTensor(np.linspace(-1, 1, 2 * batch).reshape(batch, 2).astype(npr), requires_grad=True)
    b.rx(qm, 0, x[:, 0:1])
    b.ry(qm, 1, w)
    b.rz(qm, 2, QTensor(np.full((batch, 1), 0.25, dtype=npr)), use_dagger=True)
    b.cnot(qm, [0, 2])
    b.phaseshift(qm, 1, w, use_dagger=True)  # the same weight again: a second use of its entry
    b.u1(qm, 0, QTensor(np.array([[0.9]], dtype=npr)))  # one row on a batch: registered as its broadcast
    b.rx(qm, 2, x[:, 1:2], use_dagger=True)
    b.hadamard(qm, 1, use_dagger=True)
    b.RZ(has_params=True, trainable=True, init_params=-0.7, wires=2, dtype=dtype)(q_machine=qm)
    b.RY(has_params=True, trainable=True, init_params=0.2, wires=(1,), dtype=dtype, use_dagger=True)(q_machine=qm)
    b.CNOT(wires=[1, 0], dtype=dtype)(q_machine=qm)
    monkeypatch.undo()
    return qm, {"w": w, "x": x}


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("batch", [1, 3])
def test_the_record_road_keeps_the_full_roads_records_and_registry(monkeypatch, dtype, batch):
    fast, named = _record_run(dtype, batch, False, monkeypatch)
    full, _ = _record_run(dtype, batch, True, monkeypatch)
    assert len(fast.op_history) == len(full.op_history) == 11
    for a, c in zip(fast.op_history, full.op_history, strict=True):
        assert list(a) == list(c)  # the same keys in the same order
        for key in ("name", "wires", "use_dagger", "hyper_parameters"):
            assert a[key] == c[key] and type(a[key]) is type(c[key]), key
        if c["params"] is None:
            assert a["params"] is None
            continue
        # the angles as given, and the record's own detached copy of them
        assert type(a["params"]) is QTensor and not a["params"].requires_grad
        assert a["params"].dtype == c["params"].dtype and a["params"].shape == c["params"].shape
        np.testing.assert_array_equal(a["params"].to_numpy(), c["params"].to_numpy())
        assert type(a["params_with_autograd"]) is type(c["params_with_autograd"])
        np.testing.assert_array_equal(a["params_with_autograd"].to_numpy(), c["params_with_autograd"].to_numpy())
    for a in fast.op_history:
        a["params"] is None or a["params"].copy_value_from(np.zeros(a["params"].shape))
    assert named["w"].to_numpy()[0, 0] != 0  # the copies are the records' own
    assert (fast.total_params, fast.total_train_params, fast.train_params_indices) == \
        (full.total_params, full.total_train_params, full.train_params_indices)
    # a one-row weight on a batch is registered as itself, one entry for all of its uses, where the
    # full road registers each use's broadcast (the adjoint backward sums the weight's columns)
    weight = fast.params_dict[id(named["w"])]
    assert weight["value"] is named["w"] and weight["input_or_w"] == "param" and len(weight["uses"]) == 2
    fast_entries = [e for e in fast.params_dict.values() if e is not weight]
    # the full road's entries of the weight: its own at batch 1, its broadcasts (of its value) else
    of_weight = [e["input_or_w"] == "param" and np.all(e["value"].to_numpy() == named["w"].to_numpy())
                 for e in full.params_dict.values()]
    full_entries = [e for e, w in zip(full.params_dict.values(), of_weight, strict=True) if not w]
    broadcasts = [e for e, w in zip(full.params_dict.values(), of_weight, strict=True) if w]
    assert [u for e in broadcasts for u in e["uses"]] == weight["uses"]
    if batch == 1:
        assert broadcasts == [weight]
    assert len(fast_entries) == len(full_entries) == 6
    assert [k for k, e in fast.params_dict.items()] == [id(e["value"]) for e in fast.params_dict.values()]
    for a, c in zip(fast_entries, full_entries, strict=True):
        assert list(a) == list(c)
        for key in ("total_params", "total_train_params", "input_or_w", "params_num", "uses"):
            assert a[key] == c[key], key
        assert a["value"].requires_grad == c["value"].requires_grad
        if a["input_or_w"] == "param" and batch > 1:  # the weight itself, where the full road has its broadcast
            assert type(a["value"]) is Parameter and a["value"].shape == [1, 1] and c["value"].shape == [batch, 1]
        else:
            assert type(a["value"]) is type(c["value"]) and a["value"].shape == c["value"].shape
        np.testing.assert_array_equal(np.broadcast_to(a["value"].to_numpy(), c["value"].shape), c["value"].to_numpy())


def test_the_recorders_entries_equal_the_tapes_own():
    # `_tape_angles_form`, `_record_rotation` and `_record_fixed`, the plain C calls the record road
    # makes, against the tape's bound methods: the same flags, the same copy, the same tape entries
    state = tv._zero_states(3, 2, True)
    forms = [QTensor(np.zeros((r, 1), dtype=t), requires_grad=g).data
             for r in (1, 3, 2) for t in (np.float32, np.float64) for g in (False, True)]
    forms.append(QTensor(np.zeros((3,), dtype=np.float32)).data)
    for s in (state, tv._zero_states(3, 2, False), tv._zero_states(1, 3, False)):
        for a in forms:
            for num in (2, 3):
                assert tv._tape_angles_form(s, num, a) == tv._AdjointTape.angles_form(s, num, a)
        # without angles (a fixed gate): the state's checks and flags alone
        info = tv._direct_info(s, 2, None, 1)
        assert tv._tape_angles_form(s, 2, None) == (-1 if info < 0 else info & 5)
    fast, bound = tv._AdjointTape(), tv._AdjointTape()
    rec = tv._AdjointRecorder(fast, 3, True)
    assert rec.tape is fast and (rec.num_wires, rec.double) == (3, True)
    angles = QTensor(np.array([[0.3], [-1.2], [0.5]]), requires_grad=True).data
    state = tv._zero_states(3, 3, True)
    history, given = [], QTensor(np.zeros((3, 1)))
    for kind, wire, dagger, column in (("y", 1, False, 0), ("x", 0, True, -1), ("p", 2, False, 1)):
        got = tv._record_rotation(rec, state, angles, kind, wire, dagger, column, QTensor, history, "r" + kind,
                                  [wire], given)
        want = bound.rotation(angles, kind, wire, dagger, column)
        assert type(got) is QTensor and not got.requires_grad and got.data is not angles
        np.testing.assert_array_equal(got.to_numpy(), np.asarray(want))
        # the op record of the full road: its keys in that order, the copy the record's own
        assert list(history[-1].items()) == [("name", "r" + kind), ("wires", [wire]), ("params", got),
                                             ("params_with_autograd", given), ("use_dagger", dagger),
                                             ("hyper_parameters", {})]
    op = QTensor(np.array([[0, 1], [1, 0]], dtype=np.complex128)).data
    for diag, wires, controls, dagger in ((False, (1,), (0, 2), True), (True, [2], [], False),
                                          (False, [np.int64(0)], (), False)):
        tv._record_fixed(rec, state, op, diag, wires, controls, dagger, history, "g", wires)
        bound.fixed(op, diag, wires, controls, dagger)
        assert list(history[-1].items()) == [("name", "g"), ("wires", wires), ("params", None),
                                             ("params_with_autograd", None), ("use_dagger", dagger),
                                             ("hyper_parameters", {})]
    assert (len(fast), fast.columns) == (len(bound), bound.columns) == (6, 2) and len(history) == 6
    # the entries in their pickled form: (matrix, diag, wires, controls, dagger, derivatives, columns)
    (cols_a, ops_a), (cols_b, ops_b) = fast.__getstate__(), bound.__getstate__()
    assert cols_a == cols_b and len(ops_a) == len(ops_b) == 6
    for a, c in zip(ops_a, ops_b, strict=True):
        np.testing.assert_array_equal(np.asarray(a[0]), np.asarray(c[0]))
        assert a[1:5] == c[1:5] and a[6] == c[6] and len(a[5]) == len(c[5])
        for da, dc in zip(a[5], c[5], strict=True):
            np.testing.assert_array_equal(np.asarray(da), np.asarray(dc))
    # each record and its hyper-parameters its own dicts: what is written into one (as the matrix road
    # writes its matrix) shows in no other record, nor in the records made after it
    own = []
    other = tv._AdjointRecorder(tv._AdjointTape(), 3, True)
    for name in ("a", "b"):
        tv._record_fixed(other, state, op, False, [1], [], False, own, name, [1])
        tv._record_rotation(other, state, angles, "x", 0, False, -1, QTensor, own, name + "x", [0], given)
    own[0]["hyper_parameters"]["matrix"] = op
    own[1]["name"] = "renamed"
    tv._record_fixed(other, state, op, False, [1], [], False, own, "c", [1])
    assert len({id(r) for r in own}) == len({id(r["hyper_parameters"]) for r in own}) == 5
    assert [r["hyper_parameters"] for r in own[1:]] == [{}] * 4
    assert [r["name"] for r in own] == ["a", "renamed", "b", "bx", "c"]
    # each argument checked, nothing recorded on a refusal
    single = QTensor(np.zeros((1, 1), dtype=np.float32)).data
    rot = [rec, state, angles, "y", 0, False, 0, QTensor, history, "ry", [0], given]
    for k, bad, error, text in (
            (0, fast, TypeError, "must be an _AdjointRecorder"), (1, np.zeros(8), TypeError, "must be a core tensor"),
            (1, tv._zero_states(3, 3, False), ValueError, "must be a complex128 CPU state"),
            (1, tv._zero_states(3, 2, True), ValueError, r"\[2\] \* 3"), (2, single, ValueError, "of float64"),
            (2, QTensor(np.zeros((2, 1))).data, ValueError, r"\[batch, 1\]"), (3, "yy", TypeError, "one character"),
            (4, 3, ValueError, "wire 3 is not one of"), (4, -1, ValueError, "wire -1"),
            (5, 1, TypeError, "dagger must be a bool"), (6, "0", TypeError, "column must be an int"),
            (8, (), TypeError, "op history must be a list")):
        args = list(rot)
        args[k] = bad
        with pytest.raises(error, match=text):
            tv._record_rotation(*args)
    with pytest.raises(TypeError, match="takes 12 arguments"):
        tv._record_rotation(*rot[:11])
    fixed = [rec, state, op, False, [1], [0], False, history, "cnot", [0, 1]]
    for k, bad, error, text in (
            (1, tv._zero_states(3, 3, False), ValueError, "must be a complex128 CPU state"),
            (2, QTensor(np.eye(2, dtype=np.complex64)).data, ValueError, "of the state's dtype"),
            (3, 0, TypeError, "must be bools"), (4, ["a"], TypeError, "must be integers"),
            (4, [], ValueError, "no target wire"), (5, [1], ValueError, "wire 1 given twice"),
            (5, [3], ValueError, "wire 3 is not one of"), (7, (), TypeError, "op history must be a list")):
        args = list(fixed)
        args[k] = bad
        with pytest.raises(error, match=text):
            tv._record_fixed(*args)
    assert (len(fast), fast.columns, len(history)) == (6, 2, 6)
    # no history (None): the tape's entry alone, no record; the recorder keeps the rotation's copy
    # under the index returned
    kept = [tv._record_rotation(rec, state, angles, "y", 0, False, 2, QTensor, None, "ry", [0], given)
            for _ in range(2)]
    assert tv._record_fixed(rec, state, op, False, [1], [0], False, None, "cnot", [0, 1]) is None
    assert kept == [0, 1]
    copy = rec._copy(1)
    assert type(copy) is type(angles) and copy is not angles and not copy.requires_grad
    for index in (-1, 2):
        with pytest.raises(ValueError, match="no copy kept at"):
            rec._copy(index)
    np.testing.assert_array_equal(np.asarray(copy), np.asarray(angles))
    assert (len(fast), fast.columns, len(history)) == (9, 4, 6)
    for k, bad, error, text in ((1, tv._zero_states(3, 3, False), ValueError, "must be a complex128 CPU state"),
                                (4, 3, ValueError, "wire 3 is not one of")):
        args = list(rot)
        args[8], args[k] = None, bad
        with pytest.raises(error, match=text):
            tv._record_rotation(*args)
    assert len(fast) == 9
    with pytest.raises(ValueError, match="at least 1"):
        tv._AdjointRecorder(fast, 0, False)
    # a run's tape and its recorder made by one call: the recorder over that tape, with the same refusals
    tape, rec = tv._run_tape(3, True)
    assert rec.tape is tape and (len(tape), rec.num_wires, rec.double) == (0, 3, True)
    for args, error in (((0, False), ValueError), ((3, 1), TypeError), ((True, False), TypeError), ((3,), TypeError)):
        with pytest.raises(error):
            tv._run_tape(*args)


def _entries(tape):
    (cols, ops) = tape.__getstate__()
    return cols, [(np.asarray(op[0]), op[1:5], [np.asarray(d) for d in op[5]], op[6]) for op in ops]


def test_the_recorders_form_entries_equal_the_tapes_own():
    # `_record_pauli`, `_record_pair`, `_record_controlled_rotation` and `_record_angle_gate` against the
    # tape's bound methods: the same copy, the same entries, the op record of the full road
    fast, bound = tv._AdjointTape(), tv._AdjointTape()
    rec = tv._AdjointRecorder(fast, 4, False)
    state = tv._zero_states(2, 4, False)
    one = QTensor(np.array([[0.3], [-1.2]], dtype=np.float32), requires_grad=True).data
    three = QTensor(np.array([[0.3, 0.1, -0.7]], dtype=np.float32)).data
    history, given = [], QTensor(np.zeros((2, 1)))
    calls = [
        (tv._record_pauli, ("XYZ", [2, 0, 3]), lambda: bound.pauli(one, "XYZ", [2, 0, 3], True, 0), one),
        (tv._record_pair, ((1, 3), 1, 2, 0.0, 1.0), lambda: bound.pair(one, [1, 3], 1, 2, 0.0, 1.0, True, 0), one),
        (tv._record_controlled_rotation, ("y", 3, 1), lambda: bound.controlled_rotation(one, "y", 3, 1, True, 0), one),
        (tv._record_angle_gate, ("3", 2), lambda: bound.angle_gate(three, "3", 2, True, 0), three),
    ]
    for call, own, want, angles in calls:
        got = call(rec, state, angles, *own, True, 0, QTensor, history, "g", [5], given)
        assert type(got) is QTensor and not got.requires_grad
        np.testing.assert_array_equal(got.to_numpy(), np.asarray(want()))
        assert list(history[-1].items()) == [("name", "g"), ("wires", [5]), ("params", got),
                                             ("params_with_autograd", given), ("use_dagger", True),
                                             ("hyper_parameters", {})]
    (cols_a, ops_a), (cols_b, ops_b) = _entries(fast), _entries(bound)
    assert cols_a == cols_b == 6 and len(ops_a) == len(ops_b) == 4
    for a, c in zip(ops_a, ops_b, strict=True):
        np.testing.assert_array_equal(a[0], c[0])
        assert a[1] == c[1] and a[3] == c[3] and len(a[2]) == len(c[2])
        for da, dc in zip(a[2], c[2], strict=True):
            np.testing.assert_array_equal(da, dc)
    # each call's own arguments checked against the recorder, nothing recorded on a refusal
    wide = QTensor(np.zeros((1, 2), dtype=np.float32)).data
    for call, args, error, text in (
            (tv._record_pauli, (one, "XY", [0, 4]), ValueError, "wire 4 is not one of"),
            (tv._record_pauli, (one, "XY", [1, 1]), ValueError, "wire 1 given twice"),
            (tv._record_pauli, (one, 3, [0, 1]), TypeError, "word must be a str"),
            (tv._record_pauli, (one, "XY", [0]), ValueError, "does not pair"),
            (tv._record_pauli, (wide, "XY", [0, 1]), ValueError, r"\[batch, 1\] of float32"),
            (tv._record_pair, (one, [0, 1], 1, 4, 0.0, 1.0), ValueError, "not two states"),
            (tv._record_pair, (one, [0, 1], 1, 2, "a", 1.0), TypeError, "g_re must be a number"),
            (tv._record_controlled_rotation, (one, "x", 2, 2), ValueError, "given twice"),
            (tv._record_controlled_rotation, (one, "q", 2, 1), ValueError, "unknown rotation kind"),
            (tv._record_controlled_rotation, (one, "xy", 2, 1), TypeError, "one character"),
            (tv._record_angle_gate, (three, "3", 7), ValueError, "wire 7 is not one of"),
            (tv._record_angle_gate, (three, "2", 0), ValueError, r"\[batch, 2\]"),
            (tv._record_angle_gate, (three, "r", 0), ValueError, "unknown gate kind"),
            (tv._record_angle_gate, (one, "3", 0), ValueError, r"\[batch, 3\]")):
        with pytest.raises(error, match=text):
            call(rec, state, *args, False, 0, QTensor, history, "g", [0], given)
    with pytest.raises(ValueError, match="complex64 CPU state"):
        tv._record_pauli(rec, tv._zero_states(2, 4, True), one, "ZZ", [0, 1], False, 0, QTensor, history, "g", [0],
                         given)
    with pytest.raises(TypeError, match="takes 15 arguments"):
        tv._record_pair(rec, state, one, [0, 1], 1, 2, 0.0, 1.0, False, 0, QTensor, history, "g", [0])
    assert (len(fast), fast.columns, len(history)) == (4, 6, 4)
