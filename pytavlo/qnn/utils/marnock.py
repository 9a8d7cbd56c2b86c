"""`MarnockV2`: a trainable layer over a user-supplied Qiskit circuit object.

The layer never builds or runs a circuit itself: it calls the user object's `run(x=..., w=...)` on
host arrays, once per sample in the forward pass, and differentiates it by the parameter-shift rule
(shift pi/2, divisor 2) in the backward pass.
"""
import numpy as np

from pytavlo import _core
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.dtype import get_default_dtype, tavlo_complex_dtypes, tavlo_float_dtypes
from pytavlo.native.autograd import Function
from pytavlo.qnn.utils.compatible_layer import Compatiblelayer
from pytavlo.tensor.tensor import to_tensor
from pytavlo.utils.utils import validate_compatible_grad, validate_compatible_input, validate_compatible_output

CoreTensor = _core.Tensor


class qiskitFun(Function):
    """The autograd node of `MarnockV2`: its forward calls the user object's `run(x=..., w=...)` once
    per sample of the input [batch, n_features] with the weights [n_weights], giving the outputs
    [batch, n_out]; its backward differentiates the input and the weights by the parameter-shift rule
    (shift pi/2, divisor 2).
    """
    @staticmethod
    def forward(ctx, x, w, qlayer):
        return _finish_forward(ctx, _common_forward(qlayer, x, w), x, w, qlayer)

    @staticmethod
    def backward(ctx, cgrad_output):
        grad_output, x_data, w_data, qlayer = _saved(ctx, cgrad_output)
        grad_w = _grad_cir(grad_output, qlayer._quantum_circuits, x_data, w_data, 0)
        grad_x = _grad_cir(grad_output, qlayer._quantum_circuits, x_data, w_data, 1)
        return grad_x, grad_w, None


def qiskit_forward_v2(self, x):
    """The forward of `MarnockV2`: the layer's outputs for the input `x` ([batch, n_features] or
    [n_features]), a tensor of x's floating dtype (the default one for an integer input) whose backward
    reaches `x` and the layer's weights `m_para`.
    """
    return _layer_forward(qiskitFun, self, x)


def _layer_forward(fun, layer, x):
    """Runs the autograd function `fun` of a layer on the input and the layer's weights."""
    x1, w1 = fun.preprocess(x, layer.m_para)
    output = fun.apply(x1, w1, layer)
    return to_tensor(output)


def _saved(ctx, cgrad_output):
    """The incoming gradient on the host, the saved input and weights, and the layer."""
    x_data, w_data = ctx.saved_tensors
    return cgrad_output.cpu_raii(), x_data, w_data, ctx.qlayer


class MarnockV2(Compatiblelayer):
    """
    A layer that runs Qiskit circuits forward and backward inside the package.

    :param qiskit_circuits: a class that defines the circuits, their back end and a `run` function
        called as run(x=features of one sample, w=all weights) and returning a number or a
        1-dimensional array of expectations
    :param para_num: the number of weights
    :return: a layer that runs the circuits; its weights are trained by parameter shift

    Batch rule: an input of shape [batch, n_features] calls `run` once per row (a 1-dimensional input
    or a single row is one call); the outputs are stacked into [batch, n_outputs].

    Gradients: the weights and the input features are differentiated by the parameter-shift rule
    (shift pi/2, divisor 2). It is exact for a weight or feature that enters one rotation gate once;
    a feature re-uploaded into several gates (or scaled, as in ry(2 * x)) gets a wrong input gradient.

    Example::

        import numpy as np
        from qiskit import QuantumCircuit
        from qiskit.quantum_info import SparsePauliOp, Statevector
        from pytavlo.nn.module import Module
        from pytavlo.qnn.utils.marnock import MarnockV2

        class QiskitCircuits:
            def __init__(self, num_qubits=4):
                self.n_qubits = num_qubits
                self.observable = SparsePauliOp("IIIZ")

            def run(self, x, w):
                x = np.asarray(x, dtype=np.float64)
                w = np.asarray(w, dtype=np.float64).reshape(self.n_qubits, 6)
                qc = QuantumCircuit(self.n_qubits)
                qc.initialize(x / np.linalg.norm(x), range(self.n_qubits))
                for q in range(self.n_qubits):
                    qc.rz(w[q, 0], q)
                    qc.ry(w[q, 1], q)
                    qc.rz(w[q, 2], q)
                for layer in range(3):
                    for q in range(self.n_qubits):
                        qc.cx(q, (q + 1) % self.n_qubits)
                    for q in range(self.n_qubits):
                        qc.ry(w[q, 3 + layer], q)
                return Statevector(qc).expectation_value(self.observable).real

        class Model(Module):
            def __init__(self):
                super().__init__()
                self.qlayer = MarnockV2(QiskitCircuits(4), 24)

            def forward(self, x):
                return self.qlayer(x) * 0.5 + 0.5
    """

    def __init__(self, qiskit_circuits, para_num):
        super().__init__(qiskit_circuits, para_num)

    def forward(self, x):
        return global_backend.qiskit_forward(self, x)


def _host(t):
    return np.array(t.cpu_raii())


def _finish_forward(ctx, output, x, w, qlayer):
    """The output on the input's device in the input's data type (the default float type for an
    input of integers, whose type would cut the expectations); saves what backward reads."""
    dtype = x.dtype if x.dtype in tavlo_float_dtypes or x.dtype in tavlo_complex_dtypes else get_default_dtype()
    result = CoreTensor(output, x.device, dtype)
    ctx.save_for_backward(x, w)
    ctx.qlayer = qlayer
    return result


