import contextlib
import functools
import threading

import jax.numpy as jnp
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128, kfloat32
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.qnn.vqc.tn.common import brelvic_utils as bu
from pytavlo.qnn.vqc.tn.common.brelvic_utils import RecordingContext, quantum_gate_op_tn
from pytavlo.qnn.vqc.tn.common.utils import RecordingContext as UtilsRecordingContext
from pytavlo.qnn.vqc.tn.common.utils import _RecordingCircuit
from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import JAXCircuit
from pytavlo.tensor import QTensor


def test_recording_contexts_nest_and_stay_in_their_thread():
    assert UtilsRecordingContext is RecordingContext
    assert RecordingContext.current() is None
    a, c = RecordingContext("a"), RecordingContext("c")
    seen = []
    with a:
        with c:
            assert RecordingContext.current() is c
            t = threading.Thread(target=lambda: seen.append(RecordingContext.current()))
            t.start()
            t.join()
        assert RecordingContext.current() is a
    assert RecordingContext.current() is None and seen == [None]
    with pytest.raises(KeyError):
        with a:
            raise KeyError("inside")
    assert RecordingContext.current() is None and a._token is None
    with pytest.raises(TypeError):
        a.__exit__(None, None, None)


def test_registry_tags_one_per_parameter():
    reg = bu._ParameterRegistry()
    p, q = QTensor(np.zeros(3), requires_grad=True), QTensor(np.ones(3), requires_grad=True)
    assert [reg.assign_tag(p), reg.assign_tag(q), reg.assign_tag(p)] == [-10000, -10001, -10000]
    assert reg._tag_counter == -10002
    view = p.reshape([3, 1])  # same storage, dtype and count: the same parameter
    assert reg.assign_tag(view) == -10000
    x = 2.5
    assert bu._param_identity(x) == (id(x), None, 1)


@pytest.mark.parametrize("value, want", [
    (QTensor(np.zeros(1), requires_grad=True), True),
    (QTensor(np.zeros(1)), False),
    (np.zeros(1), False),
    (0.3, False),
])
def test_is_grad_param(value, want):
    assert bool(bu._is_grad_param(value)) is want


class _Spy:
    """A circuit whose gate methods and apply_gate note their calls."""

    def __init__(self, names, recording=False):
        self.calls = []
        for n in names:
            setattr(self, n, self._method(n))
        if recording:
            self._gates = []

    def _method(self, n):
        return lambda *a, **k: self.calls.append((n, a, k))

    def apply_gate(self, *a, **k):
        self.calls.append(("apply_gate", a, k))


class _Machine:
    def __init__(self, cir, use_mps=False, dtype=kcomplex64):
        self._tn_cir, self.use_mps, self.dtype = cir, use_mps, dtype
        self._bare_param_tags, self._tag_to_param, self._next_tag = {}, {}, 0


def _only(spy):
    assert len(spy.calls) == 1
    return spy.calls[0]


@pytest.mark.parametrize("use_mps, name, params, wires, want_args, want_kw", [
    (False, "hadamard", None, 0, ([0],), {}),
    (True, "cnot", None, [0, 1], (0, 1), {}),
    (False, "rx", np.array([[0.3]]), 1, ([1],), {"theta": 0.3}),
    (True, "rx", np.array([[0.3]]), 1, (1,), {"theta": 0.3}),
    (False, "u3", np.array([[0.1, 0.2, 0.3]]), 0, ([0],), {"theta": 0.1, "phi": 0.2, "lamda": 0.3}),
    (False, "u2", np.array([0.4, 0.5]), 0, ([0],), {"phi": 0.4, "lamda": 0.5}),
    (False, "u1", np.array(0.7), 0, ([0],), {"lamda": 0.7}),
    (False, "u1", np.array([0.7, 0.1]), 0, ([0],), {"lamda": 0.7}),
    (True, "u2", np.array([[0.4, 0.5]]), 0, (0,), {"theta": np.pi / 2, "phi": [0.4], "lbd": [0.5]}),
    (True, "u3", np.array([[0.1, 0.2, 0.3]]), 0, (0,), {"theta": [0.1], "phi": [0.2], "lbd": [0.3]}),
    (True, "u1", np.array([[0.7], [0.2]]), 0, (0,), {"phi": [0.7, 0.2]}),
    (True, "ry", np.array([[0.7], [0.2]]), 0, (0,), {"theta": [0.7, 0.2]}),
])
def test_direct_road_calls(use_mps, name, params, wires, want_args, want_kw):
    local = {"hadamard": "h", "u1": "u" if use_mps else "u1"}.get(name, name)
    spy = _Spy([local])
    quantum_gate_op_tn(_Machine(spy, use_mps), params, wires, name, False)
    got_name, args, kw = _only(spy)
    assert got_name == local and list(args) == list(want_args) and set(kw) == set(want_kw)
    for k, v in want_kw.items():
        np.testing.assert_allclose(np.asarray(kw[k]), v, rtol=1e-7)
        assert np.shape(kw[k]) == np.shape(v)


