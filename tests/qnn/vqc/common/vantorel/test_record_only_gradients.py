"""Gradients of measurements of record-only runs.

A machine in record-only mode leaves its states alone and a measurement replays the op records.
Off the adjoint mode the replay applies the caller's own angle tensors, so a measured value of a
record-only run has the gradient of the same run applied gate by gate; the machines whose replay
has no graph (the adjoint mode outside its layer, the split-state machine) refuse angles that would
lose it."""
import numpy as np
import pytest
import torch

from pytavlo.backends import set_backend
from pytavlo.dtype import kcomplex128
from pytavlo.qnn import vqc
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common.vantorel import HermitianExpval
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor, no_grad, real

ANGLES = np.array([[0.4, 0.9, -0.3, 1.1]])
UNITARY, _ = np.linalg.qr(np.array([[1.0, 2.0j], [0.5, 1.5]]))
HERMITIAN = np.array([[0.3, 0.5 - 0.2j], [0.5 + 0.2j, -1.0]])
# the gates of the circuit: a rotation, parametrised controlled rotations, gates of several angles, a
# matrix gate with a matrix that requires grad, and (with decomposition on) a gate module decomposed
# into elements whose angles are computed from the caller's
MEASUREMENTS = {
    "pauli sum": lambda P, qm: vqc.Orvalith(obs={"Z0 X1": 1.0, "Y1": 0.5})(qm),
    "probability": lambda P, qm: P([1, 0])(qm),
    "hermitian": lambda P, qm: HermitianExpval({"wires": [1], "observables": QTensor(HERMITIAN)})(qm),
    "variance": lambda P, qm: vqc.VQC_VarMeasure(qm, vqc.PauliX(wires=1)),
    "density matrix": lambda P, qm: vqc.VQC_DensityMatrix(qm, [0, 1]),
    "entropy": lambda P, qm: vqc.VQC_VN_Entropy(qm, [1]),
}


def _machine_class(backend):
    if backend == "torch":
        from pytavlo.qnn.vqc.sv.torch.corvane import Corvane as machine_class
        from pytavlo.qnn.vqc.tn.torch.vantorel import Probability
    else:
        machine_class, Probability = Corvane, vqc.Probability
    return machine_class, Probability


def _tensor(backend, values):
    if backend == "torch":
        return torch.tensor(values, requires_grad=True)
    return QTensor(values, requires_grad=True)


def _numpy(t):
    if isinstance(t, QTensor):
        t = t.data if isinstance(t.data, torch.Tensor) else t.to_numpy()
    return t.detach().numpy() if isinstance(t, torch.Tensor) else np.asarray(t)


def _loss(y):
    """sum of w * Re(y) with fixed weights of y's shape (no cancellation as in a probability sum)."""
    raw = y.data if isinstance(y, QTensor) and isinstance(y.data, torch.Tensor) else y
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=tuple(raw.shape))
    if isinstance(raw, torch.Tensor):
        return ((raw.real if raw.is_complex() else raw) * torch.tensor(w)).sum()
    return (real(raw) * QTensor(w)).sum() if "complex" in str(raw.dtype) else (raw * QTensor(w)).sum()


def _run(backend, measure, record_only, decompose=False):
    """(value, gradient of the angles, gradient of the matrix) of measure(machine) after the circuit."""
    set_backend(backend)
    try:
        machine_class, P = _machine_class(backend)
        qm = machine_class(2, dtype=kcomplex128)
        qm.set_enable_decompose(decompose)
        qm.set_save_op_history_flag(True)
        qm.set_just_defined(record_only)
        th, mat = _tensor(backend, ANGLES), _tensor(backend, UNITARY)
        qm.reset_states(1)
        b.hadamard(qm, 0)
        b.rx(qm, 1, th[:, 0:1])
        b.crz(qm, [0, 1], th[:, 1:2])
        b.u3(qm, 1, th[:, 0:3])
        b.rot(qm, 0, th[:, 1:4])
        b.cry(qm, [1, 0], th[:, 2:3])
        b.unitary(qm, [1], mat)
        b.CRX(has_params=True, init_params=th[:, 3:4], wires=[1, 0])(q_machine=qm)
        if record_only:
            kept = [(rec["params"], _numpy(rec["params"]).copy()) for rec in qm.op_history
                    if rec["params"] is not None]
        y = measure(P, qm)
        _loss(y).backward()
        if record_only:  # the records keep their detached copies of the angles as they were
            for params, values in kept:
                assert not params.requires_grad
                np.testing.assert_array_equal(_numpy(params), values)
        return _numpy(y), _numpy(th.grad), _numpy(mat.grad)
    finally:
        set_backend("pytavlo-ad")


@pytest.mark.parametrize("decompose", [False, True], ids=["whole", "decomposed"])
@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("name", list(MEASUREMENTS))
def test_a_record_only_run_has_the_gradient_of_the_applied_run(name, backend, decompose):
    # the replay applied detached copies of the angles: the value was right, the angles got no gradient
    want = _run(backend, MEASUREMENTS[name], False, decompose)
    got = _run(backend, MEASUREMENTS[name], True, decompose)
    assert np.abs(want[1]).max() > 1e-3 and np.abs(want[2]).max() > 1e-3
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g, w, atol=1e-10)


def _rx_run(backend, kittering=""):
    """A record-only machine after RX(angle) on wire 0, and the angle (a tensor that requires grad)."""
    machine_class, _ = _machine_class(backend)
    qm = machine_class(1, dtype=kcomplex128, kittering=kittering)
    qm.set_save_op_history_flag(True)
    qm.set_just_defined(True)
    th = _tensor(backend, np.array([[0.4]]))
    qm.reset_states(1)
    b.rx(qm, 0, th)
    return qm, th


