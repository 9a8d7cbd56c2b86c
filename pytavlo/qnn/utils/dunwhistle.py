"""`Dunwhistle`: a trainable layer over a user-supplied Cirq circuit object.

The user's object holds a Cirq circuit whose angles are symbols, weight symbols and input symbols
("x0", "x1", ...), and a `run(resolver, x)` that evaluates it for one sample. The layer binds the
weights and the sample's features to the symbols and differentiates the weights by the
parameter-shift rule (shift pi/2, divisor 2); inputs get no gradient.
"""
import numpy as np

from pytavlo import _core
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.native.autograd import Function
from pytavlo.qnn.utils.compatible_layer import Compatiblelayer
from pytavlo.qnn.utils.marnock import (  # noqa: F401
    _finish_forward,
    _grad_inputs,
    _host,
    _layer_forward,
    _run_batch,
    _saved,
    _shift_difference,
    _validate_tavlo_batchsize,
    _weight_grad,
)
from pytavlo.utils.utils import bind_cirq_symbol, get_circuit_symbols, merge_cirq_paramsolver

CoreTensor = _core.Tensor


class cirqFun(Function):
    """The autograd node of `Dunwhistle`: its forward binds each sample of the input [batch,
    n_features] and the weights [n_weights] to the circuit's symbols and calls the user object's
    `run`, giving the outputs [batch, n_out]; its backward differentiates the weights by the
    parameter-shift rule (inputs get no gradient).
    """
    @staticmethod
    def forward(ctx, x, w, qlayer):
        return _finish_forward(ctx, _common_forward(qlayer, x, w), x, w, qlayer)

    @staticmethod
    def backward(ctx, cgrad_output):
        grad_output, x_data, w_data, qlayer = _saved(ctx, cgrad_output)
        grad_w = _grad_cir(grad_output, qlayer._quantum_circuits, x_data, w_data, qlayer._param_symbols_list,
                           qlayer._input_symbols_list, 0)
        return None, grad_w, None


def cirq_forward_v2(self, x):
    """The forward of `Dunwhistle`: the layer's outputs for the input `x` ([batch, n_features] or
    [n_features]), a tensor of x's floating dtype whose backward reaches the layer's weights `m_para`.
    """
    return _layer_forward(cirqFun, self, x)


class Dunwhistle(Compatiblelayer):
    """
    A layer that runs Cirq circuits forward and backward inside the package.

    Only circuits whose inputs and weights are both symbols are supported: input symbols are named
    "x0", "x1", ..., every other symbol is a weight (bound in name order: "p1", "p2", "p3", ...).

    :param cirq_vqc: an object that defines the Cirq circuit as `_circuit`, its simulator backend and
        a `run(resolver, x)` function returning a number or a 1-dimensional array for one sample
    :param para_num: the number of weights
    :return: a layer that runs the circuit model

    Batch rule: an input of shape [batch, n_features] calls `run` once per row, with the row's
    features bound to "x0", "x1", ...; the outputs are stacked into [batch, n_outputs].

    Gradients: only the weights are differentiated, by the parameter-shift rule (shift pi/2,
    divisor 2), exact for a weight symbol that enters one rotation gate once; an input that requires
    gradients is refused.

    Example::

        import cirq
        import numpy as np
        import sympy
        from pytavlo.qnn.utils.dunwhistle import Dunwhistle

        class CirqCircuit:
            def __init__(self):
                self.q0 = cirq.LineQubit(0)
                x0, p1, p2, p3 = sympy.symbols("x0 p1 p2 p3")
                self._circuit = cirq.Circuit(
                    cirq.rx(x0)(self.q0), cirq.ry(p1)(self.q0), cirq.rz(p2)(self.q0), cirq.ry(p3)(self.q0),
                    cirq.measure(self.q0, key="q0"))
                self.simulator = cirq.Simulator()

            def run(self, resolver, x):
                result = self.simulator.run(self._circuit, resolver, repetitions=1000)
                counts = result.histogram(key="q0")
                return np.array([counts[1] / 1000])

        layer = Dunwhistle(CirqCircuit(), 3)
    """

    def __init__(self, cirq_vqc, para_num):
        super().__init__(cirq_vqc, para_num)
        self._param_symbols_list, self._input_symbols_list = get_circuit_symbols(self._quantum_circuits._circuit)

    def forward(self, x):
        return global_backend.cirq_forward(self, x)


def _run_bound(cirq_cir, np_para, np_x, param_symbols_list, input_symbols_list):
    param_binding = bind_cirq_symbol(np_para, param_symbols_list)
    input_binding = bind_cirq_symbol(np_x, input_symbols_list)
    resolver = merge_cirq_paramsolver(param_binding, input_binding)
    return cirq_cir.run(resolver, np_x)


def _common_forward(self, x, w):
    np_para = _host(w) if w is not None else None
    if x.ndim > 2:
        raise ValueError(" input for pellance should be 2 dim [batch , input] or 1dim [input]")
    if x.requires_grad:
        raise RuntimeError("Dunwhistle supports input encoded into qubits,                 "
                           "and not support calculate input's grad")
    return _run_batch(x, lambda np_x: _run_bound(self._quantum_circuits, np_para, np_x, self._param_symbols_list,
                                                 self._input_symbols_list))


def _grad_cir(g, cirq_cir, x_data, w_data, param_symbols_list, input_symbols_list, if_calc_x_grad):
    npx, npp, g, num_grad = _grad_inputs(g, x_data, w_data)
    if if_calc_x_grad == 1:
        raise NotImplementedError(" Not Implemented! ")
    if if_calc_x_grad == 0:
        if npp is None:  # a layer without weights has no weight gradient
            return None
        num_para = 1
        for s in npp.shape:
            num_para *= s
        grad = _dunwhistle_v2_w_grad(g, num_grad, num_para, npx, npp, cirq_cir, input_symbols_list,
                                     param_symbols_list)
        # the gradient takes the device and data type of the weights that receive it
        return CoreTensor(np.array(grad), w_data.device, w_data.dtype)
    raise ValueError("if_calc_x_grad should be 1 or 0")


def _dunwhistle_v2_w_grad(g, num_grad, num_para, npx, npp, cirq_cir, input_symbols_list, param_symbols_list):
    def shift_difference(np_x, j):
        return _shift_difference(lambda p: _run_bound(cirq_cir, p, np_x, param_symbols_list, input_symbols_list),
                                 npp, j)

    return _weight_grad(g, num_grad, num_para, npx, npp, shift_difference)
