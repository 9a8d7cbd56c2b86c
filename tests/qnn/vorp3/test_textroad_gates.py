"""Native circuit modules built from the gate library and measured with `Orvalith`, run natively
and through circuit text (`Tarrowel`, `CantrevelQVMLayer`): every statement the native machine
writes must be read by the SDK with the same meaning, so values and gradients agree."""
import warnings

import numpy as np
import pytest

from pytavlo.dtype import kcomplex128, kfloat64
from pytavlo.nn import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.qnn.vorp3.cantrevel import CantrevelQVMLayer
from pytavlo.qnn.vorp3 import tarrowel
from pytavlo.qnn.vorp3.tarrowel import Tarrowel
from pytavlo.qnn.vqc import (CCZ, CH, CNOT, CR, CRX, CRY, CRZ, CSWAP, CY, CZ, QFT, RING_CNOT, RX, RXX, RY, RYY, RZ, RZX,
                             RZZ, SDG, SWAP, TDG, U1, U2, U3, X1, Y1, Z1, ControlledPhaseShift, CRot, DoubleExcitation,
                             Hadamard, I, IsingXX, IsingXY, IsingYY, IsingZZ, MultiControlledX, MultiRZ, Orvalith, P,
                             PauliX, PauliY, PauliZ, PhaseShift, Rot, S, SingleExcitation, T, Toffoli,
                             VQC_StronglyEntanglingTemplate, multi_control_rz, rx, rz, vqc_angle_embedding)
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor

from .conftest import FAKE, run_with_grads

pytestmark = pytest.mark.usefixtures("quiet_user_warnings")


class Layers(Module):
    """Angle embedding of the input, trainable RX/RY/U1 layers with CNOTs, one daggered gate."""

    def __init__(self, obs, n):
        super().__init__()
        self.qm = Corvane(n, dtype=kcomplex128, save_ir=True)
        self.n = n
        self.rx = RX(has_params=True, trainable=True, wires=0, dtype=kcomplex128)
        self.ry = RY(has_params=True, trainable=True, wires=1, dtype=kcomplex128)
        self.u1 = U1(has_params=True, trainable=True, wires=n - 1, dtype=kcomplex128)
        self.rz = RZ(has_params=True, trainable=True, wires=0, dtype=kcomplex128, use_dagger=True)
        self.cnots = [CNOT(wires=[i, (i + 1) % n]) for i in range(n)]
        for i, c in enumerate(self.cnots):
            setattr(self, "cnot%d" % i, c)
        self.measure = Orvalith(obs=obs)

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        vqc_angle_embedding(x, list(range(self.n)), qm, rotation="Y")
        self.rx(q_machine=qm)
        self.cnots[0](q_machine=qm)
        self.ry(q_machine=qm)
        for c in self.cnots[1:]:
            c(q_machine=qm)
        self.u1(q_machine=qm)
        self.rz(q_machine=qm)
        self.more(qm)
        return self.measure(q_machine=qm)

    def more(self, qm):
        """Gates a variant adds before the measurement."""


class Strong(Module):
    """Angle embedding (RX) of the input followed by a strongly entangling template."""

    def __init__(self, obs, n):
        super().__init__()
        self.qm = Corvane(n, dtype=kcomplex128, save_ir=True)
        self.n = n
        self.t = VQC_StronglyEntanglingTemplate(2, n, dtype=kcomplex128)
        self.measure = Orvalith(obs=obs)

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        vqc_angle_embedding(x, list(range(self.n)), qm, rotation="X")
        self.t(q_machine=qm)
        return self.measure(q_machine=qm)


