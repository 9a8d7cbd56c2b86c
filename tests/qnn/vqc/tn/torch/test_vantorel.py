"""Torch measurement modules on tensor-network machines against the torch state-vector machine."""
import jax.numpy as jnp
import numpy as np
import pytest
import torch

from pytavlo.dtype import kcomplex128, kint64


@pytest.fixture(autouse=True)
def torch_backend():
    from pytavlo.backends import set_backend

    set_backend("torch")
    try:
        yield
    finally:
        set_backend("pytavlo-ad")


def _machine(kind):
    """A torch machine: state vector ("sv"), recording tensor network ("tn") or computing one ("jax")."""
    from pytavlo.qnn.vqc.sv.torch.corvane import Corvane
    from pytavlo.qnn.vqc.tn.common.utils import _RecordingCircuit
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import JAXCircuit

    qm = Corvane(3, dtype=kcomplex128)
    if kind == "tn":
        qm._tn_cir = _RecordingCircuit(3)
        qm._bare_param_tags, qm._tag_to_param, qm._next_tag = {}, {}, 0
    elif kind == "jax":
        qm._tn_cir = JAXCircuit(3, dtype=jnp.complex128)
    return qm


ANGLES = (0.4, -1.1, 0.8)


def _run(kind, measurement):
    """The measurement after a three-qubit circuit, as (values, gradients of their sum)."""
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.tensor import QTensor

    qm = _machine(kind)
    w = [QTensor(np.array([[a]]), requires_grad=kind != "jax") for a in ANGLES]
    b.hadamard(qm, 0)
    b.rx(qm, 1, w[0])
    b.cnot(qm, [0, 1])
    b.ry(qm, 2, w[1])
    b.rz(qm, 0, w[2])
    b.cnot(qm, [1, 2])
    b.ry(qm, 1, w[0], use_dagger=True)
    out = measurement(qm)
    data = out.data if hasattr(out, "to_numpy") else out
    if kind == "jax" or not data.requires_grad:
        return data.detach().numpy(), None
    (data.real if data.is_complex() else data).sum().backward()
    return data.detach().numpy(), [x.grad.to_numpy().reshape(-1) for x in w]


def _h():
    from pytavlo.tensor import QTensor

    rng = np.random.default_rng(3)
    a = rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))
    return QTensor(a + a.conj().T)


MEASUREMENTS = {
    "pauli sum": lambda V: V.Orvalith({"Z0": 1.0, "X1 Y2": 0.5}),
    "observable list": lambda V: V.Orvalith([{"Z0": 1.0}, {"X2": -0.3, "Y1": 0.2}]),
    "observable class": lambda V: V.Orvalith(__import__("pytavlo.qnn.vqc", fromlist=["PauliX"]).PauliX),
    "probability": lambda V: V.Probability([2, 0]),
    "hermitian": lambda V: V.HermitianExpval({"wires": [2, 1], "observables": _h()}),
}


@pytest.mark.parametrize("name", list(MEASUREMENTS))
def test_tensor_network_measurements_equal_the_state_vector_with_gradients(name):
    from pytavlo.qnn.vqc.tn.torch import vantorel as V

    want, want_grads = _run("sv", MEASUREMENTS[name](V))
    got, grads = _run("tn", MEASUREMENTS[name](V))
    assert want.shape[0] == 1  # a state-vector batch of one; the tensor network has no batch axis
    tol = 1e-10
    np.testing.assert_allclose(got.reshape(-1), want.reshape(-1), atol=tol)
    for g, r in zip(grads, want_grads, strict=True):
        np.testing.assert_allclose(g, r, atol=tol)
    computed, _ = _run("jax", MEASUREMENTS[name](V))
    np.testing.assert_allclose(computed.reshape(-1), want.reshape(-1), atol=tol)


def test_second_derivative_of_a_measurement_on_the_state_vector_and_refused_on_the_tensor_network():
    """A Hessian through the torch state vector equals the difference of its first derivatives; the
    tensor network's JAX gradients cannot be differentiated again and raise (they gave 0)."""
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.qnn.vqc.tn.torch import vantorel as V
    from pytavlo.tensor import QTensor

    def energy(t, kind):
        qm = _machine(kind)
        w = QTensor(t.reshape(1, 1))
        b.hadamard(qm, 0)
        b.rx(qm, 1, w)
        b.cnot(qm, [0, 1])
        b.ry(qm, 1, w * 0.7)
        out = V.Orvalith({"Z1": 1.0, "X0 X1": 0.5})(qm)
        return (out.data if hasattr(out, "to_numpy") else out).sum()

    def first(t):
        t = t.clone().requires_grad_()
        return torch.autograd.grad(energy(t, "sv"), t)[0]

    t0, eps = torch.tensor(0.4, dtype=torch.float64), 1e-5
    hessian = torch.autograd.functional.hessian(lambda t: energy(t, "sv"), t0)
    assert abs(float(hessian)) > 0.1
    assert float(hessian) == pytest.approx(float(first(t0 + eps) - first(t0 - eps)) / (2 * eps), abs=1e-8)
    with pytest.raises(RuntimeError, match="gives first derivatives only"):
        torch.autograd.functional.hessian(lambda t: energy(t, "tn"), t0)