def test_values_reach_a_computing_circuit_and_tags_a_recording_one():
    # a circuit that computes gets the angle itself: no tag, no bare-tag tables touched
    p = QTensor(np.array([[0.25]]))
    spy, qm = _Spy(["rx"]), None
    qm = _Machine(spy)
    quantum_gate_op_tn(qm, p, 0, "rx", False)
    np.testing.assert_allclose(np.asarray(_only(spy)[2]["theta"]), 0.25)
    assert qm._bare_param_tags == {} and qm._next_tag == 0
    # a recording circuit gets one bare tag per parameter, as an integer array
    rec = _Spy(["rx", "ry"], recording=True)
    qm = _Machine(rec)
    quantum_gate_op_tn(qm, p, 0, "rx", False)
    quantum_gate_op_tn(qm, p, 1, "ry", False)
    tags = [np.asarray(c[2]["theta"]) for c in rec.calls]
    assert all(jnp.issubdtype(t.dtype, jnp.integer) and int(t) == 0 for t in tags)
    assert qm._next_tag == 1 and qm._tag_to_param == {0: p}


def test_recording_pass_tags_differentiable_parameters():
    w = QTensor(np.array([[0.4]]), requires_grad=True)
    fixed = QTensor(np.array([[0.9]]))
    rec = _Spy(["rx", "ry"], recording=True)
    qm = _Machine(rec)
    with RecordingContext(None) as ctx:
        quantum_gate_op_tn(qm, w, 0, "rx", False)
        quantum_gate_op_tn(qm, fixed, 0, "ry", False)
    assert int(rec.calls[0][2]["theta"]) == -10000
    np.testing.assert_allclose(np.asarray(rec.calls[1][2]["theta"]), 0.9)
    assert ctx.registry._tag_counter == -10001 and qm._bare_param_tags == {}


def test_matrix_road():
    # a gate the circuit lacks: its matrix, with the angle's values as constants on a recording circuit
    rec = _Spy([], recording=True)
    quantum_gate_op_tn(_Machine(rec), np.array([[0.3, 0.2]]).reshape(2)[:1], [0, 1], "rzz", False)
    name, (m, wires), kw = _only(rec)
    assert (name, wires, kw["name"], kw["use_dagger"], kw["const_vals"], kw["param_tag"]) == \
        ("apply_gate", [0, 1], "rzz", False, [0.3], None)
    np.testing.assert_allclose(np.diag(np.asarray(m)), np.exp(-0.15j * np.array([1, -1, -1, 1])), rtol=1e-6)
    # a tag on a recording circuit: the identity placeholder; an integer angle counts as a tag
    for params in (QTensor(np.array([[0.3]])), 2):
        rec = _Spy(["rx"], recording=True)
        quantum_gate_op_tn(_Machine(rec), params, 0, "rx", True)
        _, (m, _), kw = _only(rec)
        np.testing.assert_array_equal(np.asarray(m), np.eye(2))
        assert kw["const_vals"] is None and kw["use_dagger"] is True
    # a computing circuit's apply_gate gets only the keywords it has
    spy = _Spy(["rx"])
    quantum_gate_op_tn(_Machine(spy), np.array(0.3), 0, "rx", True)
    _, _, kw = _only(spy)
    assert kw == {"name": "rx", "use_dagger": True}


def test_adjoint_gates_keep_their_adjoint_in_mps_mode():
    spy = _Spy(["rx"])
    quantum_gate_op_tn(_Machine(spy, use_mps=True), np.array([[0.3]]), 0, "rx", True)
    name, (m, wires), kw = _only(spy)
    assert name == "apply_gate" and kw["use_dagger"] is True and wires == [0]


def test_explicit_matrix_while_recording():
    mat = QTensor(np.array([[0, 1], [1, 0]], dtype=np.complex64))
    rec = _Spy([], recording=True)
    quantum_gate_op_tn(_Machine(rec), None, 0, "custom_unitary", False, mat=mat)
    _, (m, wires), kw = _only(rec)
    np.testing.assert_array_equal(np.asarray(m), np.asarray(mat.to_numpy()))
    assert kw["name"] == "custom_unitary" and kw["unitary"] is m
    # a gate with a matrix builder ignores `mat`
    rec = _Spy(["x"], recording=True)
    quantum_gate_op_tn(_Machine(rec), None, 0, "paulix", False, mat=mat)
    assert _only(rec)[0] == "x"


