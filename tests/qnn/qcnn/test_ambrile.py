"""The quantum convolution layers over the SDK."""
import numpy as np
import pytest
import pymorsk3.core as vorp3

from pytavlo import _core
from pytavlo.qnn.qcnn import Ambrile, Quanvolution
from pytavlo.qnn.qcnn import ambrile as A
from pytavlo.qnn.vorp3.template import RandomTemplate
from pytavlo.tensor import QTensor
from tests.qnn.sdk_layer_cases import central_differences, input_gradient_and_differences, mse, set_weights, train


# ---- Quanvolution -------------------------------------------------------------------------------
def test_quanvolution_construction():
    layer = Quanvolution([4, 2])
    assert layer.m_para.shape == [8] and layer._strides == (1, 1)
    assert layer._attr == {"machine_type": "cpu", "qubits_num": 4}
    assert (layer._diff_method, layer.delta, layer.m_qubits) == ("parameter_shift", 0.01, range(4))
    assert isinstance(Quanvolution([4, 2], (3, 3), machine_type="CPU").m_machine, vorp3.CPUQVM)
    with pytest.raises(ValueError, match="Pellance supports pymorsk CPUQVM"):
        Quanvolution([4, 2], machine_type="Cpu")
    with pytest.raises(TypeError, match="machine_type"):
        Quanvolution([4, 2], machine_type=None)


def _window_values(window, param):
    """The four Z expectations of one 2x2 window."""
    c = vorp3.Brelvic()
    for q, v in enumerate(window.reshape(-1)):
        c << vorp3.RY(q, float(v))
    c << RandomTemplate(param, 4, seed=12).create_circuit(range(4))
    prog = vorp3.QProg()
    prog << c
    from pymorsk3.hamiltonian import PauliOperator
    return [vorp3.expval_pauli_operator(prog, PauliOperator({f"Z{k}": 1})) for k in range(4)]


@pytest.mark.parametrize("size, strides, out", [(4, (1, 1), 3), (4, (2, 2), 2), (5, (2, 2), 2), (5, (3, 3), 2)])
def test_quanvolution_windows_and_channels(size, strides, out):
    rng = np.random.default_rng(size)
    layer = Quanvolution([2, 3], strides)
    w = rng.uniform(0, 2 * np.pi, 6)
    set_weights(layer.m_para, w)
    x = rng.uniform(0, np.pi, (2, 1, size, size))
    y = layer(QTensor(x)).to_numpy()
    assert y.shape == (2, 4, out, out)
    assert layer._attr["output_shape"] == [2, 4, out, out]
    np.testing.assert_allclose(layer.history_expectation, y)
    r, t = out - 1, out - 1
    hi, wi = r * strides[0], t * strides[1]
    expected = _window_values(x[1, 0, hi:hi + 2, wi:wi + 2], w.reshape(2, 3))
    np.testing.assert_allclose(y[1, :, r, t], expected, atol=1e-6)  # observable k of window (r, t) at [k, r, t]


def test_quanvolution_refuses_other_inputs():
    layer = Quanvolution([1, 4])
    for shape in [(2, 4, 4), (2, 2, 4, 4)]:
        with pytest.raises(ValueError, match="input for Quanvolution should be 3 dim"):
            layer(QTensor(np.zeros(shape)))
        assert layer.history_expectation == [] and layer._jacobian is None


def test_quanvolution_gradient_equals_central_differences():
    rng = np.random.default_rng(1)
    layer = Quanvolution([2, 3], (2, 2))
    w = rng.uniform(0, 2 * np.pi, 6)
    set_weights(layer.m_para, w)
    x = rng.uniform(0, np.pi, (2, 1, 4, 4))
    g = rng.normal(size=(2, 4, 2, 2))
    layer(QTensor(x)).backward(QTensor(g))
    assert layer._jacobian.shape == (2, 16, 6)

    def f(v):
        other = Quanvolution([2, 3], (2, 2))
        return sum((g[b] * other.m_prog_func(x[b], v.reshape(2, 3), range(4), range(4), other.m_machine,
                                             (2, 2))).sum() for b in range(2))
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), central_differences(f, w), atol=1e-5)


