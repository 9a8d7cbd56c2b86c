"""Quantum state operations of the native backend: generic application, kernels, probabilities,
Pauli routing and the layer hooks."""
import sys
import types

import numpy as np
import pytest

from pytavlo.dtype import kcomplex128, kfloat32, kfloat64
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.qnn.vqc.common.utils import apply_unitary_bmm
from pytavlo.tensor import QTensor

from tests.core.test_quantum_kernels import _dense, _rot, _state


def _qs(psi, n):
    return QTensor(psi.reshape((psi.shape[0],) + (2,) * n), dtype=kcomplex128)


def test_apply_unitary_bmm_matches_the_kernel_and_checks_the_batch():
    n, psi = 3, _state(3, 2)
    m = _rot("x", 0.4) @ _rot("z", 0.9)
    m2 = np.kron(m, _rot("y", 0.3))
    perm_to = [0, 3, 1, 2]
    back = list(np.argsort(perm_to))
    for mat in (m2, m2[None], np.stack([m2, m2.conj()])):
        got = B._apply_unitary_bmm(QTensor(mat, dtype=kcomplex128), _qs(psi, n), perm_to, back, [2, 2, 2, 2], "g")
        # wire 2 and then wire 0 become the gate's axes
        want = apply_unitary_bmm(_qs(psi, n), QTensor(mat, dtype=kcomplex128), [2, 0])
        np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), atol=1e-12)
    with pytest.raises(ValueError, match=r"Quantum operator \[g\] 's matrix batch_size is 3, Corvane's states "
                                         r"batch_size is 2\.\nAt the beginning"):
        B._apply_unitary_bmm(QTensor(np.stack([m2] * 3), dtype=kcomplex128), _qs(psi, n), perm_to, back,
                             [2, 2, 2, 2], "g")


def test_1q_gate_falls_back_on_the_cpu():
    psi = _state(3, 2)
    u = _rot("y", 0.7)
    got = B._apply_1q_gate(_qs(psi, 3), QTensor(u, dtype=kcomplex128), 1).to_numpy().reshape(2, -1)
    np.testing.assert_allclose(got, psi @ _dense(3, u, 1).T, atol=1e-12)
    got = B.apply_1q_gate_forward(_qs(psi, 3), QTensor(u[None], dtype=kcomplex128), 2, [0])
    np.testing.assert_allclose(got.to_numpy().reshape(2, -1), psi @ _dense(3, u, 2, [0]).T, atol=1e-12)


@pytest.mark.parametrize("name,kind", [("rx", "x"), ("ry", "y"), ("rz", "z")])
def test_rotation_ops_convert_angles_and_controlled_forms_agree(name, kind):
    psi = _state(3, 2)
    st = _qs(psi, 3)
    theta = QTensor(np.array([0.3]), dtype=kfloat64)
    plain = getattr(B, "bs_1p_%s_forward" % name)(st, theta, 1, [])
    ctrl = getattr(B, "bs_1p_c%s_forward" % name)(t=st, theta=theta, obj_qubit=1, ctrls=[])
    np.testing.assert_allclose(plain.to_numpy(), ctrl.to_numpy())
    t32 = float(np.float32(0.3))
    np.testing.assert_allclose(plain.to_numpy().reshape(2, -1), psi @ _dense(3, _rot(kind, t32), 1).T, atol=1e-12)
    bmm = B._apply_unitary_bmm(QTensor(_rot(kind, t32), dtype=kcomplex128), st, [0, 2, 1, 3], [0, 2, 1, 3],
                               [2, 2, 2, 2], name)
    np.testing.assert_allclose(plain.to_numpy(), bmm.to_numpy(), atol=1e-12)
    np.testing.assert_allclose(st.to_numpy().reshape(2, -1), psi)
    back = getattr(B, "bs_1p_%s_forward" % name)(plain, QTensor(np.array([-0.3]), dtype=kfloat32), 1, [])
    np.testing.assert_allclose(back.to_numpy().reshape(2, -1), psi, atol=1e-12)
    with pytest.raises(TypeError):
        getattr(B, "bs_1p_%s_forward" % name)(st, theta, 1)


def test_cnot_ops():
    psi = _state(2, 3)
    out = B.cnot_forward(_qs(psi, 2), 1, [0]).to_numpy().reshape(3, -1)
    np.testing.assert_allclose(out[:, :2], psi[:, :2])
    np.testing.assert_allclose(out[:, 2], psi[:, 3])
    np.testing.assert_allclose(B.bs_fused_cnot_forward(_qs(psi, 2), [1], [0]).to_numpy().reshape(3, -1), out)


def _probs_ref(psi, n, wires):
    p = np.abs(psi.reshape((psi.shape[0],) + (2,) * n)) ** 2
    rest = [w for w in range(n) if w not in wires]
    p = p.transpose([0] + [w + 1 for w in wires] + [w + 1 for w in rest])
    return p.reshape(psi.shape[0], 2 ** len(wires), -1).sum(-1)


