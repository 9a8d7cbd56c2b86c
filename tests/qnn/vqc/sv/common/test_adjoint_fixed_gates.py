"""Every fixed gate kind of the registry on the adjoint layer against the gate-by-gate (backprop) road:
outputs and the gradients of the trained angles and of the input, both dtypes, a batch of one and of
several, gate modules and gate functions, on wires in both orders, adjacent or not, down to the last
wires (the lowest bits of the state, within a vector of lanes), each kind also daggered."""
import numpy as np
import pytest

from pytavlo.backends import global_backend
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Module, ModuleList
from pytavlo.nn.parameter import Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import _gate_registry
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common.utils import op_history_to_list
from pytavlo.qnn.vqc.sv.common import helmish
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor, no_grad, tensor

N = 5
# wire lists of each width: ascending, descending, apart, and on the last wires
WIRES = {1: [[0], [N - 1], [2]],
         2: [[0, 1], [1, 0], [N - 1, N - 2], [N - 2, N - 1], [0, N - 1], [N - 1, 1]],
         3: [[0, 1, 2], [N - 1, 2, 0], [N - 2, N - 1, 0], [1, N - 1, N - 2]]}
FIXED = sorted((row.cls, row.wires) for row in _gate_registry.classes() if row.record in b._FIXED_GATES)
OBS = [{"Z0 X1": 0.6, "Y2": -0.4, "Z4": 0.5}, {"X3": 1.0, "Z0 Z1 Z2 Z3": 0.3, "Y1 Y4": 0.2}]


def test_the_table_holds_the_fixed_pairs():
    assert {"SWAP", "iSWAP", "CSWAP", "CNOT", "Toffoli", "Hadamard"} <= {cls for cls, _ in FIXED}


def _embedded(qm, x):
    """The machine with its states reset to the RY embedding of x."""
    qm.reset_states(x.shape[0])
    for q in range(N):
        b.ry(q_machine=qm, wires=q, params=x[:, [q]])
    return qm


class Circuit(Module):
    """An RY embedding of x, trained RX on every wire, the kind on every wire list of its width (every
    other call daggered) each followed by a trained RY on its first wire, trained RZ on every wire."""

    def __init__(self, cls, k, dtype, functions, kittering):
        super().__init__()
        self.qm = Corvane(N, dtype=dtype, kittering=kittering)
        rng = np.random.default_rng(len(cls) + k)
        self.wires = WIRES[k]

        def rot(kind, wire):
            return getattr(b, kind)(has_params=True, trainable=True, wires=wire, dtype=dtype,
                                    init_params=rng.uniform(-2, 2, (1, 1)))

        self.rx = ModuleList([rot("RX", q) for q in range(N)])
        self.ry = ModuleList([rot("RY", ws[0]) for ws in self.wires])
        self.rz = ModuleList([rot("RZ", q) for q in range(N)])
        gate = getattr(b, cls)
        fn = getattr(b, gate.func.__name__)
        if functions:
            self.calls = [lambda qm, ws=ws, d=i % 2 == 1: fn(qm, ws if k > 1 else ws[0], use_dagger=d)
                          for i, ws in enumerate(self.wires)]
        else:
            self.gates = ModuleList([gate(wires=ws if k > 1 else ws[0], dtype=dtype, use_dagger=i % 2 == 1)
                                     for i, ws in enumerate(self.wires)])
            self.calls = [lambda qm, g=g: g(q_machine=qm) for g in self.gates]
        self.meas = Orvalith(obs=OBS)

    def forward(self, x):
        qm = _embedded(self.qm, x)
        for g in self.rx:
            g(q_machine=qm)
        for call, g in zip(self.calls, self.ry, strict=True):
            call(qm)
            g(q_machine=qm)
        for g in self.rz:
            g(q_machine=qm)
        return self.meas(q_machine=qm)


def _step(cls, k, dtype, batch, functions, adjoint):
    return _run(Circuit(cls, k, dtype, functions, "adjoint" if adjoint else ""), dtype, batch, adjoint)


