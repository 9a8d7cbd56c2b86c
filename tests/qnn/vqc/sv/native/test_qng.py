"""Quantum natural gradient: the metric tensor in closed form, the step, and the forward decorator."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex128, kfloat64
from pytavlo.nn import Module, Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith, vqc_amplitude_embedding
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.common.circuit_dag import CircuitGraph
from pytavlo.qnn.vqc.sv.native.qng import QNG, _calculate_metric_tensor, wrapper_calculate_qng
from pytavlo.tensor import QTensor


class TwoLayer(Module):
    """RX(a) on wire 0, then RY(b) on wire 0 and RZ(c) on wire 1 after a Hadamard (second layer)."""

    def __init__(self, a, bb, c, trainable=(True, True, True), raise_in_forward=False):
        super().__init__()
        self.qm = Corvane(2, dtype=kcomplex128)
        self.rx = b.RX(has_params=True, trainable=trainable[0], wires=0, init_params=a, dtype=kcomplex128)
        self.ry = b.RY(has_params=True, trainable=trainable[1], wires=0, init_params=bb, dtype=kcomplex128)
        self.rz = b.RZ(has_params=True, trainable=trainable[2], wires=1, init_params=c, dtype=kcomplex128)
        self.meas = Orvalith(obs={"Z0": 1.0, "X1": 0.5})
        self.raise_in_forward = raise_in_forward

    @wrapper_calculate_qng
    def forward(self, x=None):
        self.qm.reset_states(1)
        self.rx(q_machine=self.qm)
        b.hadamard(q_machine=self.qm, wires=1)
        self.ry(q_machine=self.qm)
        self.rz(q_machine=self.qm)
        if self.raise_in_forward:
            raise RuntimeError("boom")
        return self.meas(q_machine=self.qm)


def test_metric_tensor_in_closed_form():
    a, bb, c = 0.7, -0.4, 1.1
    m = TwoLayer(a, bb, c)
    m(None)
    leaves, mt = _calculate_metric_tensor(m)
    # layer 1: RX on |0> and RZ after H (Var(X/2) = Var(Z/2) = 1/4); layer 2: RY after RX(a),
    # Var(Y/2) = cos^2(a) / 4. The leaves come in layer order: rx, rz, ry.
    want = np.diag([0.25, 0.25, 0.25 * np.cos(a) ** 2])
    np.testing.assert_allclose(mt.to_numpy(), want, atol=1e-12)
    assert [t.data.data_ptr() for t in leaves.values()] == [p.data.data_ptr() for p in (m.rx.params, m.rz.params,
                                                                                 m.ry.params)]


def test_qng_step_moves_along_the_inverse_metric():
    a, bb, c = 0.7, -0.4, 1.1
    ref = TwoLayer(a, bb, c)
    y = ref(None)
    y.backward()
    grad = np.array([p.grad.to_numpy().item() for p in (ref.rx.params, ref.ry.params, ref.rz.params)])
    m = TwoLayer(a, bb, c)
    opt = QNG(m, stepsize=0.1)
    opt.step(None)
    got = np.array([p.to_numpy().item() for p in (m.rx.params, m.ry.params, m.rz.params)])
    metric = np.array([0.25, 0.25 * np.cos(a) ** 2, 0.25])
    np.testing.assert_allclose(got, np.array([a, bb, c]) - 0.1 * grad / metric, atol=1e-10)


def test_a_stepsize_set_between_steps_drives_the_next_step():
    """`stepsize` was a plain field read only at construction: a schedule that lowered it kept the
    first rate (here a step of rate 0 still moved the angles by 0.1 times the natural gradient)."""
    a, bb, c = 0.7, -0.4, 1.1
    m = TwoLayer(a, bb, c)
    opt = QNG(m, stepsize=0.1)
    start = np.array([p.to_numpy().item() for p in (m.rx.params, m.ry.params, m.rz.params)])
    opt.stepsize = 0.0
    assert opt.stepsize == 0.0 and opt.opt.param_groups[0]["lr"] == 0.0
    opt.step(None)
    got = np.array([p.to_numpy().item() for p in (m.rx.params, m.ry.params, m.rz.params)])
    np.testing.assert_array_equal(got, start)
    with pytest.raises(ValueError):
        opt.stepsize = -1.0


class FromTwoLeaves(Module):
    """Angles on three wires from |0> (one layer: each angle's variance is 1/4, no covariance), made
    from the weights `a` and `c` [1, 1] and the numbers `x` by `angles(a, c, x)`."""

    def __init__(self, angles, x=(0.4, -1.3, 0.9)):
        super().__init__()
        self.qm = Corvane(3, dtype=kcomplex128)
        self.a = Parameter([1, 1], dtype=kfloat64)
        self.a.init_from_tensor(QTensor(np.array([[0.3]]), dtype=kfloat64))
        self.c = Parameter([1, 1], dtype=kfloat64)
        self.c.init_from_tensor(QTensor(np.array([[0.5]]), dtype=kfloat64))
        self.angles, self.x = angles, x
        self.meas = Orvalith(obs={"Z0 Z1": 0.7, "Y2": 0.4, "Z1": -0.3})

    @wrapper_calculate_qng
    def forward(self, x=None):
        self.qm.reset_states(1)
        for wire, (gate, angle) in enumerate(zip((b.ry, b.rx, b.ry), self.angles(self.a, self.c, self.x), strict=True)):
            gate(self.qm, wire, angle)
        return self.meas(q_machine=self.qm)


# (angles of a and c; d angle / d (a, c) per wire at a = 0.3, c = 0.5, x = (0.4, -1.3, 0.9))
TWO_LEAF_CASES = {
    "a sum of both": (lambda a, c, x: (a, a + c, c), [[1, 0], [1, 1], [0, 1]]),
    "the other order": (lambda a, c, x: (c + a, a * 2.0, c), [[1, 1], [2, 0], [0, 1]]),
    "weight times data plus bias": (lambda a, c, x: [a * v + c for v in x], [[0.4, 1], [-1.3, 1], [0.9, 1]]),
    "one leaf twice in an angle": (lambda a, c, x: (a * a, c, a - c), [[0.6, 0], [0, 1], [1, -1]]),
}


@pytest.mark.parametrize("case", list(TWO_LEAF_CASES))
def test_an_angle_made_from_several_leaves_has_a_metric_column_for_each(case):
    angles, jac = TWO_LEAF_CASES[case]
    jac = np.array(jac, dtype=float)
    m = FromTwoLeaves(angles)
    m(None)
    leaves, mt = _calculate_metric_tensor(m)
    assert sorted(t.data.data_ptr() for t in leaves.values()) == sorted(p.data.data_ptr() for p in (m.a, m.c))
    order = [0 if t.data.data_ptr() == m.a.data.data_ptr() else 1 for t in leaves.values()]
    want = 0.25 * jac.T @ jac
    np.testing.assert_allclose(mt.to_numpy(), want[np.ix_(order, order)], atol=1e-12)
    # the step solves against that metric
    ref = FromTwoLeaves(angles)
    ref(None).backward()
    grad = np.array([ref.a.grad.to_numpy().item(), ref.c.grad.to_numpy().item()])
    opt = QNG(m, stepsize=0.1)
    m.zero_grad()
    opt.step(None)
    got = np.array([m.a.to_numpy().item(), m.c.to_numpy().item()])
    np.testing.assert_allclose(got, np.array([0.3, 0.5]) - 0.1 * np.linalg.solve(want, grad), atol=1e-10)


class FromInput(Module):
    """The input written into the states (no gate record holds it), then RY(a) on wire 0 and RX(c) on
    wire 1 (one layer), a CNOT and RY(e) on wire 1 (a second layer)."""

    def __init__(self, start, a=0.4, c=-0.9, e=0.6):
        super().__init__()
        self.qm = Corvane(2, dtype=kcomplex128)
        self.gates = [b.RY(has_params=True, trainable=True, init_params=a, wires=0, dtype=kcomplex128),
                      b.RX(has_params=True, trainable=True, init_params=c, wires=1, dtype=kcomplex128),
                      b.CNOT(wires=[0, 1]),
                      b.RY(has_params=True, trainable=True, init_params=e, wires=1, dtype=kcomplex128)]
        for k, g in enumerate(self.gates):
            setattr(self, "g%d" % k, g)
        self.start = start
        self.meas = Orvalith(obs={"Z0 X1": 1.0})

    @wrapper_calculate_qng
    def forward(self, x=None):
        self.qm.reset_states(1)
        if self.start == "gates, then amplitude embedding":
            # gates before the embedding act on states it replaces
            self.gates[0](q_machine=self.qm)
            self.gates[2](q_machine=self.qm)
        if self.start.endswith("amplitude embedding"):
            vqc_amplitude_embedding(x, self.qm)
        else:
            amplitudes = x.to_numpy() / np.linalg.norm(x.to_numpy())
            self.qm.set_states(QTensor(amplitudes.reshape(1, 2, 2).astype(np.complex128)))
        for g in self.gates:
            g(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


def _quarter_variance(op, psi):
    return 0.25 * (np.vdot(psi, op @ op @ psi).real - np.vdot(psi, op @ psi).real ** 2)


@pytest.mark.parametrize("start", ["amplitude embedding", "set_states", "gates, then amplitude embedding"])
def test_the_metric_is_taken_at_the_state_the_run_started_from(start):
    amplitudes = np.array([0.8, 0.5, 0.1, 0.3])
    m = FromInput(start)
    m(QTensor(amplitudes.reshape(1, 4)))
    leaves, mt = _calculate_metric_tensor(m)
    # by dense matrices: the first layer's variances at the input state (its covariance vanishes for
    # real amplitudes), the second layer's after the first layer and the CNOT
    x, y, i2 = np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.eye(2)
    psi = amplitudes / np.linalg.norm(amplitudes)

    def ry(t):
        return np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]])

    def rx(t):
        return np.array([[np.cos(t / 2), -1j * np.sin(t / 2)], [-1j * np.sin(t / 2), np.cos(t / 2)]])

    cnot = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
    after = cnot @ np.kron(ry(0.4), rx(-0.9)) @ psi
    want = np.diag([_quarter_variance(np.kron(y, i2), psi), _quarter_variance(np.kron(i2, x), psi),
                    _quarter_variance(np.kron(i2, y), after)])
    assert want[1, 1] < 0.1  # far from the 1/4 of a run from |00>
    np.testing.assert_allclose(mt.to_numpy(), want, atol=1e-12)


class ZOnZero(Module):
    def __init__(self):
        super().__init__()
        self.qm = Corvane(1, dtype=kcomplex128)
        self.rz = b.RZ(has_params=True, trainable=True, wires=0, init_params=0.3, dtype=kcomplex128)
        self.meas = Orvalith(obs={"X0": 1.0})

    @wrapper_calculate_qng
    def forward(self, x=None):
        self.qm.reset_states(1)
        self.rz(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


def test_singular_metric_is_reported():
    m = ZOnZero()  # RZ on |0> has no variance: the metric is exactly 0
    with pytest.raises(np.linalg.LinAlgError, match="singular"):
        QNG(m, stepsize=0.1).step(None)


def test_layer_without_trainable_op_is_left_out():
    m = TwoLayer(0.7, -0.4, 1.1, trainable=(False, True, True))
    m(None)
    leaves, mt = _calculate_metric_tensor(m)
    # RX is not differentiated: its record keeps a zero row, the metric covers rz and ry only
    np.testing.assert_allclose(mt.to_numpy(), np.diag([0.25, 0.25 * np.cos(0.7) ** 2]), atol=1e-12)


def test_decorator_restores_switches_also_on_error():
    m = TwoLayer(0.1, 0.2, 0.3, raise_in_forward=True)
    with pytest.raises(RuntimeError):
        m(None)
    assert not m.qm.get_save_op_history_flag() and not m.qm.get_enable_decompose()


def test_circuit_graph_layers():
    m = TwoLayer(0.1, 0.2, 0.3)
    m(None)
    layers = list(CircuitGraph(m.qm.op_history, [0, 1], m.qm.train_params_indices).iterate_parametrized_layers())
    assert [[r["name"] for r in layer[1]] for layer in layers] == [["rx", "rz"], ["ry"]]
    assert [r["name"] for r in layers[0][0]] == ["hadamard"]
    assert [r["name"] for r in layers[1][0]] == ["rx"]
    assert [layer[2] for layer in layers] == [[0, 2], [1]]


def test_parameter_map_keeps_record_order_and_clears_old_gradients():
    from pytavlo.qnn.vqc.sv.native.qng import create_map_for_metric_tensor_reduce

    a = QTensor(np.array([[0.5]]), requires_grad=True)
    c = QTensor(np.array([[0.2]]), requires_grad=True)
    (a * 7.0).sum().backward()  # a stale gradient on a leaf
    records = [{"params_with_autograd": a * 2.0}, {"params_with_autograd": c * 3.0},
               {"params_with_autograd": a * 5.0}, {"params_with_autograd": QTensor(np.array([[1.0]]))}]
    m, leaves = create_map_for_metric_tensor_reduce([records[:2], records[2], records[3]])
    np.testing.assert_allclose(m.to_numpy(), [[2.0, 0.0], [0.0, 3.0], [5.0, 0.0], [0.0, 0.0]])
    assert len(leaves) == 2


def test_qng_refuses_models_without_parameters_and_batches():
    class Empty(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(1)

    with pytest.raises(ValueError, match="no paramters"):
        QNG(Empty())
    with pytest.raises(AssertionError, match="X should be"):
        QNG(TwoLayer(0.1, 0.2, 0.3)).step(QTensor(np.zeros([2, 2])))


def test_qng_refuses_the_torch_backend_when_it_is_made():
    # its metric tensor reads the native tensors' values: under the torch backend a step failed halfway
    # with an AttributeError, after the model had run
    pytest.importorskip("torch")
    from pytavlo.backends import set_backend

    set_backend("torch")
    try:
        m = TwoLayer(0.7, -0.4, 1.1)
        with pytest.raises(RuntimeError, match="QNG runs under the native backend only, and the current backend is "
                           "'torch'"):
            QNG(m, stepsize=0.1)
    finally:
        set_backend("pytavlo-ad")
    m = TwoLayer(0.7, -0.4, 1.1)  # made again under the native backend, the optimizer steps
    QNG(m, stepsize=0.1).step(None)
    assert m.rx.params.to_numpy().item() != 0.7


class Layered(Module):
    """Two layers of one-wire rotations on 12 wires with a CNOT chain between: blocks of 12 angles over
    4096 probabilities, which NumPy's BLAS would share among its threads."""

    def __init__(self, n=12):
        super().__init__()
        self.n = n
        self.qm = Corvane(n, dtype=kcomplex128)
        self.first = [b.RY(has_params=True, trainable=True, wires=q, init_params=0.2 + 0.1 * q, dtype=kcomplex128)
                      for q in range(n)]
        self.second = [b.RX(has_params=True, trainable=True, wires=q, init_params=0.05 * q - 0.1, dtype=kcomplex128)
                       for q in range(n)]
        for i, gate in enumerate(self.first + self.second):
            setattr(self, f"gate{i}", gate)
        self.meas = Orvalith(obs={"Z0 Z1": 1.0, "X5": 0.4, "Y7 Z8": -0.3})

    @wrapper_calculate_qng
    def forward(self, x=None):
        self.qm.reset_states(1)
        for gate in self.first:
            gate(q_machine=self.qm)
        for q in range(self.n - 1):
            b.cnot(q_machine=self.qm, wires=[q, q + 1])
        for gate in self.second:
            gate(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


def road_qng_steps():
    return _two_steps(Layered())


class SharedAngles(Module):
    """Twelve layers of one-wire rotations on 10 wires with a CNOT chain after each, every angle an entry
    of one parameter of 120: the metric over the parameter is full, 120 x 120, where NumPy's solver
    shares its factorisation among its BLAS's threads."""

    def __init__(self, n=10, layers=12):
        super().__init__()
        self.n, self.layers = n, layers
        self.qm = Corvane(n, dtype=kcomplex128)
        self.w = Parameter((layers * n,), dtype=kfloat64)
        self.w.copy_value_from(QTensor(np.linspace(-0.6, 0.9, layers * n), dtype=kfloat64))
        self.meas = Orvalith(obs={"Z0 Z1": 1.0, "X5": 0.4, "Y7 Z8": -0.3})

    @wrapper_calculate_qng
    def forward(self, x=None):
        self.qm.reset_states(1)
        for layer in range(self.layers):
            for q in range(self.n):
                (b.ry if layer % 2 else b.rx)(q_machine=self.qm, wires=q, params=self.w[layer * self.n + q])
            for q in range(self.n - 1):
                b.cnot(q_machine=self.qm, wires=[q, q + 1])
        return self.meas(q_machine=self.qm)


def _two_steps(m):
    opt = QNG(m, stepsize=0.1)
    out = []
    for _ in range(2):
        m.zero_grad()
        out.append(opt.step(None).to_numpy())
    return out + [p.to_numpy() for p in m.parameters()]


def road_qng_full_metric():
    return _two_steps(SharedAngles())


def test_qng_steps_have_the_same_bits_under_every_thread_setting():
    from tests import samebits

    roads = {"two QNG steps, 12 qubits": road_qng_steps, "two QNG steps over a full metric of 120 angles":
             road_qng_full_metric}
    bits = samebits.run(__file__, roads)
    for road in roads:
        bits.check(road, parallel=False)


def test_a_qng_step_over_a_full_metric_keeps_its_bits_under_more_blas_threads_than_cores():
    # the children of the test above reach no more BLAS threads than the machine's cores, and on two
    # NumPy's solver of this metric gives the bits of one thread; eight of them give others
    from threadpoolctl import threadpool_limits

    def bits():
        return [np.ascontiguousarray(a).tobytes() for a in road_qng_full_metric()]

    with threadpool_limits(1):
        one = bits()
    with threadpool_limits(8):
        eight = bits()
    assert one == eight