def test_result_forms_on_tensor_network_machines():
    from pytavlo.qnn.vqc.tn.torch import vantorel as V

    shapes = {name: _run("tn", make(V))[0].shape for name, make in MEASUREMENTS.items()}
    assert shapes == {"pauli sum": (), "observable list": (2,), "observable class": (), "probability": (4,),
                      "hermitian": (1,)}
    out = V.HermitianExpval({"wires": [0], "observables": _h()[:2, :2]})(_machine("tn"))
    assert isinstance(out, torch.Tensor) and out.tolist() == pytest.approx([float(_h()[0, 0].to_numpy().real)])


def test_samples_of_a_tensor_network_machine_equal_the_state_vectors(monkeypatch):
    from pytavlo.qnn.vqc.tn.torch import vantorel as V
    from pytavlo.utils import initializer

    monkeypatch.setattr(initializer, "get_random_seed", lambda: 99)
    for wires, shape in ((None, (300, 3)), ([2, 0], (300, 2))):
        want, _ = _run("sv", lambda qm, w=wires: V.Samples(w, None, 300)(qm).data.double())
        got, _ = _run("tn", lambda qm, w=wires: V.Samples(w, None, 300)(qm).double())
        assert got.shape == shape
        np.testing.assert_array_equal(got, want)
    bits = V.Samples(shots=2)(_machine("tn"))
    assert isinstance(bits, torch.Tensor) and bits.dtype == torch.int64 and bits.tolist() == [[0, 0, 0]] * 2
    assert V.Samples(shots=2)(_machine("sv")).dtype == kint64


@pytest.mark.parametrize("kind", ["sv", "tn"])
def test_samples_draw_afresh_until_a_seed_is_set(monkeypatch, kind):
    # until a seed is set the backend reports torch's start seed, which no user chose: every call
    # must draw anew, as on the native backend; a seed that is set makes the calls repeat
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.qnn.vqc.tn.torch import vantorel as V
    from pytavlo.torch import utils
    from pytavlo.utils.initializer import get_random_seed, set_random_seed

    monkeypatch.setattr(utils, "_seed", [None])
    rng = torch.get_rng_state()
    try:
        torch.manual_seed(918273)  # a start seed of torch's own (not 0, whatever ran before in the process)
        qm = _machine(kind)
        for w in range(3):
            b.hadamard(qm, w)
        draw = lambda: np.asarray(V.Samples(shots=64)(qm).data if kind == "sv" else V.Samples(shots=64)(qm))  # noqa: E731
        assert get_random_seed() == torch.initial_seed() != 0
        assert not np.array_equal(draw(), draw())
        set_random_seed(21)
        np.testing.assert_array_equal(draw(), draw())
    finally:
        torch.set_rng_state(rng)


def _dense_reduced(state, keep):
    """The reduced density matrix of the wires `keep` of a flat three-qubit torch state."""
    psi = state.reshape(2, 2, 2)
    traced = [w for w in range(3) if w not in keep]
    psi = psi.permute(list(keep) + traced).reshape(2 ** len(keep), -1)
    return psi @ psi.conj().T


