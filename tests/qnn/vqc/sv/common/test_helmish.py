"""Adjoint differentiation: Jacobians against closed forms and against backpropagation."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Module
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.common import helmish
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint, QuantumAdjointLayer, get_multi_output_obs_num
from pytavlo.tensor import QTensor

# gate class, wire count, parameter count (0: fixed gate)
GATES = [("RX", 1, 1), ("RY", 1, 1), ("RZ", 1, 1), ("PhaseShift", 1, 1), ("U1", 1, 1), ("CRX", 2, 1),
         ("CRY", 2, 1), ("CRZ", 2, 1), ("RXX", 2, 1), ("RYY", 2, 1), ("RZZ", 2, 1), ("RZX", 2, 1),
         ("IsingXX", 2, 1), ("IsingXY", 2, 1), ("IsingYY", 2, 1), ("IsingZZ", 2, 1), ("MultiRZ", 3, 1),
         ("ControlledPhaseShift", 2, 1), ("U2", 1, 2), ("U3", 1, 3), ("SingleExcitation", 2, 1),
         ("DoubleExcitation", 4, 1), ("CNOT", 2, 0), ("Hadamard", 1, 0), ("CZ", 2, 0), ("SWAP", 2, 0),
         ("Toffoli", 3, 0), ("S", 1, 0), ("T", 1, 0), ("PauliX", 1, 0), ("CY", 2, 0), ("RING_CNOT", 3, 0)]

OBS = [{"Z0": 1.0, "X1 Y2": 0.5}, {"Y3": -2.0, "Z0 Z1 Z2 Z3": 0.7}]


class Circuit(Module):
    def __init__(self, kittering, dtype, seed, n=4, depth=20, obs=OBS):
        super().__init__()
        rng = np.random.default_rng(seed)
        self.qm = Corvane(n, dtype=dtype, kittering=kittering)
        self.dtype = dtype
        gates = []
        for _ in range(depth):
            name, nw, npar = GATES[rng.integers(len(GATES))]
            wires = [int(w) for w in rng.permutation(n)[:nw]]
            if npar:
                init = rng.uniform(-np.pi, np.pi, size=(1, npar))
                gates.append(getattr(b, name)(has_params=True, trainable=True, wires=wires, dtype=dtype,
                                              init_params=init))
            else:
                gates.append(getattr(b, name)(wires=wires, dtype=dtype))
        from pytavlo.nn import ModuleList
        self.gates = ModuleList(gates)
        self.meas = Orvalith(obs=obs)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(self.qm.num_wires):
            b.ry(q_machine=self.qm, wires=w, params=x[:, [w % x.shape[1]]])
        for g in self.gates:
            g(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


def _grads(module):
    return [p.grad.to_numpy().copy() for p in module.parameters()]


def _run(kittering, dtype, seed, x):
    m = Circuit(kittering, dtype, seed)
    model = PellanceAdjoint(m) if kittering else m
    xt = QTensor(x, requires_grad=True)
    y = model(xt)
    # a weighted sum of the outputs, so every output's Jacobian row enters the gradient
    w = QTensor(np.array([[1.0, -0.5]], dtype=x.dtype))
    (y * w).sum().backward()
    # the encoded input is differentiated too: one gradient per sample
    return y.to_numpy(), _grads(m) + [xt.grad.to_numpy().copy()]


@pytest.mark.parametrize("dtype,tol", [(kcomplex64, 1e-5), (kcomplex128, 1e-10)])
@pytest.mark.parametrize("seed", range(6))
def test_adjoint_gradients_equal_backpropagation(dtype, tol, seed):
    real = np.float32 if dtype == kcomplex64 else np.float64
    x = np.random.default_rng(100 + seed).uniform(size=(3, 2)).astype(real)
    y_adj, g_adj = _run("adjoint", dtype, seed, x)
    y_ref, g_ref = _run("", dtype, seed, x)
    np.testing.assert_allclose(y_adj, y_ref, atol=tol)
    assert len(g_adj) == len(g_ref) > 0
    for a, r in zip(g_adj, g_ref):
        np.testing.assert_allclose(a, r, atol=tol * 10)


class RxRy(Module):
    def __init__(self, a, b_, obs):
        super().__init__()
        self.qm = Corvane(1, dtype=kcomplex128, kittering="adjoint")
        self.rx = b.RX(has_params=True, trainable=True, wires=0, init_params=a, dtype=kcomplex128)
        self.ry = b.RY(has_params=True, trainable=True, wires=0, init_params=b_, dtype=kcomplex128)
        self.meas = Orvalith(obs=obs)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.rx(q_machine=self.qm)
        b.hadamard(q_machine=self.qm, wires=0)
        b.hadamard(q_machine=self.qm, wires=0)
        self.ry(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


@pytest.mark.parametrize("a,bb", [(0.3, 0.5), (-1.2, 2.0), (0.0, 0.0)])
def test_rx_ry_jacobian(a, bb):
    layer = PellanceAdjoint(RxRy(a, bb, {"Z0": 1.0}))
    layer(QTensor(np.zeros([3, 1])))
    want = [-np.sin(a) * np.cos(bb), -np.cos(a) * np.sin(bb)]
    np.testing.assert_allclose(layer.jac.to_numpy(), np.tile(want, (3, 1, 1)), atol=1e-12)


def test_output_without_terms_gets_a_zero_column():
    layer = PellanceAdjoint(RxRy(0.3, 0.5, [{"Z0": 0.0}, {"Z0": 2.0}]))
    y = layer(QTensor(np.zeros([1, 1])))
    jac = layer.jac.to_numpy()
    assert jac.shape == (1, 2, 2)
    np.testing.assert_allclose(jac[0, 0], 0)
    np.testing.assert_allclose(jac[0, 1], [-2 * np.sin(0.3) * np.cos(0.5), -2 * np.cos(0.3) * np.sin(0.5)])
    assert y.shape == [1, 2]


def test_two_forwards_before_one_backward_keep_their_own_jacobian():
    m = RxRy(0.3, 0.5, {"Z0": 1.0})
    layer = PellanceAdjoint(m)
    y1 = layer(QTensor(np.zeros([1, 1])))
    m2 = RxRy(1.0, 1.0, {"Z0": 1.0})
    layer.vqc_module, layer.qm = m2, m2.qm
    layer(QTensor(np.zeros([1, 1])))
    y1.backward()
    np.testing.assert_allclose(m.rx.params.grad.to_numpy(), [[-np.sin(0.3) * np.cos(0.5)]], atol=1e-12)


def test_scope_restores_the_flags_when_the_module_raises():
    class Bad(RxRy):
        def forward(self, x):
            super().forward(x)
            raise KeyError("boom")

    m = Bad(0.1, 0.2, {"Z0": 1.0})
    before = (m.qm.get_just_defined(), m.qm.get_save_op_history_flag(), m.qm.get_in_qadjoint())
    with pytest.raises(KeyError):
        PellanceAdjoint(m)(QTensor(np.zeros([1, 1])))
    assert (m.qm.get_just_defined(), m.qm.get_save_op_history_flag(), m.qm.get_in_qadjoint()) == before


def test_layer_checks_and_helpers():
    class Plain(RxRy):
        def __init__(self):
            super().__init__(0.1, 0.2, {"Z0": 1.0})
            self.qm = Corvane(1, dtype=kcomplex128)

    with pytest.raises(AssertionError, match="kittering to be `adjoint`"):
        PellanceAdjoint(Plain())
    assert QuantumAdjointLayer is PellanceAdjoint
    assert get_multi_output_obs_num([]) == (0, [])
    obs = [{"wires": [[0], [1]]}, {"wires": [[0]]}, {"wires": [[0], [1], [2]]}]
    assert get_multi_output_obs_num(obs) == (6, [0, 0, 1, 2, 2, 2])
    with pytest.raises(TypeError, match="group_indices_list"):
        helmish.reduce_sum_real_jac(QTensor(np.zeros([1, 2, 1])), (0, 1))


@pytest.mark.parametrize("name,wires,params,dagger", [("CNOT", [0, 1], None, False), ("RX", [1], [[0.4]], False),
                                                      ("RY", [0], [[0.4]], True), ("RZ", [1], [[-1.3]], False),
                                                      ("IsingXX", [0, 1], [[0.8]], True)])
def test_apply_operation_round_trip(name, wires, params, dagger):
    rng = np.random.default_rng(1)
    v = rng.normal(size=(2, 4)) + 1j * rng.normal(size=(2, 4))
    ket = QTensor((v / np.linalg.norm(v, axis=1, keepdims=True)).reshape(2, 2, 2))
    cls = getattr(b, name)
    op = cls(wires=wires, use_dagger=dagger, dtype=kcomplex128) if params is None else cls(
        has_params=True, init_params=QTensor(np.array(params)), wires=wires, use_dagger=dagger)
    out = helmish.apply_operation(helmish.apply_operation(ket, op), op, True)
    np.testing.assert_allclose(out.to_numpy(), ket.to_numpy(), atol=1e-12)


def test_torch_side_adjoint_is_a_clear_error():
    from pytavlo.torch import torch_qadjoint_forward

    with pytest.raises(NotImplementedError, match="torch backend"):
        torch_qadjoint_forward(None, None, None)


class WithUnitaries(Module):
    """Two different recorded `unitary` gates on the same wire: each sweeps with its own matrix."""

    def __init__(self, kittering):
        super().__init__()
        self.qm = Corvane(2, dtype=kcomplex128, kittering=kittering)
        self.rx = b.RX(has_params=True, trainable=True, wires=0, init_params=0.4, dtype=kcomplex128)
        self.ry = b.RY(has_params=True, trainable=True, wires=1, init_params=-0.9, dtype=kcomplex128)
        self.meas = Orvalith(obs={"Z0 X1": 1.0, "Y0": 0.3})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.rx(q_machine=self.qm)
        h = QTensor(np.array([[1, 1], [1, -1]]) / np.sqrt(2), dtype=kcomplex128)
        s = QTensor(np.diag([1, 1j]), dtype=kcomplex128)
        b.unitary(self.qm, [0], h)
        self.ry(q_machine=self.qm)
        b.unitary(self.qm, [0], s)
        b.cnot(q_machine=self.qm, wires=[1, 0])
        return self.meas(q_machine=self.qm)


def test_recorded_unitaries_keep_their_own_matrices():
    x = QTensor(np.zeros([1, 1]))
    grads = []
    for kittering in ("adjoint", ""):
        m = WithUnitaries(kittering)
        model = PellanceAdjoint(m) if kittering else m
        model(x).sum().backward()
        grads.append(_grads(m))
    for a, r in zip(*grads):
        np.testing.assert_allclose(a, r, atol=1e-12)
