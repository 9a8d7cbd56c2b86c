"""`QAElayer`: a quantum autoencoder over the SDK. Every input row is encoded by RX on the training
qubits, rotated by trained single and controlled rotations, and the trash qubits are compared with
fresh reference qubits by a swap test; the output is the fraction of 100 shots in which the swap
test's qubit reads 0, (1 + F) / 2 for F the probability that the trash qubits are all 0.

The weights' gradient is taken from the simulator's exact probabilities of the shifted programs
(differences of 100-shot fractions would be mostly shot noise): the two-term shift rule for the
plain rotations, the four-term rule for the controlled ones. An input that requires a gradient gets
one the same way, by the two-term rule (each feature is the angle of one RX).
"""
import numpy as np

from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend
from pytavlo.dtype import tavlo_float_dtypes
from pytavlo.native.autograd import Function
from pytavlo.nn.module import Module, Parameter
from pytavlo.qnn._circuit_grad import batch_rows, input_gradient, weight_gradient
from pytavlo.tensor.tensor import QTensor, to_tensor  # noqa: F401

tavlo_core = _core.tavlo
tavlo_ad = tavlo_core.autograd
CoreTensor = _core.Tensor

_SHOTS = 100


def _zero_fraction(machine, prog):
    machine.run(prog, shots=_SHOTS)
    return machine.result().get_counts().get("0", 0) / _SHOTS


def _zero_probability(machine, prog, qubit=0):
    """The exact probability that `qubit` reads 0 at the end of `prog`."""
    machine.run(prog, shots=0)
    return machine.result().get_prob_dict([qubit]).get("0", 0.0)