@pytest.mark.parametrize("strides, size", [((1, 1), 3), ((2, 1), 4), ((2, 2), 5)])
def test_quanvolution_input_gradient_equals_central_differences(strides, size):
    # overlapping windows add up, a pixel no window holds (the last row or column of an odd size at
    # stride 2) gets 0
    rng = np.random.default_rng(size)
    layer = Quanvolution([2, 3], strides)
    w = rng.uniform(0, 2 * np.pi, 6)
    set_weights(layer.m_para, w)
    x = rng.uniform(0, np.pi, (2, 1, size, size))
    out_shape = layer(QTensor(x)).shape
    got, fd = input_gradient_and_differences(
        layer, x, rng.normal(size=out_shape),
        lambda image: layer.m_prog_func(image, w.reshape(2, 3), range(4), range(4), layer.m_machine, strides))
    assert np.abs(fd).max() > 0.05
    np.testing.assert_allclose(got, fd, atol=1e-6)


def test_template_is_seeded():
    w = np.arange(6.0).reshape(2, 3)
    assert str(RandomTemplate(w, 4).create_circuit(range(4))) == str(RandomTemplate(w, 4, 12).create_circuit(range(4)))
    assert (str(RandomTemplate(w, 4, 12).create_circuit(range(4)))
            != str(RandomTemplate(w, 4, 13).create_circuit(range(4))))


def _student_teacher(make, set_w, w_teacher, w_student, x, steps, lr):
    teacher = make()
    set_w(teacher, w_teacher)
    target = teacher(QTensor(x)).to_numpy()
    student = make()
    set_w(student, w_student)
    return train(student, student.parameters(), x, mse(target), steps=steps, lr=lr)


def test_quanvolution_learns_a_teachers_features():
    rng = np.random.default_rng(2)
    x = rng.uniform(0, np.pi, (2, 1, 4, 4))
    w = rng.uniform(0, 2 * np.pi, 6)
    losses = _student_teacher(lambda: Quanvolution([2, 3], (2, 2)), lambda m, v: set_weights(m.m_para, v),
                              w, w + rng.normal(0, 0.6, 6), x, steps=12, lr=0.1)
    assert losses[-1] < 0.3 * losses[0]  # about 0.028 down to 0.004


# ---- Ambrile ------------------------------------------------------------------------------------
def test_ambrile_construction():
    layer = Ambrile(3, 2, 4)
    assert layer.weights.shape == [2, 3, 4, 1]
    assert (layer.stride, layer._padding, layer.qlist, layer.name) == ((1, 1), (0, 0), range(4), "")
    assert isinstance(layer.machine, vorp3.CPUQVM)
    Ambrile(3, 2, 4, machine="CPU")
    for machine in ("Cpu", "gpu", "GPU"):
        with pytest.raises(ValueError, match="machine only tested on cpu simulation"):
            Ambrile(3, 2, 4, machine=machine)
    with pytest.raises(TypeError, match="machine"):
        Ambrile(3, 2, 4, machine=None)


def test_kernel_circuit():
    assert A.qcnn_circuit(np.zeros(4), np.zeros((4, 1)), None, range(4)) == pytest.approx(1.0)
    # the observable covers every qubit of the layer: a fifth qubit flipped by its weight flips the sign
    w = np.zeros((5, 1))
    w[4, 0] = np.pi
    assert A.qcnn_circuit(np.zeros(4), w, None, range(5)) == pytest.approx(-1.0)


def test_kernel_circuit_errors_propagate(monkeypatch):
    def failing(prog, op):
        raise RuntimeError("simulator failed")
    monkeypatch.setattr(vorp3, "expval_pauli_operator", failing)
    with pytest.raises(RuntimeError, match="simulator failed"):
        A.qcnn_circuit(np.zeros(4), np.zeros((4, 1)), vorp3.CPUQVM(), range(4))


