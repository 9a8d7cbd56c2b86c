"""Circuit layers over version 2 of the quantum SDK, and their gradients.

A layer is a `Module` with one trainable weight vector of circuit angles. Its forward pass either
runs the user's circuit function once per batch row on an SDK machine (`Pellance`, `PellanceV2`,
`NoisePellance`) or builds one program per row and hands all of them to a batch object in one
submission and one query (`PellanceV3`, `QuantumBatchAsyncCirroLayer`).

Gradients come from extra circuit runs: the two-term parameter-shift rule (shift pi/2, divisor 2),
forward finite differences, a four-term shift rule (shifts +-pi/2 and +-3pi/2) that `PellanceV3`
applies to every parameter because it is exact for controlled and plain rotations alike, and, on
the cloud layer, random coordinate descent over the weights. The Jacobians are kept on the layer and
contracted with the incoming gradient; the results take the data type and device of the tensor
that receives them.

A cloud token given to a layer is handed to the SDK machine and kept nowhere else: neither in a
layer attribute nor in any printed or raised text.
"""
import random
import re
import warnings
from collections.abc import Mapping

import numpy as np

from pytavlo import _core
from pytavlo._typecheck import require_exact, typechecked
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.native.autograd import Function
from pytavlo.nn import Module, Parameter
from pytavlo.qnn.utils.utils import (_to_numpy_maybe_b16, _validate_tavlo_grad, _validate_tavlo_input,  # noqa: F401
                                     _validate_tavlo_weights)
from pytavlo.utils.initializer import *  # noqa: F401,F403  (every initializer is a name of this module)
from pytavlo.utils.initializer import get_random_seed, quantum_uniform

CoreTensor = _core.Tensor

from pytavlo.dtype import get_readable_dtype_str, tavlo_float_dtypes  # noqa: E402
from pytavlo.tensor import QTensor, to_tensor  # noqa: E402
from pytavlo.utils.utils import default_noise_config  # noqa: E402
from pytavlo.qnn.vorp3.mossaly import calc_exp_asyn_batched_qwc  # noqa: E402
from .mossaly import (VORP_CIRRO_UTILS, calc_exp_asyn_batched, calc_split_circuits_exp_asyn_batched,  # noqa: E402
                      calc_vantorel_asyn_batched)

__all__ = [
    "PellanceBase", "NoisePellance", "Pellance", "PellanceV2", "QuantumBatchAsyncCirroLayer",
    "MorskQProgVQCLayer", "MorskBrelvicVQCLayer", "MorskBrelvicVQCLayerLite",
    "_init_factory_kwargs_and_backend", "_get_bsz_num_x_qlayer_bp", "_validate_tavlo_grad",
    "_postprocess_multi_type_outputs", "_update_jac_use_default_ps", "_get_default_ps_irs", "_init_param",
    "_update_data_for_default_ps", "_create_x_cat_w_matrix_for_ps_grad", "_validate_tavlo_input",
    "_check_num_of_qlayer_p", "_check_num_of_qlayer_g", "_check_bsz_of_qlayer_input",
]

_HALF_PI = np.pi / 2
# the four-term rule: d/dt f = C_PLUS (f(t+pi/2) - f(t-pi/2)) - C_MINUS (f(t+3pi/2) - f(t-3pi/2))
_SQRT2 = np.sqrt(2)
_C_PLUS = (_SQRT2 + 1) / (4 * _SQRT2)
_C_MINUS = (_SQRT2 - 1) / (4 * _SQRT2)
_FOUR_TERM = "crxyz"
_CLOUD_MARKER = "Cirro"  # what `_attr["machine_type"]` holds for a cloud layer instead of its token
_REDACTED = "<api token>"

_PELLANCE_CLOUD_ERROR = ("Pellance supports pymorsk CPUQVM with machine_type_or_cloud_token == 'CPU' or 'cpu',"
                         + " " * 33 + "supports pymorsk GPUQVM with machine_type_or_cloud_token == 'GPU' or 'gpu'."
                         + " " * 33 + "and Cirro() with machine_type_or_cloud_token == api token,can not initialize "
                         "Cirro()" + " " * 33 + "with api token " + "." + " " * 32 + "Please vertify api token ")
_CIRRO_LAYER_ERROR = ("QuantumBatchAsyncCirroLayer can not initialize Cirro()" + " " * 29 + "with api token "
                      + "." + " " * 28 + "Please vertify api token ")
_NOISE_WARNING = ("No noise config set,use default noise model,which apply BITFLIP_KRAUS_OPERATOR"
                  + " " * 29 + "on X,Y,Z,RX,RY,RZ,CNOT with p = 0.01")
_CLOUD_DIFF_METHODS = ("parameter_shift", "random_coordinate_descent")


def _redact(text, token):
    """`text` with every occurrence of the token replaced by a marker."""
    if isinstance(token, str) and token:
        return text.replace(token, _REDACTED)
    return text


def _check_exact_dict(name, value):
    require_exact(value, name, dict)


def _dtype_code(t):
    return int(t.dtype)


def _same_dtype(a, b):
    return _dtype_code(a) == _dtype_code(b)


def _dtype_error(x, w):
    return ValueError("input and Pellance's parameters should have same dtype,input is "
                      + str(get_readable_dtype_str(_readable(x))) + ", parameter is "
                      + str(get_readable_dtype_str(_readable(w))))


def _readable(t):
    return t.dtype


def _ndim(t):
    n = getattr(t, "ndim", None)
    return len(t.shape) if n is None else n


# ---- the layer base ----------------------------------------------------------------------------------