def _run(circuit, dtype, batch, adjoint):
    """The circuit's outputs, the gradients of its parameters and of its input, on its machine's road."""
    real = np.float32 if dtype == kcomplex64 else np.float64
    x = QTensor(np.linspace(0.2, 2.9, N * batch).reshape(batch, N).astype(real), requires_grad=True)
    y = (PellanceAdjoint(circuit) if adjoint else circuit)(x)
    (y * QTensor(np.array([[1.0, -0.7]]).astype(real))).sum().backward()
    return [y.to_numpy()] + [p.grad.to_numpy().copy() for p in circuit.parameters()] + [x.grad.to_numpy().copy()]


@pytest.mark.parametrize("cls,k", FIXED, ids=[cls for cls, _ in FIXED])
@pytest.mark.parametrize("functions", [False, True], ids=["modules", "functions"])
@pytest.mark.parametrize("dtype,batch,tol", [(kcomplex128, 1, 1e-12), (kcomplex64, 3, 2e-6)])
def test_fixed_gates_on_the_adjoint_layer_give_the_backprop_values_and_gradients(cls, k, functions, dtype, batch,
                                                                                 tol):
    got = _step(cls, k, dtype, batch, functions, adjoint=True)
    want = _step(cls, k, dtype, batch, functions, adjoint=False)
    assert len(got) == len(want) == 2 + 2 * N + len(WIRES[k])
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g, w, atol=tol)


def _dense_two_wire(rng):
    """A dense unitary 4x4, a real one, and a cycle of three basis states (none of them a fixed pair)."""
    q, _ = np.linalg.qr(rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4)))
    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    return [q, np.kron(h, h), np.eye(4)[[1, 2, 0, 3]]]


class UnitaryCircuit(Circuit):
    """The circuit above with `unitary` of a fixed 4x4 on every two-wire list (every other call daggered)."""

    def __init__(self, dtype, kittering):
        super().__init__("SWAP", 2, dtype, True, kittering)
        mats = [QTensor(m.astype(np.complex128)) for m in _dense_two_wire(np.random.default_rng(3))]
        mats = [mats[i % len(mats)] for i in range(len(self.wires))]
        self.calls = [lambda qm, ws=ws, m=m, d=i % 2 == 1: b.unitary(qm, ws, m, use_dagger=d)
                      for i, (ws, m) in enumerate(zip(self.wires, mats, strict=True))]


@pytest.mark.parametrize("dtype,batch,tol", [(kcomplex128, 1, 1e-12), (kcomplex64, 3, 2e-6)])
def test_dense_two_wire_unitaries_on_the_adjoint_layer_give_the_backprop_values_and_gradients(dtype, batch, tol):
    got = _run(UnitaryCircuit(dtype, "adjoint"), dtype, batch, adjoint=True)
    want = _run(UnitaryCircuit(dtype, ""), dtype, batch, adjoint=False)
    assert len(got) == len(want) == 2 + 2 * N + len(WIRES[2])
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g, w, atol=tol)


def _random_unitary(rng, size):
    q, _ = np.linalg.qr(rng.standard_normal((size, size)) + 1j * rng.standard_normal((size, size)))
    return q


class UnitaryLayers(Module):
    """An RY embedding of x, then two layers of trained RX on every wire, each followed by `unitary` calls
    (wires, daggered, whether the matrix needs a gradient, whether it is given as a strided view: the
    adjoint of a matrix, a transposed conjugate) after each layer, the sums of OBS measured."""

    def __init__(self, dtype, kittering, calls):
        super().__init__()
        self.qm = Corvane(N, dtype=dtype, kittering=kittering)
        rng = np.random.default_rng(11)
        self.rx = ModuleList([b.RX(has_params=True, trainable=True, wires=q % N, dtype=dtype,
                                   init_params=rng.uniform(-2, 2, (1, 1))) for q in range(2 * N)])
        cplx = np.complex64 if dtype == kcomplex64 else np.complex128
        self.calls = []
        for ws, dagger, grad, view in calls:
            m = QTensor(_random_unitary(rng, 2 ** (1 if type(ws) is int else len(ws))).astype(cplx),
                        requires_grad=grad)
            self.calls.append((ws, tensor.conj(tensor.transpose(m)) if view else m, dagger))
        self.meas = Orvalith(obs=OBS)

    def forward(self, x):
        qm = _embedded(self.qm, x)
        for layer in range(2):
            for g in self.rx[layer * N:(layer + 1) * N]:
                g(q_machine=qm)
            for ws, m, dagger in self.calls:
                b.unitary(qm, ws, m, use_dagger=dagger)
        return self.meas(q_machine=qm)