def test_density_matrix_and_purity_with_gradients():
    from pytavlo.qnn.vqc.tn.torch import vantorel as V

    def state(qm):
        return qm.states.data.reshape(-1)

    rho, rho_grads = _run("sv", lambda qm: _dense_reduced(state(qm), [0, 2]))
    got, grads = _run("tn", lambda qm: V.VQC_DensityMatrixFromQstate([0, 2], None, qm))
    np.testing.assert_allclose(got, rho, atol=1e-10)
    for g, r in zip(grads, rho_grads, strict=True):
        np.testing.assert_allclose(g, r, atol=1e-10)
    def purity(qm):
        rho = _dense_reduced(state(qm), [1])
        return torch.trace(rho @ rho).real

    pur, pur_grads = _run("sv", purity)
    got, grads = _run("tn", lambda qm: V.VQC_Purity([1], "ignored", qm))
    np.testing.assert_allclose(got, pur, atol=1e-10)
    for g, r in zip(grads, pur_grads, strict=True):
        np.testing.assert_allclose(g, r, atol=1e-10)
    with pytest.raises(ValueError, match="^VQC_Purity requires a corvane with _tn_cir$"):
        V.VQC_Purity([0], 3, _machine("sv"))
    with pytest.raises(ValueError, match="^VQC_DensityMatrixFromQstate requires a corvane with _tn_cir$"):
        V.VQC_DensityMatrixFromQstate([0], 3, _machine("sv"))


STATE_FUNCTIONS = {
    "variance of Z2": lambda vqc: lambda qm: vqc.VQC_VarMeasure(qm, vqc.PauliZ(wires=2)),
    "variance of H1": lambda vqc: lambda qm: vqc.VQC_VarMeasure(qm, vqc.Hadamard(wires=1)),
    "variance of X1": lambda vqc: lambda qm: vqc.VQC_VarMeasure(qm, vqc.PauliX(wires=1)),
    "variance of Y0": lambda vqc: lambda qm: vqc.VQC_VarMeasure(qm, vqc.PauliY(wires=0)),
    "density matrix": lambda vqc: lambda qm: vqc.VQC_DensityMatrix(qm, [2, 0]),
    "entropy": lambda vqc: lambda qm: vqc.VQC_VN_Entropy(qm, [0]),
    "mutual information": lambda vqc: lambda qm: vqc.VQC_Mutal_Info(qm, [0], [1, 2], base=2),
}


@pytest.mark.parametrize("name", list(STATE_FUNCTIONS))
def test_state_functions_of_a_tensor_network_machine_read_the_circuits_state(name):
    # the machines carry no `use_mps`: their gates went to the circuit, whose state is measured (the
    # machine's own states are still |000>, of variance 0 under Z and of entropy 0)
    from pytavlo.qnn import vqc

    call = STATE_FUNCTIONS[name](vqc)

    def real_part(qm):
        out = call(qm)
        data = out.data if hasattr(out, "to_numpy") else out
        return data.real if data.is_complex() else data

    want, want_grads = _run("sv", real_part)
    assert np.abs(want).max() > 0.1
    got, grads = _run("tn", real_part)
    np.testing.assert_allclose(got.reshape(-1), want.reshape(-1), atol=1e-9)
    for g, r in zip(grads, want_grads, strict=True):
        np.testing.assert_allclose(g, r, atol=1e-8)
    computed, _ = _run("jax", real_part)
    np.testing.assert_allclose(computed.reshape(-1), want.reshape(-1), atol=1e-9)


@pytest.mark.parametrize("kind", ["sv", "tn", "jax"])
def test_variance_of_an_observable_on_several_wires_is_refused(kind):
    # the tensor-network roads measured the first of the wires alone, the state vector failed in a matmul
    from pytavlo.qnn import vqc

    with pytest.raises(ValueError, match=r"must act on one wire, got wires \[0, 2\]"):
        _run(kind, lambda qm: vqc.VQC_VarMeasure(qm, vqc.PauliZ(wires=[0, 2])))
    got, _ = _run(kind, lambda qm: vqc.VQC_VarMeasure(qm, vqc.PauliZ(wires=[2])))
    want, _ = _run("sv", lambda qm: vqc.VQC_VarMeasure(qm, vqc.PauliZ(wires=2)))
    np.testing.assert_allclose(got.reshape(-1), want.reshape(-1), atol=1e-9)


def test_amplitude_embedding_of_a_tensor_network_machine():
    # a computing circuit starts from the amplitudes; a recording one, which replays its gates from
    # |000>, refuses them instead of measuring the circuit without them
    from pytavlo.qnn.vqc import VQC_AmplitudeEmbedding
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.qnn.vqc.tn.torch import vantorel as V
    from pytavlo.tensor import QTensor

    x = QTensor(np.array([0.3, -1.2, 0.5, 0.9, 0.1]))
    got = {}
    for kind in ("sv", "jax"):
        qm = _machine(kind)
        VQC_AmplitudeEmbedding(x, qm)
        b.rx(qm, 1, QTensor(np.array([[0.4]])))
        b.cnot(qm, [1, 2])
        out = V.Probability([0, 1, 2])(qm)
        got[kind] = (out.data if hasattr(out, "to_numpy") else out).detach().numpy().reshape(-1)
    assert got["sv"][0] < 0.1
    np.testing.assert_allclose(got["jax"], got["sv"], atol=1e-10)
    qm = _machine("tn")
    with pytest.raises(ValueError, match="a recording tensor-network circuit takes no input state"):
        VQC_AmplitudeEmbedding(x, qm)
    assert qm._tn_cir._gates == []