class PellanceBase(Module):
    """The base of the SDK circuit layers: the gradient caches and the steps every layer shares."""

    @typechecked
    def __init__(self, name: str = ""):
        super().__init__(name)
        self.history_expectation = []
        self.history_g = []
        self._jacobian = None
        self._x_jacobian = None
        self.grad_have_calc_ed = 0
        self.w_grad_have_calc = 0
        self.x_grad_have_calc = 0
        self.backend = -1
        self._if_vorp3 = False
        self.calc_split_circuits_exp_asyn_batched = calc_split_circuits_exp_asyn_batched
        self.calc_exp_asyn_batched = calc_exp_asyn_batched
        self.calc_vantorel_asyn_batched = calc_vantorel_asyn_batched

    def _common_cirro_layer_init_(self, dtype, halden_qprog_func, para_num, initializer, pauli_str_dict, diff_method,
                                  submit_kwargs, query_kwargs, shots, MOSSALY):
        self.backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.m_prog_func = halden_qprog_func
        self._non_param_cir, self.m_para = _init_param(para_num=para_num, initializer=initializer,
                                                       factory_kwargs=factory_kwargs)
        self.pauli_str_dict = pauli_str_dict
        self._diff_method = diff_method
        self.mossaly = MOSSALY(shots)
        # copies: the caller's mappings (and the shared default {}) are never changed
        if len(submit_kwargs) == 0:
            submit_kwargs = {"default": 1}
        else:
            submit_kwargs = dict(submit_kwargs)
        if len(query_kwargs) == 0:
            query_kwargs = {"default": 1}
        else:
            query_kwargs = dict(query_kwargs)
        self.mossaly.update_submit_json(submit_kwargs)
        self.mossaly.update_query_json(query_kwargs)
        self.set_dummy(False)
        self.submit_kwargs = submit_kwargs
        self.query_kwargs = query_kwargs
        self.shots = shots

    def reset_jac_exp(self):
        """Empties the caches of the last forward and backward; every forward calls it. The gradient
        status flags are cleared too, so a backward step that failed half-way cannot make the next
        one contract a Jacobian of an earlier forward."""
        self.history_expectation = []
        self._jacobian = None
        self._x_jacobian = None
        self.history_g = []
        self.reset_grad_calc_status()

    def _default_grad_of_w(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                           history_expectation, _jacobian):
        device = g.device
        g = _validate_tavlo_grad(g)
        num_para = _check_num_of_qlayer_p(param)
        num_grad = _check_num_of_qlayer_g(g)

        def column(x_, k, b):
            return _fun_of_calc_w_grad(prog_func, qubits, cbits, machine, x_, k, b, param, history_expectation,
                                       delta, diff_method)

        J = _column_jacobian(xdata, num_grad, num_para, column)
        self._jacobian = J
        return _grad_core(self, np.einsum("ij,ijk->k", g, J), device)

    def _default_grad_of_x(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                           history_expectation, _x_jacobian):
        device = g.device
        g = _validate_tavlo_grad(g)
        num_x = _get_bsz_num_x_qlayer_bp(xdata)[1]
        num_grad = _check_num_of_qlayer_g(g)

        def column(x_, k, b):
            return _fun_of_calc_x_grad(prog_func, qubits, cbits, machine, x_, k, b, param, history_expectation,
                                       delta, diff_method)

        self._x_jacobian = _column_jacobian(xdata, num_grad, num_x, column)
        return _grad_core(self, np.einsum("ij,ijk->ik", g, self._x_jacobian), device)

    def reset_grad_calc_status(self):
        self.grad_have_calc_ed = 0
        self.w_grad_have_calc = 0
        self.x_grad_have_calc = 0

    def _validate_tavlo_weights(self, weights):
        return _validate_tavlo_weights(weights)

    def _check_bsz_of_qlayer_input(self, x):
        return _check_bsz_of_qlayer_input(x)

    def _check_num_of_qlayer_g(self, g):
        return _check_num_of_qlayer_g(g)

    def _validate_tavlo_input(self, x):
        return _validate_tavlo_input(x)

    def _validate_tavlo_grad(self, g):
        return _validate_tavlo_grad(g)

    def _check_num_of_qlayer_p(self, p):
        return _check_num_of_qlayer_p(p)

    def _create_x_cat_w_matrix_for_ps_grad(self, x, param, batchsize):
        w = self._validate_tavlo_weights(param)
        return np.concatenate([x, np.repeat(np.expand_dims(w, 0), batchsize, axis=0)], axis=1)

    def _fun_of_calc_x_grad_v2(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        return _fun_of_calc_x_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method)

    def _fun_of_calc_w_grad_v2(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        return _fun_of_calc_w_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method)

    def _init_factory_kwargs_and_backend(self, device, dtype):
        return _init_factory_kwargs_and_backend(device, dtype)

    def _get_bsz_num_x_qlayer_bp(self, xdata):
        return _get_bsz_num_x_qlayer_bp(xdata)

    def check_diff_method(self, diff_method):
        check_diff_method(diff_method)

    def _init_param(self, para_num, initializer, factory_kwargs):
        return _init_param(para_num, initializer, factory_kwargs)

    def _post_process_output(self, input, batch_exp, batch_or_not=False):
        dtype = getattr(input, "dtype", None)
        if isinstance(dtype, np.dtype) and not np.issubdtype(dtype, np.inexact):
            dtype = None  # an input of integers: the results stay real, not cut to integers
        self.history_expectation = _validate_tavlo_output(self.history_expectation, dtype=dtype,
                                                          batch_or_not=batch_or_not)
        return _validate_tavlo_output(batch_exp, dtype=dtype, batch_or_not=batch_or_not)

    def _return_grad_data_of_all_grad_fun(self, g, device, weight_or_x):
        return _grad_core(self, _contract_all_grad(self, g, weight_or_x), device)

    def _default_vqc_run(self, x, batchsize, param, if_vorp3=False):
        def call(row):
            return _row_program(self, row, param, if_vorp3)

        if batchsize == 1:
            input = _validate_tavlo_input(x)
            programs = [call(input)]
        else:
            input = _validate_tavlo_input(x)
            programs = [call(input[i, :]) for i in range(batchsize)]
        _check_circuit_programs(self, programs)
        r = self.submit_task_asyn_batched(self.m_machine, programs, self.shots, self.pauli_str_dict)
        output = self.query_by_taskid_sync_batched(self.m_machine, r[0])
        values = self._postprocess_multi_type_outputs(r[2], output, r[1])
        self.history_expectation = values
        if batchsize == 1:
            return self._post_process_output(input, values)
        return self._post_process_output(input, values, True)

    def _default_forward(self, x, *args, **kwargs):
        return global_backend.vorp2_base_default_forward(self, x, *args, **kwargs)

    def _preprocess_before_run(self, x):
        assert self.backend == x.device, (type(self).__name__ + ".backend: " + str(self.backend) + " != x.device: "
                                          + str(x.device) + ".Use " + type(self).__name__ + "().to("
                                          + str(x.device) + ")")
        self.reset_jac_exp()
        batchsize = _check_bsz_of_qlayer_input(x)
        if batchsize == 0:
            raise ValueError("input for pellance has no rows")
        param = _validate_tavlo_weights(self.m_para)
        return batchsize, param


_MEASURED_WITH_OBSERVABLES = (
    "{}: the circuit function's program already ends in {} measurement(s), and pauli_str_dict is given. "
    "With pauli_str_dict the layer appends the basis changes and measurements of each Pauli term itself, and "
    "every measured bit enters the parity, so the result is not the observable's expectation. Return the "
    "circuit without measurements when pauli_str_dict is given, or pass pauli_str_dict=None to get the "
    "probabilities of the measured bits.")


def _contract_all_grad(layer, g, weight_or_x):
    """The input gradient (`weight_or_x` False) or the weight gradient of the cached Jacobians as an
    array, with the per-pass delivery counters updated (all back to 0 once both were delivered)."""
    if weight_or_x is False:
        if layer.x_grad_have_calc == 0:
            layer.x_grad_have_calc = 1
        if layer.x_grad_have_calc == 1 and layer.w_grad_have_calc == 1:
            layer.reset_grad_calc_status()
        return np.einsum("ij,ijk->ik", g, layer._x_jacobian)
    if layer.w_grad_have_calc == 0:
        layer.w_grad_have_calc = 1
    if layer.x_grad_have_calc == 1 and layer.w_grad_have_calc == 1:
        layer.reset_grad_calc_status()
    return np.einsum("ij,ijk->k", g, layer._jacobian)


def _check_circuit_programs(layer, programs):
    """Refuses programs of the other SDK version; warns when a circuit to be measured for
    observables already holds measurements."""
    if not programs:
        return
    sdk = layer.mossaly._sdk
    first = programs[0]
    if not (isinstance(first, str) or sdk.is_prog(first)):
        version = "3 (pymorsk3.core.QProg)" if layer._if_vorp3 else "2 (pymorsk.QProg)"
        other = ("pytavlo.qnn.pellance" if layer._if_vorp3 else "pytavlo.qnn.vorp3.pellance")
        raise TypeError(f"{type(layer).__name__}: the circuit function must return a program of version "
                        f"{version} of the SDK or its circuit text (str), got {type(first).__module__}."
                        f"{type(first).__name__}; the layers of {other} take the other version's programs")
    if layer.pauli_str_dict is None:
        return
    try:
        n = sdk.get_measure_number_from_qprog_or_ir(first)
    except Exception:  # noqa: BLE001 - a program the count cannot read is left to the submission
        return
    if n:
        warnings.warn(_MEASURED_WITH_OBSERVABLES.format(type(layer).__name__, n), UserWarning, stacklevel=4)


def _grad_core(layer, r, device):
    """A contracted gradient as a core tensor: on the host, or on `device` for a layer moved off it."""
    t = CoreTensor(np.ascontiguousarray(r), DEV_CPU)
    if layer.backend != DEV_CPU:
        t = t.GPU(device)
    return t


