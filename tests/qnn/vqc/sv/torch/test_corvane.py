"""The torch state-vector machine: a native machine that is also a torch module."""
import numpy as np
import pytest
import torch

from pytavlo.dtype import kcomplex64
from pytavlo.qnn.vqc.sv.native.corvane import Corvane as NCorvane
from pytavlo.qnn.vqc.sv.torch.corvane import Corvane, add_params_infos


class Fake:
    """A registered tensor as the torch backend hands it: `data` is the torch tensor."""

    def __init__(self, data, requires_grad=True):
        self.data, self.requires_grad = data, requires_grad
        self.ndim, self.shape = data.dim(), list(data.shape)


def test_construction():
    qm = Corvane(3.0, save_ir=1)
    assert isinstance(qm, torch.nn.Module) and isinstance(qm, NCorvane)
    assert (qm.num_wires, qm.dtype, qm._kittering, qm.save_ir, qm.is_torch_qm) == (3, kcomplex64, "", True, True)
    holder = torch.nn.Module()
    holder.qm = qm
    assert list(holder.children()) == [qm]
    for bad in (dict(num_wires="3"), dict(num_wires=2, kittering=None)):
        with pytest.raises(TypeError, match="has incorrect type"):
            Corvane(**bad)


def test_registry_tells_weights_by_torch_type():
    qm = Corvane(1)
    qm.reset_states(2)
    w = Fake(torch.nn.Parameter(torch.zeros(2, 3)))
    qm.add_params_infos(w)

    class SubParameter(torch.nn.Parameter):
        pass

    add_params_infos(qm, Fake(SubParameter(torch.zeros(2, 1))))
    add_params_infos(qm, Fake(torch.zeros(2, 1), requires_grad=False))
    kinds = [r["input_or_w"] for r in qm.params_dict.values()]
    assert kinds == ["param", "input", "input"]
    assert (qm.total_params, qm.total_train_params) == (5, 4)
    assert add_params_infos(self=qm, params=None) is None
    np.testing.assert_array_equal([r["params_num"] for r in qm.params_dict.values()], [3, 1, 1])


@pytest.mark.parametrize("gate", ["hadamard", "s", "t", "cy", "iswap", "toffoli"])
def test_fixed_gates_keep_double_precision_on_a_complex128_machine(gate):
    """Fixed gates build their matrix in single precision; a complex128 torch machine must still get
    the double-precision constant, as the native machine does."""
    from pytavlo.backends import set_backend
    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn.vqc.common import brelvic, tymbrel

    set_backend("torch")
    try:
        qm = Corvane(3, dtype=kcomplex128)
        qm.reset_states(1)
        for w in range(3):
            brelvic.hadamard(qm, w)
        n = {"cy": 2, "iswap": 2, "toffoli": 3}.get(gate, 1)
        getattr(brelvic, gate)(qm, list(range(n)) if n > 1 else 0)
        got = qm.states.data.numpy().reshape(-1)
        h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
        u = tymbrel.double_mat_dict(gate).to_numpy()
        want = np.kron(u, np.eye(2 ** (3 - n))) @ np.kron(np.kron(h, h), h)[:, 0]
    finally:
        set_backend("pytavlo-ad")
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)


@pytest.mark.parametrize("state_dtype", [torch.complex64, torch.float64, torch.float16], ids=str)
def test_set_states_refuses_a_torch_tensor_of_another_dtype(state_dtype):
    """A raw torch tensor of the other precision would make a complex128 machine hold complex64 states
    and its fixed gates use single-precision matrices; it is refused as a package tensor of it is, and
    one of the machine's own dtype keeps the circuit after it in double precision."""
    from pytavlo.backends import set_backend
    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn.vqc.common import brelvic

    start = torch.tensor([0.6, 0.0, 0.0, 0.8j], dtype=torch.complex128).reshape(1, 2, 2)
    set_backend("torch")
    try:
        qm = Corvane(2, dtype=kcomplex128)
        before = qm.states
        with pytest.raises(TypeError, match="set_states: the machine's states are kcomplex128, got a tensor of"):
            qm.set_states((start if state_dtype.is_complex else start.real).to(state_dtype))
        assert qm.states is before
        qm.set_states(start.clone())
        brelvic.hadamard(qm, 0)
        got = qm.states
        got = (got.data if hasattr(got, "data") else got).numpy().reshape(-1)
    finally:
        set_backend("pytavlo-ad")
    r = 1 / np.sqrt(2)
    want = np.array([0.6 * r, 0.8j * r, 0.6 * r, -0.8j * r])
    assert got.dtype == np.complex128
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)


