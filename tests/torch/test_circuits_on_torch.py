"""Gates applied to torch states give the states of the native backend, gradients included."""
import numpy as np
import pytest

_rng = np.random.default_rng(11)
ANGLES = _rng.uniform(-np.pi, np.pi, (3, 6)).astype(np.float32)


def _circuit(dtype_name):
    from pytavlo import dtype as D
    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic as g
    from pytavlo.tensor import QTensor

    cdt = getattr(D, dtype_name)
    real = np.float32 if dtype_name == "kcomplex64" else np.float64
    qm = Corvane(3, dtype=cdt)
    qm.reset_states(3)
    p = QTensor(ANGLES.astype(real), requires_grad=True)
    g.hadamard(qm, 0)
    g.ry(qm, 1, p[:, 0:1])
    g.rx(qm, 2, p[:, 1:2])
    g.cnot(qm, [0, 2])
    g.crz(qm, [2, 1], p[:, 2:3])
    g.rz(qm, 0, p[:, 3:4], use_dagger=True)
    g.swap(qm, [0, 2])
    g.toffoli(qm, [1, 2, 0])
    g.rxx(qm, [0, 2], p[:, 4:5])
    g.s(qm, 1, use_dagger=True)
    g.crx(qm, [1, 0], p[:, 5:6], use_dagger=True)
    g.iswap(qm, [2, 1])
    g.cz(qm, [0, 1])
    out = qm.states
    loss = (out.real() * out.real()).sum() + (out.imag() * out.real()).sum()
    loss.backward()
    return out.to_numpy(), p.grad.to_numpy()


@pytest.mark.parametrize("dtype_name", ["kcomplex64", "kcomplex128"])
def test_states_and_gradients_agree_with_the_native_backend(torch_backend, dtype_name):
    from pytavlo.backends import set_backend

    set_backend("pytavlo-ad")
    native_state, native_grad = _circuit(dtype_name)
    set_backend("torch")
    state, grad = _circuit(dtype_name)
    tol = 1e-5 if dtype_name == "kcomplex64" else 1e-12
    np.testing.assert_allclose(state, native_state, atol=tol)
    np.testing.assert_allclose(grad, native_grad, atol=tol * 10)


@pytest.mark.parametrize("cls,n_wires", [("U3", 1), ("U2", 1), ("Rot", 1), ("CRot", 2)])
def test_several_angles_keep_the_bits_of_a_large_angle(torch_backend, cls, n_wires):
    # Rot at an angle of 1e15 was off by 0.02 on the torch machine (its phases from the sum of the angles)
    from pytavlo import dtype as D
    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic as g
    from pytavlo.tensor import QTensor
    from tests.qnn.vqc.common.test_gate_forms import angles_reference

    n = 2 if cls == "U2" else 3
    start = np.zeros(2 ** n_wires)
    start[-1] = 1.0  # |1...1>: the last column of the matrix
    for k in range(n):
        angles = np.array([0.3, -0.7, 1.1][:n])
        angles[k] = 1e15
        qm = Corvane(n_wires, dtype=D.kcomplex128)
        qm.reset_states(1)
        for w in range(n_wires):
            g.x(qm, w)
        gate = getattr(g, cls)(has_params=True, trainable=False, init_params=QTensor(angles.reshape(1, -1)),
                               wires=list(range(n_wires)) if n_wires > 1 else 0, dtype=D.kcomplex128)
        gate(q_machine=qm)
        got = qm.states.detach().numpy().reshape(-1)
        want = angles_reference(cls, angles, False)[0] @ start
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12, err_msg=f"angle {k}")