def _like(grad, target):
    """`grad` in the data type and on the device of the tensor that receives it."""
    if not isinstance(grad, CoreTensor) or not isinstance(target, CoreTensor):
        return grad
    if grad.dtype == target.dtype and grad.device == target.device:
        return grad
    return CoreTensor(np.array(grad.cpu_raii()).reshape(list(target.shape)), target.device, target.dtype)


def _column_jacobian(xdata, num_grad, num_cols, column, dtype=None):
    """[batch, num_grad, num_cols] filled column by column: column(x_, k, b) gives the derivatives of
    row b's outputs by column k; x_ is the whole validated input for one row, else row b."""
    batchsize = _get_bsz_num_x_qlayer_bp(xdata)[0]
    J = np.zeros([batchsize, num_grad, num_cols], dtype=dtype)
    if batchsize == 1:
        x_ = _validate_tavlo_input(xdata)
        for k in range(num_cols):
            J[0, :, k] = np.asarray(column(x_, k, 0)).T
        return J
    rows = _validate_tavlo_input(xdata)
    for b in range(batchsize):
        x_ = rows[b, :]
        for k in range(num_cols):
            J[b, :, k] = np.asarray(column(x_, k, b)).T
    return J


def _run_rows(self, x, call):
    """One call of the circuit function per row: the whole converted input for a batch of one."""
    batch = _check_bsz_of_qlayer_input(x)
    if batch == 0:
        raise ValueError("input for pellance has no rows")
    results = []
    if batch == 1:
        input = _validate_tavlo_input(x)
        output = call(input)
        self.history_expectation.append(output)
        results.append(output)
        return self._post_process_output(input, results)
    input = _validate_tavlo_input(x)
    for i in range(batch):
        output = call(input[i, :])
        self.history_expectation.append(output)
        results.append(output)
    return self._post_process_output(input, results, True)


def _function_forward(ctx, x, w, qlayer, common):
    out = CoreTensor(common(qlayer, x, w), x.device, x.dtype)
    ctx.save_for_backward(x, w)
    ctx.qlayer = qlayer
    # this call's outputs, for its backward: the layer's own copy is replaced by its next call, which
    # may come before this call's backward (one layer applied to two inputs in one loss)
    ctx.history_expectation = qlayer.history_expectation
    return out


def _layer_forward(fun, layer, x):
    x1, w1 = fun.preprocess(x, layer.m_para)
    return to_tensor(fun.apply(x1, w1, layer))


def _machine_backward(ctx, grad_output):
    """Backward of the layers whose circuit function takes the layer's qubits, bits and machine."""
    x, w = ctx.saved_tensors
    layer = ctx.qlayer
    gx = layer._grad_x(grad_output, layer.m_prog_func, x, w, layer._diff_method, layer.delta, layer.m_qubits,
                       layer.m_cbits, layer.m_machine, ctx.history_expectation, layer._x_jacobian)
    gw = layer._grad_w(grad_output, layer.m_prog_func, x, w, layer._diff_method, layer.delta, layer.m_qubits,
                       layer.m_cbits, layer.m_machine, ctx.history_expectation, layer._jacobian)
    return _like(gx, x), _like(gw, w), None


class _MachineGrads:
    """`_grad_x` and `_grad_w` of the layers that own a machine: the default gradients."""

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine, history_expectation,
                _x_jacobian):
        return self._default_grad_of_x(g, prog_func, xdata, _validate_tavlo_weights(param), diff_method, delta,
                                       qubits, cbits, machine, history_expectation, _x_jacobian)

    def _grad_w(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine, history_expectation,
                _jacobian):
        return self._default_grad_of_w(g, prog_func, xdata, _validate_tavlo_weights(param), diff_method, delta,
                                       qubits, cbits, machine, history_expectation, _jacobian)


# ---- the batch run -------------------------------------------------------------------------------------


class vorp2baseFun(Function):
    @staticmethod
    def forward(ctx, x, w1, qlayer):
        batchsize, _ = qlayer._preprocess_before_run(x)
        # the weights the node was given (the layer's own, when called through the layer)
        param = _validate_tavlo_weights(w1)
        out = qlayer._default_vqc_run(x, batchsize, param, qlayer._if_vorp3)
        # the results in the input's float type; an input of integers takes the weights' type
        out = CoreTensor(out, x.device, x.dtype if x.dtype in tavlo_float_dtypes else w1.dtype)
        ctx.save_for_backward(x, w1)
        ctx.qlayer = qlayer
        qlayer._x_requires_grad = getattr(x, "requires_grad", True)
        qlayer._w_requires_grad = getattr(w1, "requires_grad", True)
        ctx.wanted = (qlayer._x_requires_grad, qlayer._w_requires_grad)
        return out

    @staticmethod
    def backward(ctx, grad_output):
        x, w = ctx.saved_tensors
        layer = ctx.qlayer
        # this call's gradient switches and Jacobians: a later call of the layer (an input that
        # needs no gradient, say) may have replaced the layer's own before this backward
        layer._x_requires_grad, layer._w_requires_grad = ctx.wanted
        layer._jacobian = layer._x_jacobian = None
        layer.reset_grad_calc_status()
        gx = layer._all_grad(grad_output, layer.m_prog_func, x, w, layer.history_expectation, layer._x_jacobian,
                             layer._jacobian, False)
        gw = layer._all_grad(grad_output, layer.m_prog_func, x, w, layer.history_expectation, layer._x_jacobian,
                             layer._jacobian, True)
        return _like(gx, x), _like(gw, w), None


def vorp2_base_default_forward_v2(self, x, *args, **kwargs):
    return _layer_forward(vorp2baseFun, self, x)


# ---- NoisePellance -------------------------------------------------------------------------------------


