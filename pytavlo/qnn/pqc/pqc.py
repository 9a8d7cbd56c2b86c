"""`PQCLayer`: a fixed feature map and a trainable block of RX, CNOT-chain and RZ layers, run on the
SDK's CPU simulator once per batch row; one output column per measured Pauli word, the weights'
gradient by the parameter-shift rule, and the input's too when it requires one.
"""
import re

import numpy as np

from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend
from pytavlo.device import DEV_CPU
from pytavlo.dtype import tavlo_float_dtypes
from pytavlo.native.autograd import Function
from pytavlo.nn.module import Module, Parameter
from pytavlo.qnn._circuit_grad import batch_rows, input_gradient, weight_gradient
from pytavlo.tensor.tensor import QTensor, to_tensor  # noqa: F401
from pytavlo.utils.initializer import zeros

import pymorsk3.core as vorp3
from pymorsk3.hamiltonian import PauliOperator

tavlo_core = _core.tavlo
tavlo_ad = tavlo_core.autograd
CoreTensor = _core.Tensor


class pqcFun(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        assert x.device == DEV_CPU
        assert w.device == DEV_CPU
        qlayer.history_expectation = []
        batch = x.shape[0]
        result = np.zeros([batch, len(qlayer.measure_qubits)], dtype=np.float64)
        for b, row in enumerate(batch_rows(x, whole_if_single=True)):
            prog = paramterized_quautum_circuits(row, w, qlayer.qlist, qlayer._rep)
            for k, word in enumerate(qlayer.measure_qubits):
                value = vorp3.expval_pauli_operator(prog, Hamiltonian(word))
                qlayer.history_expectation.append(value)
                result[b, k] = value
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        # the expectations in the input's float type; an integer input takes the weights' type, whose
        # values are not cut to -1, 0 and 1
        return CoreTensor(result, x.device, x.dtype if x.dtype in tavlo_float_dtypes else w.dtype)

    @staticmethod
    def backward(ctx, cgrad_output):
        g = cgrad_output.cpu_raii()
        x, w = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad = _parashift_grad(g, paramterized_quautum_circuits, x, w, qlayer.qlist, qlayer._rep,
                               qlayer.measure_qubits, qlayer.history_expectation)
        grad_x = None
        if ctx.needs_input_grad[0]:
            grad_x = _input_grad(g, paramterized_quautum_circuits, x, w, qlayer.qlist, qlayer._rep,
                                 qlayer.measure_qubits)
        return grad_x, CoreTensor(np.array(grad), w.device, w.dtype), None


class PQCLayer(Module):
    """Parameterized quantum circuit layer: a feature map of the first seven input features on four
    qubits, then RX on every qubit and `rep` repetitions of a CNOT chain and an RZ layer; outputs
    the expectation of every word of `measure_qubits` (split at whitespace) per input row.

    Example::

        from pytavlo.qnn.pqc import PQCLayer
        from pytavlo.tensor import QTensor
        import numpy as np
        pqlayer = PQCLayer("cpu", 4, 3, "Z0 Z1")
        y = pqlayer(QTensor(np.random.rand(1, 8)))

    Called on x of shape [batch, n_features] (seven features or more are read), it returns a real
    tensor [batch, n_words], one column per word of `measure_qubits`.
    """

    @typechecked
    def __init__(self, machine: str = "cpu", quantum_number: int = 4, rep: int = 3, measure_qubits="Z0 Z1"):
        super().__init__()
        if machine != "cpu":
            raise ValueError("machine only tested on cpu simulation")
        self.machine = vorp3.CPUQVM()
        self.qlist = list(range(quantum_number))
        self.history_expectation = []
        self.weights = Parameter([quantum_number * rep + quantum_number], initializer=zeros)
        self.measure_qubits = re.split(r"\s", measure_qubits)
        self._rep = rep

    def forward(self, x):
        return global_backend.pqc_forward(self, x)


def pqc_forward_v2(self, x):
    x1, w1 = pqcFun.preprocess(x, self.weights)
    return to_tensor(pqcFun.apply(x1, w1, self))


@typechecked
def _parashift_grad(g, ForwardFunc, x, weights, qlists, rep, measure_qubits, history_expectation,
                    delta=np.pi / 2):
    """The weights' gradient: for every weight i, the sum over rows b and words k of
    g[b, k] * (E_k(w + delta e_i) - E_k(w - delta e_i)) / (2 sin delta)."""
    if not isinstance(history_expectation, list):
        raise TypeError("Argument 'history_expectation' has incorrect type (expected list, got "
                        f"{type(history_expectation).__name__})")
    delta = float(delta)
    ops = [Hamiltonian(word) for word in measure_qubits]

    def evaluate(row, w):
        prog = ForwardFunc(row, CoreTensor(w), qlists, rep)
        return [vorp3.expval_pauli_operator(prog, op) for op in ops]

    rows = batch_rows(x, whole_if_single=True)
    grad = weight_gradient(np.array(g), rows, evaluate, np.array(weights), "shift", delta)
    return CoreTensor(grad.astype(np.array(weights).dtype))


def _input_grad(g, ForwardFunc, x, weights, qlists, rep, measure_qubits):
    """The input's gradient, for an input that requires it: row b, feature j gets the sum over words
    k of g[b, k] * dE_k / dx[b, j]. Each of features 0-6 is the angle of one RZ, so the two-term shift
    rule is exact; later features enter no gate and get 0. In the input's shape and data type."""
    ops = [Hamiltonian(word) for word in measure_qubits]
    w = np.array(weights)

    def evaluate(values):
        prog = ForwardFunc(values, w, qlists, rep)
        return [vorp3.expval_pauli_operator(prog, op) for op in ops]

    grad = input_gradient(np.array(g), batch_rows(x), evaluate, "shift", np.pi / 2)
    return CoreTensor(grad.reshape(x.shape).astype(np.array(x).dtype), x.device, x.dtype)


@typechecked
def paramterized_quautum_circuits(input, param, qubits, rep: int):
    """The program of one input row: H on qubits 0-3, RZ of features 0-3, then RZ of features 4, 5, 6
    between CNOT pairs on (0, 1), (1, 2), (2, 3); then the trainable block."""
    x = np.array(input).squeeze()
    q = qubits
    c = vorp3.Brelvic()
    for i in range(4):
        c << vorp3.H(q[i])
    for i in range(4):
        c << vorp3.RZ(q[i], x[i])
    for i, feature in ((0, 4), (1, 5), (2, 6)):
        c << vorp3.CNOT(q[i], q[i + 1])
        c << vorp3.RZ(q[i + 1], x[feature])
        c << vorp3.CNOT(q[i], q[i + 1])
    c << cnot_rz_rep_cir(qubits, param, rep)
    p = vorp3.QProg()
    p.append(c)
    return p


@typechecked
def cnot_rz_rep_cir(qubits, param, rep: int = 3):
    """RX(w[i]) on every qubit, then `rep` times a CNOT chain and RZ(w[(r + 1) n + j]) on every qubit."""
    w = np.array(param).squeeze()
    n = len(qubits)
    b = vorp3.Brelvic()
    for i in range(n):
        b << vorp3.RX(qubits[i], w[i])
    for r in range(rep):
        for j in range(n - 1):
            b << vorp3.CNOT(qubits[j], qubits[j + 1])
        for j in range(n):
            b << vorp3.RZ(qubits[j], w[(r + 1) * n + j])
    return b


@typechecked
def Hamiltonian(input: str):
    """The SDK Pauli operator of one word with coefficient 1, e.g. Hamiltonian("Z0 Z1")."""
    return PauliOperator({input: 1 + 0j})