def test_recording_circuit_notes_gates_and_ends_on_a_measurement():
    from pytavlo.qnn.vqc.tn.common.utils import _RecordingComplete

    rec = _RecordingCircuit(2)
    qm = _Machine(rec)
    quantum_gate_op_tn(qm, None, 0, "hadamard", False)
    quantum_gate_op_tn(qm, QTensor(np.array([[0.3]])), 1, "rzz" if False else "ry", False)
    assert [g[0] for g in rec._gates] == ["h", "ry"]
    with pytest.raises(_RecordingComplete) as signal:
        rec.expectation({"Z0": 1.0})
    assert signal.value.circuit is rec


def _circuit(qm):
    b.hadamard(qm, 0)
    b.rx(qm, 1, QTensor(np.array([[0.3]])))
    b.cnot(qm, [0, 1])
    b.ry(qm, 0, QTensor(np.array([[0.7]])), use_dagger=True)  # adjoint: matrix road
    b.u3(qm, 1, QTensor(np.array([[0.2, 0.5, -0.4]])))
    b.p(qm, 0, QTensor(np.array([[0.9]])))  # no circuit method: matrix road
    b.rzz(qm, [0, 1], QTensor(np.array([[0.6]])))
    b.crx(qm, [1, 0], QTensor(np.array([[-1.1]])))


@pytest.mark.parametrize("dtype, jdtype, tol", [(kcomplex128, jnp.complex128, 1e-7), (kcomplex64, jnp.complex64, 1e-5)])
def test_gate_library_on_a_tensor_network_machine_matches_the_state_vector(dtype, jdtype, tol):
    sv = Corvane(2, dtype=dtype)
    _circuit(sv)
    tn = Corvane(2, dtype=dtype)
    tn._tn_cir = JAXCircuit(2, dtype=jdtype)
    _circuit(tn)
    got = np.asarray(tn._tn_cir.state())
    assert got.dtype == np.dtype(jdtype)
    np.testing.assert_allclose(got, np.asarray(sv.states.to_numpy()).reshape(-1), atol=tol)


def _trained_circuit(qm, w):
    b.hadamard(qm, 0)
    b.rx(qm, 1, w[0])
    b.cnot(qm, [0, 1])
    b.ry(qm, 0, w[1], use_dagger=True)
    b.u3(qm, 1, w[2])
    b.p(qm, 0, w[3])
    b.rzz(qm, [0, 1], w[0])  # a parameter used twice


def _weights():
    return [QTensor(np.array([[v]]), requires_grad=True) for v in (0.3, 0.7)] + \
        [QTensor(np.array([[0.2, 0.5, -0.4]]), requires_grad=True), QTensor(np.array([[0.9]]), requires_grad=True)]


def _recorded_matches_state_vector(n, circuit, make_weights, obs, tol):
    """Records `circuit` on an n-wire tensor-network machine and checks that the compiled recording gives
    the state vector's outputs and gradients; returns the recording machine."""
    from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith
    from pytavlo.qnn.vqc.tn.common.utils import _compile_bare_from_recording, _RecordingComplete

    ws = make_weights()
    sv = Corvane(n, dtype=kcomplex128)
    circuit(sv, ws)
    want = Orvalith(obs)(sv)
    want.sum().backward()

    wt = make_weights()
    qm = Corvane(n, dtype=kcomplex128)
    qm._tn_cir = _RecordingCircuit(n)
    qm._bare_param_tags, qm._tag_to_param, qm._next_tag = {}, {}, 0
    circuit(qm, wt)
    with pytest.raises(_RecordingComplete) as signal:
        qm._tn_cir.expectation(obs)
    got = _compile_bare_from_recording(qm, signal.value)
    np.testing.assert_allclose(np.asarray(got.to_numpy()).reshape(-1), np.asarray(want.to_numpy()).reshape(-1),
                               atol=tol)
    got.sum().backward()
    for a, c in zip(wt, ws, strict=True):
        np.testing.assert_allclose(np.asarray(a.grad.to_numpy()), np.asarray(c.grad.to_numpy()), atol=tol)
    return qm


def test_a_recorded_circuit_gives_the_state_vector_outputs_and_gradients():
    qm = _recorded_matches_state_vector(2, _trained_circuit, _weights, {"Z0": 1.0, "X1": 0.5, "Y0": -0.25}, 1e-10)
    assert qm._next_tag == 4