class vorp2noiseFun(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        return _function_forward(ctx, x, w, qlayer, _common_vorp2_noise_fw)

    @staticmethod
    def backward(ctx, grad_output):
        return _machine_backward(ctx, grad_output)


def vorp2_noise_default_forward_v2(self, x):
    return _layer_forward(vorp2noiseFun, self, x)


class NoisePellance(_MachineGrads, PellanceBase):
    """
    A circuit layer on the SDK's noise simulator.

    :param qprog_with_measure: the circuit function, called as (input, param, qubits, cbits, m_machine)
        with one input row and the weights; it returns the row's results (for example the
        probabilities or expectations of the measured qubits)
    :param para_num: the number of weights
    :param machine_type: "noise"
    :param num_of_qubits: the qubits to allocate
    :param num_of_cbits: the classical bits to allocate, 1 by default
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: the step of the finite differences, 0.01 by default
    :param noise_set_config: a function (machine, qubits) that sets the noise model; None sets a bit
        flip of p = 0.01 after X, Y, Z, RX, RY, RZ and CNOT
    :param dtype: the data type of the weights
    :param name: the module's name

    Gradients by the parameter-shift rule (the default) differentiate the weights and the input
    features. They are exact for a weight or feature that enters one rotation gate once; one that
    drives several gates (a re-uploaded feature, x and 2x, ...) gets a wrong gradient.

    Called as `layer(x)` with x of shape [batch, n_features] (one circuit call per row), it returns
    a real tensor [batch, n_out], n_out the length of the circuit function's result for one row.
    """

    @typechecked
    def __init__(self, qprog_with_measure, para_num, machine_type, num_of_qubits: int, num_of_cbits: int = 1,
                 diff_method: str = "parameter_shift", delta: float = 0.01, noise_set_config=None, dtype=None,
                 name=""):
        import pymorsk

        super().__init__(name)
        self.backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.m_prog_func = qprog_with_measure
        if machine_type != "noise":
            raise ValueError("machine only tested on noise simulation")
        self.m_machine = pymorsk.NoiseQVM()
        self.m_machine.init_qvm()
        self.m_qubits = self.m_machine.qAlloc_many(num_of_qubits)
        self.m_cbits = self.m_machine.cAlloc_many(num_of_cbits)
        if noise_set_config is None:
            warnings.warn(_NOISE_WARNING, stacklevel=1)
            default_noise_config(self.m_machine, self.m_qubits)
        else:
            noise_set_config(self.m_machine, self.m_qubits)
        self._non_param_cir, self.m_para = _init_param(para_num=para_num, initializer=quantum_uniform,
                                                       factory_kwargs=factory_kwargs)
        self._diff_method = diff_method
        check_diff_method(diff_method)
        self.delta = delta

    def forward(self, x):
        return global_backend.vorp2_noise_default_forward(self, x)


def _common_vorp2_noise_fw(self, x, w):
    check_same_dtype_qlayer(x, self.m_para)
    self.reset_jac_exp()
    _check_bsz_of_qlayer_input(x)
    w = _validate_tavlo_weights(w)
    return _run_rows(self, x, lambda row: self.m_prog_func(row, w, self.m_qubits, self.m_cbits, self.m_machine))


# ---- the batch layers: cloud and local -----------------------------------------------------------------


class QuantumBatchAsyncCirroLayer(PellanceBase):
    """
    A circuit layer on the quantum cloud: every forward pass submits one program per input row in
    one batch and waits for the measured results.

    :param halden_qprog_func: the circuit function (input, param, m_machine, qubits, cbits), called
        once per input row with that row and the weights (1-dimensional arrays); it returns a program
        of version 2 of the SDK (`pymorsk.QProg`) or its circuit text. Its form depends on
        `pauli_str_dict`: with None the program ends in the measurements whose probabilities the
        layer returns; with observables it must not measure anything, since the layer appends the
        basis change and measurements of every Pauli term itself (a measuring circuit would give
        the parity of all measured bits; the layer warns)
    :param cirro_token: the API token of the cloud account (handed to the cloud machine only)
    :param para_num: the number of weights
    :param num_qubits: the qubits to allocate
    :param num_cbits: the classical bits to allocate
    :param pauli_str_dict: None (probabilities), an observable dictionary or a list of them
    :param shots: shots per circuit, 1000 by default
    :param initializer: the weight initializer, `quantum_uniform` by default
    :param dtype: the data type of the weights
    :param name: the module's name
    :param diff_method: "parameter_shift" (default) or "random_coordinate_descent" (one weight,
        drawn by the layer's own generator, gets its gradient in each backward pass)
    :param submit_kwargs: submission options: "chip_id", "is_amend", "is_mapping", "is_optimization",
        "default_task_group_size", "test_cirro_fake"
    :param query_kwargs: query options: "timeout", "print_query_info", "sub_circuits_split_size"

    Gradients by the parameter-shift rule (the default) differentiate the weights and the input
    features. When every parametric gate of the call's row programs is a one-wire rotation or phase,
    U2, U3, ROT, a controlled phase or a Pauli-word rotation, the two-term rule is used (two circuits
    per feature or weight and row); any other parametric gate (a controlled rotation, CROT, ISINGXY,
    an excitation) switches every feature and weight to the four-term rule, exact for those too.
    Either is exact for a weight or feature that enters one gate once; one that drives several gates
    (a re-uploaded feature, x and 2x, ...) gets a wrong gradient.

    Called as `layer(x)` with x of shape [batch, n_features] (one program per row), it returns a
    real tensor [batch, n_out] in the input's float type (the weights' dtype for an input of integers):
    with `pauli_str_dict` None the probabilities of the measured bits ([batch, 2**n_measured]), with
    one observable dictionary [batch, 1], with a list of n_obs of them [batch, n_obs].
    """

    @typechecked
    def __init__(self, halden_qprog_func, cirro_token: str, para_num: int, num_qubits: int, num_cbits: int,
                 pauli_str_dict=None, shots: int = 1000, initializer=None, dtype=None, name: str = "",
                 diff_method: str = "parameter_shift", submit_kwargs={}, query_kwargs={}):  # noqa: B006  (the documented default, copied before use)
        _check_exact_dict("submit_kwargs", submit_kwargs)
        _check_exact_dict("query_kwargs", query_kwargs)
        import pymorsk

        super().__init__(name)
        self._if_vorp3 = self._VORP3
        _init_cloud_layer(self, dtype, halden_qprog_func, para_num, initializer, pauli_str_dict, diff_method,
                          submit_kwargs, query_kwargs, shots, self._MOSSALY)
        self._connect(pymorsk, cirro_token, num_qubits, num_cbits)

    _VORP3 = False  # the circuit function takes (input, param, m_machine, qubits, cbits)
    _MOSSALY = VORP_CIRRO_UTILS

    def _connect(self, pymorsk, cirro_token, num_qubits, num_cbits):
        """The cloud machine, started with the token, and its qubits and classical bits."""
        failure = _start_cirro(self, pymorsk, cirro_token, num_qubits, num_cbits)
        if failure is not None:  # raised outside the handler: the SDK error is not chained
            print(failure[1])
            raise ValueError(_CIRRO_LAYER_ERROR)

    def set_dummy(self, is_dummy):
        if is_dummy:
            return
        self.query_by_taskid_sync_batched = self.mossaly.query_by_taskid_sync_batched_cirro
        self.submit_task_asyn_batched = self.mossaly.submit_task_asyn_batched_cirro
        self.calc_split_circuits_exp_asyn_batched = calc_split_circuits_exp_asyn_batched
        self.calc_exp_asyn_batched = calc_exp_asyn_batched
        self.calc_vantorel_asyn_batched = calc_vantorel_asyn_batched

    def forward(self, x, *args, **kwargs):
        return self._default_forward(x, *args, **kwargs)

    def _all_grad(self, g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x):
        return self._full_grad(g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x)

    def _full_grad(self, g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x):
        device = g.device
        g = self._validate_tavlo_grad(g)
        if self.grad_have_calc_ed == 0:
            num_para = self._check_num_of_qlayer_p(param)
            single = None
            if self._diff_method == "random_coordinate_descent":
                if num_para == 0:
                    raise ValueError("random_coordinate_descent needs a layer with weights")
                single = self._rcd_random.randint(0, num_para - 1)
            num_x = self._get_bsz_num_x_qlayer_bp(xdata)[1]
            x_need = getattr(self, "_x_requires_grad", True)
            w_need = getattr(self, "_w_requires_grad", True)

            def wanted(j):
                if j < num_x:
                    return bool(x_need)
                if single is not None:
                    return j - num_x == single
                return bool(w_need)

            four = _four_term_positions(self, xdata, param, num_x + num_para)
            self._x_jacobian, self._jacobian = _shift_jacobians(self, g, xdata, param, four, wanted,
                                                                self._shift_circuit_pair)
            self.grad_have_calc_ed = 1
        return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)

    def _shift_circuit_pair(self, matrix, s, batchsize, p, num_x):
        return _get_default_ps_irs(self.m_prog_func, matrix, s, batchsize, p, num_x, self.m_machine, self.qlists,
                                   self.clists)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)


def _row_program(layer, row, param, if_vorp3):
    """The program (or circuit text) of the layer's circuit function for one input row."""
    if if_vorp3:
        return layer.m_prog_func(row, param)
    return layer.m_prog_func(row, param, layer.m_machine, layer.qlists, layer.clists)


# the parametric gates of circuit text whose angles the two-term rule differentiates exactly, when
# they stand outside a CONTROL block: one-wire rotations and phases, controlled phases, Pauli-word
# rotations (a controlled rotation, CROT, ISINGXY and the excitations are not among them)
_TWO_TERM_TEXT_GATES = frozenset({"RX", "RY", "RZ", "U1", "P", "PHASESHIFT", "U2", "U3", "ROT", "CR", "CU1", "CPHASE",
                                  "CONTROLLEDPHASESHIFT", "RXX", "RYY", "RZZ", "RZX", "ISINGXX", "ISINGYY",
                                  "ISINGZZ", "MULTIRZ"})