class qaeFun(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        batch_measure = _common_forward(qlayer, x, w)
        # the estimates in the input's float type; an integer input takes the weights' type, whose
        # values are not cut to 0 and 1
        y = CoreTensor(batch_measure, x.device, x.dtype if x.dtype in tavlo_float_dtypes else w.dtype)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return y

    @staticmethod
    def backward(ctx, cgrad_output):
        grad_output = cgrad_output.cpu_raii()
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad = _grad(grad_output, paramterized_quautum_circuits, x_data, w_data, qlayer.machine, qlayer.qlist,
                     qlayer.clist, qlayer.n_qubits, qlayer.n_aux_qubits, qlayer.n_trash_qubits)
        grad_x = None
        if ctx.needs_input_grad[0]:
            grad_x = _input_grad(grad_output, paramterized_quautum_circuits, x_data, w_data, qlayer.machine,
                                 qlayer.qlist, qlayer.clist, qlayer.n_qubits, qlayer.n_aux_qubits,
                                 qlayer.n_trash_qubits)
        return grad_x, CoreTensor(np.array(grad), w_data.device, w_data.dtype), None


class QAElayer(Module):
    """Quantum autoencoder layer: `total_qubits_number` qubits, of which qubit 0 runs the swap test,
    `trash_qubits_number` are reference qubits and the rest take the input (feature i on qubit i)
    and the trained rotations; the first `trash_qubits_number` of those are the trash qubits.

    Example::

        from pytavlo.qnn.qae import QAElayer
        from pytavlo.tensor import QTensor
        import numpy as np
        layer = QAElayer(2, 7)
        y = layer(QTensor(np.random.rand(1, 8)))

    Called on x of shape [batch, n_features], it returns a real tensor [batch, 1], one estimate per
    row.
    """

    @typechecked
    def __init__(self, trash_qubits_number: int = 2, total_qubits_number: int = 7, machine: str = "cpu"):
        super().__init__()
        import pymorsk3.core as vorp3

        if machine != "cpu":
            raise ValueError("machine only tested on cpu simulation")
        self.machine = vorp3.CPUQVM()
        self.qlist = list(range(total_qubits_number))
        self.clist = list(range(1))
        self.n_qubits = total_qubits_number
        self.n_aux_qubits = 1
        self.n_trash_qubits = trash_qubits_number
        t = self.n_qubits - self.n_aux_qubits - self.n_trash_qubits
        weight_shapes = {"params_rot_begin": t * 3, "params_crot": t * (t - 1) * 3, "params_rot_end": t * 3}
        self.weights = Parameter([sum(weight_shapes.values())])

    def forward(self, x):
        return global_backend.qae_forward(self, x)


def _common_forward(self, x, w):
    batch_measure = np.zeros([x.shape[0], 1])
    for b, row in enumerate(batch_rows(x, whole_if_single=True)):
        prog = paramterized_quautum_circuits(row, w, self.qlist, self.clist, self.n_qubits, self.n_aux_qubits,
                                             self.n_trash_qubits)
        batch_measure[b] = _zero_fraction(self.machine, prog)
    return batch_measure


def forward_v2(self, x):
    x1, w1 = qaeFun.preprocess(x, self.weights)
    output = qaeFun.apply(x1, w1, self)
    return to_tensor(output)


def _weight_rules(n_qubits, n_aux_qubits, n_trash_qubits, size):
    """The differentiation rule of every weight: the controlled block's weights sit between the
    first and the last rotation layers."""
    t = n_qubits - n_aux_qubits - n_trash_qubits
    rules = ["shift"] * size
    for p in range(3 * t, min(size, 3 * t * t)):
        rules[p] = "four_term"
    return rules


def _grad(g, ForwardFunc, x, weights, machine, qlists, clists, n_qubits, n_aux_qubits, n_trash_qubits,
          delta=np.pi / 2):
    """The weights' gradient: the sum over rows b of g[b] * dP0(row b) / dw, P0 the exact probability
    that the swap test's qubit reads 0. The plain rotations take the shift rule with `delta`, the
    controlled ones the four-term rule (its shifts are fixed)."""
    delta = float(delta)
    w = np.array(weights)
    rules = _weight_rules(n_qubits, n_aux_qubits, n_trash_qubits, w.size)

    def evaluate(row, v):
        prog = ForwardFunc(row, CoreTensor(v.astype(w.dtype)), qlists, clists, n_qubits, n_aux_qubits,
                           n_trash_qubits)
        return [_zero_probability(machine, prog, qlists[0])]

    grad = weight_gradient(np.array(g), batch_rows(x), evaluate, w, rules, delta)
    return CoreTensor(grad.astype(w.dtype))


def _input_grad(g, ForwardFunc, x, weights, machine, qlists, clists, n_qubits, n_aux_qubits, n_trash_qubits):
    """The input's gradient, for an input that requires it: the sum over rows b of g[b] * dP0(row b)
    / d row b, P0 the exact probability that the swap test's qubit reads 0. Feature i of a training
    qubit is the angle of its one RX, so the two-term shift rule is exact; the features of the
    other qubits enter no gate and get 0. In the input's shape and data type."""
    w = np.array(weights)

    def evaluate(values):
        prog = ForwardFunc(values, w, qlists, clists, n_qubits, n_aux_qubits, n_trash_qubits)
        return [_zero_probability(machine, prog, qlists[0])]

    grad = input_gradient(np.array(g), batch_rows(x), evaluate, "shift", np.pi / 2)
    return CoreTensor(grad.reshape(x.shape).astype(np.array(x).dtype), x.device, x.dtype)


def _rotation_triple(circuit, vorp3, qubit, w, counter):
    circuit << vorp3.RZ(qubit, w[counter + 2])
    circuit << vorp3.RY(qubit, w[counter + 1])
    circuit << vorp3.RZ(qubit, w[counter])


@typechecked
def SWAP_CIRCUITS(input, param, qubits, n_qubits: int = 7, n_aux_qubits=1, n_trash_qubits: int = 2):
    """The swap test: H on the auxiliary qubit, reference qubit 1 + i swapped with trash qubit 2R - i
    under its control, H again."""
    import pymorsk3.core as vorp3

    a, r = n_aux_qubits, n_trash_qubits
    c = vorp3.Brelvic()
    for i in range(a):
        c << vorp3.H(qubits[i])
    for i in range(r):
        t = vorp3.Brelvic()
        t << vorp3.SWAP(qubits[i + a], qubits[2 * r - i])
        t = t.control([qubits[0]])
        c << t
    for i in range(a):
        c << vorp3.H(qubits[i])
    return c


@typechecked
def paramterized_quautum_circuits(input, param, qubits, clist, n_qubits: int = 7, n_aux_qubits=1,
                                  n_trash_qubits: int = 2):
    """The autoencoder program of one row, measuring the auxiliary qubit into classical bit 0."""
    import pymorsk3.core as vorp3

    x = np.array(input).squeeze()
    w = np.array(param).squeeze()
    a, r = n_aux_qubits, n_trash_qubits
    t = n_qubits - r - a
    params_rot_begin = 0
    params_crot = t * 3
    params_rot_end = t * 3 + t * (t - 1) * 3
    q = qubits
    c = vorp3.Brelvic()
    for i in range(r + a, n_qubits):
        c << vorp3.RX(q[i], x[i])
    for i in range(a + r, n_qubits):
        _rotation_triple(c, vorp3, q[i], w, params_rot_begin)
        params_rot_begin += 3
    for i in range(a + r, n_qubits):
        for j in range(a + r, n_qubits):
            if i == j:
                continue
            s = vorp3.Brelvic()
            _rotation_triple(s, vorp3, q[j], w, params_crot)
            s = s.control([q[i]])
            params_crot += 3
            c << s
    for i in range(a + r, n_qubits):
        _rotation_triple(c, vorp3, q[i], w, params_rot_end)
        params_rot_end += 3
    c << SWAP_CIRCUITS(x, w, qubits, n_qubits, n_aux_qubits, n_trash_qubits)
    p = vorp3.QProg()
    p << c
    for m in range(a):
        p << vorp3.measure(q[m], clist[m])
    return p
