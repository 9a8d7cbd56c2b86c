"""Gate classes called on a machine (`gate(q_machine=qm)`) against their gate functions: the same
states and gradients, the same waiting gates on a recording machine, and `forward`'s own checks and
modes where the gate functions' road does not serve the call."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc import Orvalith
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.native.corvane import Corvane, begin_record_run
from pytavlo.tensor import QTensor, tensor

# (gate class, gate function, wires, number of parameters)
GATES = [
    ("RX", "rx", [1], 1), ("RY", "ry", [2], 1), ("RZ", "rz", [0], 1), ("PhaseShift", "phaseshift", [1], 1),
    ("U1", "u1", [2], 1), ("CRX", "crx", [2, 0], 1), ("CRZ", "crz", [0, 1], 1), ("CR", "cr", [1, 2], 1),
    ("ControlledPhaseShift", "controlledphaseshift", [2, 1], 1),
    ("Hadamard", "hadamard", [2], 0), ("PauliY", "pauliy", [0], 0), ("T", "t", [1], 0), ("CNOT", "cnot", [1, 2], 0),
    ("CZ", "cz", [0, 2], 0), ("SWAP", "swap", [2, 0], 0), ("Toffoli", "toffoli", [2, 0, 1], 0),
]
N, BATCH = 3, 2


def _real(dtype):
    return np.float32 if dtype == kcomplex64 else np.float64


def _run(apply, dtype, x):
    """loss, input gradient and final states of: RX embedding of x, a Hadamard, `apply(qm)`, <Z> sums."""
    qm = Corvane(N, dtype=dtype)
    qm.reset_states(BATCH)
    xs = QTensor(x, requires_grad=True)
    for q in range(N):
        b.rx(qm, q, xs[:, q:q + 1])
    b.hadamard(qm, 0)
    apply(qm)
    loss = tensor.sums(Orvalith(obs=[{f"Z{q}": 1.0 + q} for q in range(N)])(q_machine=qm))
    loss.backward()
    return float(loss.item()), xs.grad.to_numpy(), qm.states.to_numpy()


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("cls,fn,wires,n_params", GATES)
def test_gate_modules_give_the_values_and_gradients_of_the_gate_functions(cls, fn, wires, n_params, dtype):
    rng = np.random.default_rng(5)
    x = rng.uniform(0, np.pi, (BATCH, N)).astype(_real(dtype))
    # one angle for every state, and one angle per state
    angle_forms = [None] if n_params == 0 else [np.array([[0.7]]), rng.uniform(-3, 3, (BATCH, 1))]
    tol = 2e-6 if dtype == kcomplex64 else 1e-13
    for angles in angle_forms:
        for dagger in (False, True):
            if angles is None:
                gate = getattr(b, cls)(wires=wires, dtype=dtype, use_dagger=dagger)
                ref = _run(lambda qm, d=dagger: getattr(b, fn)(qm, wires, use_dagger=d), dtype, x)
            else:
                a = angles.astype(_real(dtype))
                gate = getattr(b, cls)(has_params=True, trainable=True, wires=wires, init_params=a, dtype=dtype,
                                       use_dagger=dagger)
                angle = QTensor(a, requires_grad=True)
                ref = _run(lambda qm, a=angle, d=dagger: getattr(b, fn)(qm, wires, a, use_dagger=d), dtype, x)
            got = _run(lambda qm, g=gate: g(q_machine=qm), dtype, x)
            what = f"{cls} dagger={dagger} angles={None if angles is None else angles.shape}"
            assert got[0] == pytest.approx(ref[0], abs=tol), what
            np.testing.assert_allclose(got[1], ref[1], atol=tol, err_msg=what)
            np.testing.assert_allclose(got[2], ref[2], atol=tol, err_msg=what)
            if angles is not None:
                np.testing.assert_allclose(gate.params.grad.to_numpy(), angle.grad.to_numpy(), atol=tol,
                                           err_msg=what)


def test_gate_modules_wait_on_a_recording_machine_and_run_at_once(monkeypatch):
    """Gate modules on a machine that records gradients wait in one gate segment, as the gate functions
    do, and the segment runs once, when the states are read."""
    runs = []
    real_run = _core.tavlo._GateSegment.run

    qm = Corvane(N, dtype=kcomplex128)
    qm.reset_states(BATCH)
    gates = [b.RY(has_params=True, trainable=True, wires=q, init_params=0.3 + q, dtype=kcomplex128)
             for q in range(N)]
    gates += [b.CNOT(wires=[q, (q + 1) % N], dtype=kcomplex128) for q in range(N)]
    gates.append(b.RZ(has_params=True, trainable=True, wires=1, init_params=-0.4, dtype=kcomplex128, use_dagger=True))
    before = qm._states
    for gate in gates:
        gate(q_machine=qm)
    assert qm._states is before and len(qm._pending) == len(gates)
    monkeypatch.setattr(_core.tavlo._GateSegment, "run", lambda seg: (runs.append(len(seg)), real_run(seg))[1])
    loss = tensor.sums(Orvalith(obs={"Z0": 1.0, "X1": 0.5})(q_machine=qm))
    assert runs == [len(gates)]
    loss.backward()
    assert all(g.params.grad is not None for g in gates if g.params is not None)


def _given_angles_once(gate):
    qm = Corvane(2)
    qm.reset_states(4)
    gate(q_machine=qm, params=QTensor(np.full((4, 1), 0.3, dtype=np.float32)))
    return gate


@pytest.mark.parametrize("make,match,exc", [
    # the parameters' dtype does not pair with the machine's states
    (lambda: b.RX(init_params=QTensor(np.array([[0.2]])), wires=0), "param dtype .* should be", ValueError),
    # three rows of angles for a machine of four states
    (lambda: b.RY(has_params=True, init_params=np.array([[0.1], [0.2], [0.3]]), wires=0),
     "params 3 is not compatible with q_machine states batch size 4", AssertionError),
    (lambda: b.RZ(wires=0), "`has_params` should be set to `True`", AssertionError),
    # a gate without angles of its own, given angles by an earlier call: a call without them takes none
    (lambda: _given_angles_once(b.RZ(wires=0)), "`has_params` should be set to `True`", AssertionError),
    (lambda: _given_angles_once(b.CRX(wires=[1, 0])), "`has_params` should be set to `True`", AssertionError),
])
@pytest.mark.parametrize("kittering", ["", "adjoint"])
def test_gate_modules_keep_the_checks_of_forward(make, match, exc, kittering):
    qm = Corvane(2, kittering=kittering)
    qm.reset_states(4)
    with pytest.raises(exc, match=match):
        make()(q_machine=qm)


def test_decomposition_rebound_library_names_and_an_own_forward_take_forward(monkeypatch):
    qm = Corvane(2, dtype=kcomplex128)
    qm.reset_states(1)
    gate = b.CRX(has_params=True, init_params=0.5, wires=[0, 1], dtype=kcomplex128)
    decomposed = []
    real = b.CRX.decompositions
    monkeypatch.setattr(b.CRX, "decompositions", lambda self: (decomposed.append(self), real(self))[1])
    qm.set_enable_decompose(True)
    b.Hadamard(wires=0, dtype=kcomplex128)(q_machine=qm)
    gate(q_machine=qm)
    assert decomposed == [gate]
    want = qm.states.to_numpy()
    # a rebound name of the gate library turns the gate functions' road off, for the modules too
    seen = []
    real_op = b.quantum_gate_op
    monkeypatch.setattr(b, "quantum_gate_op", lambda **kw: (seen.append(kw["name"]), real_op(**kw))[1])
    qm = Corvane(2, dtype=kcomplex128)
    qm.reset_states(1)
    b.Hadamard(wires=0, dtype=kcomplex128)(q_machine=qm)
    gate(q_machine=qm)
    assert seen == ["hadamard", "crx"]
    np.testing.assert_allclose(qm.states.to_numpy(), want, atol=1e-13)
    # a forward given to the gate object itself is what a call runs
    calls = []
    gate.forward = lambda **kw: calls.append(kw)
    gate(q_machine=qm)
    assert calls == [{"q_machine": qm}]


def _ry(dtype=kcomplex128):
    return b.RY(has_params=True, trainable=True, init_params=0.3, wires=0, dtype=dtype)


class _OwnForwardRY(b.RY):
    def forward(self, *args, **kwargs):
        return b.RY.forward(self, *args, **kwargs)


class _SubMachine(Corvane):
    pass


def _machine(kittering="", **flags):
    def make():
        qm = Corvane(2, dtype=kcomplex128, kittering=kittering, save_ir=flags.pop("save_ir", False))
        qm.reset_states(2)
        if kittering == "adjoint":  # the record-only run of the adjoint layer
            qm.set_just_defined(True)
            qm.set_save_op_history_flag(True)
            begin_record_run(qm)
        for name, value in flags.items():
            getattr(qm, "set_" + name)(value)
        return qm
    return make


def _adjoint_machine():
    return _machine("adjoint")()


def _plain_machine():
    return _machine()()


def _unpaired_angles():
    gate = b.RY(has_params=True, init_params=0.3, wires=0, dtype=kcomplex128)
    gate.params = QTensor(np.array([0.3]))  # one row given as [1]: `forward` makes it [1, 1]
    return gate


def _with(gate, **attrs):
    for k, v in attrs.items():
        gate.__dict__[k] = v
    return gate


# (what is flipped, gate, machine, call, whether the direct road serves the call); every row but the
# served ones changes one condition of the road from a served call
ROAD_CASES = [
    ("plain machine", _ry, _plain_machine, lambda g, qm: g(q_machine=qm), True),
    ("adjoint record-only run", _ry, _adjoint_machine, lambda g, qm: g(q_machine=qm), True),
    ("adjoint run, a fixed gate", lambda: b.CNOT(wires=[0, 1], dtype=kcomplex128), _adjoint_machine,
     lambda g, qm: g(q_machine=qm), True),
    ("decomposing machine, a gate never decomposed", _ry, _machine(enable_decompose=True),
     lambda g, qm: g(q_machine=qm), True),
    ("positional argument", _ry, _plain_machine, lambda g, qm: g(None, q_machine=qm), False),
    ("keyword argument", _ry, _plain_machine, lambda g, qm: g(q_machine=qm, wires=0), False),
    ("a gate function without a road", lambda: b.MultiControlledX(wires=[0, 1], dtype=kcomplex128), _plain_machine,
     lambda g, qm: g(q_machine=qm), False),
    ("a machine subclass", _ry, lambda: _SubMachine(2, dtype=kcomplex128), lambda g, qm: g(q_machine=qm), False),
    ("a subclass's forward", lambda: _OwnForwardRY(has_params=True, trainable=True, init_params=0.3, wires=0,
                                                    dtype=kcomplex128), _plain_machine,
     lambda g, qm: g(q_machine=qm), False),
    ("a per-instance forward", lambda: _with(_ry(), forward=_ry().forward), _plain_machine,
     lambda g, qm: g(q_machine=qm), False),
    ("hyper-parameters", lambda: _with(_ry(), hyper_parameters={"unused": 1}), _plain_machine,
     lambda g, qm: g(q_machine=qm), False),
    ("a torch form", lambda: _with(b.CNOT(wires=[0, 1], dtype=kcomplex128), _tavlo_views={}), _plain_machine,
     lambda g, qm: g(q_machine=qm), False),
    ("decomposed gate, decomposing machine", lambda: b.CRX(has_params=True, init_params=0.4, wires=[0, 1],
                                                           dtype=kcomplex128),
     _machine(enable_decompose=True), lambda g, qm: g(q_machine=qm), False),
    # a decomposed kind with a form of its own is one tape entry of that form; one without, its elements
    ("decomposed gate of a form, adjoint run", lambda: b.CRX(has_params=True, trainable=True, init_params=0.4,
                                                             wires=[0, 1], dtype=kcomplex128), _adjoint_machine,
     lambda g, qm: g(q_machine=qm), True),
    ("decomposed gate of a form, adjoint run, a controlled phase",
     lambda: b.ControlledPhaseShift(has_params=True, trainable=True, init_params=0.4, wires=[0, 1], dtype=kcomplex128),
     _adjoint_machine, lambda g, qm: g(q_machine=qm), True),
    ("decomposed gate, adjoint run", lambda: b.RING_CNOT(wires=[0, 1], dtype=kcomplex128), _adjoint_machine,
     lambda g, qm: g(q_machine=qm), False),
    ("adjoint machine without decomposition", _ry, _machine("adjoint", enable_decompose=False),
     lambda g, qm: g(q_machine=qm), False),
    ("circuit text", _ry, _machine(save_ir=True), lambda g, qm: g(q_machine=qm), False),
    ("op history on a plain machine", _ry, _machine(save_op_history_flag=True), lambda g, qm: g(q_machine=qm), False),
    ("record-only plain machine", _ry, _machine(just_defined=True), lambda g, qm: g(q_machine=qm), False),
    ("a dagger that is not a bool", lambda: _with(_ry(), use_dagger=np.bool_(False)), _plain_machine,
     lambda g, qm: g(q_machine=qm), False),
    ("wires of another type", lambda: _with(_ry(), wires=(np.int64(0),)), _plain_machine,
     lambda g, qm: g(q_machine=qm), False),
    ("angles of one dimension, adjoint run", _unpaired_angles, _adjoint_machine, lambda g, qm: g(q_machine=qm),
     False),
]


@pytest.mark.parametrize("flipped,make_gate,make_machine,call,served", ROAD_CASES, ids=[c[0] for c in ROAD_CASES])
def test_the_direct_road_serves_only_the_calls_forward_would_hand_on_unchanged(
        monkeypatch, flipped, make_gate, make_machine, call, served):
    from pytavlo.qnn.vqc.common import silbane

    gate, qm = make_gate(), make_machine()
    ran = []
    real = silbane._check_op_dtype_with_qm  # read by `forward` alone
    monkeypatch.setattr(silbane, "_check_op_dtype_with_qm", lambda *a: (ran.append(a[0]), real(*a))[1])
    try:
        call(gate, qm)
    except (AssertionError, TypeError):
        pass  # `forward`'s own refusals (a machine that must decompose, hyper-parameters the gate does not take)
    assert bool(ran) is not served, f"{flipped}: forward ran {len(ran)} time(s)"
    if flipped not in _CALL_FORMS:
        assert silbane.takes_direct_road(gate, qm) is (served or flipped in _ROAD_DECLINES_INSIDE)


# the flipped conditions that the road itself declines (the predicate hands the call to it), and
# those of the call's own form (the predicate is asked only for a call without other arguments)
_ROAD_DECLINES_INSIDE = {"circuit text", "op history on a plain machine", "record-only plain machine",
                         "a dagger that is not a bool", "wires of another type",
                         "angles of one dimension, adjoint run"}
_CALL_FORMS = {"positional argument", "keyword argument"}


def test_the_adjoint_record_of_a_gate_module_is_the_full_roads(monkeypatch):
    def records(full):
        if full:  # a rebound library name turns the direct road off
            real = b.quantum_gate_op
            monkeypatch.setattr(b, "quantum_gate_op", lambda **kw: real(**kw))
        qm = _adjoint_machine()
        x = QTensor(np.array([[0.1], [0.7]]), requires_grad=True)
        b.RX(has_params=True, init_params=x, wires=1, dtype=kcomplex128)(q_machine=qm)
        _ry()(q_machine=qm)
        b.rz(qm, 0, QTensor(np.array([[0.2]])), use_dagger=True)
        b.CNOT(wires=[0, 1], dtype=kcomplex128)(q_machine=qm)
        monkeypatch.undo()
        keys = ("name", "wires", "use_dagger", "hyper_parameters")
        return ([{k: r[k] for k in keys} for r in qm.op_history],
                [None if r["params"] is None else r["params"].to_numpy() for r in qm.op_history],
                (qm.total_params, qm.total_train_params, sorted(qm.train_params_indices)),
                [(e["input_or_w"], e["uses"]) for e in qm.params_dict.values()])

    fast, full = records(False), records(True)
    assert fast[0] == [{"name": n, "wires": w, "use_dagger": d, "hyper_parameters": {}} for n, w, d in
                       [("rx", (1,), False), ("ry", (0,), False), ("rz", [0], True), ("cnot", [0, 1], False)]]
    assert fast[0] == full[0] and fast[2] == full[2] and fast[3] == full[3]
    for a, c in zip(fast[1], full[1], strict=True):
        assert (a is None and c is None) or np.array_equal(a, c)