def _two_term_exact_text(text):
    """Whether every angle of a circuit text's parametric gates is differentiated exactly by the
    two-term rule. UNITARY lines carry a matrix, not an angle, and are left out."""
    depth = 0
    for line in text.split("\n"):
        words = line.strip().split()
        if not words:
            continue
        name = words[0].upper()
        if name == "CONTROL":
            depth += 1
        elif name == "ENDCONTROL":
            depth -= 1
        elif "(" in line and name != "UNITARY" and (depth > 0 or name not in _TWO_TERM_TEXT_GATES):
            return False
    return True


def _four_term_positions(layer, xdata, param, n):
    """The positions (inputs, then weights) for the four-term rule: all of them when a row program of
    the call holds a parametric gate the two-term rule does not differentiate exactly, else none."""
    sdk = layer.mossaly._sdk
    rows = _validate_tavlo_input(xdata)
    rows = rows.reshape(1, -1) if rows.ndim == 1 else rows
    w = _validate_tavlo_weights(param)
    for row in rows:
        prog = _row_program(layer, row, w, layer._if_vorp3)
        if not _two_term_exact_text(sdk.to_text(prog) if sdk.is_prog(prog) else prog):
            return {j: _FOUR_TERM for j in range(n)}
    return {}


def _start_cirro(layer, pymorsk, cirro_token, num_qubits, num_cbits):
    """Makes `m_machine` (a version-2 cloud machine pointed at the batch object's endpoint, started
    with the token) and allocates `qlists` and `clists`. Returns None, or on any failure the pair of
    the error's type name and its text with the token redacted."""
    try:
        layer.m_machine = pymorsk.Cirro()
        if layer.mossaly.server_ip_address != "":
            layer.m_machine.set_cirro_url(layer.mossaly.server_ip_address)
        layer.m_machine.set_configure(72, 72)
        layer.m_machine.init_qvm(cirro_token, True)
        layer.qlists = layer.m_machine.qAlloc_many(num_qubits)
        layer.clists = layer.m_machine.cAlloc_many(num_cbits)
    except Exception as e:  # noqa: BLE001 - any SDK failure of the set-up means no usable cloud
        return type(e).__name__, _redact(str(e), cirro_token)
    return None


def _init_cloud_layer(layer, dtype, halden_qprog_func, para_num, initializer, pauli_str_dict, diff_method,
                      submit_kwargs, query_kwargs, shots, MOSSALY):
    """The common constructor part of the cloud layers, after a check of the gradient method; the
    generator of random coordinate descent is the layer's own, seeded once from the global seed."""
    if diff_method not in _CLOUD_DIFF_METHODS:
        raise ValueError("diff method should be 'parameter_shift' or 'random_coordinate_descent'")
    layer._common_cirro_layer_init_(dtype, halden_qprog_func, para_num, initializer, pauli_str_dict, diff_method,
                                    submit_kwargs, query_kwargs, shots, MOSSALY)
    layer._rcd_random = random.Random(get_random_seed())


# ---- Pellance ------------------------------------------------------------------------------------------


class Pellance(_MachineGrads, PellanceBase):
    """
    A circuit layer on a machine of the SDK that the layer creates: a CPU or GPU simulator, the
    quantum cloud, or the SDK's quantum operating system.

    :param qprog_with_measure: the circuit function, called as (input, param, qubits, cbits, m_machine)
        with one input row and the weights; it runs its program on the machine and returns the
        row's results (for example the probabilities of the measured qubits)
    :param para_num: the number of weights
    :param machine_type_or_cloud_token: "cpu"/"CPU", "gpu"/"GPU", a cloud API token, or a mapping
        {"type": "TrevascMachine", "max_qubit": ..., "max_cbit": ..., "hostname": ...}
    :param num_of_qubits: the qubits to allocate
    :param num_of_cbits: the classical bits to allocate, 1 by default
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: the step of the finite differences, 0.01 by default
    :param dtype: the data type of the weights
    :param name: the module's name

    Gradients by the parameter-shift rule (the default) differentiate the weights and the input
    features. They are exact for a weight or feature that enters one rotation gate once; one that
    drives several gates (a re-uploaded feature, x and 2x, ...) gets a wrong gradient.

    Called as `layer(x)` with x of shape [batch, n_features] (one circuit call per row), it returns
    a real tensor [batch, n_out], n_out the length of the circuit function's result for one row.
    """

    @typechecked
    def __init__(self, qprog_with_measure, para_num: int, machine_type_or_cloud_token, num_of_qubits: int,
                 num_of_cbits: int = 1, diff_method: str = "parameter_shift", delta: float = 0.01, dtype=None,
                 name: str = ""):
        if not isinstance(machine_type_or_cloud_token, (str, Mapping)):
            raise TypeError("Argument 'machine_type_or_cloud_token' has incorrect type (expected str or dict, got "
                            + type(machine_type_or_cloud_token).__name__ + ")")
        import pymorsk

        super().__init__(name)
        self.backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.m_prog_func = qprog_with_measure
        machine_type = machine_type_or_cloud_token
        if isinstance(machine_type_or_cloud_token, Mapping):
            self.m_machine = _trevasc_machine(pymorsk, machine_type_or_cloud_token)
        elif machine_type_or_cloud_token in ("cpu", "CPU"):
            self.m_machine = pymorsk.CPUQVM()
            self.m_machine.init_qvm()
        elif machine_type_or_cloud_token in ("gpu", "GPU"):
            self.m_machine = pymorsk.GPUQVM()
            self.m_machine.init_qvm()
        else:
            self.m_machine = _cloud_machine(pymorsk, machine_type_or_cloud_token)
            machine_type = _CLOUD_MARKER
        self.m_qubits = self.m_machine.qAlloc_many(num_of_qubits)
        self.m_cbits = self.m_machine.cAlloc_many(num_of_cbits)
        self._non_param_cir, self.m_para = _init_param(para_num=para_num, initializer=quantum_uniform,
                                                       factory_kwargs=factory_kwargs)
        self._diff_method = diff_method
        check_diff_method(diff_method)
        self.delta = delta
        self._attr = {"machine_type": machine_type, "qubits_num": num_of_qubits}
        self._normal_output_shape = None

    def __del__(self):
        try:
            if self.m_machine is not None:
                self.m_machine.finalize()
        except Exception as exc:
            raise ValueError("self.m_machine can not be destroyed") from exc

    def forward(self, x):
        return global_backend.vorp2_qlayer_forward(self, x)


def _trevasc_machine(pymorsk, machine_config):
    assert "type" in machine_config
    assert machine_config["type"] in ("TrevascMachine", "trevascmachine"), \
        "dict like machine_type_or_cloud_token supports `TrevascMachine`,`trevascmachine`"
    m = pymorsk.TrevascMachine()
    m.set_config(machine_config.get("max_qubit", 72), machine_config.get("max_cbit", 72))
    if "hostname" in machine_config:
        host = machine_config["hostname"]
        if not isinstance(host, str):
            raise TypeError("hostname should be str, got " + type(host).__name__)
        m.init_qvm(host, True)
    else:
        m.init_qvm(None, True)
    return m


def _cloud_machine(pymorsk, token):
    failed = False
    try:
        m = pymorsk.Cirro()
        m.set_configure(72, 72)
        m.init_qvm(token)
    except Exception:  # noqa: BLE001 - any failure of the set-up means the token cannot be used
        failed = True
    if failed:  # raised outside the handler: the SDK error, which may hold the token, is not chained
        raise ValueError(_PELLANCE_CLOUD_ERROR)
    return m