@pytest.mark.parametrize("wires", [[2, 0], [0, 2], [1], 1, [0, 1, 2], [2, 0, 1], [1, 0, 2]])
def test_probs_in_the_callers_order(wires):
    psi = _state(3, 2)
    got = B.probs(_qs(psi, 3), 3, wires).to_numpy()
    w = [wires] if isinstance(wires, int) else wires
    np.testing.assert_allclose(got, _probs_ref(psi, 3, w), atol=1e-12)
    flat = B.probs(QTensor(psi, dtype=kcomplex128), 3, wires).to_numpy()
    np.testing.assert_allclose(flat, got)


def test_marginal_prob_full_list_and_bad_wires():
    p = QTensor(np.arange(8.0).reshape(1, 8))
    assert B.marginal_prob(p, 3, [0, 1, 2]) is p
    np.testing.assert_allclose(B.marginal_prob(p, 3, [2, 1, 0]).to_numpy(), [[0, 4, 2, 6, 1, 5, 3, 7]])
    for bad in ([0, 0, 1], [0, 3, 1], [-1], [0, 0]):
        with pytest.raises(ValueError):
            B.marginal_prob(p, 3, bad)


def test_probs_gradient_reaches_the_state():
    psi = _state(2, 1)
    st = _qs(psi, 2)
    st.requires_grad = True
    B.probs(st, 2, [1])[:, 0].sum().backward()
    g = st.grad.to_numpy().reshape(-1)
    np.testing.assert_allclose(g, 2 * psi[0] * np.array([1, 0, 1, 0]), atol=1e-12)


class _Spy:
    def __init__(self):
        self.calls = []

    def _process_pauli_op_product_cpp(self, qm, obs):
        self.calls.append("cpp")
        return "cpp"

    def _process_pauli_op_product(self, qm, obs):
        self.calls.append("generic")
        return "generic"


class _QM:
    def __init__(self, use_qr):
        self.use_qr = use_qr


@pytest.mark.parametrize("letters,use_qr,path", [
    (["Z", "X"], False, "cpp"), (["Z", "X"], True, "generic"), (["I", "Z"], False, "cpp"),
    (["z"], False, "cpp"), (["I", "I"], None, "generic"), ([], None, "generic"),
])
def test_expval_pauli_routes_words(letters, use_qr, path):
    spy = _Spy()
    qm = object() if use_qr is None else _QM(use_qr)
    assert B.expval_pauli(spy, qm, {"observables": letters}) == path


def test_exp_pauli_uses_the_first_coefficient_and_ignores_keywords():
    psi = _state(2, 3)
    st = QTensor(psi, dtype=kcomplex128)
    one = B.exp_pauli(st, {"observables": ["Z"], "wires": [0], "coefficient": [1.0]}).to_numpy()
    half = B.exp_pauli(st, {"observables": ["Z"], "wires": [0], "coefficient": [0.5, 0.5]}, q_machine=1,
                       measurements=2, other=3).to_numpy()
    assert one.shape == (3, 1)
    np.testing.assert_allclose(half, one / 2, atol=1e-12)


_HOOKS = [
    ("pqc_forward", "qnn.pqc.pqc", "pqc_forward_v2"), ("qae_forward", "qnn.qae.qae", "forward_v2"),
    ("quan_forward", "qnn.qcnn.ambrile", "quan_forward_v2"), ("qcnn_forward", "qnn.qcnn.ambrile", "qcnn_forward_v2"),
    ("qdrl_forward", "qnn.qdrl.tavlo_model", "qdrl_forward_v2"),
    ("qgan_forward", "qnn.qgan.lorbent", "qgan_forward_v2"),
    ("ballendry_forward", "qnn.ballendry.ballendry", "ballendry_forward_v2"),
    ("vorp2_base_default_forward", "qnn.pellance", "vorp2_base_default_forward_v2"),
    ("vorp2_noise_default_forward", "qnn.pellance", "vorp2_noise_default_forward_v2"),
    ("vorp2_qlayer_forward", "qnn.pellance", "vorp2_qlayer_forward_v2"),
    ("vorp2_qlayerv2_forward", "qnn.pellance", "vorp2_qlayerv2_forward_v2"),
]


@pytest.fixture
def stub_module(monkeypatch):
    def make(path, **funcs):
        full = "pytavlo." + path
        mod = types.ModuleType(full)
        for k, v in funcs.items():
            setattr(mod, k, v)
        monkeypatch.setitem(sys.modules, full, mod)
        return mod
    return make


@pytest.mark.parametrize("hook,path,target", _HOOKS)
def test_hooks_forward_to_their_module(hook, path, target, stub_module):
    stub_module(path, **{target: lambda self, x: (target, self, x)})
    assert getattr(B, hook)("layer", x="input") == (target, "layer", "input")
    with pytest.raises(TypeError):
        getattr(B, hook)("layer", "input", "extra")


def test_hook_errors_and_qadjoint_forwarding(stub_module):
    stub_module("qnn.pqc.pqc")
    with pytest.raises(ImportError, match="pqc_forward_v2"):
        B.pqc_forward(1, 2)
    stub_module("qnn.vqc.sv.common.helmish", qadjoint_forward_v2=lambda *a, **k: (a, k))
    assert B.qadjoint_forward("l", "f", "x", 4, 5, key=6) == (("l", "f", "x", 4, 5), {"key": 6})
    with pytest.raises(TypeError):
        B.qadjoint_forward("l", "f")
