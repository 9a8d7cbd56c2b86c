"""A decomposed gate applied by the rules' step form (no element objects) against the element objects'
road: the same records, values, adjoint gradients and errors, for every kind the adjoint mode decomposes."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Module
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import _decompositions, silbane
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor

# class name, wires, number of parameters (0: a fixed gate)
KINDS = [
    ("CRX", [1, 0], 1), ("CRY", [0, 2], 1), ("CRZ", [2, 1], 1),
    ("IsingXX", [1, 0], 1), ("IsingYY", [0, 1], 1), ("IsingZZ", [2, 0], 1), ("IsingXY", [0, 1], 1),
    ("RZZ", [1, 0], 1), ("RYY", [0, 1], 1), ("RZX", [0, 2], 1), ("RXX", [0, 1], 1),
    ("MultiRZ", [0, 2, 1], 1), ("SingleExcitation", [0, 1], 1), ("DoubleExcitation", [0, 1, 2, 3], 1),
    ("ControlledPhaseShift", [1, 0], 1), ("U2", [0], 2), ("U3", [3], 3),
]
OBS = [{"Z0 X1": 0.6, "Y2": -0.4}, {"X3": 1.0, "Z0 Z1 Z2 Z3": 0.3, "Y1 Y2": 0.2}]


@pytest.fixture(autouse=True)
def by_elements(monkeypatch):
    """The decomposition's roads, which the adjoint tape's form entries otherwise take for the kinds
    that have a form (tests/qnn/vqc/sv/common/test_adjoint_forms.py compares the two)."""
    monkeypatch.setattr(b, "_FORM_RECORDS", {})
    monkeypatch.setattr(b, "_FORM_CLASSES", {})


def test_the_table_holds_every_rule_of_the_adjoint_mode():
    assert {k[0] for k in KINDS} == set(_decompositions.RULES) & set(silbane.Operator.adjoint_decompose_supported_ops)


def _gate(name, wires, n_params, dagger, dtype, init):
    cls = getattr(b, name)
    if not n_params:
        return cls(wires=wires, use_dagger=dagger, dtype=dtype)
    return cls(has_params=True, trainable=True, init_params=init, wires=wires, use_dagger=dagger, dtype=dtype)


class Circuit(Module):
    def __init__(self, name, wires, n_params, dagger, dtype, kittering="adjoint"):
        super().__init__()
        rng = np.random.default_rng(len(name) + 7 * dagger)
        self.qm = Corvane(4, dtype=dtype, kittering=kittering)
        init = rng.uniform(-np.pi, np.pi, size=(1, max(n_params, 1)))[:, :n_params]
        self.gate = _gate(name, wires, n_params, dagger, dtype, init)
        self.again = _gate(name, wires[::-1] if name != "DoubleExcitation" else wires,
                           n_params, not dagger, dtype, init * 0.5)
        self.meas = Orvalith(obs=OBS)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(4):
            b.ry(q_machine=self.qm, wires=w, params=x[:, [w]])
        self.gate(q_machine=self.qm)
        b.crx(q_machine=self.qm, wires=[3, 0], params=x[:, [1]])
        self.again(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


def _step(name, wires, n_params, dagger, dtype, batch, road):
    """(outputs, gradients of the parameters and of x, the run's records) of one adjoint step."""
    saved = silbane.decomposed_road
    silbane.decomposed_road = _decompositions.apply_decomposed if road else None
    try:
        m = Circuit(name, wires, n_params, dagger, dtype)
        x = QTensor(np.linspace(0.2, 1.4, 4 * batch).reshape(batch, 4), requires_grad=True)
        layer = PellanceAdjoint(m)
        y = layer(x)
        (y * QTensor(np.array([[1.0, -0.7]]))).sum().backward()
        grads = [p.grad.to_numpy().copy() for p in m.parameters()] + [x.grad.to_numpy().copy()]
        return y.to_numpy(), grads, list(m.qm.op_history)
    finally:
        silbane.decomposed_road = saved


def _record_form(rec):
    params = rec.get("params")
    return (rec["name"], list(np.ravel(rec["wires"])) if rec.get("wires") is not None else None,
            rec.get("use_dagger"), None if params is None else params.to_numpy().tolist(),
            "params_before_decompose" in rec)


@pytest.mark.parametrize("name,wires,n_params", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("dtype,batch", [(kcomplex128, 1), (kcomplex64, 3)])
def test_step_road_equals_the_element_objects(name, wires, n_params, dagger, dtype, batch):
    y0, g0, h0 = _step(name, wires, n_params, dagger, dtype, batch, road=False)
    y1, g1, h1 = _step(name, wires, n_params, dagger, dtype, batch, road=True)
    assert [_record_form(r) for r in h1] == [_record_form(r) for r in h0]
    # the same records make the same tape: the same bits
    np.testing.assert_array_equal(y1, y0)
    assert len(g1) == len(g0)
    for a, c in zip(g1, g0, strict=True):
        np.testing.assert_array_equal(a, c)


def test_backpropagation_agrees_with_the_adjoint_step_road():
    # a decomposed machine without the adjoint mode takes the same road; its gradients by the autograd engine
    for name, wires, n_params in KINDS:
        if not n_params:
            continue
        y1, g1, _ = _step(name, wires, n_params, False, kcomplex128, 2, road=True)
        m = Circuit(name, wires, n_params, False, kcomplex128, kittering="")
        m.qm.set_enable_decompose(True) if hasattr(m.qm, "set_enable_decompose") else None
        x = QTensor(np.linspace(0.2, 1.4, 8).reshape(2, 4), requires_grad=True)
        y = m(x)
        (y * QTensor(np.array([[1.0, -0.7]]))).sum().backward()
        np.testing.assert_allclose(y.to_numpy(), y1, atol=1e-10)
        for a, c in zip([p.grad.to_numpy() for p in m.parameters()] + [x.grad.to_numpy()], g1, strict=True):
            np.testing.assert_allclose(a, c, atol=1e-9, err_msg=name)


def test_no_element_objects_are_made_per_call(monkeypatch):
    m = Circuit("DoubleExcitation", [0, 1, 2, 3], 1, False, kcomplex128)
    layer = PellanceAdjoint(m)
    x = QTensor(np.full((1, 4), 0.3))
    layer(x)
    made = []
    init = silbane.Operator.__init__

    def counting(self, *args, **kwargs):
        made.append(type(self).__name__)
        init(self, *args, **kwargs)

    monkeypatch.setattr(silbane.Operator, "__init__", counting)
    y = layer(x)
    y.sum().backward()
    assert made == []


def test_a_rule_of_its_own_takes_the_element_objects():
    qm = Corvane(2, dtype=kcomplex128, kittering="adjoint")
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    qm.set_just_defined(True)
    g = b.CRX(has_params=True, trainable=True, init_params=0.3, wires=[0, 1], dtype=kcomplex128)
    g._get_decomp_ops = lambda: [b.RX(has_params=True, init_params=g.params, wires=g.wires[1])]
    assert not _decompositions.apply_decomposed(g, qm, None)
    g(q_machine=qm)
    assert [rec["name"] for rec in qm.op_history] == ["rx"]


@pytest.mark.parametrize("road", [False, True])
def test_the_errors_of_the_element_objects(road):
    saved = silbane.decomposed_road
    silbane.decomposed_road = _decompositions.apply_decomposed if road else None
    try:
        qm = Corvane(2, dtype=kcomplex128, kittering="adjoint")
        qm.reset_states(2)
        qm.set_save_op_history_flag(True)
        qm.set_just_defined(True)
        with pytest.raises(AssertionError, match="not compatible with q_machine states batch size"):
            b.CRX(has_params=True, init_params=QTensor(np.full((3, 1), 0.2)), wires=[0, 1],
                  dtype=kcomplex128)(q_machine=qm)
        with pytest.raises(ValueError, match="param dtype"):
            b.RZZ(has_params=True, init_params=QTensor(np.full((1, 1), 0.2, np.float32)), wires=[0, 1])(q_machine=qm)
    finally:
        silbane.decomposed_road = saved


# ---- gate functions of decomposed kinds in the record-only run ---------------------------------------
FUNCTIONS = [(rec, cls) for rec, cls in _decompositions.DECOMPOSED_FUNCTIONS.items()]
_WIRES = {"DoubleExcitation": [0, 1, 2, 3], "MultiRZ": [2, 0, 3]}


class FunctionCircuit(Module):
    def __init__(self, record, cls, dtype):
        super().__init__()
        from pytavlo.nn import Parameter

        self.qm = Corvane(4, dtype=dtype, kittering="adjoint")
        self.fn = getattr(b, getattr(b, cls).func.__name__)
        self.wires = _WIRES.get(cls, [0, 1, 2, 3][:getattr(b, cls).num_wires])
        self.n = getattr(b, cls).num_params
        real = silbane.complex_dtype_to_float_dtype(dtype)
        self.w = Parameter([1, 2 * self.n], dtype=real)
        self.w.init_from_tensor(QTensor(np.linspace(-1.1, 0.9, 2 * self.n).reshape(1, -1), dtype=real))
        self.meas = Orvalith(obs=OBS)

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        for w in range(4):
            b.ry(q_machine=qm, wires=w, params=x[:, [w]])
        self.fn(qm, self.wires, self.w[:, :self.n] * 2.0)
        self.fn(qm, self.wires[::-1], self.w[:, self.n:], use_dagger=True)
        self.fn(qm, self.wires, x[:, :self.n])
        return self.meas(q_machine=qm)


def _function_step(record, cls, dtype, batch, road):
    saved = b.decomposed_record
    b.decomposed_record = _decompositions.record_gate_function if road else None
    try:
        m = FunctionCircuit(record, cls, dtype)
        x = QTensor(np.linspace(0.2, 1.4, 4 * batch).reshape(batch, 4), requires_grad=True)
        layer = PellanceAdjoint(m)
        y = layer(x)
        sweep = layer.__dict__["_jac"].sweep
        tape = len(sweep) if type(sweep).__name__ == "_AdjointTape" else -1
        (y * QTensor(np.array([[1.0, -0.7]]))).sum().backward()
        return y.to_numpy(), [m.w.grad.to_numpy().copy(), x.grad.to_numpy().copy()], tape, m.qm.op_history
    finally:
        b.decomposed_record = saved


@pytest.mark.parametrize("record,cls", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
@pytest.mark.parametrize("dtype,batch,tol", [(kcomplex128, 1, 1e-11), (kcomplex64, 3, 2e-5)])
def test_gate_functions_recorded_as_elements_equal_the_whole_record(record, cls, dtype, batch, tol):
    y0, g0, _, h0 = _function_step(record, cls, dtype, batch, road=False)
    y1, g1, tape, h1 = _function_step(record, cls, dtype, batch, road=True)
    assert record in [r["name"] for r in h0] and record not in [r["name"] for r in h1]
    # every gate record on the machine's tape: the sweep reads it whole (a one-row angle on a batch is
    # registered as its broadcast, whose plan is built from the records)
    not_gates = ("measure_term", "measure_output_end", "PauliX", "PauliY", "PauliZ")
    assert batch > 1 or tape == sum(r["name"] not in not_gates for r in h1)
    np.testing.assert_allclose(y1, y0, atol=tol)
    for a, c in zip(g1, g0, strict=True):
        np.testing.assert_allclose(a, c, atol=tol)


@pytest.mark.parametrize("road", [False, True])
def test_gate_function_errors_are_those_of_the_full_road(road):
    saved = b.decomposed_record
    b.decomposed_record = _decompositions.record_gate_function if road else None
    try:
        qm = Corvane(3, dtype=kcomplex128, kittering="adjoint")
        qm.reset_states(2)
        qm.set_save_op_history_flag(True)
        qm.set_just_defined(True)
        with pytest.raises(ValueError, match="the machine holds 2 row"):
            b.rzz(qm, [0, 1], QTensor(np.full((3, 1), 0.2)))
        with pytest.raises(Exception, match="wire"):
            b.rzz(qm, [0, 7], QTensor(np.full((1, 1), 0.2)))
        before = len(qm.op_history)
        b.rzz(qm, [0, 1], 0.4)  # a plain number, converted as the full road converts it
        assert len(qm.op_history) > before
    finally:
        b.decomposed_record = saved


@pytest.mark.parametrize("name,wires,n_params", [k for k in KINDS if k[2]], ids=[k[0] for k in KINDS if k[2]])
@pytest.mark.parametrize("kittering", ["adjoint", ""])
def test_a_refused_angle_shape_leaves_the_states_as_they_were(name, wires, n_params, kittering):
    """Angles of another shape than [rows, n] are refused, as the gate function refuses them on the
    road that does not decompose, before the first element of the rule: the states and the records
    stay as they were (the elements before the one that refused stayed applied), and a 3-d angle is
    not taken as its rows."""
    shapes = [(2, n_params, 1)] + ([(2, 2)] if n_params == 1 else [])
    for road in (False, True):
        saved = silbane.decomposed_road
        silbane.decomposed_road = _decompositions.apply_decomposed if road else None
        try:
            qm = Corvane(4, dtype=kcomplex128, kittering=kittering)
            qm.set_enable_decompose(True)
            qm.set_save_op_history_flag(True)
            qm.reset_states(2)
            for w in range(4):
                b.ry(q_machine=qm, wires=w, params=QTensor(np.array([[0.3 + w], [-0.4 * w]])))
            before, records = qm.states.to_numpy(), len(qm.op_history)
            for shape in shapes:
                gate = getattr(b, name)(has_params=True, init_params=QTensor(np.full(shape, 0.7)), wires=wires,
                                        dtype=kcomplex128)  # angles given to the gate, not its own weights
                with pytest.raises(ValueError, match="shape"):
                    gate(q_machine=qm)
                np.testing.assert_array_equal(qm.states.to_numpy(), before)
                assert len(qm.op_history) == records
        finally:
            silbane.decomposed_road = saved