class vorpqlayerFun(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        return _function_forward(ctx, x, w, qlayer, _common_vorp2_qlayer_forward)

    @staticmethod
    def backward(ctx, grad_output):
        return _machine_backward(ctx, grad_output)


def vorp2_qlayer_forward_v2(self, x):
    return _layer_forward(vorpqlayerFun, self, x)


def _common_vorp2_qlayer_forward(self, x, w):
    w = _validate_tavlo_weights(w)
    if not _same_dtype(x, self.m_para) and self._non_param_cir is not True:
        raise _dtype_error(x, self.m_para)
    self.reset_jac_exp()
    # an exception of the circuit function propagates: a failed run has no output to stand in for
    return _run_rows(self, x, lambda row: self.m_prog_func(row, w, self.m_qubits, self.m_cbits, self.m_machine))


MorskBrelvicVQCLayer = Pellance


# ---- PellanceV2 ----------------------------------------------------------------------------------------


class PellanceV2(PellanceBase):
    """
    A circuit layer whose circuit function sets up its own SDK machine and qubits.

    :param qprog_with_measure: the circuit function, called as (input, param) with one input row and
        the weights; it returns the row's results
    :param para_num: the number of weights
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: the step of the finite differences, 0.01 by default
    :param dtype: the data type of the weights
    :param name: the module's name

    Gradients by the parameter-shift rule (the default) differentiate the weights and the input
    features. They are exact for a weight or feature that enters one rotation gate once; one that
    drives several gates (a re-uploaded feature, x and 2x, ...) gets a wrong gradient.

    Called as `layer(x)` with x of shape [batch, n_features] (one circuit call per row), it returns
    a real tensor [batch, n_out], n_out the length of the circuit function's result for one row.
    """

    @typechecked
    def __init__(self, qprog_with_measure, para_num: int, diff_method: str = "parameter_shift", delta: float = 0.01,
                 dtype=None, name: str = ""):
        super().__init__(name)
        self.backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.m_prog_func = qprog_with_measure
        self._non_param_cir, self.m_para = _init_param(para_num=para_num, initializer=quantum_uniform,
                                                       factory_kwargs=factory_kwargs)
        self._diff_method = diff_method
        check_diff_method(diff_method)
        self.delta = delta
        self._attr = {}
        self._attr["machine_type"] = "Defined by user's VQC"
        self._attr["qubits_num"] = "Defined by user's VQC"

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _x_jacobian):
        return self._v2_grad(g, prog_func, xdata, param, diff_method, delta, history_expectation, True)

    def _grad_w(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _jacobian):
        return self._v2_grad(g, prog_func, xdata, param, diff_method, delta, history_expectation, False)

    def _v2_grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, of_input):
        w = _validate_tavlo_weights(param)
        device = g.device
        g = _validate_tavlo_grad(g)
        if of_input:
            num_cols = _get_bsz_num_x_qlayer_bp(xdata)[1]
            kernel = _fun_of_calc_x_grad_v2
        else:
            num_cols = _check_num_of_qlayer_p(w)
            kernel = _fun_of_calc_w_grad_v2
        num_grad = _check_num_of_qlayer_g(g)
        J = _column_jacobian(xdata, num_grad, num_cols,
                             lambda x_, k, b: kernel(prog_func, x_, k, b, w, history_expectation, delta, diff_method),
                             dtype=g.dtype)
        if of_input:
            self._x_jacobian = J
            G = np.einsum("ij,ijk->ik", g, J)
        else:
            self._jacobian = J
            G = np.einsum("ij,ijk->k", g, J)
        if G.dtype != w.dtype:
            G = G.astype(w.dtype)
        return _grad_core(self, G, device)

    def forward(self, x):
        return global_backend.vorp2_qlayerv2_forward(self, x)


class vorpqlayerv2Fun(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        return _function_forward(ctx, x, w, qlayer, _common_vorp2_qlayerv2_forward)

    @staticmethod
    def backward(ctx, grad_output):
        x, w = ctx.saved_tensors
        layer = ctx.qlayer
        gx = layer._grad_x(grad_output, layer.m_prog_func, x, w, layer._diff_method, layer.delta,
                           ctx.history_expectation, layer._x_jacobian)
        gw = layer._grad_w(grad_output, layer.m_prog_func, x, w, layer._diff_method, layer.delta,
                           ctx.history_expectation, layer._jacobian)
        return _like(gx, x), _like(gw, w), None


def vorp2_qlayerv2_forward_v2(self, x):
    return _layer_forward(vorpqlayerv2Fun, self, x)


def _common_vorp2_qlayerv2_forward(self, x, w):
    if not _same_dtype(x, w) and self._non_param_cir is not True:
        raise _dtype_error(x, w)
    if self.backend != x.device:
        raise RuntimeError("Pellance and input should be in same device. Use toGPU()")
    self.reset_jac_exp()
    _check_bsz_of_qlayer_input(x)
    w = _validate_tavlo_weights(w)
    return _run_rows(self, x, lambda row: self.m_prog_func(row, w))


MorskBrelvicVQCLayerLite = PellanceV2


# ---- PellanceV3 ----------------------------------------------------------------------------------------


class PellanceV3(PellanceBase):
    """
    A circuit layer on a local CPU simulator of the SDK, run through the batch road: one program per
    input row, all submitted at once.

    :param halden_qprog_func: the circuit function (input, param, m_machine, qubits, cbits) returning
        a program of version 2 of the SDK (`pymorsk.QProg`, built on `m_machine`'s `qubits` and
        `cbits`) or its circuit text; input and param are 1-dimensional arrays. Version-3 programs
        are refused: use `pytavlo.qnn.vorp3.pellance.QuantumBatchAsyncCirroLayer` with
        `cirro_token="cpu"` for those. With `pauli_str_dict` None the program ends in the
        measurements whose probabilities the layer returns; with observables it measures nothing
        (the layer appends each Pauli term's basis change and measurements)
    :param para_num: the number of weights
    :param num_qubits: the qubits to allocate
    :param num_cbits: the classical bits to allocate (pass them on even when unused)
    :param pauli_str_dict: None (probabilities), an observable dictionary or a list of them
    :param shots: shots per circuit, 1000 by default
    :param initializer: the weight initializer, `quantum_uniform` by default
    :param dtype: the data type of the weights
    :param name: the module's name

    Gradients: every input feature and weight is differentiated by the four-term shift rule, which
    is exact for rotations and controlled rotations alike, provided each feature or weight enters one
    gate once; one that drives several gates (a re-uploaded feature) gets a wrong gradient.

    Called as `layer(x)` with x of shape [batch, n_features] (one program per row), it returns a
    real tensor [batch, n_out] in the input's float type (the weights' dtype for an input of integers):
    with `pauli_str_dict` None the probabilities of the measured bits ([batch, 2**n_measured]), with
    one observable dictionary [batch, 1], with a list of n_obs of them [batch, n_obs].
    """

    @typechecked
    def __init__(self, halden_qprog_func, para_num: int, num_qubits: int, num_cbits: int, pauli_str_dict=None,
                 shots: int = 1000, initializer=None, dtype=None, name: str = ""):
        import pymorsk

        super().__init__(name)
        self._common_cirro_layer_init_(dtype, halden_qprog_func, para_num, initializer, pauli_str_dict,
                                       "parameter_shift", {"default": 1, "test_cirro_fake": True}, {}, shots,
                                       VORP_CIRRO_UTILS)
        self.bind_dict = None
        self._bind_widths = None
        # a failed simulator set-up raises here: a layer without its machine could never run
        self.m_machine = pymorsk.CPUQVM()
        self.m_machine.init_qvm()
        self.qlists = self.m_machine.qAlloc_many(num_qubits)
        self.clists = self.m_machine.cAlloc_many(num_cbits)

    def set_dummy(self, is_dummy):
        if is_dummy:
            return
        self.query_by_taskid_sync_batched = self.mossaly.query_by_taskid_cpuqvm
        self.submit_task_asyn_batched = self.mossaly.submit_task_cpuqvm
        self.calc_exp_asyn_batched = calc_exp_asyn_batched
        self.calc_vantorel_asyn_batched = calc_vantorel_asyn_batched
        self.calc_split_circuits_exp_asyn_batched = calc_split_circuits_exp_asyn_batched

    def forward(self, x, *args, **kwargs):
        self._refresh_bind_dict(_get_bsz_num_x_qlayer_bp(x)[1], _check_num_of_qlayer_p(self.m_para))
        return self._default_forward(x, *args, **kwargs)

    def _refresh_bind_dict(self, x_num, w_num):
        """`bind_dict` for inputs of `x_num` features, rebuilt whenever the widths change."""
        if self.bind_dict is None or (x_num, w_num) != self._bind_widths:
            self.bind_dict = self._bind_para_and_op(x_num, w_num)
            self._bind_widths = (x_num, w_num)

    def _bind_para_and_op(self, x_num, w_num):
        """Every position (inputs first, then weights) marked for the four-term rule.

        The rule is exact for any parameter that drives one rotation or controlled rotation, so no
        scan of the circuit text is needed to tell which gates a parameter feeds."""
        return {j: _FOUR_TERM for j in range(x_num + w_num)}

    def _get_default_ps_irs(self, prog_func, x_amp_w_preload_all, stride, batchsize, p, num_x, machine, qlists,
                            clists):
        return _get_default_ps_irs(prog_func, x_amp_w_preload_all, stride, batchsize, p, num_x, machine, qlists,
                                   clists)

    def _all_grad(self, g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x):
        device = g.device
        g = _validate_tavlo_grad(g)
        if self.grad_have_calc_ed == 0:
            num_x = _get_bsz_num_x_qlayer_bp(xdata)[1]
            self._refresh_bind_dict(num_x, _check_num_of_qlayer_p(param))
            x_need = getattr(self, "_x_requires_grad", True)
            w_need = getattr(self, "_w_requires_grad", True)
            four = self.bind_dict
            self._x_jacobian, self._jacobian = _shift_jacobians(
                self, g, xdata, param, four, lambda j: bool(x_need if j < num_x else w_need),
                lambda matrix, s, b, p, nx: self._get_default_ps_irs(self.m_prog_func, matrix, s, b, p, nx,
                                                                     self.m_machine, self.qlists, self.clists))
            self.grad_have_calc_ed = 1
        return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)


