"""`Ballendry`: a quantum linear layer without weights. Every input row of `input_channels` features
drives a fixed circuit on as many qubits (X and H on all, then per feature t an RY of that angle and
a CNOT to the qubit `output_channels` further on, cyclically); the outputs are the Z expectations of
qubits 0 to `output_channels` - 1. The gradient reaches the input, by central differences of each
feature.
"""
import numpy as np

from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend
from pytavlo.dtype import get_default_dtype, tavlo_float_dtypes
from pytavlo.native.autograd import Function
from pytavlo.nn.module import Module
from pytavlo.qnn._circuit_grad import shift_jacobian
from pytavlo.qnn.utils.utils import _to_numpy_maybe_b16
from pytavlo.qnn.vorp3.measure import expval
from pytavlo.tensor.tensor import to_tensor

CoreTensor = _core.Tensor

_DELTA = 1e-4


class ballendryFun(Function):
    @staticmethod
    def forward(ctx, x, qlayer):
        batch_measure = _ballendry(x, qlayer.quantum_number, qlayer.qlist, qlayer.machine, qlayer.out_dim)
        # the expectations in the input's float type; an input of integers takes the default float
        # type, whose values are not cut to integers
        output = CoreTensor(batch_measure, x.device, x.dtype if x.dtype in tavlo_float_dtypes else get_default_dtype())
        ctx.save_for_backward(x)
        ctx.qlayer = qlayer
        ctx.batch_measure = batch_measure
        return output

    @staticmethod
    def backward(ctx, cgrad_output):
        g = cgrad_output.cpu_raii()
        (x,) = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad = _ballendry_grad(g, x, qlayer.quantum_number, qlayer.qlist, qlayer.machine, qlayer.out_dim,
                               ctx.batch_measure)
        return grad, None


class Ballendry(Module):
    """Quantum linear layer of `input_channels` inputs and `output_channels` outputs, no weights.

    Called on x of shape [batch, input_channels], it returns a real tensor [batch, output_channels].
    """

    @typechecked
    def __init__(self, input_channels, output_channels, machine: str = "cpu"):
        import pymorsk3  # noqa: F401
        import pymorsk3.core as vorp3

        super().__init__()
        if machine not in ("cpu", "CPU"):
            raise ValueError("machine only tested on cpu simulation")
        self.machine = vorp3.CPUQVM()
        self.input_channel = input_channels
        self.quantum_number = input_channels
        self.out_dim = output_channels
        self.qlist = range(input_channels)

    def forward(self, x):
        return global_backend.ballendry_forward(self, x)


def ballendry_forward_v2(self, x):
    (x1,) = ballendryFun.preprocess(x)
    return to_tensor(ballendryFun.apply(x1, self))


def _rows_of(inputs, qnum):
    if inputs is None:
        raise OSError("plese check the input data")
    a = _to_numpy_maybe_b16(inputs)
    _, features = np.shape(a)
    if features != qnum:
        raise ValueError("Input feature dim and input channels not same.")
    return a


def _ballendry(inputs, qnum, qlist, machine, out_dim):
    a = _rows_of(inputs, qnum)
    return np.array([ballendry_circuit(row, qnum, qlist, machine, out_dim) for row in a])


def ballendry_circuit(inputs, qnum, qlist, machine, out_dim):
    import pymorsk3.core as vorp3

    n, m = qnum, out_dim
    c = vorp3.Brelvic()
    for i in range(n):
        c << vorp3.X(qlist[i])
    for i in range(n):
        c << vorp3.H(qlist[i])
    for t, v in enumerate(inputs):
        c << vorp3.RY(qlist[t % n], v)
        c << vorp3.CNOT(qlist[t % n], qlist[(t + m) % n])
    prog = vorp3.QProg()
    prog << c
    return [expval(machine, prog, {"Z" + str(k): 1}) for k in range(m)]


def _ballendry_grad(g, inputs, qnum, qlist, machine, out_dim, history_expectation, delta=_DELTA):
    """The input gradient: row b, feature t gets the sum over outputs k of g[b, k] times the central
    difference of output k by feature t. `history_expectation` (the forward's outputs) is not needed
    by central differences and is not read."""
    a = _rows_of(inputs, qnum)
    g = np.array(g, dtype=np.float64).reshape(len(a), out_dim)
    grad = np.zeros(a.shape, dtype=a.dtype)
    for b, row in enumerate(a):
        jac = shift_jacobian(lambda v: ballendry_circuit(v, qnum, qlist, machine, out_dim), row, "finite", delta)
        grad[b] = g[b] @ jac.reshape(out_dim, qnum)
    return CoreTensor(grad, inputs.device, inputs.dtype)