def _a(*v, dtype=kcomplex128):
    return QTensor(np.array([v], dtype=np.float64 if dtype == kcomplex128 else np.float32))


# one call of each gate kind on a 4-wire register, wires out of order; each is run plain and adjoint
KIND_CALLS = {
    "fixed one-wire": lambda qm, d: [getattr(b, g)(qm, 2) for g in ("hadamard", "t", "s", "x1", "y1", "z1")],
    "rotations": lambda qm, d: [b.rx(qm, 2, _a(0.9, dtype=d)), b.u2(qm, 1, _a(0.9, -0.4, dtype=d)),
                                b.u3(qm, 3, _a(0.9, -0.4, 1.3, dtype=d))],
    "fixed two- and three-wire": lambda qm, d: [b.cy(qm, [3, 1]), b.iswap(qm, [3, 1]), b.toffoli(qm, [3, 0, 2])],
    "two-wire angles": lambda qm, d: [getattr(b, g)(qm, [3, 1], _a(0.9, dtype=d))
                                      for g in ("crz", "rzx", "isingxy", "single_excitation")],
    "controlled phases": lambda qm, d: [b.cr(qm, [3, 1], _a(0.9, dtype=d)),
                                        b.controlledphaseshift(qm, [0, 2], _a(-1.3, dtype=d))],
    "multirz on three wires": lambda qm, d: b.multirz(qm, [3, 0, 2], _a(0.9, dtype=d)),
    "multirz on four wires": lambda qm, d: b.multirz(qm, [1, 3, 0, 2], _a(-0.7, dtype=d)),
    "double excitation": lambda qm, d: b.double_excitation(qm, [3, 0, 2, 1], _a(0.9, dtype=d)),
}


@pytest.mark.parametrize("use_dagger", [False, True])
@pytest.mark.parametrize("dtype, jdtype, tol", [(kcomplex128, jnp.complex128, 1e-13),
                                                (kcomplex64, jnp.complex64, 2e-6)])
@pytest.mark.parametrize("kind", list(KIND_CALLS))
def test_every_gate_kind_on_a_tensor_network_machine_matches_the_state_vector(kind, dtype, jdtype, tol,
                                                                               use_dagger, monkeypatch):
    def states(tn):
        qm = Corvane(4, dtype=dtype)
        if tn:
            qm._tn_cir = JAXCircuit(4, dtype=jdtype)
        for w in range(4):  # a spread state, so that phases and wire orders show
            b.ry(qm, w, _a(0.3 + 0.4 * w, dtype=dtype))
            b.rz(qm, w, _a(0.2 - 0.3 * w, dtype=dtype))
        with monkeypatch.context() as m:
            if use_dagger:
                for g in ("hadamard", "t", "s", "x1", "y1", "z1", "rx", "u2", "u3", "cy", "iswap", "toffoli",
                          "crz", "rzx", "isingxy", "single_excitation", "multirz", "double_excitation", "cr",
                          "controlledphaseshift"):
                    m.setattr(b, g, functools.partial(getattr(b, g), use_dagger=True))
            KIND_CALLS[kind](qm, dtype)
        return np.asarray(qm._tn_cir.state()) if tn else np.asarray(qm.states.to_numpy()).reshape(-1)

    np.testing.assert_allclose(states(True), states(False), rtol=0, atol=tol)


@pytest.mark.parametrize("recording", [False, True])
@pytest.mark.parametrize("gate, wires, row", [(b.u1, 0, [0.5]), (b.rx, 1, [0.5]), (b.u3, 0, [0.1, 0.2, 0.3]),
                                              (b.rzz, [1, 0], [0.5])])
def test_a_batch_of_angles_is_refused_by_a_circuit_that_holds_one_state(gate, wires, row, recording):
    # squeezed, a u1 angle of several rows gave its first row's angle alone, on both roads; a recording
    # circuit notes the gate and refuses it when the recording is evaluated
    from pytavlo.qnn.vqc.tn.common.utils import _measure_tn

    refused = r"holds one state, but the parameters hold 2 rows \(shape \[2, %d\]\)" % len(row)
    for rows, refuse in (([row, row], True), ([row], False)):
        qm = Corvane(2, dtype=kcomplex128)
        qm._tn_cir = _RecordingCircuit(2) if recording else JAXCircuit(2, dtype=jnp.complex128)
        qm._bare_param_tags, qm._tag_to_param, qm._next_tag = {}, {}, 0
        b.hadamard(qm, 0)
        with pytest.raises(ValueError, match=refused) if refuse else contextlib.nullcontext():
            gate(qm, wires, QTensor(np.array(rows)) if recording else np.array(rows))
            value = _measure_tn(qm, "expectation", {"X0": 1.0, "Z1": 0.5})
        if not refuse:
            assert np.isfinite(np.asarray(value.to_numpy())).all()