MorskQProgVQCLayer = PellanceV3


def _shift_jacobians(layer, g, xdata, param, bind_dict, wanted, circuit_pair):
    """Both Jacobians of the batch layers from one submission of every shifted circuit.

    Positions (inputs, then weights) that are keys of `bind_dict` get the four-term rule, the others
    the two-term rule; `wanted(j)` tells whether position j's column is computed at all, and
    `circuit_pair(matrix, block, batchsize, row, num_x)` builds the (plus, minus) circuits of one
    row of one block of the shift matrix."""
    batchsize, num_x = _get_bsz_num_x_qlayer_bp(xdata)
    num_grad = _check_num_of_qlayer_g(g)
    num_para = _check_num_of_qlayer_p(param)
    x_jac = np.zeros([batchsize, num_grad, num_x])
    w_jac = np.zeros([batchsize, num_grad, num_para])
    xdata = _validate_tavlo_input(xdata)
    if xdata.ndim == 1:
        xdata = xdata.reshape(1, xdata.size)
    n = num_x + num_para
    four = [j for j in range(n) if j in bind_dict]
    rank = {j: k for k, j in enumerate(four)}
    m = len(four)
    L = 2 * batchsize * n
    matrix = np.tile(_create_x_cat_w_matrix_for_ps_grad(xdata, param, batchsize), [2 * n + 2 * m, 1])
    for j in range(n):
        if j in rank:
            offsets = _ps_offset_list(bind_dict[j])
            extra = L + 2 * batchsize * rank[j]
            for p in range(batchsize):
                matrix[2 * batchsize * j + p, j] += offsets[0]
                matrix[2 * batchsize * j + batchsize + p, j] += offsets[1]
                matrix[extra + p, j] += offsets[2]
                matrix[extra + batchsize + p, j] += offsets[3]
        else:
            _update_data_for_default_ps(matrix, j, batchsize)
    made = [s for s in range(n) if wanted(s)] + [n + rank[j] for j in four if wanted(j)]
    made.sort()
    if not made:
        return x_jac, w_jac
    circuits = []
    for s in made:
        for p in range(batchsize):
            plus, minus = circuit_pair(matrix, s, batchsize, p, num_x)
            circuits.append(plus)
            circuits.append(minus)
    r = layer.submit_task_asyn_batched(layer.m_machine, circuits, layer.shots, layer.pauli_str_dict)
    output = layer.query_by_taskid_sync_batched(layer.m_machine, r[0])
    results = layer._postprocess_multi_type_outputs(r[2], output, r[1])
    block = {s: i for i, s in enumerate(made)}
    # the shifted results in the input's float type (float64 for an input of integers, not cut)
    values_dtype = xdata.dtype if np.issubdtype(xdata.dtype, np.inexact) else np.float64

    def pair(s, p):
        i = 2 * batchsize * block[s] + 2 * p
        return (np.array(results[i], dtype=values_dtype), np.array(results[i + 1], dtype=values_dtype))

    for j in range(n):
        if j not in block:
            continue
        target, col = (x_jac, j) if j < num_x else (w_jac, j - num_x)
        for p in range(batchsize):
            a, b = pair(j, p)
            if j in rank:
                c, d = pair(n + rank[j], p)
                target[p, :, col] = np.transpose(_C_PLUS * (a - b) - _C_MINUS * (c - d))
            else:
                target[p, :, col] = np.transpose((a - b) / 2)
    return x_jac, w_jac


def _ps_offset_list(op_list):
    if op_list == _FOUR_TERM:
        return [np.pi / 2, -np.pi / 2, 1.5 * np.pi, -1.5 * np.pi]
    raise NotImplementedError


# ---- module functions ----------------------------------------------------------------------------------


def _fun_of_calc_x_grad(prog_func, qubits, cbits, machine, x_, idx, b, param, history_expectation, delta,
                        diff_method):
    def run(shift):
        x = np.array(x_)
        x[idx] = x[idx] + shift
        return _first_of_pair(prog_func(x, param, qubits, cbits, machine))

    return _shift_difference(run, b, history_expectation, delta, diff_method)


def _fun_of_calc_w_grad(prog_func, qubits, cbits, machine, x_, idx, b, param, history_expectation, delta,
                        diff_method):
    def run(shift):
        w = _validate_tavlo_weights(param)
        w[idx] = w[idx] + shift
        return _first_of_pair(prog_func(x_, w, qubits, cbits, machine))

    return _shift_difference(run, b, history_expectation, delta, diff_method)


def _fun_of_calc_x_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
    def run(shift):
        x = np.array(x_)
        x[idx] = x[idx] + shift
        return np.array(prog_func(x, param))

    return _shift_difference(run, b, history_expectation, delta, diff_method)


def _fun_of_calc_w_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
    def run(shift):
        w = _validate_tavlo_weights(param)
        w[idx] = w[idx] + shift
        return np.array(prog_func(x_, w))

    return _shift_difference(run, b, history_expectation, delta, diff_method)


def _first_of_pair(output):
    if isinstance(output, tuple) and len(output) == 2:
        return np.array(output[0])
    return np.array(output)


def _shift_difference(run, b, history_expectation, delta, diff_method):
    """One Jacobian column: `run(shift)` evaluates the circuit with one coordinate shifted."""
    if diff_method == "finite_diff":
        if not (np.isfinite(delta) and delta != 0):
            raise ValueError(f"the finite-difference step delta must be a finite number other than 0, got {delta!r}")
        return (run(delta) - history_expectation[b, :]) / delta
    if diff_method == "parameter_shift":
        return (run(_HALF_PI) - run(-_HALF_PI)) / 2
    raise ValueError("not supported diff_method")