# (wires, daggered, the matrix needs a gradient, the matrix a view) of the unitaries of a layer
ON_TAPE = [(0, False, False, False), ([N - 1], True, False, False), ([1, 3], False, False, False),
           ([3, 1], True, False, False), ([N - 1, N - 2], False, False, True), ([0, N - 1], True, False, True),
           (2, False, False, True)]
KEPT = [([2, 0, 4], False, False, False), ([1, 2, 3], True, False, True), ([3, 0, 1], False, False, False)]


@pytest.mark.parametrize("calls,on_tape", [(ON_TAPE, True), (KEPT, False), (ON_TAPE[:3] + KEPT[:1], False)],
                         ids=["one and two wires", "three wires", "mixed"])
@pytest.mark.parametrize("dtype,batch,tol", [(kcomplex128, 1, 1e-12), (kcomplex128, 3, 1e-12), (kcomplex64, 1, 2e-6),
                                             (kcomplex64, 3, 2e-6)])
def test_unitaries_among_rx_layers_on_the_adjoint_layer_give_the_backprop_values_and_gradients(
        monkeypatch, calls, on_tape, dtype, batch, tol):
    want = _run(UnitaryLayers(dtype, "", calls), dtype, batch, adjoint=False)
    rebuilt = []
    real = helmish._build_record_operator
    monkeypatch.setattr(helmish, "_build_record_operator", lambda *a: (rebuilt.append(a[0]["name"]), real(*a))[1])
    got = _run(UnitaryLayers(dtype, "adjoint", calls), dtype, batch, adjoint=True)
    # a tape of every gate of the run: the replay and the plan take it, no record's operator is rebuilt
    assert (not rebuilt) == on_tape, rebuilt
    assert len(got) == len(want) == 2 + 2 * N
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g, w, atol=tol)


class WrittenUnitary(Module):
    """An RY embedding of x, trained RX on every wire, `unitary` of `m` on `wires`, trained RX again;
    `write(m)` runs right after the `unitary` call when `mid` (the same forward)."""

    def __init__(self, dtype, kittering, wires, m, write, mid):
        super().__init__()
        self.qm = Corvane(N, dtype=dtype, kittering=kittering)
        self.rx = ModuleList([b.RX(has_params=True, trainable=True, wires=q, dtype=dtype,
                                   init_params=np.array([[0.4 + 0.3 * q]])) for q in range(N)])
        self.wires, self.m, self.write, self.mid = wires, m, write, mid
        self.meas = Orvalith(obs=OBS)

    def forward(self, x):
        qm = _embedded(self.qm, x)
        for g in self.rx:
            g(q_machine=qm)
        b.unitary(qm, self.wires, self.m)
        if self.mid:
            self.write(self.m)
        for g in self.rx:
            g(q_machine=qm)
        return self.meas(q_machine=qm)


def _add_into(other):
    """A write of `other - m` into the matrix m, in place."""
    return lambda m: m.data.add_(QTensor(other - m.to_numpy()).data)


# a unitary's matrix written in place after the call (in the same forward, or after the forward and
# before the backward): the gate applied the matrix as the call found it, and the gradients are of
# that circuit, as on the backprop road; on one and two wires (the tape's dense entries) and on three
# (the record road)
@pytest.mark.parametrize("wires", [[1, 3], [N - 1, 0], 2, [2, 0, 4]])
@pytest.mark.parametrize("mid", [True, False], ids=["before the measurement", "before the backward"])
@pytest.mark.parametrize("dtype,tol", [(kcomplex128, 1e-12), (kcomplex64, 2e-6)])
def test_a_unitary_keeps_its_matrix_as_the_call_found_it(wires, mid, dtype, tol):
    rng = np.random.default_rng(5)
    size = 2 ** (1 if type(wires) is int else len(wires))
    cplx = np.complex64 if dtype == kcomplex64 else np.complex128
    first, second = (_random_unitary(rng, size).astype(cplx) for _ in range(2))
    runs = {}
    for kittering in ("", "adjoint"):
        m = QTensor(first.copy())
        write = _add_into(second)
        circuit = WrittenUnitary(dtype, kittering, wires, m, write, mid)
        real = np.float32 if dtype == kcomplex64 else np.float64
        x = QTensor(np.linspace(0.2, 2.9, 2 * N).reshape(2, N).astype(real), requires_grad=True)
        y = (PellanceAdjoint(circuit) if kittering else circuit)(x)
        if not mid:
            write(m)
        (y * QTensor(np.array([[1.0, -0.7]]).astype(real))).sum().backward()
        np.testing.assert_allclose(m.to_numpy(), second, atol=1e-6)  # the caller's matrix was written
        runs[kittering] = [y.to_numpy()] + [p.grad.to_numpy().copy() for p in circuit.parameters()] + [
            x.grad.to_numpy().copy()]
    for g, w in zip(runs["adjoint"], runs[""], strict=True):
        np.testing.assert_allclose(g, w, atol=tol)


