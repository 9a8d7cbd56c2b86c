"""The layer over user Cirq circuits, on real Cirq circuits and Cirq's simulator."""
import numpy as np
import pytest

cirq = pytest.importorskip("cirq")
import sympy  # noqa: E402

from pytavlo import _core  # noqa: E402
from pytavlo.dtype import kfloat32, kfloat64  # noqa: E402
from pytavlo.qnn.utils import dunwhistle as Dw  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402
from pytavlo.utils.utils import bind_cirq_symbol, get_circuit_symbols, merge_cirq_paramsolver  # noqa: E402
from tests.gradcheck import check_grad  # noqa: E402

CoreTensor = _core.Tensor

Q0, Q1 = cirq.LineQubit.range(2)
X0, X1, P1, P2, P3 = sympy.symbols("x0 x1 p1 p2 p3")


def make_circuit():
    return cirq.Circuit(
        cirq.rx(X0)(Q0), cirq.rx(X1)(Q1),
        cirq.ry(P1)(Q0), cirq.CNOT(Q0, Q1), cirq.rz(P2)(Q1), cirq.ry(P3)(Q1),
    )


class CirqCircuit:
    """A user object: run returns <Z0> and <Z1> from Cirq's simulator."""

    def __init__(self):
        self._circuit = make_circuit()
        self.simulator = cirq.Simulator(dtype=np.complex128)
        self.observables = [cirq.Z(Q0), cirq.Z(Q1)]

    def run(self, resolver, x):
        evs = self.simulator.simulate_expectation_values(self._circuit, self.observables, param_resolver=resolver)
        return np.real(np.array(evs))


def reference(x, w):
    resolved = cirq.resolve_parameters(make_circuit(), {"x0": x[0], "x1": x[1], "p1": w[0], "p2": w[1], "p3": w[2]})
    psi = cirq.final_state_vector(resolved, qubit_order=[Q0, Q1], dtype=np.complex128)
    p = np.abs(psi) ** 2  # index = 2 * bit(q0) + bit(q1)
    return np.array([p[0] + p[1] - p[2] - p[3], p[0] - p[1] + p[2] - p[3]])


def test_symbols_split_and_order():
    a, b, c = sympy.symbols("p10 p2 theta")
    circuit = cirq.Circuit(cirq.rx(a)(Q0), cirq.ry(b)(Q0), cirq.rz(c)(Q1), cirq.rx(sympy.Symbol("x10"))(Q1),
                           cirq.rx(sympy.Symbol("x2"))(Q0))
    weights, inputs = get_circuit_symbols(circuit)
    assert [str(s) for s in weights] == ["p2", "p10", "theta"]
    assert [str(s) for s in inputs] == ["x2", "x10"]
    binding = bind_cirq_symbol(np.array([[0.5, 1.5]]), inputs)
    resolver = merge_cirq_paramsolver(bind_cirq_symbol(np.array([1.0, 2.0, 3.0]), weights), binding)
    assert resolver.value_of(sympy.Symbol("x10")) == 1.5 and resolver.value_of(b) == 1.0
    assert bind_cirq_symbol(None, weights) == {}
    with pytest.raises(ValueError, match="got 1 values for 2 circuit symbols"):
        bind_cirq_symbol(np.array([1.0]), inputs)


def layer_with(weights):
    layer = Dw.Dunwhistle(CirqCircuit(), 3)
    layer.m_para.data = CoreTensor(np.asarray(weights, dtype=np.float32))
    layer.m_para.requires_grad = True
    return layer


def test_forward_matches_cirq(rng):
    layer = Dw.Dunwhistle(CirqCircuit(), 3)
    w = np.array(layer.m_para.to_numpy(), dtype=np.float64)
    xs = rng.uniform(-1, 1, (3, 2))
    out = layer(QTensor(xs, dtype=kfloat64))
    assert out.shape == [3, 2] and out.dtype == kfloat64
    np.testing.assert_allclose(out.to_numpy(), [reference(x, w) for x in xs], atol=1e-10)
    single = layer(QTensor(xs[1], dtype=kfloat32))
    assert single.shape == [1, 2] and single.dtype == kfloat32
    np.testing.assert_allclose(single.to_numpy()[0], reference(xs[1], w), atol=1e-5)