class Mixed(Module):
    """Fixed one-, two- and three-wire gates, gates with fixed angles and trainable two-wire and
    phase rotations, after an angle embedding of the input (which resets a batched machine)."""

    WIRES = 3

    def __init__(self, obs, n=None):
        super().__init__()
        self.qm = Corvane(self.WIRES, dtype=kcomplex128, save_ir=True)
        self.rest = self._gates(kcomplex128)
        for i, g in enumerate(self.rest):
            setattr(self, "g%d" % i, g)
        self.measure = Orvalith(obs=obs)

    @staticmethod
    def _gates(c):
        return [
            Hadamard(wires=0), S(wires=0), T(wires=1, use_dagger=True), SDG(wires=2), PauliY(wires=1), X1(wires=2),
            RZZ(has_params=True, trainable=True, wires=[0, 2], dtype=c),
            CZ(wires=[0, 1]), CY(wires=[2, 0]), SWAP(wires=[1, 2]), CH(wires=[0, 2]),
            IsingXX(has_params=True, trainable=True, wires=[1, 0], dtype=c),
            CRX(has_params=True, init_params=0.7, wires=[2, 1], dtype=c),
            U3(has_params=True, init_params=QTensor(np.array([[0.3, -0.4, 1.1]])), wires=0, dtype=c),
            Toffoli(wires=[0, 1, 2]), CCZ(wires=[2, 0, 1]),
            PhaseShift(has_params=True, trainable=True, wires=1, dtype=c, use_dagger=True),
            U1(has_params=True, trainable=True, wires=2, dtype=c),
            RY(has_params=True, trainable=True, wires=0, dtype=c),
        ]

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        vqc_angle_embedding(x, list(range(self.WIRES)), qm, rotation="Y")
        for g in self.rest:
            g(q_machine=qm)
        return self.measure(q_machine=qm)


class Controlled(Mixed):
    """Trained gates whose generators have three or more eigenvalues (controlled rotations, CRot,
    IsingXY, the excitations), controls on later and earlier wires, after an angle embedding: the
    two-term shift rule gives their weights wrong gradients."""

    WIRES = 4

    @staticmethod
    def _gates(c):
        return [
            CRX(has_params=True, trainable=True, init_params=0.7, wires=[2, 1], dtype=c),
            CRY(has_params=True, trainable=True, init_params=-1.1, wires=[0, 3], dtype=c),
            CRZ(has_params=True, trainable=True, init_params=0.4, wires=[3, 0], dtype=c, use_dagger=True),
            CRot(has_params=True, trainable=True, init_params=QTensor(np.array([[0.3, -0.9, 1.2]])), wires=[1, 2],
                 dtype=c),
            IsingXY(has_params=True, trainable=True, init_params=0.8, wires=[3, 1], dtype=c),
            SingleExcitation(has_params=True, trainable=True, init_params=-0.6, wires=[0, 2], dtype=c),
            DoubleExcitation(has_params=True, trainable=True, init_params=1.3, wires=[3, 0, 1, 2], dtype=c),
        ]


CASES = [  # (module class, observables, wires, input rows)
    (Layers, {"Z0": 1.0, "X1": 0.5}, 2, [[0.3, -0.7], [1.1, 0.4]]),
    (Layers, {"Z0 Z2": 1.0, "Y1": -0.3, "X2": 0.7}, 3, [[0.9, 0.2, -1.0], [-0.4, 1.3, 0.6], [0.1, 0.1, 0.2]]),
    (Strong, {"Z0": 1.0, "X1 Y2": 0.4}, 3, [[0.5, -1.2, 0.8]]),
    (Strong, {"Z1": 1.0, "Z0 X2": 0.6}, 3, [[0.5, -1.2, 0.8], [1.5, 0.2, -0.3]]),
    (Mixed, {"Z0": 1.0, "X1": -0.8, "Y2": 0.5, "Z0 Z1 X2": 0.3}, 3, [[0.5, -1.2, 0.8], [1.5, 0.2, -0.3]]),
    (Controlled, {"Z0": 1.0, "X1 Y3": -0.6, "Z2 X0": 0.4}, 4, [[0.5, -1.2, 0.8, 0.3], [1.5, 0.2, -0.3, -0.9]]),
]


@pytest.mark.parametrize("cls,obs,n,rows", CASES)
@pytest.mark.parametrize("kind,token", [("tarrowel", "some-token"), ("cantrevel", "some-token"),
                                        ("cantrevel", "cpu")])