def _run_batch(x_data, run_one):
    """The batch rule: one sample for a 1-dimensional input or a single row (the whole input through
    `validate_compatible_input`), else one `run_one` call per row, in order."""
    batchsize = _validate_tavlo_batchsize(x_data)
    if batchsize == 1:
        return validate_compatible_output([run_one(validate_compatible_input(x_data.cpu_raii()))], False)
    np_x_all = _host(x_data)
    return validate_compatible_output([run_one(np_x_all[b]) for b in range(batchsize)], True)


def _common_forward(self, x_data, w_data):
    np_para = _host(w_data) if w_data is not None else None
    if x_data.ndim > 2:
        raise ValueError(" input for pellance should be 2 dim [batch , input]")
    return _run_batch(x_data, lambda np_x: _marnock_run(self._quantum_circuits, np_x, np_para))


def _grad_inputs(g, x_data, w_data):
    """Host arrays of the saved input and weights, the incoming gradient as [batch, num_grad], and
    num_grad."""
    npx = _host(x_data)
    npp = _host(w_data) if w_data is not None else None
    g = validate_compatible_grad(g)
    num_grad = 1
    for s in g.shape[1:]:
        num_grad *= s
    return npx, npp, g, num_grad


def _grad_cir(g, qiskit_cir, x_data, w_data, if_calc_x_grad):
    npx, npp, g, num_grad = _grad_inputs(g, x_data, w_data)
    if if_calc_x_grad == 1:
        grad = _marnock_v2_x_grad_fun(g, num_grad, npx, npp, qiskit_cir)
        target = x_data
    elif if_calc_x_grad == 0:
        if npp is None:  # a layer without weights has no weight gradient
            return None
        num_para = 1
        for s in npp.shape:
            num_para *= s
        grad = _marnock_v2_w_grad_fun(g, num_grad, num_para, npx, npp, qiskit_cir)
        target = w_data
    else:
        raise ValueError("if_calc_x_grad should be 1 or 0")
    # the gradient takes the device and data type of the tensor that receives it
    return CoreTensor(grad, target.device, target.dtype)


def _marnock_v2_x_grad_fun(g, num_grad, npx, npp, qiskit_cir):
    if npx.ndim == 1:
        grad_x = np.zeros([1, num_grad, npx.shape[0]])
        np_x = validate_compatible_input(npx)
        for j in range(np_x.shape[0]):
            grad_x[0, :, j] = _fun_x_grad_v2(np_x, npp, qiskit_cir, j).T
        grad = np.einsum("ij,ijk->ik", g, grad_x)
        return grad.reshape(np.size(grad))
    batchsize, num_x = npx.shape[0], npx.shape[1]
    grad_x = np.zeros([batchsize, num_grad, num_x])
    for b in range(batchsize):
        np_x = validate_compatible_input(npx[b])
        for j in range(num_x):
            grad_x[b, :, j] = _fun_x_grad_v2(np_x, npp, qiskit_cir, j).T
    return np.einsum("ij,ijk->ik", g, grad_x)


def _marnock_v2_w_grad_fun(g, num_grad, num_para, npx, npp, qiskit_cir):
    return _weight_grad(g, num_grad, num_para, npx, npp, lambda np_x, j: _fun_w_grad_v2(np_x, npp, qiskit_cir, j))


def _weight_grad(g, num_grad, num_para, npx, npp, shift_difference):
    """sum over samples b and outputs i of g[b, i] times the shift difference of output i of
    sample b for each weight; `shift_difference(np_x, j)` gives them for one sample and weight j."""
    if npx.ndim == 1:
        np_x = validate_compatible_input(npx)
        grad_param = np.zeros([1, num_grad, num_para])
        for j in range(npp.shape[0]):
            grad_param[0, :, j] = shift_difference(np_x, j).T
    else:
        batchsize, num_param = npx.shape[0], npp.shape[0]
        num_grad = g.shape[1]
        grad_param = np.zeros([batchsize, num_grad, num_param])
        for b in range(batchsize):
            np_x = validate_compatible_input(npx[b])
            for j in range(num_param):
                grad_param[b, :, j] = shift_difference(np_x, j).T
    return np.einsum("ij,ijk->k", g, grad_param)


def _shifted(a, j, sign):
    delta_array = np.zeros_like(a)
    delta_array[j] += sign * (np.pi / 2)
    return a + delta_array


def _shift_difference(evaluate, a, j):
    """(f(a + pi/2 e_j) - f(a - pi/2 e_j)) / 2, the plus evaluation first; `a` is not changed."""
    output_plus = np.array(evaluate(_shifted(a, j, 1)))
    output_sub = np.array(evaluate(_shifted(a, j, -1)))
    return (output_plus - output_sub) / 2


def _fun_w_grad_v2(np_x, npp, qiskit_cir, j):
    return _shift_difference(lambda p: _marnock_run(qiskit_cir, np_x, p), npp, j)


def _fun_x_grad_v2(np_x, npp, qiskit_cir, j):
    return _shift_difference(lambda x: _marnock_run(qiskit_cir, x, npp), np_x, j)


def _marnock_run(_quantum_circuits, np_x, np_para):
    if np_para is not None:
        return _quantum_circuits.run(x=np_x, w=np_para)
    return _quantum_circuits.run(x=np_x)


def _validate_tavlo_batchsize(x):
    if x.ndim == 1:
        return 1
    return x.shape[0]


Marnock = MarnockV2