def _no_grad(backend):
    return torch.no_grad() if backend == "torch" else no_grad()


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
def test_an_angle_changed_in_place_after_its_record_is_refused_with_gradients_and_read_as_recorded_without(backend):
    # the replay would measure the caller's tensor at a value the run never had
    set_backend(backend)
    try:
        qm, th = _rx_run(backend)
        with _no_grad(backend):
            th.fill_(1.5)
        with pytest.raises(ValueError, match="^Orvalith: the angles of the recorded gate rx were changed"):
            vqc.Orvalith(obs={"Z0": 1.0})(qm)
        with pytest.raises(ValueError, match="^Probability: the angles of the recorded gate rx were changed"):
            _machine_class(backend)[1]([0])(qm)
        with _no_grad(backend):  # the value alone: the recorded angle, as before
            np.testing.assert_allclose(_numpy(vqc.Orvalith(obs={"Z0": 1.0})(qm)), [[np.cos(0.4)]], atol=1e-12)
    finally:
        set_backend("pytavlo-ad")


MEASURED_OWNERS = {
    "Orvalith": lambda P, qm: vqc.Orvalith(obs={"Z0": 1.0})(qm),
    "Probability": lambda P, qm: P([0])(qm),
    "VQC_DensityMatrix": lambda P, qm: vqc.VQC_DensityMatrix(qm, [0]),
}


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("owner", list(MEASURED_OWNERS))
def test_an_adjoint_machine_switched_to_record_only_outside_its_layer_refuses_a_trained_angle(owner, backend):
    # its replay applies the records without a graph: the value came out right, the gradient was lost
    set_backend(backend)
    try:
        measure = MEASURED_OWNERS[owner]
        P = _machine_class(backend)[1]
        qm, _ = _rx_run(backend, "adjoint")
        remedy = "make the machine" if backend == "torch" else "measure the run inside PellanceAdjoint, make"
        with pytest.raises(ValueError, match=f"^{owner}: the record-only run of this Corvane replays its gates "
                                             f"without differentiating them outside PellanceAdjoint, and the "
                                             f"angles of its gate rx require gradients, which would be lost; "
                                             f"{remedy}"):
            measure(P, qm)
        with _no_grad(backend):
            want = _numpy(measure(P, _rx_run(backend)[0]))
            np.testing.assert_allclose(_numpy(measure(P, qm)), want, atol=1e-12)
    finally:
        set_backend("pytavlo-ad")


def test_the_mutual_information_of_an_adjoint_machine_outside_its_layer_refuses_a_trained_angle_by_its_own_name():
    # it is made of entropies, and the refusal named the first of them instead of the function called
    qm = Corvane(2, dtype=kcomplex128, kittering="adjoint")
    qm.set_save_op_history_flag(True)
    qm.set_just_defined(True)
    qm.reset_states(1)
    b.hadamard(qm, 1)
    b.crx(qm, [1, 0], QTensor(np.array([[0.4]]), requires_grad=True))
    with pytest.raises(ValueError, match="^VQC_Mutal_Info: the record-only run of this Corvane replays its gates"):
        vqc.VQC_Mutal_Info(qm, [0], [1])


def test_an_adjoint_layers_gradient_is_unchanged_by_the_replay_of_live_angles():
    # the adjoint layer's sweep takes the angles from the records: it gives the backpropagation gradient
    from pytavlo.nn import Module
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint

    class Circuit(Module):
        def __init__(self, qm):
            super().__init__()
            self.qm = qm
            self.rx = b.RX(has_params=True, trainable=True, wires=0, dtype=kcomplex128,
                           init_params=np.array([[0.7]]))
            self.crz = b.CRZ(has_params=True, trainable=True, wires=[0, 1], dtype=kcomplex128,
                             init_params=np.array([[-0.4]]))
            self.meas = vqc.Orvalith(obs={"X1": 1.0, "Z0": 0.5})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            b.hadamard(self.qm, 1)
            self.rx(q_machine=self.qm)
            b.ry(self.qm, 0, x[:, 0:1])
            self.crz(q_machine=self.qm)
            return self.meas(q_machine=self.qm)

    grads = []
    for layer in (PellanceAdjoint(Circuit(Corvane(2, dtype=kcomplex128, kittering="adjoint"))),
                  Circuit(Corvane(2, dtype=kcomplex128))):
        y = layer(QTensor(np.array([[0.3], [1.2]])))
        (y * QTensor(np.array([[1.0], [-0.5]]))).sum().backward()
        grads.append([y.to_numpy()] + [p.grad.to_numpy() for p in layer.parameters()])
    for g, w in zip(*grads, strict=True):
        np.testing.assert_allclose(g, w, atol=1e-10)


@pytest.mark.parametrize("kittering", ["", "adjoint"])
@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
def test_samples_of_a_record_only_run_take_a_trained_angle_at_its_recorded_value(backend, kittering):
    # bits have no gradient: the adjoint machine outside its layer refused them as losing one, and the
    # samples follow the run as recorded (an angle changed in place since is sampled as it was)
    set_backend(backend)
    try:
        if backend == "torch":
            from pytavlo.qnn.vqc.tn.torch.vantorel import Samples
        else:
            from pytavlo.qnn.vqc.common.vantorel.vantorel import Samples
        qm, th = _rx_run(backend, kittering)
        with _no_grad(backend):
            th.fill_(0.0)  # RX(0.4) as recorded, not the identity: some of 400 shots give 1
        bits = _numpy(Samples(shots=400)(qm))
        assert bits.shape[-1] == 1 and set(np.unique(bits)) == {0, 1}
    finally:
        set_backend("pytavlo-ad")
