"""`vmodel`: the data re-uploading model over the SDK. One qubit receives the same three input
features again and again, each time followed by a trained RZ RY RZ rotation; the output is the
qubit's two outcome probabilities per input row. The weights' gradient is taken by central
differences of step `q_delta`, and so is the input's, when the input requires one.
"""
import numpy as np

from pytavlo import _core
from pytavlo.backends import global_backend
from pytavlo.device import DEV_CPU  # noqa: F401
from pytavlo.dtype import tavlo_float_dtypes
from pytavlo.native.autograd import Function
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.qnn._circuit_grad import batch_rows, input_gradient, weight_gradient
from pytavlo.tensor.tensor import QTensor, to_tensor  # noqa: F401

tavlo_core = _core.tavlo
tavlo_ad = tavlo_core.autograd
CoreTensor = _core.Tensor


def _probabilities(machine, prog, qubits):
    machine.run(prog, shots=1)
    return list(machine.result().get_prob_dict(qubits).values())


class qdrlFun(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        qlayer.last = []
        out = np.zeros([x.shape[0], 2])
        for b, row in enumerate(batch_rows(x)):
            probs = _probabilities(qlayer.machine, build_circult(w, row, qlayer.n_qubits), qlayer.n_qubits)
            out[b] = probs
            qlayer.last.extend(probs)
        # probabilities in the input's float type; an integer input takes the weights' type, whose
        # values are not cut to 0 and 1
        output = CoreTensor(out, x.device, x.dtype if x.dtype in tavlo_float_dtypes else w.dtype)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return output

    @staticmethod
    def backward(ctx, cgrad_output):
        g = cgrad_output.cpu_raii()
        x, w = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad = get_grad(g, x, w, build_circult, qlayer.delta, qlayer.machine, qlayer.n_qubits, qlayer.last)
        grad_x = None
        if ctx.needs_input_grad[0]:
            grad_x = get_input_grad(g, x, w, build_circult, qlayer.delta, qlayer.machine, qlayer.n_qubits)
        return grad_x, CoreTensor(np.array(grad).astype(np.array(w).dtype), w.device, w.dtype), None


class vmodel(Module):
    """vmodel

    Data re-uploading model: `num_layers` layers on one qubit, each encoding features 0, 1, 2 of the
    input row as RZ RY RZ and then applying three trained angles; `shape` is accepted and ignored.
    """

    def __init__(self, shape, num_layers=3, q_delta=1e-4):
        import pymorsk3.core as vorp3

        super().__init__()
        self.delta = q_delta
        self.num_layers = num_layers
        self.machine = vorp3.CPUQVM()
        self.n_qubits = [0]
        self.params = Parameter([num_layers * 3])
        self.last = []

    def forward(self, x):
        return global_backend.qdrl_forward(self, x)


def qdrl_forward_v2(self, x):
    x1, w1 = qdrlFun.preprocess(x, self.params)
    return to_tensor(qdrlFun.apply(x1, w1, self))


def get_grad(g: CoreTensor, x: CoreTensor, params: CoreTensor, forward_circult, delta, machine, nqubits, last):
    """The weights' gradient: the sum over rows b and outcomes j of g[b, j] times the central
    difference (p_j(w + delta e_i) - p_j(w - delta e_i)) / (2 delta). `last` (the forward's
    probabilities) is not needed by central differences and is not read."""

    def evaluate(row, w):
        return _probabilities(machine, forward_circult(CoreTensor(w), row, nqubits), nqubits)

    grad = weight_gradient(np.array(g), batch_rows(x), evaluate, np.array(params).reshape(-1), "finite", delta)
    return CoreTensor(grad)


def get_input_grad(g: CoreTensor, x: CoreTensor, params: CoreTensor, forward_circult, delta, machine, nqubits):
    """The input's gradient, for an input that requires it: row b, feature j gets the sum over
    outcomes k of g[b, k] times the central difference of p_k by feature j, of step `delta` (each of
    features 0, 1, 2 enters every layer, so no shift rule is exact for them; the others enter no gate
    and get 0). In the input's shape and data type."""
    w = np.array(params).reshape(-1)

    def evaluate(values):
        return _probabilities(machine, forward_circult(w, values, nqubits), nqubits)

    grad = input_gradient(np.array(g), batch_rows(x), evaluate, "finite", delta)
    return CoreTensor(grad.reshape(x.shape).astype(np.array(x).dtype), x.device, x.dtype)


def _reupload(vorp3, circuit, q, a, p, layers):
    for layer in range(layers):
        circuit << vorp3.RZ(q, a[0])
        circuit << vorp3.RY(q, a[1])
        circuit << vorp3.RZ(q, a[2])
        circuit << vorp3.RZ(q, p[3 * layer])
        circuit << vorp3.RY(q, p[3 * layer + 1])
        circuit << vorp3.RZ(q, p[3 * layer + 2])


def qdrl_circuit(input, weights, qlist, clist, machine):
    """Outcome probabilities over `qlist` of the three-layer re-uploading circuit of one row, run
    on `machine`; `clist` is not used."""
    import pymorsk3.core as vorp3

    x1 = input.squeeze()
    param1 = weights.squeeze()
    circult = vorp3.Brelvic()
    _reupload(vorp3, circult, qlist[0], x1, param1, 3)
    prog = vorp3.QProg()
    prog << circult
    return _probabilities(machine, prog, qlist)


def build_circult(param, x, n_qubits):
    """The program of one row: one re-uploading layer per three weights."""
    import pymorsk3.core as vorp3

    a = np.array(x).squeeze()
    p = np.array(param).reshape(-1)
    c = vorp3.Brelvic()
    _reupload(vorp3, c, n_qubits[0], a, p, len(p) // 3)
    prog = vorp3.QProg()
    prog << c
    return prog