def _validate_tavlo_output(output_data, dtype, batch_or_not, tranpose=False):
    if isinstance(output_data, QTensor):
        value = output_data.to_numpy() if output_data.device == DEV_CPU else output_data.copy().toCPU().to_numpy()
    elif isinstance(output_data, CoreTensor):
        value = np.array(output_data) if output_data.device == DEV_CPU else np.array(output_data.CPU())
    else:
        try:
            value = np.array(output_data, dtype=dtype)
        except Exception:
            value = np.array(output_data)
            if value.dtype == np.complex128 and dtype == np.float32:
                value = value.astype(np.complex64)
            elif value.dtype == np.complex64 and dtype == np.float64:
                value = value.astype(np.complex128)
    if value.ndim == 0:
        return value.reshape(1, 1)
    if value.ndim == 1:
        return value.reshape(-1, 1) if batch_or_not else value.reshape(1, -1)
    return value


def grad(quantum_prog_func, input_params, *args):
    """The parameter-shift gradient of `quantum_prog_func(params, *args)` by every parameter: one row
    per parameter (row-major order), each of the function's output shape."""
    params = np.array(input_params) if isinstance(input_params, list) else input_params
    params_shape = list(params.shape)
    num_of_params = params.size
    params_flat = params.flatten()
    grad_list = []
    for idx in range(num_of_params):
        outputs = []
        for shift in (_HALF_PI, -_HALF_PI):
            w = _validate_tavlo_weights(params_flat)
            if w.dtype not in (np.float32, np.float64):
                raise ValueError("Only supports float32 or float64.")
            w[idx] = w[idx] + shift
            outputs.append(np.array(quantum_prog_func(w.reshape(params_shape), *args)))
        grad_list.append((outputs[0] - outputs[1]) / 2)
    if isinstance(input_params, np.ndarray):
        return np.array(grad_list, dtype=input_params.dtype).reshape([num_of_params] + _out_shape(grad_list))
    if isinstance(input_params, QTensor):
        return QTensor(np.array(grad_list).reshape([num_of_params] + _out_shape(grad_list)),
                       device=input_params.device, dtype=input_params.dtype)
    return QTensor(np.array(grad_list).reshape([num_of_params] + _out_shape(grad_list)), device=DEV_CPU)


def _out_shape(grad_list):
    return list(np.shape(grad_list[0])) if grad_list else []


def _check_bsz_of_qlayer_input(x):
    if _ndim(x) != 2:
        raise ValueError(" input for pellance should be 2 dim [batch , input]")
    return x.shape[0]


def _check_num_of_qlayer_g(g):
    if _ndim(g) > 2:
        raise ValueError("grad for quantum circutis should not more than 2 dim")
    n = 1
    for s in list(g.shape)[1:]:
        n *= s
    return n


def _check_num_of_qlayer_p(param):
    n = 1
    for s in list(param.shape):
        n *= s
    return n


def _get_bsz_num_x_qlayer_bp(xdata):
    shape = list(xdata.shape)
    if _ndim(xdata) == 1:
        return 1, shape[0]
    return shape[0], shape[1]


def _init_param(para_num, initializer, factory_kwargs):
    if para_num == 0:
        return True, QTensor([1])
    return False, Parameter((para_num,), initializer=initializer or quantum_uniform, **factory_kwargs)


def _init_factory_kwargs_and_backend(device, dtype):
    return DEV_CPU, {"device": DEV_CPU, "dtype": dtype}


def check_diff_method(diff_method):
    if diff_method != "finite_diff" and diff_method != "parameter_shift":
        raise ValueError("diff method should be 'finite_diff' or 'parameter_shift'")


def check_same_dtype_qlayer(x, m_para):
    if not _same_dtype(x, m_para):
        raise _dtype_error(x, m_para)


def _update_data_for_default_ps(x_amp_w_preload_all, stride, batchsize):
    for i in range(batchsize):
        x_amp_w_preload_all[2 * stride * batchsize + i, stride] += _HALF_PI
        x_amp_w_preload_all[2 * stride * batchsize + batchsize + i, stride] -= _HALF_PI


def _get_default_ps_irs(prog_func, x_amp_w_preload_all, stride, batchsize, p, num_x, machine, qlists, clists):
    rp = 2 * stride * batchsize + p
    plus = prog_func(x_amp_w_preload_all[rp, :num_x], x_amp_w_preload_all[rp, num_x:], machine, qlists, clists)
    rm = rp + batchsize
    minus = prog_func(x_amp_w_preload_all[rm, :num_x], x_amp_w_preload_all[rm, num_x:], machine, qlists, clists)
    return plus, minus


def _update_jac_use_default_ps(idx, batchsize, outputs, x_, num_x, stride, _x_jacobian, _jacobian):
    for i in range(batchsize):
        a = np.array(outputs[idx + 2 * i], dtype=x_.dtype)
        b = np.array(outputs[idx + 2 * i + 1], dtype=x_.dtype)
        d = (a - b) / 2
        if stride < num_x:
            _x_jacobian[i, :, stride] = np.transpose(d)
        else:
            _jacobian[i, :, stride - num_x] = np.transpose(d)


def _create_x_cat_w_matrix_for_ps_grad(x_, param, batchsize):
    w = np.repeat(np.expand_dims(_validate_tavlo_weights(param), 0), batchsize, axis=0)
    return np.concatenate([x_, w], axis=1)


def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs, measure_number=-100):
    paulis = self.pauli_str_dict
    if not paulis:
        return self.calc_vantorel_asyn_batched(output, measure_number)
    if not isinstance(paulis, list):
        return self.calc_exp_asyn_batched(output, qcir_offset, coffs, paulis, self.mossaly.sub_circuits_split_size)
    n = len(paulis)
    if getattr(self.mossaly, "_qwc_group_infos", None) is not None:
        flat = calc_exp_asyn_batched_qwc(output, qcir_offset, self.mossaly._qwc_group_infos,
                                         self.mossaly._qwc_identity_map, n)
        rows = len(flat) // n
        if rows == 0:
            return []
        per_obs = [[flat[b * n + s] for b in range(rows)] for s in range(n)]
        return np.array(per_obs).T.tolist()
    split = self.mossaly.sub_circuits_split_size
    if split > 1:
        assert split == n
        return self.calc_split_circuits_exp_asyn_batched(output, qcir_offset, coffs, self.mossaly.reorg_hami(paulis),
                                                         split)

    def _simple_pauli_sum_run(pauli_list, offsets, results, coefficients):
        per_obs = []
        for s, obs in enumerate(pauli_list):
            entries = [offsets[j] for j in range(len(offsets)) if j % n == s]
            per_obs.append(self.calc_exp_asyn_batched(results, entries, coefficients, obs))
        return np.array(per_obs).T.tolist()

    return _simple_pauli_sum_run(paulis, qcir_offset, output, coffs)


_SCAN_CONTROL = re.compile(r"CONTROL q\[")
_SCAN_END = re.compile(r"ENDCONTROL")
_SCAN_ROTATIONS = (re.compile(r"RX q\["), re.compile(r"RY q\["), re.compile(r"RZ q\["))
_SCAN_NUMBER = re.compile(r"\(([-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)[,)]")


def get_crx_cry_crz(str_ir):
    """The angles of the controlled X, Y and Z rotations of a circuit text, truncated to integers,
    each list in line order. A controlled rotation is three lines: CONTROL, the rotation, ENDCONTROL.
    Signed angles are read; a rotation line without a readable angle is passed over."""
    lines = str_ir.split("\n")
    found = ([], [], [])
    for idx, line in enumerate(lines):
        for pattern, out in zip(_SCAN_ROTATIONS, found, strict=False):
            if not (2 < idx < len(lines) - 1):
                continue
            if pattern.match(line) and _SCAN_CONTROL.match(lines[idx - 1]) and _SCAN_END.match(lines[idx + 1]):
                m = _SCAN_NUMBER.search(line)
                if m is not None:
                    out.append(int(float(m.group(1))))
    return found