class TrainedUnitary(Module):
    """RX on every wire, `unitary` of a matrix that needs a gradient (a `Parameter`, or a tensor that
    requires grad) on `wires`, RX again."""

    def __init__(self, kittering, wires, parameter):
        super().__init__()
        self.qm = Corvane(N, dtype=kcomplex128, kittering=kittering)
        self.rx = ModuleList([b.RX(has_params=True, trainable=True, wires=q, dtype=kcomplex128,
                                   init_params=np.array([[0.4 + 0.3 * q]])) for q in range(N)])
        self.wires = wires
        u = _random_unitary(np.random.default_rng(9), 2 ** (1 if type(wires) is int else len(wires)))
        if parameter:
            self.m = Parameter(u.shape, dtype=kcomplex128)
            self.m.init_from_tensor(QTensor(u))
        else:
            self.m = QTensor(u, requires_grad=True)

    def forward(self, x):
        qm = _embedded(self.qm, x)
        for g in self.rx:
            g(q_machine=qm)
        b.unitary(qm, self.wires, self.m)
        for g in self.rx:
            g(q_machine=qm)
        return Orvalith(obs=OBS)(q_machine=qm)


# the adjoint sweep takes no gradient of a matrix: a matrix that needs one is refused by name (backprop
# gives it one), on the tape's one- and two-wire entries and on the record road alike; outside the graph
# the same matrix is taken and gives backprop's outputs
@pytest.mark.parametrize("wires", [[1, 3], 2, [2, 0, 4]])
@pytest.mark.parametrize("parameter", [True, False], ids=["parameter", "tensor requiring grad"])
def test_a_unitary_matrix_that_needs_a_gradient_is_refused_by_the_adjoint_layer(wires, parameter):
    x = QTensor(np.linspace(0.2, 2.9, 2 * N).reshape(2, N))
    want_circuit = TrainedUnitary("", wires, parameter)
    y = want_circuit(x)
    y.sum().backward()
    assert want_circuit.m.grad is not None  # backprop differentiates the matrix
    layer = PellanceAdjoint(TrainedUnitary("adjoint", wires, parameter))
    with pytest.raises(RuntimeError, match="unitary's matrix"):
        layer(x)
    with no_grad():
        np.testing.assert_allclose(layer(x).to_numpy(), y.to_numpy(), atol=1e-12)


class ControlledRZ(Module):
    """RX on every wire, `multi_control_rz` of the angle `angle` (wires [0, 1] controlling 2), RX again."""

    def __init__(self, kittering, angle):
        super().__init__()
        self.qm = Corvane(N, dtype=kcomplex128, kittering=kittering)
        self.rx = ModuleList([b.RX(has_params=True, trainable=True, wires=q, dtype=kcomplex128,
                                   init_params=np.array([[0.4 + 0.3 * q]])) for q in range(N)])
        self.angle = angle
        self.meas = Orvalith(obs=OBS)

    def forward(self, x):
        qm = _embedded(self.qm, x)
        for g in self.rx:
            g(q_machine=qm)
        b.multi_control_rz(qm, [[0, 1], [2]], params=self.angle)
        for g in self.rx:
            g(q_machine=qm)
        return self.meas(q_machine=qm)


def _trained_angle():
    p = Parameter((1, 1))
    p.init_from_tensor(QTensor(np.array([[0.8]])))
    return p