@pytest.mark.parametrize("use_dagger", [False, True])
def test_a_recorded_multirz_on_three_wires_gives_the_state_vector_outputs_and_gradients(use_dagger):
    def circuit(qm, w):
        for k in range(3):
            b.hadamard(qm, k)
        b.ry(qm, 1, w[0])
        b.multirz(qm, [2, 0, 1], w[1], use_dagger=use_dagger)

    def weights():
        return [QTensor(np.array([[v]]), requires_grad=True) for v in (0.4, -0.9)]

    _recorded_matches_state_vector(3, circuit, weights, {"X0": 1.0, "Y1 X2": 0.5}, 1e-12)


# angle forms of another precision than the circuit's: a Python int (a float32 tensor once the gate
# function has it), float32 tensors and arrays, and float64 ones (another precision in a complex64 circuit)
ANGLE_FORMS = {
    "int": lambda v, k: int(round(v)) if k == 1 else None,
    "float32 tensor": lambda v, k: QTensor(np.full((1, k), v, dtype=np.float32)),
    "float32 array": lambda v, k: np.full((1, k), v, dtype=np.float32),
    "float64 tensor": lambda v, k: QTensor(np.full((1, k), v, dtype=np.float64)),
}


@pytest.mark.parametrize("dtype, jdtype, tol", [(kcomplex128, jnp.complex128, 1e-14),
                                                (kcomplex64, jnp.complex64, 2e-6)])
@pytest.mark.parametrize("form", list(ANGLE_FORMS))
def test_angles_of_another_precision_are_computed_in_the_machines_precision(form, dtype, jdtype, tol):
    # on a complex128 circuit a float32 angle gave gates computed in single precision (1e-8 off the
    # state-vector machine), on the direct road (rx, crx, rzz) and the matrix road (u1, isingxy) alike
    gates = [(b.rx, 0, 1, 1.3), (b.crx, [1, 0], 1, 0.7), (b.rzz, [1, 0], 1, 2.2), (b.u1, 1, 1, 1.1),
             (b.isingxy, [0, 1], 1, 0.9), (b.u3, 0, 3, 0.6), (b.rx, 1, 1, 0.3)]

    def state(tn):
        qm = Corvane(2, dtype=dtype)
        if tn:
            qm._tn_cir = JAXCircuit(2, dtype=jdtype)
        b.hadamard(qm, 0)
        b.ry(qm, 1, 0.4)
        for gate, wires, k, v in gates:
            angle = ANGLE_FORMS[form](v, k)
            if angle is not None:
                gate(qm, wires, angle)
        return np.asarray(qm._tn_cir.state()).reshape(-1) if tn else np.asarray(qm.states.to_numpy()).reshape(-1)

    got = state(True)
    assert got.dtype == np.dtype(jdtype)
    np.testing.assert_allclose(got, state(False), rtol=0, atol=tol)


def test_a_recorded_float32_parameter_is_computed_in_the_machines_precision():
    from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith
    from pytavlo.qnn.vqc.tn.common.utils import _measure_tn

    obs = {"X0": 1.0, "Y1": 0.5, "Z0 X1": 0.3}

    def circuit(qm, w):
        b.hadamard(qm, 0)
        b.hadamard(qm, 1)
        b.ry(qm, 0, w)
        b.crx(qm, [1, 0], w)
        b.isingxy(qm, [0, 1], 1)

    sv = Corvane(2, dtype=kcomplex128)
    circuit(sv, QTensor([[0.4]], dtype=kfloat32))
    want = float(np.asarray(Orvalith(obs=obs)(sv).to_numpy()).reshape(-1)[0])
    qm = Corvane(2, dtype=kcomplex128)
    qm._tn_cir = _RecordingCircuit(2)
    qm._bare_param_tags, qm._tag_to_param, qm._next_tag = {}, {}, 0
    w = QTensor([[0.4]], dtype=kfloat32, requires_grad=True)
    circuit(qm, w)
    got = _measure_tn(qm, "expectation", obs)
    # the bridge hands the value back in the parameter's precision: rounded once, at the end (a
    # replay in single precision missed by more than one rounding)
    got = float(np.asarray(got.to_numpy()).reshape(-1)[0])
    assert abs(got - want) <= 0.5 * np.spacing(np.float32(want)) + 1e-12