def test_gate_modules_agree_through_circuit_text(cls, obs, n, rows, kind, token):
    model = cls(obs, n)
    want = run_with_grads(model, model, rows)
    assert len(want) > 2 and all(np.all(np.isfinite(w)) for w in want)
    if kind == "tarrowel":
        layer = Tarrowel(model, token, pauli_str_dict=obs, shots=1000, submit_kwargs=dict(FAKE))
    else:
        layer = CantrevelQVMLayer(model, token, obs, 1000, submit_kwargs=dict(FAKE))
    got = run_with_grads(layer, model, rows)
    assert len(got) == len(want)
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g.reshape(w.shape), w, atol=1e-10)
    # the machine simulates again once it is switched back out of record-only mode
    model.qm.set_just_defined(False)
    again = run_with_grads(model, model, rows)
    for g, w in zip(again, want, strict=False):
        np.testing.assert_allclose(g, w, atol=1e-12)


@pytest.mark.parametrize("kinds, terms", [
    ([], 2),
    (["rx", "ry", "rz", "u1", "p", "phaseshift"], 2),
    (["rxx", "ryy", "rzz", "rzx", "isingxx", "isingyy", "isingzz", "multirz"], 2),
    (["u2", "u3", "rot", "cu1", "cr", "controlledphaseshift"], 2),
    (["rx", "crx"], 4), (["cry"], 4), (["u3", "crz"], 4), (["crot"], 4), (["isingxy"], 4),
    (["single_excitation"], 4), (["double_excitation", "rz"], 4),
    (["unitary"], 4), (["rx", None], 4),  # a gate the registry does not know, an element of a decomposed one
])
def test_the_shift_rule_of_the_recorded_kinds(kinds, terms):
    shifts = tarrowel.shift_rule(kinds)
    assert len(shifts) == terms and shifts[:2] == (np.pi / 2, -(np.pi / 2))


class WithCRX(Layers):
    """`Layers` with one trained controlled rotation, a gate the two-term rule gets wrong."""

    def __init__(self, obs, n):
        super().__init__(obs, n)
        self.crx = CRX(has_params=True, trainable=True, init_params=0.9, wires=[0, 1], dtype=kcomplex128)

    def more(self, qm):
        self.crx(q_machine=qm)


class WithFixedCRX(Layers):
    """`Layers` with a controlled rotation of a fixed angle: the rule goes by the kinds applied,
    not by which angles the shifts reach."""

    def more(self, qm):
        CRX(has_params=True, init_params=0.9, wires=[0, 1], dtype=kcomplex128)(q_machine=qm)


def _submitted(layer):
    """The lists of texts the layer submits, in submission order."""
    sent = []
    submit = layer.submit_task_asyn_batched

    def spy(machine, circuits, *args):
        sent.append(list(circuits))
        return submit(machine, circuits, *args)

    layer.submit_task_asyn_batched = spy
    return sent


def _angle(v):
    return repr(float(v))


def test_a_circuit_of_two_term_kinds_submits_two_shifted_batches_per_dimension():
    obs = {"Z0 Z2": 1.0, "Y1": -0.3, "X2": 0.7}
    rows = [[0.9, 0.2, -1.0], [-0.4, 1.3, 0.6], [0.1, 0.1, 0.2]]
    model = Layers(obs, 3)
    want = run_with_grads(model, model, rows)
    layer = Tarrowel(model, "t", pauli_str_dict=obs, submit_kwargs=dict(FAKE))
    sent = _submitted(layer)
    got = run_with_grads(layer, model, rows)
    b, dims = len(rows), 3 + 4
    assert [len(c) for c in sent] == [b, 2 * b * dims]
    shifted = sent[1]
    x = np.array(rows)
    for k in range(3):  # feature k is the angle of the embedding's RY on wire k
        for i in range(b):
            up, down = shifted[2 * k * b + i], shifted[2 * k * b + b + i]
            assert "ry q[%d],(%s)" % (k, _angle(x[i, k] + np.pi / 2)) in up
            assert "ry q[%d],(%s)" % (k, _angle(x[i, k] - np.pi / 2)) in down
    rx = float(model.rx.params.to_numpy().reshape(-1)[0])
    first_weight = 2 * 3 * b
    assert all("rx q[0],(%s)" % _angle(rx + np.pi / 2) in t for t in shifted[first_weight:first_weight + b])
    assert all("rx q[0],(%s)" % _angle(rx - np.pi / 2) in t for t in shifted[first_weight + b:first_weight + 2 * b])
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g.reshape(w.shape), w, atol=1e-10)