class _Circuit:
    """A stand-in circuit whose measurements raise `error` or return `value`; tests false."""

    def __init__(self, error=None, value=None):
        self.error, self.value = error, value

    def __bool__(self):
        return False

    def _answer(self, *args):
        if self.error is not None:
            raise self.error
        return self.value

    purity = density_matrix = probability = expectation = state = _answer


def test_circuit_values_are_returned_converted_and_other_errors_pass():
    from pytavlo.qnn.vqc.tn.torch import vantorel as V

    qm = _machine("sv")
    qm._tn_cir = _Circuit(value=jnp.array(0.25))
    out = V.VQC_Purity([0], 3, qm)
    assert isinstance(out, torch.Tensor) and out.item() == 0.25
    qm._tn_cir = _Circuit(error=KeyError("other"))
    with pytest.raises(KeyError, match="other"):
        V.VQC_DensityMatrixFromQstate([0], 3, qm)


def test_recording_pass_gets_the_signal_itself():
    from pytavlo.qnn.vqc.tn.common.utils import RecordingContext, _RecordingComplete
    from pytavlo.qnn.vqc.tn.torch import vantorel as V

    signal = _RecordingComplete()
    qm = _machine("sv")
    qm._tn_cir = _Circuit(error=signal)
    with RecordingContext(None):
        for measure in (lambda: V.VQC_Purity([0], 3, qm), lambda: V.Probability([0])(qm),
                        lambda: V.HermitianExpval({"wires": [0], "observables": _h()[:2, :2]})(qm)):
            with pytest.raises(_RecordingComplete) as caught:
                measure()
            assert caught.value is signal
    assert qm.get_if_op_within_measure_proc() is False


def test_forward_routes_by_the_circuit_attribute(monkeypatch):
    from pytavlo.qnn.vqc.tn.common import utils
    from pytavlo.qnn.vqc.tn.torch import vantorel as V

    seen = []
    monkeypatch.setattr(utils, "_tn_measure_wrapper", lambda qm, m: seen.append((qm, m)) or "tn")
    m = V.Probability([0])
    qm = _machine("sv")
    assert m(qm).shape == [1, 2] and seen == []
    qm._tn_cir = _Circuit()  # present although it tests false
    assert m(qm) == "tn" and seen == [(qm, m)]
    qm._tn_cir = None
    assert m(qm).shape == [1, 2]


def test_modules_are_torch_modules_with_the_common_settings():
    from pytavlo.qnn.vqc.common import vantorel as common
    from pytavlo.qnn.vqc.tn.torch import vantorel as V

    s = V.Samples()
    assert (s.wires, s.obs, s.shots, s.name) == (None, None, 1, "")
    p = V.Probability([0, 2])
    assert (p.wires, p.name) == ([0, 2], "")
    obs = {"wires": [0], "observables": _h()[:2, :2]}
    for h in (V.HermitianExpval(obs, "h"), V.HermitianExpval(obs=obs, name="h")):
        assert h.obs is obs and h.name == "h" and isinstance(h, common.HermitianExpval)
    holder = torch.nn.Module()
    holder.m = s
    assert list(holder.children()) == [s] and isinstance(V.Orvalith({"Z0": 1.0}), common.Orvalith)
    ns = {}
    exec("from pytavlo.qnn.vqc.tn.torch.vantorel import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(V.__all__)
    assert V.VQC_VarMeasure is common.VQC_VarMeasure


def test_record_only_torch_machine_is_measured_after_its_replay():
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.qnn.vqc.tn.torch import vantorel as V
    from pytavlo.tensor import QTensor

    qm = _machine("sv")
    qm.set_save_op_history_flag(True)
    qm.set_just_defined(True)
    b.rx(qm, 0, QTensor(np.array([[0.7]])))
    y = QTensor(np.array([[0, -1j], [1j, 0]]))
    out = V.HermitianExpval({"wires": [0], "observables": y})(qm)
    np.testing.assert_allclose(out.to_numpy(), [[-np.sin(0.7)]], atol=1e-12)
    np.testing.assert_array_equal(qm.states.to_numpy().reshape(-1), np.eye(8)[0])
