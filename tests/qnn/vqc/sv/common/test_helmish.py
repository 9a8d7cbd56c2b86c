"""Adjoint differentiation: Jacobians against closed forms and against backpropagation."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128, kfloat64
from pytavlo.nn import Module, Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith, vqc_amplitude_embedding
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.common import helmish
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint, QuantumAdjointLayer, get_multi_output_obs_num
from pytavlo.tensor import QTensor, no_grad, to_tensor
from tests.gradcheck import check_module_grad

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
    for a, r in zip(g_adj, g_ref, strict=True):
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


@pytest.mark.parametrize("override", [None, "not_just_define_op", "not_save_op_history"])
@pytest.mark.parametrize("flags", [(False, False, False), (True, True, True), (True, False, True),
                                   (False, True, False)])
def test_scope_on_the_machine_fields_equals_the_method_road(override, flags):
    """The scope writes a native machine's flags directly; a subclass goes through its getters and
    setters. Both see and put back the same flags, under the per-thread overrides too."""
    import contextlib

    from pytavlo.qnn.vqc.sv.native import corvane as C

    class Sub(C.Corvane):
        pass

    seen = []
    for qm in (C.Corvane(2, kittering="adjoint"), Sub(2, kittering="adjoint")):
        qm.set_just_defined(flags[0])
        qm.set_save_op_history_flag(flags[1])
        qm.set_in_qadjoint(flags[2])
        with getattr(C, override)() if override else contextlib.nullcontext():
            with helmish.AdjointRunningScope(qm):
                inside = (qm.get_just_defined(), qm.get_save_op_history_flag(), qm.get_in_qadjoint())
            after = (qm._just_defined, qm._save_op_history_flag, qm._in_qadjoint)
        seen.append((inside, after))
    assert seen[0] == seen[1]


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


class _Hybrid(Module):
    """A trained rotation by a gate object and one by a gate function, measured, then scaled by a
    classical weight outside the circuit."""

    def __init__(self, kittering):
        super().__init__()
        self.qm = Corvane(2, dtype=kcomplex128, kittering=kittering)
        self.rx = b.RX(has_params=True, trainable=True, wires=0, init_params=0.4, dtype=kcomplex128)
        self.theta = Parameter([1], dtype=kfloat64)
        self.theta.data = QTensor(np.array([-0.9])).data
        self.meas = Orvalith(obs={"Z0 X1": 1.0, "Y0": 0.3})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        b.rx(self.qm, 1, x[:, 0])
        self.rx(q_machine=self.qm)
        b.ry(self.qm, 1, self.theta)
        b.cnot(q_machine=self.qm, wires=[1, 0])
        return self.meas(q_machine=self.qm)


@pytest.mark.parametrize("road", ["object", "function"])
def test_an_adjoint_machine_outside_its_layer_refuses_trained_angles(road):
    """Run outside `PellanceAdjoint`, an adjoint machine applies its gates without a graph: a loss that
    also reaches a classical weight trained that weight while the circuit's angles got no gradient at
    all. With gradients recorded a trained angle is refused; under no_grad the values are those of
    the backpropagation machine, and inside the layer the gradients are."""
    x = QTensor(np.array([[0.3], [1.2]]))
    scale = QTensor(np.array([2.0]), requires_grad=True)
    ref = _Hybrid("")
    adj = _Hybrid("adjoint")
    if road == "function":  # the gate object's angle frozen: only the gate function's is trained
        for m in (ref, adj):
            m.rx.params.requires_grad = False
    with pytest.raises(RuntimeError, match="gradients only inside PellanceAdjoint"):
        adj(x) * scale
    with no_grad():
        np.testing.assert_allclose(adj(x).to_numpy(), ref(x).to_numpy(), rtol=0, atol=1e-14)
    for model in (ref, PellanceAdjoint(adj)):
        (model(x) * scale).sum().backward()
    for p_ref, p_adj in zip(ref.parameters(), adj.parameters(), strict=True):
        assert (p_ref.grad is None) == (p_adj.grad is None) == (not p_ref.requires_grad)
        if p_ref.grad is not None:
            np.testing.assert_allclose(p_adj.grad.to_numpy(), p_ref.grad.to_numpy(), rtol=0, atol=1e-12)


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
    for a, r in zip(*grads, strict=False):
        np.testing.assert_allclose(a, r, atol=1e-12)


# ---- random circuits over every gate function and gate class: adjoint against backpropagation ----------
# gate function, wire count, parameter count (0: fixed gate)
FUNCTIONS = [("rx", 1, 1), ("ry", 1, 1), ("rz", 1, 1), ("phaseshift", 1, 1), ("u1", 1, 1), ("p", 1, 1),
             ("crx", 2, 1), ("cry", 2, 1), ("crz", 2, 1), ("rxx", 2, 1), ("ryy", 2, 1), ("rzz", 2, 1),
             ("rzx", 2, 1), ("isingxx", 2, 1), ("isingyy", 2, 1), ("isingzz", 2, 1), ("isingxy", 2, 1),
             ("multirz", 3, 1), ("controlledphaseshift", 2, 1), ("cr", 2, 1), ("u2", 1, 2), ("u3", 1, 3),
             ("rot", 1, 3), ("single_excitation", 2, 1), ("double_excitation", 4, 1), ("cnot", 2, 0),
             ("hadamard", 1, 0), ("cz", 2, 0), ("swap", 2, 0), ("toffoli", 3, 0), ("s", 1, 0), ("t", 1, 0),
             ("paulix", 1, 0), ("pauliy", 1, 0), ("pauliz", 1, 0), ("cy", 2, 0), ("sdg", 1, 0), ("tdg", 1, 0),
             ("iswap", 2, 0), ("cswap", 3, 0), ("x1", 1, 0), ("y1", 1, 0), ("z1", 1, 0), ("i", 1, 0)]
CLASSES = GATES  # Rot and CRot are refused by name in the adjoint mode
MEASUREMENTS = [
    [{"Z0": 1.0, "X1 Y2": 0.5}],  # one Pauli sum
    [[{"Z0": 1.0}, {"Y1 Z3": -0.7, "X2": 0.3}, {"Z1 Z2": 2.0}]],  # a list of observables
    [{"Z0 X3": 1.5}, {"Y2": 1.0, "Z1": -0.5}, [{"X0": 1.0}, {"Z3": 1.0}]],  # three measurement modules
]


class RandomRoads(Module):
    """A random circuit of gate functions and gate classes, with fixed, trainable and encoded
    parameters, daggered forms, and one or several measurement modules. Some gate functions take a
    tensor an earlier gate took (a weight, a gate class's parameters or one encoded input slice)."""

    def __init__(self, kittering, dtype, seed, n=4, depth=24):
        super().__init__()
        from pytavlo.nn import ModuleList
        from pytavlo.nn.parameter import Parameter

        rng = np.random.default_rng(seed)
        reuse = np.random.default_rng(9000 + seed)  # apart from `rng`, so the circuits stay as they were
        real = np.float32 if dtype == kcomplex64 else np.float64
        self.qm = Corvane(n, dtype=dtype, kittering=kittering)
        self.steps, classes, weights = [], [], []
        owners = {}  # parameter count -> the tensors given so far: ("weight", k) or ("class", k)
        shared_cols = {}  # parameter count -> the input columns of the shared slice
        for _ in range(depth):
            dagger = bool(rng.integers(2))
            if rng.integers(3) == 0:
                name, nw, npar = CLASSES[rng.integers(len(CLASSES))]
                wires = [int(w) for w in rng.permutation(n)[:nw]]
                if npar:
                    gate = getattr(b, name)(has_params=True, trainable=bool(rng.integers(2)), wires=wires,
                                            dtype=dtype, init_params=rng.uniform(-np.pi, np.pi, size=(1, npar)),
                                            use_dagger=dagger)
                else:
                    gate = getattr(b, name)(wires=wires, dtype=dtype, use_dagger=dagger)
                self.steps.append(("class", len(classes), None))
                if npar:
                    owners.setdefault(npar, []).append(("class", len(classes)))
                classes.append(gate)
                continue
            name, nw, npar = FUNCTIONS[rng.integers(len(FUNCTIONS))]
            wires = [int(w) for w in rng.permutation(n)[:nw]]
            mode = ["fixed", "trainable", "encoded"][rng.integers(3)] if npar else None
            value = rng.uniform(-np.pi, np.pi, size=(1, npar)).astype(real)
            draw = int(reuse.integers(3))
            if mode == "trainable":
                if draw == 0 and owners.get(npar):
                    source = owners[npar][reuse.integers(len(owners[npar]))]
                else:
                    p = Parameter((1, npar), dtype=self.qm.dtype == kcomplex64 and b.kfloat32 or b.kfloat64)
                    p.copy_value_from(value)
                    source = ("weight", len(weights))
                    owners.setdefault(npar, []).append(source)
                    weights.append(p)
            elif mode == "encoded":
                # a shared slice is cut once per forward and given to every gate that encodes it
                cols = [int(c) for c in rng.integers(0, 3, size=npar)]
                shared = draw > 0
                if shared:
                    cols = shared_cols.setdefault(npar, cols)
                source = (cols, shared)
            else:
                source = QTensor(value)
            self.steps.append((name, wires, (mode, source, dagger)))
        self.gates = ModuleList(classes)
        for k, p in enumerate(weights):
            setattr(self, f"w{k}", p)
        self.weights = weights
        self.meas = [Orvalith(obs=o) for o in MEASUREMENTS[seed % len(MEASUREMENTS)]]
        for k, m in enumerate(self.meas):
            setattr(self, f"m{k}", m)

    def forward(self, x):
        from pytavlo.tensor import tensor

        self.qm.reset_states(x.shape[0])
        slices = {}
        for name, wires, how in self.steps:
            if name == "class":
                self.gates[wires](q_machine=self.qm)
                continue
            mode, source, dagger = how
            if mode is None:
                getattr(b, name)(self.qm, wires, use_dagger=dagger)
                continue
            if mode == "trainable":
                kind, k = source
                params = self.weights[k] if kind == "weight" else self.gates[k].params
            elif mode == "encoded":
                cols, shared = source
                params = slices.setdefault(tuple(cols), x[:, cols]) if shared else x[:, cols]
            else:
                params = source
            getattr(b, name)(self.qm, wires, params, use_dagger=dagger)
        outs = [m(q_machine=self.qm) for m in self.meas]
        return outs[0] if len(outs) == 1 else tensor.cat(outs, 1)


def _roads(kittering, dtype, seed, x, w):
    m = RandomRoads(kittering, dtype, seed)
    model = PellanceAdjoint(m) if kittering else m
    xt = QTensor(x, requires_grad=True)
    y = model(xt)
    (y * QTensor(w[:, :y.shape[1]])).sum().backward()
    grads = [p.grad.to_numpy().copy() if p.grad is not None else np.zeros(p.shape) for p in m.parameters()]
    return y.to_numpy(), grads + [xt.grad.to_numpy().copy() if xt.grad is not None else np.zeros(x.shape)]


@pytest.mark.parametrize("dtype,tol", [(kcomplex64, 2e-4), (kcomplex128, 1e-9)])
@pytest.mark.parametrize("seed", range(12))
def test_random_roads_adjoint_equals_backpropagation(dtype, tol, seed):
    real = np.float32 if dtype == kcomplex64 else np.float64
    rng = np.random.default_rng(500 + seed)
    x = rng.uniform(-2, 2, size=(1 + seed % 3, 3)).astype(real)
    w = rng.uniform(-1, 1, size=(x.shape[0], 8)).astype(real)
    y_adj, g_adj = _roads("adjoint", dtype, seed, x, w)
    y_ref, g_ref = _roads("", dtype, seed, x, w)
    np.testing.assert_allclose(y_adj, y_ref, atol=tol)
    assert len(g_adj) == len(g_ref) > 1
    for a, r in zip(g_adj, g_ref, strict=True):
        np.testing.assert_allclose(a, r, atol=tol * 10)


def test_fixed_u3_after_encoded_angle_keeps_the_input_gradient():
    class M(Module):
        def __init__(self, kittering):
            super().__init__()
            self.qm = Corvane(1, dtype=kcomplex128, kittering=kittering)
            self.meas = Orvalith(obs={"Z0": 1.0})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            b.ry(self.qm, 0, x)
            b.u3(self.qm, 0, QTensor([[0.3, 0.4, 0.5]]))
            return self.meas(q_machine=self.qm)

    x = QTensor([[0.7]], requires_grad=True)
    QuantumAdjointLayer(M("adjoint"))(x).sum().backward()
    assert x.grad.to_numpy()[0, 0] == pytest.approx(-0.813801, abs=1e-6)


def test_a_gate_after_a_measurement_is_refused_by_name():
    class M(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(2, dtype=kcomplex128, kittering="adjoint")
            self.m0 = Orvalith(obs={"Z0": 1.0})
            self.m1 = Orvalith(obs={"Z1": 1.0})

        def forward(self, x):
            from pytavlo.tensor import tensor

            self.qm.reset_states(x.shape[0])
            b.ry(self.qm, 0, x)
            first = self.m0(q_machine=self.qm)
            b.crx(self.qm, [0, 1], x)
            return tensor.cat([first, self.m1(q_machine=self.qm)], 1)

    with pytest.raises(ValueError, match="'crx' on wires \\[0, 1\\] comes after a measurement"):
        QuantumAdjointLayer(M())(QTensor([[0.7]], requires_grad=True))


class Embedded(Module):
    """An input written into the states (by the amplitude embedding or `set_states`), then trained
    gates."""

    def __init__(self, kittering, start):
        super().__init__()
        self.qm = Corvane(2, dtype=kcomplex128, kittering=kittering)
        self.ry = b.RY(has_params=True, trainable=True, init_params=0.4, wires=0, dtype=kcomplex128)
        self.crx = b.CRX(has_params=True, trainable=True, init_params=-0.9, wires=[0, 1], dtype=kcomplex128)
        self.meas = Orvalith(obs={"Z0 X1": 1.0, "Y0": 0.5})
        self.start = start

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        if self.start == "gates, then amplitude embedding":
            # gates before the embedding act on states it replaces
            self.crx(q_machine=self.qm)
            self.ry(q_machine=self.qm)
        if self.start.endswith("amplitude embedding"):
            vqc_amplitude_embedding(x, self.qm)
        else:
            self.qm.set_states((x * 0.5).astype(kcomplex128).reshape([x.shape[0], 2, 2]))
        self.ry(q_machine=self.qm)
        self.crx(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


_AMPLITUDES = [[1.0, 0.6, -0.2, 0.4], [0.3, -1.0, 0.5, 0.8]]


@pytest.mark.parametrize("start", ["amplitude embedding", "set_states", "gates, then amplitude embedding"])
def test_a_starting_state_that_requires_grad_is_refused(start):
    """The sweep differentiates the gates' angles only: a starting state in the graph would be left
    without its gradient (the input's), so the layer refuses it; one outside the graph trains the
    gates as backpropagation does, to the same values."""
    with pytest.raises(RuntimeError, match="no gradient of the state the circuit starts from"):
        PellanceAdjoint(Embedded("adjoint", start))(QTensor(_AMPLITUDES, requires_grad=True, dtype=kfloat64))
    outputs, grads = [], []
    for kittering in ("adjoint", ""):
        m = Embedded(kittering, start)
        run = PellanceAdjoint(m) if kittering else m
        y = run(QTensor(_AMPLITUDES, dtype=kfloat64))
        y.sum().backward()
        outputs.append(y.to_numpy())
        grads.append([m.ry.params.grad.to_numpy().item(), m.crx.params.grad.to_numpy().item()])
    np.testing.assert_allclose(outputs[0], outputs[1], atol=1e-12)
    np.testing.assert_allclose(grads[0], grads[1], atol=1e-12)


@pytest.mark.parametrize("fname,wires,n", [("crx", [0, 1], 1), ("cry", [1, 0], 1), ("crz", [0, 1], 1),
                                           ("rxx", [0, 1], 1), ("ryy", [0, 1], 1), ("rzz", [1, 0], 1),
                                           ("rzx", [0, 1], 1), ("u2", [1], 2), ("u3", [0], 3),
                                           ("multirz", [0, 1], 1), ("controlledphaseshift", [0, 1], 1)])
def test_trainable_parameters_on_gate_functions(fname, wires, n):
    from pytavlo.nn.parameter import Parameter

    class M(Module):
        def __init__(self, kittering):
            super().__init__()
            self.qm = Corvane(2, dtype=kcomplex128, kittering=kittering)
            self.w = Parameter((1, n), dtype=b.kfloat64)
            self.w.copy_value_from(np.array([[0.4, -1.1, 0.7][:n]]))
            self.meas = Orvalith(obs=[{"Z0": 1.0}, {"X1": 0.5, "Y0 Y1": 1.0}])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            b.ry(self.qm, 0, x[:, [0]])
            b.rx(self.qm, 1, x[:, [1]])
            getattr(b, fname)(self.qm, wires, self.w)
            b.hadamard(self.qm, 1)
            return self.meas(q_machine=self.qm)

    out = []
    for kittering in ("adjoint", ""):
        m = M(kittering)
        x = QTensor(np.array([[0.3, -0.8], [1.2, 0.5]]), requires_grad=True)
        y = (QuantumAdjointLayer(m) if kittering else m)(x)
        (y * QTensor(np.array([[1.0, -2.0]]))).sum().backward()
        out.append((y.to_numpy(), m.w.grad.to_numpy().copy(), x.grad.to_numpy().copy()))
    for a, r in zip(*out, strict=False):
        np.testing.assert_allclose(a, r, atol=1e-10)


def test_backward_of_an_earlier_forward_on_the_same_machine():
    class M(Module):
        def __init__(self, kittering):
            super().__init__()
            self.qm = Corvane(2, dtype=kcomplex128, kittering=kittering)
            self.meas = Orvalith(obs=[{"Z0": 1.0}, {"Z1": 1.0}])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            b.ry(self.qm, 0, x[:, [0]])
            b.crx(self.qm, [0, 1], x[:, [1]])
            return self.meas(q_machine=self.qm)

    layer, ref = QuantumAdjointLayer(M("adjoint")), M("")
    x1 = QTensor([[0.3, 1.1]], requires_grad=True)
    x2 = QTensor([[-0.9, 0.4]], requires_grad=True)
    y1 = layer(x1)
    layer(x2)  # a later forward of the same layer and machine before y1's backward
    (y1 * QTensor([[1.0, -1.0]])).sum().backward()
    x_ref = QTensor([[0.3, 1.1]], requires_grad=True)
    (ref(x_ref) * QTensor([[1.0, -1.0]])).sum().backward()
    np.testing.assert_allclose(x1.grad.to_numpy(), x_ref.grad.to_numpy(), atol=1e-12)
    # the Jacobian of the last forward, on demand: a column per differentiated angle of the records,
    # the CRX's two elements' angles (+-x/2) each one, as a CRX module's are
    assert layer.jac.shape == [1, 2, 3]


# ---- one tensor given to several gates: every use's columns add into its gradient ------------------
class SharedUses(Module):
    """A weight given to two gate functions and to a gate function beside the gate class that owns
    it, and one encoded input column given to two gate functions."""

    def __init__(self, kittering):
        from pytavlo.nn.parameter import Parameter

        super().__init__()
        self.qm = Corvane(2, dtype=kcomplex128, kittering=kittering)
        self.w = Parameter((1, 1), dtype=b.kfloat64)
        self.w.copy_value_from(np.array([[0.35]]))
        self.u = b.RY(has_params=True, trainable=True, wires=1, init_params=np.array([[0.8]]), dtype=kcomplex128)
        self.meas = Orvalith(obs=[{"Z0": 1.0}, {"X1": 1.0, "Z0 Z1": 0.5}])

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        col = x[:, 0:1]
        b.rx(self.qm, 0, self.w)
        b.ry(self.qm, 1, col)
        b.cnot(self.qm, [0, 1])
        b.rx(self.qm, 0, self.w)
        b.rz(self.qm, 1, col)
        self.u(q_machine=self.qm)
        b.crx(self.qm, [1, 0], self.u.params)
        b.rx(self.qm, 1, x[:, 1:2])
        return self.meas(q_machine=self.qm)


@pytest.mark.parametrize("batch", [1, 3])
def test_a_tensor_given_to_several_gates_gets_every_use(batch):
    x = np.random.default_rng(7).uniform(-2, 2, size=(batch, 2))
    got = []
    for kittering in ("adjoint", ""):
        m = SharedUses(kittering)
        model = PellanceAdjoint(m) if kittering else m
        xt = QTensor(x, requires_grad=True)
        (model(xt) * QTensor(np.array([[1.0, -0.6]]))).sum().backward()
        got.append([m.w.grad.to_numpy(), m.u.params.grad.to_numpy(), xt.grad.to_numpy()])
    for a, r in zip(*got, strict=True):
        np.testing.assert_allclose(a, r, atol=1e-10)


@pytest.mark.parametrize("dtype,tol", [(kcomplex64, 1e-5), (kcomplex128, 1e-12)])
def test_one_row_tensors_at_a_batch_are_summed_over_it(dtype, tol):
    """At batch 3, a one-row weight is registered as itself (its columns summed over the batch by the
    core) and a one-row tensor that is not a weight as its broadcast; both get the gradients of the
    backprop road, the weight given to two gates the sum of both uses."""
    from pytavlo.nn.parameter import Parameter

    real = b.kfloat32 if dtype == kcomplex64 else b.kfloat64

    class OneRow(Module):
        def __init__(self, kittering):
            super().__init__()
            self.qm = Corvane(2, dtype=dtype, kittering=kittering)
            self.w = Parameter((1, 1), dtype=real)
            self.w.copy_value_from(np.array([[0.35]]))
            self.meas = Orvalith(obs=[{"Z0": 1.0}, {"X1": 1.0, "Z0 Z1": 0.5}])

        def forward(self, x, t):
            self.qm.reset_states(x.shape[0])
            b.ry(self.qm, 0, x[:, 0:1])
            b.rx(self.qm, 1, self.w)
            b.cnot(self.qm, [0, 1])
            b.rz(self.qm, 1, t)
            b.ry(self.qm, 0, self.w)
            return self.meas(q_machine=self.qm)

    x = np.random.default_rng(3).uniform(-2, 2, size=(3, 1))
    got = []
    for kittering in ("adjoint", ""):
        m = OneRow(kittering)
        model = PellanceAdjoint(m) if kittering else m
        t = QTensor(np.array([[0.6]]), dtype=real, requires_grad=True)
        (model(QTensor(x, dtype=real), t) * QTensor(np.array([[1.0, -0.6]]), dtype=real)).sum().backward()
        got.append([m.w.grad.to_numpy(), t.grad.to_numpy()])
        if kittering:
            shapes = {type(e["value"]).__name__: tuple(e["value"].shape) for e in m.qm.params_dict.values()}
            assert shapes["Parameter"] == (1, 1) and shapes["QTensor"] == (3, 1)
            assert [e["uses"] for e in m.qm.params_dict.values() if e["value"] is m.w] == [[(0, 1), (2, 1)]]
    for a, r in zip(*got, strict=True):
        assert a.shape == r.shape == (1, 1)
        np.testing.assert_allclose(a, r, atol=tol)


def test_a_weight_given_twice_to_rx_gets_both_halves():
    from pytavlo.nn.parameter import Parameter

    class Twice(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(1, dtype=kcomplex128, kittering="adjoint")
            self.w = Parameter((1, 1), dtype=b.kfloat64)
            self.w.copy_value_from(np.array([[0.35]]))
            self.meas = Orvalith(obs={"Z0": 1.0})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            b.rx(self.qm, 0, self.w)
            b.rx(self.qm, 0, self.w)
            return self.meas(q_machine=self.qm)

    m = Twice()
    PellanceAdjoint(m)(QTensor(np.zeros((1, 1)))).sum().backward()
    assert m.w.grad.to_numpy()[0, 0] == pytest.approx(-2 * np.sin(0.7), abs=1e-12)


# ---- the bras of the sweep in one core op against the term-by-term road -----------------------------
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("batch", [1, 3])
def test_pauli_bras_equal_term_by_term(monkeypatch, batch, dtype):
    from pytavlo.qnn.vqc.sv.common import helmish as H

    rng = np.random.default_rng(batch)
    n = 3
    x = rng.normal(size=(batch, 2 ** n)) + 1j * rng.normal(size=(batch, 2 ** n))
    ket = QTensor(x.reshape([batch] + [2] * n), dtype=dtype)
    observables = [  # Y, several terms, identities only, an output without terms, a zero coefficient
        {"wires": [[0], [1, 2]], "observables": [["Y"], ["X", "Z"]], "coefficient": [0.5, -1.5]},
        {"wires": [[2, 0]], "observables": [["I", "I"]], "coefficient": [2.0]},
        {"wires": [], "observables": [], "coefficient": []},
        {"wires": [[1]], "observables": [["Z"]], "coefficient": [0.0]},
    ]
    table = H.global_backend.op_class_dict()
    weight_forms = [None, rng.normal(size=(batch, 4)), np.tile(rng.normal(size=(1, 4)), (batch, 1))]

    def core_weights_agree():
        # the output gradient as the backward hands it over, a real core tensor of either precision,
        # gives the bras of its values as an array
        for w in weight_forms[1:]:
            for real in (np.float32, np.float64):
                got = H._output_bras(ket, observables, table, QTensor(w.astype(real)).data)
                want = H._output_bras(ket, observables, table, w.astype(real).astype(np.float64))
                for g, r in zip(got, want, strict=True):
                    np.testing.assert_array_equal(to_tensor(g).to_numpy(), to_tensor(r).to_numpy())

    fast = [H._output_bras(ket, observables, table, w) for w in weight_forms]
    core_weights_agree()
    monkeypatch.setattr(H, "_pauli_terms", lambda obs: None)
    slow = [H._output_bras(ket, observables, table, w) for w in weight_forms]
    core_weights_agree()
    tol = 1e-5 if dtype == kcomplex64 else 1e-12
    for f, s in zip(fast, slow, strict=True):
        assert len(f) == len(s)
        for got, want in zip(f, s, strict=True):
            np.testing.assert_allclose(to_tensor(got).to_numpy(), to_tensor(want).to_numpy(), atol=tol)


# ---- the adjoint layer on small machines against a dense simulation ---------------------------------
_I2 = np.eye(2)
_PX = np.array([[0, 1], [1, 0]], complex)
_PY = np.array([[0, -1j], [1j, 0]])
_PZ = np.diag([1.0 + 0j, -1.0])


def _rot(g, t):
    return np.cos(t / 2) * np.eye(len(g)) - 1j * np.sin(t / 2) * g


def _controlled(u):
    return np.block([[_I2, np.zeros((2, 2))], [np.zeros((2, 2)), u]])


# gate class -> (wire count, its matrix of the angle; None for a fixed gate)
DENSE_GATES = {
    "RX": (1, lambda t: _rot(_PX, t)), "RY": (1, lambda t: _rot(_PY, t)), "RZ": (1, lambda t: _rot(_PZ, t)),
    "PhaseShift": (1, lambda t: np.diag([1, np.exp(1j * t)])),
    "Hadamard": (1, np.array([[1, 1], [1, -1]]) / np.sqrt(2)), "S": (1, np.diag([1, 1j])),
    "T": (1, np.diag([1, np.exp(0.25j * np.pi)])), "PauliX": (1, _PX), "PauliY": (1, _PY),
    "CNOT": (2, _controlled(_PX)), "CZ": (2, _controlled(_PZ)),
    "SWAP": (2, np.eye(4)[[0, 2, 1, 3]].astype(complex)),
    "CRX": (2, lambda t: _controlled(_rot(_PX, t))), "CRY": (2, lambda t: _controlled(_rot(_PY, t))),
    "CRZ": (2, lambda t: _controlled(_rot(_PZ, t))), "RZZ": (2, lambda t: _rot(np.kron(_PZ, _PZ), t)),
}
DENSE_OBS = {1: [{"Z0": 1.0}, {"X0": 0.7, "Y0": -0.4}], 2: [{"Z0": 1.0, "X1": 0.5}, {"Y0 Z1": -0.8}],
             3: [{"Z0 Z2": 1.0}, {"X1 Y2": 0.5, "Z1": 0.3}]}
_PAULI = {"X": _PX, "Y": _PY, "Z": _PZ}


class DenseCase(Module):
    """RY(x) encoding on every wire, then the gates `spec` ((name, wires, angle or None), ...)."""

    def __init__(self, n, dtype, spec):
        super().__init__()
        from pytavlo.nn import ModuleList

        self.qm = Corvane(n, dtype=dtype, kittering="adjoint")
        self.gates = ModuleList([
            getattr(b, name)(has_params=True, trainable=True, wires=wires, dtype=dtype, init_params=np.array([[t]]))
            if t is not None else getattr(b, name)(wires=wires, dtype=dtype) for name, wires, t in spec])
        self.meas = Orvalith(obs=DENSE_OBS[n])

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(self.qm.num_wires):
            b.ry(q_machine=self.qm, wires=w, params=x[:, [w]])
        for g in self.gates:
            g(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


def _dense_outputs(n, spec, angles, x):
    """The measured outputs [batch, 2] of the circuit with its angles `angles`, in complex128."""
    def on(psi, m, wires):
        k = len(wires)
        s = np.moveaxis(psi, [1 + w for w in wires], list(range(1, 1 + k)))
        s = np.tensordot(s, m.reshape((2,) * (2 * k)), axes=(list(range(1, 1 + k)), list(range(k, 2 * k))))
        return np.moveaxis(np.moveaxis(s, list(range(s.ndim - k, s.ndim)), list(range(1, 1 + k))),
                           list(range(1, 1 + k)), [1 + w for w in wires])

    psi = np.zeros((x.shape[0],) + (2,) * n, complex)
    psi[(slice(None),) + (0,) * n] = 1
    for w in range(n):
        psi = np.stack([on(psi[r:r + 1], _rot(_PY, x[r, w]), [w])[0] for r in range(x.shape[0])])
    it = iter(angles)
    for name, wires, t in spec:
        m = DENSE_GATES[name][1]
        psi = on(psi, m(next(it)) if t is not None else m, wires)
    out = np.zeros((x.shape[0], 2))
    for j, obs in enumerate(DENSE_OBS[n]):
        for word, c in obs.items():
            phi = psi
            for letter in word.split():
                phi = on(phi, _PAULI[letter[0]], [int(letter[1:])])
            out[:, j] += c * np.sum(psi.conj() * phi, axis=tuple(range(1, n + 1))).real
    return out


@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("dtype,tol", [(kcomplex64, 2e-4), (kcomplex128, 1e-8)])
@pytest.mark.parametrize("batch", [1, 3])
def test_adjoint_layer_matches_a_dense_simulation(n, dtype, tol, batch):
    """40 random gates on 1 to 3 wires: the outputs, the parameter gradients and the input gradients of
    a weighted sum of the outputs against a dense simulation and its central differences."""
    rng = np.random.default_rng(10 * n + batch)
    names = [k for k, (nw, _) in DENSE_GATES.items() if nw <= n]
    spec = []
    for _ in range(40):
        name = names[rng.integers(len(names))]
        nw, m = DENSE_GATES[name]
        spec.append((name, [int(w) for w in rng.permutation(n)[:nw]],
                     float(rng.uniform(-np.pi, np.pi)) if callable(m) else None))
    angles = np.array([t for _, _, t in spec if t is not None])
    x = rng.uniform(-1, 1, (batch, n))
    weight = np.array([1.0, -0.5])
    real = np.float32 if dtype == kcomplex64 else np.float64
    module = DenseCase(n, dtype, spec)
    xt = QTensor(x.astype(real), requires_grad=True)
    y = PellanceAdjoint(module)(xt)
    (y * QTensor(weight[None].astype(real))).sum().backward()

    def loss(a, xs):
        return float(np.sum(_dense_outputs(n, spec, a, xs) * weight))

    eps = 1e-6
    steps = np.eye(len(angles)) * eps
    want_params = [(loss(angles + s, x) - loss(angles - s, x)) / (2 * eps) for s in steps]
    want_x = np.zeros_like(x)
    for i in np.ndindex(x.shape):
        step = np.zeros_like(x)
        step[i] = eps
        want_x[i] = (loss(angles, x + step) - loss(angles, x - step)) / (2 * eps)
    np.testing.assert_allclose(y.to_numpy(), _dense_outputs(n, spec, angles, x), atol=tol)
    got_params = [g.params.grad.to_numpy().reshape(()) for g in module.gates if g.params is not None]
    np.testing.assert_allclose(got_params, want_params, atol=tol * 10)
    np.testing.assert_allclose(xt.grad.to_numpy(), want_x, atol=tol * 10)


@pytest.mark.parametrize("kind", ["x", "y", "z", "p"])
@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("real,cplx", [(np.float32, np.complex64), (np.float64, np.complex128)])
@pytest.mark.parametrize("rows", [1, 3])
def test_core_rotation_operator_equals_the_numpy_road(kind, dagger, real, cplx, rows):
    # the sweep's rotation matrix and angle derivative built by the core, against the NumPy road it
    # replaced (the same formulas, cast to the state's precision)
    from pytavlo import _core

    angles = np.array([[0.3], [-1.7], [2.9]][:rows], dtype=real)
    m, d = _core.tavlo._rotation_sweep_operator(QTensor(angles).data, kind, dagger)
    want_m, want_d = helmish._rotation_and_derivative(kind, angles, dagger)
    shape = (2, 2) if rows == 1 else (rows, 2, 2)
    for got, want in ((m, want_m), (d, want_d)):
        got = to_tensor(got).to_numpy()
        assert got.dtype == cplx and got.shape == shape
        np.testing.assert_allclose(got, want.astype(cplx).reshape(shape), rtol=0, atol=1e-7 if real is np.float32
                                   else 1e-15)
    # the derivative is the angle's: a central difference of the matrix
    h = 1e-6
    plus = helmish._rotation_and_derivative(kind, angles.astype(np.float64) + h, dagger)[0]
    minus = helmish._rotation_and_derivative(kind, angles.astype(np.float64) - h, dagger)[0]
    np.testing.assert_allclose(to_tensor(d).to_numpy().reshape(-1, 2, 2), (plus - minus) / (2 * h), atol=1e-5)


def test_core_rotation_operator_refuses_bad_angles():
    from pytavlo import _core

    with pytest.raises(TypeError, match="float32 or float64"):
        _core.tavlo._rotation_sweep_operator(QTensor(np.array([[1]], dtype=np.int64)).data, "y", False)
    with pytest.raises(ValueError, match="unknown rotation kind"):
        _core.tavlo._rotation_sweep_operator(QTensor(np.array([[0.1]])).data, "q", False)
    with pytest.raises(ValueError, match="no angle"):
        _core.tavlo._rotation_sweep_operator(QTensor(np.zeros((0, 1))).data, "x", False)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("batch", [1, 3])
def test_weight_gradients_keep_the_weights_dtype_and_shape(dtype, batch):
    # weights of one angle ([1, 1]) and of several (U3's [1, 3]) in one circuit: each gradient is a
    # tensor of its own, in the weight's dtype and shape, holding its own columns' batch sums
    real = np.float32 if dtype == kcomplex64 else np.float64
    x = np.random.default_rng(batch).uniform(size=(batch, 2)).astype(real)
    m = Circuit("adjoint", dtype, seed=0, depth=12)
    PellanceAdjoint(m)(QTensor(x)).sum().backward()
    ref = Circuit("", dtype, seed=0, depth=12)
    ref(QTensor(x)).sum().backward()
    params = list(m.parameters())
    assert {tuple(p.shape) for p in params} == {(1, 1), (1, 3)}
    for p, r in zip(params, ref.parameters(), strict=True):
        assert p.grad.dtype == p.dtype and tuple(p.grad.shape) == tuple(p.shape)
        np.testing.assert_allclose(p.grad.to_numpy(), r.grad.to_numpy(), atol=1e-4 if dtype == kcomplex64 else 1e-9)
    before = [p.grad.to_numpy().copy() for p in params]
    params[0].grad.fill_(7.0)
    for p, old in zip(params[1:], before[1:], strict=True):
        np.testing.assert_array_equal(p.grad.to_numpy(), old)


def _copied_obs():
    return [dict(o) for o in OBS]


def _change_coefficient(obs):
    obs[0]["Z0"] = -0.25


def _add_word(obs):
    obs[1]["X2"] = 1.5


def _drop_word(obs):
    del obs[0]["X1 Y2"]


def _add_output(obs):
    obs.append({"Y0 X3": 0.3})


def _same_value_as_int(obs):
    obs[1]["Y3"] = -2


@pytest.mark.parametrize("change", [_change_coefficient, _add_word, _drop_word, _add_output, _same_value_as_int])
def test_the_measurement_follows_its_observables_changed_in_place(change):
    """A measurement keeps its parsed Pauli sums between steps: a change made to `obs` in place after
    a step is measured and differentiated at the next, as a new measurement of the changed sums is."""
    import copy

    x = np.random.default_rng(3).uniform(-1, 1, (2, 3))
    m = Circuit("adjoint", kcomplex128, 5, obs=_copied_obs())
    layer = PellanceAdjoint(m)
    layer(QTensor(x)).sum().backward()
    change(m.meas.obs)
    twin = copy.deepcopy(layer)  # the kept form goes with the copy
    for mod, lay in ((m, layer), (twin.vqc_module, twin)):
        for p in mod.parameters():
            p.zero_grad()
        xt = QTensor(x, requires_grad=True)
        y = lay(xt)
        (y * QTensor(np.arange(1.0, y.shape[1] + 1))).sum().backward()
        obs = _copied_obs()
        change(obs)
        ref = Circuit("", kcomplex128, 5, obs=obs)
        xr = QTensor(x, requires_grad=True)
        yr = ref(xr)
        (yr * QTensor(np.arange(1.0, yr.shape[1] + 1))).sum().backward()
        np.testing.assert_allclose(y.to_numpy(), yr.to_numpy(), atol=1e-12)
        for a, r in zip(_grads(mod) + [xt.grad.to_numpy()], _grads(ref) + [xr.grad.to_numpy()], strict=True):
            np.testing.assert_allclose(a, r, atol=1e-10)


def _set(index, key, value):
    def change(obs):
        if key is None:
            obs[index] = value
        else:
            obs[index][key] = value
    return change


@pytest.mark.parametrize("change,match", [
    (_set(0, "Z0", True), "must be a finite real number"),  # values equal to the kept ones
    (_set(0, "X1 Y2", np.bool_(False)), "must be a finite real number"),
    (_set(0, "Z0", complex(1.0, 0.0)), "must be a finite real number"),
    (_set(0, "Z0", float("nan")), "must be a finite real number"),
    (_set(0, None, QTensor(np.ones(2))), "must hold Pauli-sum dictionaries"),
])
def test_observables_changed_after_a_step_are_refused_as_at_the_first(change, match):
    m = Circuit("adjoint", kcomplex128, 5, obs=[{"Z0": 1.0, "X1 Y2": 0.0}])
    layer = PellanceAdjoint(m)
    x = QTensor(np.full((1, 3), 0.4))
    layer(x).sum().backward()
    change(m.meas.obs)
    with pytest.raises(ValueError, match=match):
        layer(x)


def test_two_measurements_of_one_run_are_both_differentiated():
    class Two(Module):
        def __init__(self, kittering):
            super().__init__()
            self.qm = Corvane(3, dtype=kcomplex128, kittering=kittering)
            self.m0 = Orvalith(obs=[{"Z0": 1.0}, {"X1 Z2": 0.5}])
            self.m1 = Orvalith(obs={"Y2": -1.0, "Z0 Z1": 2.0})

        def forward(self, x):
            from pytavlo.tensor import tensor

            self.qm.reset_states(x.shape[0])
            for w in range(3):
                b.ry(self.qm, w, x[:, [w]])
                b.rx(self.qm, w, x[:, [2 - w]])
            b.cnot(self.qm, [0, 2])
            return tensor.cat([self.m0(q_machine=self.qm), self.m1(q_machine=self.qm)], 1)

    x = np.random.default_rng(4).uniform(-1, 1, (2, 3))
    got = []
    for model in (PellanceAdjoint(Two("adjoint")), Two("")):
        for _ in range(2):  # the second step measures with the kept forms
            xt = QTensor(x, requires_grad=True)
            y = model(xt)
            (y * QTensor(np.array([1.0, -2.0, 0.5]))).sum().backward()
        got.append((y.to_numpy(), xt.grad.to_numpy()))
    np.testing.assert_allclose(got[0][0], got[1][0], atol=1e-12)
    np.testing.assert_allclose(got[0][1], got[1][1], atol=1e-10)


@pytest.mark.parametrize("n,batch,dtype", [(4, 3, kcomplex64), (4, 1, kcomplex128), (8, 2, kcomplex64),
                                           (13, 2, kcomplex128)])
def test_one_core_call_vjp_has_the_bits_of_its_three_calls(n, batch, dtype):
    """`_adjoint_vjp` (bra, sweep and column gradients in one call, without the interpreter lock on
    large states) gives the bits of `_pauli_weighted_sum`, `adjoint_jacobian` and
    `_adjoint_column_grads` called one after the other, and leaves the measured state as it was; of
    the measurement's prepared sums (whose words, tables and signs the bra takes as they are) the
    bits of their lists."""
    from pytavlo import _core

    tv = _core.tavlo
    m = Circuit("adjoint", dtype, 7, n=n, depth=12)
    layer = PellanceAdjoint(m)
    x = np.random.default_rng(n).uniform(-1, 1, (batch, 3))
    layer(QTensor(x.astype(np.float32 if dtype == kcomplex64 else np.float64), requires_grad=True))
    plan = layer.__dict__["_jac"]
    entries = [(tuple(e["uses"]), e["input_or_w"] == "input", e["value"].data) for e in layer.params_dict.values()
               if e["value"].data.requires_grad]
    weights = QTensor(np.random.default_rng(1).uniform(-2, 2, (batch, len(OBS)))).data
    ket = plan.ket.data
    before = np.asarray(plan.ket.to_numpy()).copy()
    paulis = plan.pauli_terms()
    bra = tv._pauli_weighted_sum(ket, *paulis, weights)
    per = tv.adjoint_jacobian(ket, [bra], plan.sweep, plan.n_cols)
    grads = tv._adjoint_column_grads(per, entries)
    per2, grads2 = tv._adjoint_vjp(ket, *paulis, weights, plan.sweep, plan.n_cols, entries)
    assert plan.sums is not None
    per4, grads4 = tv._adjoint_vjp(ket, plan.sums, weights, plan.sweep, plan.n_cols, entries)
    for got, got_grads in ((per2, grads2), (per4, grads4)):
        np.testing.assert_array_equal(np.asarray(got), np.asarray(per))
        assert len(got_grads) == len(grads) == len(entries)
        for a, r in zip(got_grads, grads, strict=True):
            np.testing.assert_array_equal(np.asarray(a), np.asarray(r))
    np.testing.assert_array_equal(np.asarray(plan.ket.to_numpy()), before)
    # an entry the core does not take (a complex tensor): the per-sample gradients alone
    odd = [([(0, 1)], True, QTensor(np.zeros((batch, 1), np.complex64)).data)]
    per3, none = tv._adjoint_vjp(ket, *paulis, weights, plan.sweep, plan.n_cols, odd)
    assert none is None
    np.testing.assert_array_equal(np.asarray(per3), np.asarray(per))


# ---- identity terms of a Pauli sum: measured with the other terms in one core call -----------------------
H_WITH_IDENTITY = [{"I0": -0.8, "Z0": 0.4, "X1 Y2": 0.3, "I1 I3": 0.2}, {"Y3": -1.0, "I2": 0.5, "Z0 Z1 Z2 Z3": 0.7}]


@pytest.mark.parametrize("dtype,tol", [(kcomplex64, 2e-5), (kcomplex128, 1e-12)])
@pytest.mark.parametrize("kittering", ["", "adjoint"])
def test_identity_terms_in_one_core_call_equal_the_term_by_term_road(monkeypatch, dtype, tol, kittering):
    from pytavlo.qnn.vqc.common.vantorel import orvalith

    def run():
        m = Circuit(kittering, dtype, 3, obs=H_WITH_IDENTITY)
        model = PellanceAdjoint(m) if kittering else m
        x = QTensor(np.linspace(0.1, 0.9, 8).reshape(2, 4), requires_grad=True)
        y = model(x)
        (y * QTensor(np.array([[0.6, -1.3]]))).sum().backward()
        return y.to_numpy(), _grads(m) + [x.grad.to_numpy()]

    calls = []
    kernel = orvalith._tavlo_ad

    class Counting:
        def __getattr__(self, name):
            return getattr(kernel, name)

        def expval_pauli_sums(self, *args):
            calls.append(len(args[1]))
            return kernel.expval_pauli_sums(*args)

    monkeypatch.setattr(orvalith, "_tavlo_ad", Counting())
    y1, g1 = run()
    assert calls == [7]  # every term of both sums, the identities too, in one call
    monkeypatch.setattr(orvalith, "_term_lists", lambda sums: False)  # the term-by-term road
    y0, g0 = run()
    np.testing.assert_allclose(y1, y0, atol=tol)
    for a, c in zip(g1, g0, strict=True):
        np.testing.assert_allclose(a, c, atol=tol)


def test_an_identity_term_is_its_coefficient_times_the_squared_norm():
    from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith as Measure

    qm = Corvane(2, dtype=kcomplex128)
    qm.reset_states(2)
    state = np.array([[1.0, 1.0j, 0.5, 0.0], [0.0, 2.0, 0.0, 0.0]], dtype=np.complex128)
    qm.set_states(QTensor(state.reshape(2, 2, 2)))
    got = Measure(obs={"I0": 0.5, "I0 I1": 0.25, "Z1": 1.0})(q_machine=qm).to_numpy()
    norms = (np.abs(state) ** 2).sum(1)
    z1 = (np.abs(state) ** 2 * np.array([1, -1, 1, -1])).sum(1)
    np.testing.assert_allclose(got[:, 0], 0.75 * norms + z1, atol=1e-12)


class Tied(Module):
    """One parameter feeding several gates in one forward, in the ways a researcher ties weights: one
    gate module called twice and another module given its parameter; one vector through gate
    functions as itself, its negative, a product and overlapping slices of three angles."""

    def __init__(self, kittering, form):
        super().__init__()
        self.qm = Corvane(3, dtype=kcomplex128, kittering=kittering)
        self.form = form
        self.ry = b.RY(has_params=True, trainable=True, init_params=0.4, wires=0, dtype=kcomplex128)
        self.crx = b.CRX(has_params=True, trainable=True, init_params=0.0, wires=[0, 2], dtype=kcomplex128)
        self.crx.params = self.ry.params
        self.w = Parameter((4,), dtype=kfloat64)
        self.w.copy_value_from(np.array([0.3, -0.7, 1.1, 0.45]))
        self.meas = Orvalith(obs={"Z0 X1": 1.0, "Y2": 0.5, "X0 Z2": -0.3})

    def forward(self, x):
        qm, w = self.qm, self.w
        qm.reset_states(x.shape[0])
        b.ry(qm, 1, x[:, 0])
        if self.form == "modules":
            self.ry(q_machine=qm)
            b.cnot(qm, [0, 1])
            self.crx(q_machine=qm)
            self.ry(q_machine=qm)
        else:
            b.rx(qm, 0, w[0])
            b.cry(qm, [0, 1], -w[0])
            b.rz(qm, 1, w[1] * w[2])
            b.cnot(qm, [1, 2])
            b.u3(qm, 2, w[0:3].reshape([1, 3]))
            b.u3(qm, 0, w[1:4].reshape([1, 3]))
            b.rzz(qm, [2, 0], w[3] + w[0])
        return self.meas(q_machine=qm)


@pytest.mark.parametrize("form", ["modules", "functions"])
@pytest.mark.parametrize("kittering", ["adjoint", ""])
def test_a_parameter_feeding_several_gates_gets_every_use(kittering, form):
    """Every use of a tied parameter adds into its gradient, on both gradient roads, as central
    differences of the same circuit give it."""
    m = Tied(kittering, form)
    run = PellanceAdjoint(m) if kittering else m
    x = QTensor(np.array([[0.3], [-1.2]]), dtype=kfloat64)
    tied = [m.ry.params] if form == "modules" else [m.w]
    check_module_grad(lambda: run(x), tied, eps=1e-6, rtol=1e-6, atol=1e-8)