class WithControlledRZMatrix(Layers):
    """`Layers` with a controlled RZ of a trained angle, recorded as its matrix only."""

    def __init__(self, obs, n):
        super().__init__(obs, n)
        self.theta = Parameter((1, 1), dtype=kfloat64)
        self.theta.copy_value_from(np.array([[0.8]]))

    def more(self, qm):
        multi_control_rz(qm, [[0], [1]], self.theta)


@pytest.mark.parametrize("cls, decompose", [(WithCRX, False), (WithFixedCRX, False), (WithCRX, True),
                                            (WithControlledRZMatrix, False)])
def test_one_gate_of_another_kind_switches_every_dimension_to_four_terms(cls, decompose):
    # decompose: the machine records the controlled rotation as rotations of half its angle
    obs = {"Z0": 1.0, "X1": 0.5}
    rows = [[0.3, -0.7], [1.1, 0.4]]
    model = cls(obs, 2)
    want = run_with_grads(model, model, rows)
    if decompose:
        model.qm = Corvane(2, dtype=kcomplex128, save_ir=True, kittering="adjoint")
    layer = Tarrowel(model, "t", pauli_str_dict=obs, submit_kwargs=dict(FAKE))
    sent = _submitted(layer)
    got = run_with_grads(layer, model, rows)
    b, dims = len(rows), 2 + len(layer._param_map)
    assert [len(c) for c in sent] == [b, 4 * b * dims]
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g.reshape(w.shape), w, atol=1e-10)


def test_the_record_switch_of_the_machine_comes_back():
    model = Layers({"Z0": 1.0}, 2)
    layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1.0}, submit_kwargs=dict(FAKE))
    x = QTensor(np.array([[0.3, -0.7]]), dtype=kfloat64)
    for flag in (False, True):
        model.qm.set_save_op_history_flag(flag)
        layer._run_vqc_forward(x, 1, [])
        assert model.qm._save_op_history_flag is flag and bool(model.qm.op_history) is flag


def test_capture_silences_the_real_measurement_once(monkeypatch):
    from pytavlo.qnn.vorp3 import tarrowel as tw
    monkeypatch.setattr(tw, "_orvalith_warn_shown", False)
    model = Layers({"Z0": 1.0}, 2)
    calls = []
    measure = model.measure.forward

    def spy(*args, **kwargs):
        calls.append(1)
        return measure(*args, **kwargs)

    monkeypatch.setattr(model.measure, "forward", spy)
    layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1.0}, submit_kwargs=dict(FAKE))
    x = QTensor(np.array([[0.1, 0.2]]), dtype=kfloat64)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        texts = layer._run_vqc_forward(x, 1)
        layer._run_vqc_forward(x, 1)
    assert calls == [] and sum("Orvalith is not supported" in str(r.message) for r in rec) == 1
    assert len(texts) == 1 and "DAGGER" in texts[0] and "u1 q[1]" in texts[0]
    # measured again outside the capture: the machine, record-only for good and keeping no op records, refuses
    # the measurement it cannot replay (it measured |0...0> instead); with op records it measures the circuit
    with pytest.raises(ValueError, match="record-only mode"):
        model(x)
    assert calls == [1]
    model.qm.set_save_op_history_flag(True)
    y = model(x)
    model.qm.set_just_defined(False)
    want = model(x)
    assert calls == [1, 1, 1] and y.shape == [1, 1]
    np.testing.assert_allclose(y.to_numpy(), want.to_numpy(), atol=1e-12)


def _row(*a):
    return QTensor(np.array([list(a)]), dtype=kfloat64)