def test_an_adjoint_machine_outside_its_layer_refuses_a_trained_torch_angle():
    """Under the torch backend too, an adjoint machine applies its gates without a graph outside its
    adjoint layer: a torch parameter given to a gate there with gradients recorded is refused (it
    would get no gradient), and under torch.no_grad the value is that of the backpropagation machine."""
    from pytavlo.backends import set_backend
    from pytavlo.qnn.vqc import Orvalith
    from pytavlo.qnn.vqc.common import brelvic

    w = torch.nn.Parameter(torch.tensor([[0.3]]))
    set_backend("torch")
    try:
        got = {}
        for kittering in ("", "adjoint"):
            qm = Corvane(2, kittering=kittering)
            qm.reset_states(1)
            if kittering:
                with pytest.raises(RuntimeError, match="gradients only inside PellanceAdjoint"):
                    brelvic.ry(qm, 1, w)
            with torch.no_grad():
                qm.reset_states(1)
                brelvic.ry(qm, 1, w)
                out = Orvalith(obs={"X1": 1.0})(qm)
            got[kittering] = float((out.data if hasattr(out, "data") else out).reshape(-1)[0])
    finally:
        set_backend("pytavlo-ad")
    assert got["adjoint"] == pytest.approx(np.sin(0.3), abs=1e-6) and got[""] == pytest.approx(np.sin(0.3), abs=1e-6)


def test_an_adjoint_machines_unitarity_check_reads_torchs_grad_mode_and_torch_matrices():
    """The torch backend has no adjoint sweep: under torch.no_grad an adjoint machine takes any square
    matrix, as the backpropagation machine does; with torch's gradients on it reads the values of a
    torch matrix that requires grad (and passes a unitary one), and refuses one that is not unitary."""
    from pytavlo.backends import set_backend
    from pytavlo.qnn.vqc import Orvalith
    from pytavlo.qnn.vqc.common import brelvic

    q, _ = np.linalg.qr(np.arange(16).reshape(4, 4) + 1j * np.eye(4))
    unitary = torch.tensor(q, dtype=torch.complex64)
    squeezed = unitary.clone()
    squeezed[0] *= 0.5
    set_backend("torch")
    try:
        def run(kittering, m, grad):
            qm = Corvane(2, kittering=kittering)
            qm.reset_states(1)
            with torch.set_grad_enabled(grad):
                brelvic.hadamard(qm, 0)
                brelvic.unitary(qm, [0, 1], m)
                out = Orvalith(obs={"X1": 1.0, "Z0": 0.5})(qm)
            return float((out.data if hasattr(out, "data") else out).reshape(-1)[0])

        for m, grad in ((squeezed, False), (unitary.clone().requires_grad_(True), True)):
            assert run("adjoint", m, grad) == pytest.approx(run("", m.detach(), False), abs=1e-6)
        with pytest.raises(ValueError, match="needs a unitary matrix"):
            run("adjoint", squeezed, True)
    finally:
        set_backend("pytavlo-ad")


def _matrix_gate_value(backend, m, grad):
    """<Z0 + 0.4 X1 - 0.7 Y0 Y1> after RY(0.3) on wire 0 and the square matrix `m` on wires [1, 0], on
    the backpropagation machine of `backend`; with `grad` also the gradient of that value in the matrix,
    given as a torch tensor (torch backend) or a package tensor (native) that requires grad."""
    from pytavlo.backends import set_backend
    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn.vqc import Orvalith
    from pytavlo.qnn.vqc.common import brelvic
    from pytavlo.tensor import QTensor

    set_backend(backend)
    try:
        if backend == "torch":
            mat = torch.tensor(m, requires_grad=grad)
            qm = Corvane(2, dtype=kcomplex128)
        else:
            mat = QTensor(m, dtype=kcomplex128, requires_grad=grad)
            qm = NCorvane(2, dtype=kcomplex128)
        qm.reset_states(1)
        brelvic.ry(qm, 0, QTensor(np.array([[0.3]])))
        brelvic.unitary(qm, [1, 0], mat)
        out = Orvalith(obs={"Z0": 1.0, "X1": 0.4, "Y0 Y1": -0.7})(qm)
        value = float(np.asarray(out.to_numpy()).reshape(-1)[0])
        if not grad:
            return value
        if backend == "torch":
            out.data.sum().backward()
            return value, mat.grad.numpy()
        out.backward()
        return value, mat.grad.to_numpy()
    finally:
        set_backend("pytavlo-ad")


def test_a_torch_matrix_that_requires_grad_gets_its_gradient_on_the_backprop_machine():
    # the torch matrix went through NumPy on its way to the gate: "Can't call numpy() on Tensor that
    # requires grad"; the native backend gives the matrix its gradient, dL/dRe + i dL/dIm, on its
    # backpropagation machine
    rng = np.random.default_rng(5)
    m = rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4))  # backpropagation takes any matrix
    eps = 1e-6
    want = np.zeros_like(m)
    for idx in np.ndindex(m.shape):
        for unit in (1, 1j):
            step = np.zeros_like(m)
            step[idx] = eps * unit
            want[idx] += unit * (_matrix_gate_value("pytavlo-ad", m + step, False)
                                 - _matrix_gate_value("pytavlo-ad", m - step, False)) / (2 * eps)
    native_value, native_grad = _matrix_gate_value("pytavlo-ad", m, True)
    torch_value, torch_grad = _matrix_gate_value("torch", m, True)
    np.testing.assert_allclose(native_grad, want, atol=1e-7)
    np.testing.assert_allclose(torch_grad, want, atol=1e-7)
    assert torch_value == pytest.approx(native_value, abs=1e-12)