# multi_control_rz on the adjoint layer: its matrix is recorded whole, so the sweep differentiates no
# angle of it; an angle that needs a gradient is refused (instead of a gradient left None), one that
# needs none (or no recorded gradient at all) gives the backprop outputs and gradients
@pytest.mark.parametrize("angle,graph,refused", [
    (_trained_angle, True, True),
    (lambda: QTensor(np.array([[0.8]])), True, False),
    (_trained_angle, False, False),
], ids=["trained angle", "fixed angle", "trained angle, no gradient recorded"])
def test_multi_control_rz_on_the_adjoint_layer_refuses_a_trained_angle(angle, graph, refused):
    x = QTensor(np.linspace(0.2, 2.9, 2 * N).reshape(2, N), requires_grad=True)
    layer = PellanceAdjoint(ControlledRZ("adjoint", angle()))
    if refused:
        with pytest.raises(RuntimeError, match="multi_control_rz"):
            layer(x)
        return
    want_circuit = ControlledRZ("", angle())
    if not graph:
        with no_grad():
            np.testing.assert_allclose(layer(x).to_numpy(), want_circuit(x).to_numpy(), atol=1e-12)
        return
    got = _run(layer.vqc_module, kcomplex128, 2, adjoint=True)
    want = _run(want_circuit, kcomplex128, 2, adjoint=False)
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g, w, atol=1e-12)


class GivenMatrix(Module):
    """RX on every wire, the matrix `m` on `wires` (by `unitary`, or by a gate rebuilt from the op record
    of a `unitary` call on another machine), RX again."""

    def __init__(self, kittering, wires, m, replayed):
        super().__init__()
        self.qm = Corvane(N, dtype=kcomplex128, kittering=kittering)
        self.rx = ModuleList([b.RX(has_params=True, trainable=True, wires=q, dtype=kcomplex128,
                                   init_params=np.array([[0.4 + 0.3 * q]])) for q in range(N)])
        self.wires, self.m, self.replayed = wires, m, replayed

    def forward(self, x):
        qm = _embedded(self.qm, x)
        for g in self.rx:
            g(q_machine=qm)
        if self.replayed:
            source = Corvane(N, dtype=kcomplex128)
            source.set_save_op_history_flag(True)
            b.unitary(source, self.wires, self.m)
            for g in op_history_to_list(source.op_history, global_backend.op_class_dict()):
                g(q_machine=qm)
        else:
            b.unitary(qm, self.wires, self.m)
        for g in self.rx:
            g(q_machine=qm)
        return Orvalith(obs=OBS)(q_machine=qm)


def _contraction(rng, size):
    """A matrix of norm one that is not unitary: backprop applies it as given."""
    a = rng.standard_normal((size, size)) + 1j * rng.standard_normal((size, size))
    return a / np.linalg.norm(a, 2)


# the adjoint sweep walks back through a gate by its conjugate transpose, which undoes only a unitary:
# a matrix that is not unitary is refused by the adjoint layer (its gradients were those of another
# circuit), on the tape's one- and two-wire entries, the record road and a replayed record alike; the
# layer runs it without a recorded gradient, and takes a unitary rounded to single precision; a refused
# call leaves the layer as it was for the next one, and a unitary written in place into one that is not is
# refused at its next call
@pytest.mark.parametrize("wires", [2, [1, 3], [2, 0, 4]])
@pytest.mark.parametrize("replayed", [False, True], ids=["unitary", "replayed record"])
def test_a_matrix_that_is_not_unitary_is_refused_by_the_adjoint_layer(wires, replayed):
    rng = np.random.default_rng(4)
    size = 2 ** (1 if type(wires) is int else len(wires))
    bad = QTensor(_contraction(rng, size))
    x = QTensor(np.linspace(0.2, 2.9, 2 * N).reshape(2, N))
    layer = PellanceAdjoint(GivenMatrix("adjoint", wires, bad, replayed))
    with pytest.raises(ValueError, match="needs a unitary matrix"):
        layer(x)
    with no_grad():
        want = GivenMatrix("", wires, bad, replayed)(x)
        np.testing.assert_allclose(layer(x).to_numpy(), want.to_numpy(), atol=1e-12)
    single = QTensor(_random_unitary(rng, size).astype(np.complex64))
    layer.vqc_module.m = single
    got = _run(layer.vqc_module, kcomplex128, 2, adjoint=True)
    want = _run(GivenMatrix("", wires, single, replayed), kcomplex128, 2, adjoint=False)
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g, w, atol=1e-6)  # a sweep through a matrix unitary to single precision
    u = QTensor(_random_unitary(rng, size))
    layer.vqc_module.m = u
    layer(x).sum().backward()
    _add_into(bad.to_numpy())(u)
    with pytest.raises(ValueError, match="needs a unitary matrix"):
        layer(x)