C = kcomplex128
ONE_GATE = [  # every other gate class, with fixed angles, daggered where the text has a DAGGER block
    lambda: QFT(wires=[0, 1, 2], dtype=C), lambda: QFT(wires=[0, 1, 2], use_dagger=True, dtype=C),
    lambda: RING_CNOT(wires=[0, 1, 2], dtype=C), lambda: RING_CNOT(wires=[2, 0, 1], use_dagger=True, dtype=C),
    lambda: MultiControlledX(wires=[0, 1, 2], control_values=[0, 1], dtype=C),
    lambda: CRot(has_params=True, init_params=_row(0.3, 0.5, -0.2), wires=[1, 0], dtype=C),
    lambda: U2(has_params=True, init_params=_row(0.3, 0.5), wires=1, dtype=C),
    lambda: Rot(has_params=True, init_params=_row(0.3, 0.5, 0.9), wires=2, dtype=C),
    lambda: U3(has_params=True, init_params=_row(0.3, -0.4, 1.1), wires=0, use_dagger=True, dtype=C),
    lambda: MultiRZ(has_params=True, init_params=0.7, wires=[0, 2, 1], dtype=C),
    lambda: IsingYY(has_params=True, init_params=0.7, wires=[0, 2], dtype=C),
    lambda: IsingZZ(has_params=True, init_params=0.7, wires=[2, 1], dtype=C),
    lambda: IsingXY(has_params=True, init_params=0.7, wires=[1, 2], dtype=C),
    lambda: RXX(has_params=True, init_params=0.7, wires=[1, 2], dtype=C),
    lambda: RYY(has_params=True, init_params=0.7, wires=[2, 0], dtype=C),
    lambda: RZX(has_params=True, init_params=0.7, wires=[2, 0], dtype=C),
    lambda: SingleExcitation(has_params=True, init_params=0.7, wires=[2, 0], dtype=C),
    lambda: CSWAP(wires=[1, 0, 2], dtype=C),
    lambda: CR(has_params=True, init_params=0.7, wires=[2, 0], dtype=C),
    lambda: ControlledPhaseShift(has_params=True, init_params=0.7, wires=[0, 1], dtype=C),
    lambda: CRY(has_params=True, init_params=0.7, wires=[0, 1], dtype=C),
    lambda: CRZ(has_params=True, init_params=0.7, wires=[0, 2], use_dagger=True, dtype=C),
    lambda: P(has_params=True, init_params=0.4, wires=0, dtype=C),
    lambda: PauliX(wires=1, dtype=C), lambda: PauliZ(wires=1, dtype=C), lambda: TDG(wires=1, dtype=C),
    lambda: Y1(wires=1, dtype=C),
    lambda: Z1(wires=0, dtype=C), lambda: I(wires=0, dtype=C),
]


class OneGate(Module):
    def __init__(self, make, obs):
        super().__init__()
        self.qm = Corvane(3, dtype=kcomplex128, save_ir=True)
        self.g = make()
        self.measure = Orvalith(obs=obs)

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        vqc_angle_embedding(x, [0, 1, 2], qm, rotation="Y")
        rx(q_machine=qm, wires=0, params=x[:, [1]] * 1.3)
        rz(q_machine=qm, wires=1, params=x[:, [2]] * 0.6)
        self.g(q_machine=qm)
        return self.measure(q_machine=qm)


@pytest.mark.parametrize("make", ONE_GATE)
def test_every_gate_statement_is_read_with_its_meaning(make):
    obs = {"Z0": 1.0, "X1": 0.7, "Y2": 0.5, "X0 Y1": 0.3, "Z1 X2": -0.4}
    model = OneGate(make, obs)
    x = QTensor(np.array([[0.5, -1.2, 0.8], [1.5, 0.2, -0.3]]), dtype=kfloat64)
    want = model(x).to_numpy()
    got = CantrevelQVMLayer(model, "some-token", obs, 1000, submit_kwargs=dict(FAKE))(x).to_numpy()
    np.testing.assert_allclose(got.reshape(want.shape), want, atol=1e-10)