def test_ambrile_forward_sums_over_input_channels():
    rng = np.random.default_rng(3)
    layer = Ambrile(2, 1, 4, stride=(2, 2))
    w = rng.normal(size=(1, 2, 4, 1))
    set_weights(layer.weights, w)
    x = rng.normal(size=(1, 2, 4, 4))
    y = layer(QTensor(x)).to_numpy()
    assert y.shape == (1, 1, 2, 2) and y.dtype == np.float32
    patch = lambda c: x[0, c, 2:4, 0:2].reshape(-1)  # noqa: E731 - output position (1, 0)
    expected = sum(A.qcnn_circuit(patch(c), w[0, c], None, range(4)) for c in range(2))
    assert y[0, 0, 1, 0] == pytest.approx(expected, abs=1e-6)
    assert Ambrile(1, 1, 4, padding=(1, 1))(QTensor(x[:, :1])).shape == [1, 1, 5, 5]


def test_ambrile_gradient_equals_central_differences():
    rng = np.random.default_rng(4)
    layer = Ambrile(2, 2, 4, stride=(2, 2))
    w = rng.normal(size=(2, 2, 4, 1))
    set_weights(layer.weights, w)
    x = rng.normal(size=(2, 2, 4, 4))
    g = rng.normal(size=(2, 2, 2, 2))
    xt = QTensor(x, requires_grad=True)
    layer(xt).backward(QTensor(g))

    def f(v):
        out = np.array(A._q_conv(_core.Tensor(x), _core.Tensor(v.reshape(w.shape)), (2, 2), (0, 0), None, range(4)))
        return (g * out).sum()
    np.testing.assert_allclose(layer.weights.grad.to_numpy().reshape(-1), central_differences(f, w.reshape(-1)),
                               atol=1e-5)
    grad = A._q_conv_grad(_core.Tensor(g), _core.Tensor(x), _core.Tensor(w), (2, 2), (0, 0), None, range(4), 0.3)
    np.testing.assert_allclose(np.array(grad).reshape(-1), central_differences(f, w.reshape(-1)), atol=1e-5)


@pytest.mark.parametrize("stride, padding", [((1, 1), (0, 0)), ((2, 2), (1, 1)), ((2, 1), (0, 1))])
def test_ambrile_input_gradient_equals_central_differences(stride, padding):
    # overlapping patches add up, the padding takes no gradient, a row no patch reaches gets 0
    rng = np.random.default_rng(5)
    layer = Ambrile(2, 2, 4, stride=stride, padding=padding)
    w = rng.normal(size=(2, 2, 4, 1))
    set_weights(layer.weights, w)
    x = rng.normal(size=(2, 2, 3, 4))
    g = rng.normal(size=layer(QTensor(x)).shape)
    xt = QTensor(x, requires_grad=True)
    layer(xt).backward(QTensor(g))

    def f(v):
        out = A._q_conv(_core.Tensor(v.reshape(x.shape)), _core.Tensor(w), stride, padding, None, range(4))
        return (g * np.array(out)).sum()
    fd = central_differences(f, x.reshape(-1)).reshape(x.shape)
    assert np.abs(fd).max() > 0.05
    np.testing.assert_allclose(xt.grad.to_numpy(), fd, atol=1e-6)


def test_ambrile_learns_a_teachers_features():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(2, 1, 4, 4))
    w = rng.normal(size=(2, 1, 4, 1))
    losses = _student_teacher(lambda: Ambrile(1, 2, 4, stride=(2, 2)), lambda m, v: set_weights(m.weights, v),
                              w, w + rng.normal(0, 0.6, w.shape), x, steps=12, lr=0.1)
    assert losses[-1] < 0.3 * losses[0]  # about 0.22 down to 0.04