@pytest.mark.parametrize("shape", [(2,), (1, 2), (3, 2)])
def test_weight_gradient_matches_finite_differences(rng, shape):
    layer = Dw.Dunwhistle(CirqCircuit(), 3)
    xc = CoreTensor(rng.uniform(-1, 1, shape))
    check_grad(lambda wc: Dw.cirqFun.apply(xc, wc, layer), [rng.uniform(0, 2 * np.pi, 3)], atol=1e-7)


def test_training_step_reaches_the_weights(rng):
    layer = layer_with([0.3, 0.7, 1.1])
    out = layer(QTensor(rng.uniform(-1, 1, (2, 2))))
    (out * 2.0).sum().backward()
    g = layer.m_para.grad
    assert g.shape == [3] and g.dtype == kfloat32  # the weights' type, not the core's float64 default
    assert np.all(np.isfinite(g.to_numpy())) and np.any(g.to_numpy() != 0)


class Recorder:
    """A user object over a real circuit that records the resolved values of each call."""

    def __init__(self):
        self._circuit = cirq.Circuit(cirq.rx(sympy.Symbol("x0"))(Q0), cirq.ry(P1)(Q0), cirq.ry(P2)(Q0))
        self.calls = []

    def run(self, resolver, x):
        vals = {k: resolver.value_of(sympy.Symbol(k)) for k in ("x0", "p1", "p2")}
        self.calls.append((vals, np.array(x)))
        return np.array([vals["p1"] + 2 * vals["p2"]])


def test_call_order_and_count():
    rec = Recorder()
    layer = Dw.Dunwhistle(rec, 2)
    layer.m_para.data = CoreTensor(np.array([0.25, 0.5], dtype=np.float32))
    layer.m_para.requires_grad = True
    out = layer(QTensor(np.array([0.75])))
    assert len(rec.calls) == 1 and rec.calls[0][0]["x0"] == 0.75
    rec.calls.clear()
    out.backward(QTensor(np.ones((1, 1))))
    shifts = [(c[0]["p1"] - 0.25, c[0]["p2"] - 0.5) for c in rec.calls]
    h = np.pi / 2
    np.testing.assert_allclose(shifts, [(h, 0), (-h, 0), (0, h), (0, -h)], atol=1e-6)
    assert all(c[0]["x0"] == 0.75 for c in rec.calls)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), [np.pi / 2, np.pi], rtol=1e-6)  # (f(+)-f(-))/2


def test_errors():
    rec = Recorder()
    layer = Dw.Dunwhistle(rec, 2)
    with pytest.raises(ValueError,
                       match="^ input for pellance should be 2 dim \\[batch , input\\] or 1dim \\[input\\]$"):
        layer(QTensor(np.zeros((1, 1, 1))))
    with pytest.raises(RuntimeError, match="^Dunwhistle supports input encoded into qubits, {17}and not support"):
        layer(QTensor(np.zeros((2, 1)), requires_grad=True))
    assert rec.calls == []
    assert layer(QTensor(np.zeros((0, 1)))).shape[0] == 0 and rec.calls == []
    x, w, g = CoreTensor(np.ones(1)), CoreTensor(np.ones(2)), CoreTensor(np.ones((1, 1)))
    with pytest.raises(NotImplementedError, match=" Not Implemented! "):
        Dw._grad_cir(g, rec, x, w, layer._param_symbols_list, layer._input_symbols_list, 1)
    with pytest.raises(ValueError, match="if_calc_x_grad should be 1 or 0"):
        Dw._grad_cir(g, rec, x, w, layer._param_symbols_list, layer._input_symbols_list, 2)