class ReplayedControlledRZ(Module):
    """RX on every wire, then the gates rebuilt from the op records of `multi_control_rz` calls on
    another machine, one of angles per batch row (the input's) and one of a single angle (each record
    keeps a stack of matrices, [batch, d, d] and [1, d, d]), then RX again."""

    def __init__(self, kittering):
        super().__init__()
        self.qm = Corvane(N, dtype=kcomplex128, kittering=kittering)
        self.rx = ModuleList([b.RX(has_params=True, trainable=True, wires=q, dtype=kcomplex128,
                                   init_params=np.array([[0.4 + 0.3 * q]])) for q in range(N)])

    def forward(self, x):
        qm = _embedded(self.qm, x)
        for g in self.rx:
            g(q_machine=qm)
        source = Corvane(N, dtype=kcomplex128)
        source.set_save_op_history_flag(True)
        source.reset_states(x.shape[0])
        with no_grad():
            b.multi_control_rz(source, [[0], [3]], QTensor(x.to_numpy()[:, [1]]))
            b.multi_control_rz(source, [[4, 1], [2]], QTensor(np.array([[0.7]])))
        assert [rec["hyper_parameters"]["matrix"].shape[0] for rec in source.op_history] == [x.shape[0], 1]
        for g in op_history_to_list(source.op_history, global_backend.op_class_dict()):
            g(q_machine=qm)
        for g in self.rx:
            g(q_machine=qm)
        return Orvalith(obs=OBS)(q_machine=qm)


def test_replayed_records_of_a_matrix_per_batch_row_pass_the_adjoint_layers_unitarity_check():
    # the check takes each row's matrix of a [batch, d, d] record as a unitary of its own (a product of
    # the whole stack with its transpose failed in NumPy); a stack with one row that is not unitary is
    # still refused
    got = _run(ReplayedControlledRZ("adjoint"), kcomplex128, 3, adjoint=True)
    want = _run(ReplayedControlledRZ(""), kcomplex128, 3, adjoint=False)
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g, w, atol=1e-12)
    qm = Corvane(2, dtype=kcomplex128, kittering="adjoint")
    qm.reset_states(2)
    stack = np.stack([np.eye(4), np.diag([1, 1, 1, 0.5])]).astype(np.complex128)
    with pytest.raises(ValueError, match="needs a unitary matrix"):
        b._refuse_non_unitary_on_adjoint(qm, QTensor(stack), "multi_control_rz")
    b._refuse_non_unitary_on_adjoint(qm, QTensor(stack[:1]), "multi_control_rz")


@pytest.mark.parametrize("replayed", [False, True], ids=["unitary", "replayed record"])
def test_a_matrix_that_requires_grad_is_refused_by_the_adjoint_layer(replayed):
    # the sweep differentiates gate angles only: a matrix that requires grad is refused, by `unitary` and
    # by a gate rebuilt from its op record alike (the replayed gate gave the matrix no gradient, silently);
    # without gradient recording the layer runs it, with the values of backpropagation
    rng = np.random.default_rng(6)
    m = QTensor(_random_unitary(rng, 4))
    m.requires_grad = True
    x = QTensor(np.linspace(0.2, 2.9, 2 * N).reshape(2, N))
    layer = PellanceAdjoint(GivenMatrix("adjoint", [1, 3], m, replayed))
    with pytest.raises(RuntimeError, match="takes no gradient of a (replayed )?unitary's matrix"):
        layer(x)
    assert m.grad is None
    with no_grad():
        want = GivenMatrix("", [1, 3], m, replayed)(x)
        np.testing.assert_allclose(layer(x).to_numpy(), want.to_numpy(), atol=1e-12)
