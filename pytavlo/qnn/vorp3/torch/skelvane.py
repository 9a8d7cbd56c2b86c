"""Circuit layers of the quantum SDK, version 2, for models under the torch backend.

A layer runs the user's circuit function inside a torch autograd function: the torch input and
weights become NumPy arrays, the function runs once per batch row (or, on the cloud, one batch of
programs per pass), and the results come back as a torch tensor. Backward asks the layer for the
weight gradient and then the input gradient, each only when its tensor requires one; they are
computed by parameter shift or forward finite differences (`TorchMorskPellance`) or by batched
parameter shift on the cloud (`TorchCirroPellance`).

What one forward pass leaves for its backward pass (the results the finite differences start from,
the gradient flags of the cloud layer) is kept on the autograd context, so several forward passes
of one layer before their backward passes each get their own gradients. The layer also shows the
latest results, Jacobians and shapes in its attributes.

Gradients are returned in the data type and on the device of the tensor they belong to. The layers
need the torch backend (`pytavlo.backends.set_backend("torch")`) when they are built.
"""
import warnings
from collections import OrderedDict, defaultdict, deque  # noqa: F401
from typing import Callable, Dict, List, Union  # noqa: F401

import numpy as np

try:
    import torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from pytavlo._typecheck import typechecked
from pytavlo.device import DEV_CPU
from pytavlo.dtype import get_default_dtype, kbfloat16, kfloat32
from pytavlo.nn.torch import TorchModule
from pytavlo.tensor import QTensor, to_tensor
from pytavlo.torch import unary_operators_preprocess
from pytavlo.torch.utils import first_derivative_only
from pytavlo.utils.initializer import quantum_uniform
from pytavlo.qnn.mossaly import VORP_CIRRO_UTILS
from pytavlo.qnn.pellance import PellanceV2 as NPellanceV2
from pytavlo.qnn.pellance import QuantumBatchAsyncCirroLayer as NQuantumBatchAsyncCirroLayer
from pytavlo.qnn.pellance import (_CIRRO_LAYER_ERROR, _check_exact_dict, _contract_all_grad, _init_cloud_layer,
                                  _start_cirro)

__all__ = ["TorchCirroPellance", "TorchMorskPellance", "TorchCirroFunctionHelper", "TorchMorskFunctionHelper"]


# ---- conversion at the boundary ----------------------------------------------------------------------


def _convert_to_numpy(input_data):
    """A package tensor, torch tensor or NumPy array as a NumPy array (bfloat16 widened to float32;
    a CPU torch tensor shares its storage, an array is returned as it is)."""
    if isinstance(input_data, QTensor):
        if input_data.dtype == kbfloat16:
            input_data = input_data.astype(kfloat32)
        return input_data.to_numpy()
    if isinstance(input_data, torch.Tensor):
        if input_data.dtype == torch.bfloat16:
            input_data = input_data.type(torch.float32)
        if input_data.is_cuda:
            return input_data.detach().cpu().numpy()
        return input_data.detach().numpy()
    if isinstance(input_data, np.ndarray):
        return input_data
    raise NotImplementedError()


def _validate_tavlo_input(input_data):
    a = _convert_to_numpy(input_data)
    if a.ndim == 0:
        return a.reshape(1, 1)
    if a.ndim == 1:
        return a
    if a.ndim == 2:
        return a.reshape(a.shape[1]) if a.shape[0] == 1 else a
    raise ValueError("Input data for quantum circuits should not more than two dim.")


def _validate_tavlo_weights(weights):
    """_validate_tavlo_weights"""
    if isinstance(weights, OrderedDict):
        out = OrderedDict()
        for key, value in weights.items():
            out[key] = _convert_to_numpy(value)
        return out
    if len(weights.shape) > 1:
        raise ValueError("parameter data in quantum circuits should not more than 1 dim")
    return _convert_to_numpy(weights)


def _grad_like(grad, like):
    """A gradient array as a torch tensor of the data type and on the device of `like`."""
    return torch.tensor(np.asarray(grad), device=like.device, dtype=like.dtype)


class _TorchPellance(TorchModule):
    def _validate_tavlo_weights(self, w):
        return _validate_tavlo_weights(w)

    def _validate_tavlo_input(self, x):
        return _validate_tavlo_input(x)

    def _validate_tavlo_grad(self, g):
        return _convert_to_numpy(g)

    def _common_pymorsk_init_(self, dtype, qprog_with_measure, para_num, diff_method, delta):
        self.backend, factory_kwargs = self._init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.m_prog_func = qprog_with_measure
        self._non_param_cir, m_para = self._init_param(para_num=para_num, initializer=quantum_uniform,
                                                       factory_kwargs=factory_kwargs)
        _set_torch_weights(self, m_para, dtype)
        self._diff_method = diff_method
        self.check_diff_method(diff_method)
        self.delta = delta
        self._attr = {}
        self._attr["machine_type"] = "Defined by user's VQC"
        self._attr["qubits_num"] = "Defined by user's VQC"
        self.reset_jac_exp()


def _set_torch_weights(layer, m_para, dtype):
    """`m_para` as a torch tensor: the registered torch parameter, or for a circuit without
    weights a float placeholder [1] (a tensor input of the autograd function that takes no gradient)."""
    if layer._non_param_cir:
        from pytavlo.torch.utils import dtype_map_torch

        layer.m_para = torch.ones(1, dtype=dtype_map_torch(get_default_dtype() if dtype is None else dtype))
        return
    if not isinstance(getattr(m_para, "data", None), torch.Tensor):
        raise RuntimeError("the torch circuit layers run under the torch backend: call "
                           "pytavlo.backends.set_backend('torch') before building them")
    layer.m_para = m_para  # registered as a torch parameter


# ---- the simulator layer -----------------------------------------------------------------------------


class TorchMorskFunctionHelper(torch.autograd.Function):
    @staticmethod
    def preprocess(ctx, x, weights, qlayer):
        if x.dtype != weights.dtype and qlayer._non_param_cir is not True:
            raise ValueError("input and Pellance's parameters should have same dtype: " + str(x.dtype) + " and "
                             + str(weights.dtype))
        qlayer.reset_jac_exp()
        batchsize = qlayer._check_bsz_of_qlayer_input(x)
        if batchsize == 0:
            raise ValueError("input for pellance has no rows")
        batch_exp = []
        weights_ = qlayer._validate_tavlo_weights(weights)
        return weights_, batchsize, batch_exp

    @staticmethod
    def post_process(ctx, x, weights, batch_exp, qlayer):
        if qlayer._non_param_cir:
            warnings.warn("Circuits without varational parameters can not autograd.", stacklevel=1)
        qlayer._attr["input_shape"] = x.shape
        qlayer._attr["output_shape"] = batch_exp.shape
        ctx.qlayer = qlayer
        ctx.save_for_backward(x, weights)
        # this pass's results: the finite differences of its own backward start from them
        ctx.history_expectation = qlayer.history_expectation
        ctx.history_g = getattr(qlayer, "history_g", [])
        return torch.tensor(batch_exp, device=x.device)

    @staticmethod
    def forward(ctx, x, weights, qlayer):
        weights_, batchsize, batch_exp = TorchMorskFunctionHelper.preprocess(ctx, x, weights, qlayer)
        if batchsize == 1:
            input = qlayer._validate_tavlo_input(x)
            output = qlayer.m_prog_func(input, weights_)
            qlayer.history_expectation.append(output)
            batch_exp.append(output)
            result = qlayer._post_process_output(input, batch_exp)
        else:
            input = _validate_tavlo_input(x)
            for b in range(batchsize):
                output = qlayer.m_prog_func(input[b, :], weights_)
                qlayer.history_expectation.append(output)
                batch_exp.append(output)
            result = qlayer._post_process_output(input, batch_exp, True)
        return TorchMorskFunctionHelper.post_process(ctx, x, weights, result, qlayer)

    @staticmethod
    @first_derivative_only
    def backward(ctx, grad_output):
        x, weights = ctx.saved_tensors
        qlayer = ctx.qlayer
        qlayer.history_g = ctx.history_g
        w_grad = x_grad = None
        if weights.requires_grad:
            w_grad = qlayer._grad(grad_output, qlayer.m_prog_func, x, weights, qlayer._diff_method, qlayer.delta,
                                  ctx.history_expectation, qlayer._jacobian)
        if x.requires_grad:
            x_grad = qlayer._grad_x(grad_output, qlayer.m_prog_func, x, weights, qlayer._diff_method, qlayer.delta,
                                    ctx.history_expectation, qlayer._x_jacobian)
        return x_grad, w_grad, None


def _jacobian(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, of_input):
    """[B, K, count] of derivatives of row b's K results by weight (or input feature) j, one
    `_fun_of_calc_*_grad_v2` call per entry, rows outer, entries inner; `g` as an array."""
    x = self._validate_tavlo_input(xdata)
    w = self._validate_tavlo_weights(param)
    g = self._validate_tavlo_grad(g)
    batchsize, num_x = self._get_bsz_num_x_qlayer_bp(x)
    count = num_x if of_input else self._check_num_of_qlayer_p(w)
    num_grad = self._check_num_of_qlayer_g(g)
    entry = self._fun_of_calc_x_grad_v2 if of_input else self._fun_of_calc_w_grad_v2
    jac = np.zeros([batchsize, num_grad, count], dtype=g.dtype)
    if batchsize == 1:
        x = _validate_tavlo_input(x)
        for j in range(count):
            jac[0, :, j] = np.asarray(entry(prog_func, x, j, 0, w, history_expectation, delta, diff_method)).T
    else:
        rows = _validate_tavlo_input(x)
        for i in range(batchsize):
            x_ = rows[i, :]
            for j in range(count):
                jac[i, :, j] = np.asarray(entry(prog_func, x_, j, i, w, history_expectation, delta, diff_method)).T
    return g, jac


class TorchMorskPellance(_TorchPellance, NPellanceV2):
    """
    A circuit layer over the SDK for models under the torch backend: the circuit function builds,
    runs and measures its own program.

    :param qprog_with_measure: the circuit function f(input, param), called once per input row with
        that row's N features and the weights (1-dimensional NumPy arrays); it returns the row's K
        results as a flat sequence, or one number
    :param para_num: the number of weights
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: the step of "finite_diff", 0.01 by default
    :param dtype: the data type of the weights, the default data type when None
    :param name: the module's name

    Gradients by the parameter-shift rule are exact for a weight or feature that enters one
    rotation gate once.

    Example::

        def f(x, w):
            prog = pymorsk3.core.QProg() << RY(0, float(x[0])) << RX(0, float(w[0]))
            ...
            return [p0, p1]

        layer = TorchMorskPellance(f, 1)
        y = layer(QTensor(torch.rand(4, 1)))   # [4, 2]
    """

    @typechecked
    def __init__(self, qprog_with_measure, para_num: int, diff_method: str = "parameter_shift", delta: float = 0.01,
                 dtype=None, name: str = ""):
        _TorchPellance.__init__(self)
        super(TorchMorskPellance, self).__init__(name)
        self._common_pymorsk_init_(dtype, qprog_with_measure, para_num, diff_method, delta)

    def forward(self, x):
        x = unary_operators_preprocess(x)
        return to_tensor(TorchMorskFunctionHelper.apply(x, self.m_para, self))

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _x_jacobian):
        g, self._x_jacobian = _jacobian(self, g, prog_func, xdata, param, diff_method, delta, history_expectation,
                                        True)
        return _grad_like(np.einsum("ij,ijk->ik", g, self._x_jacobian), xdata)

    def _grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _jacobian_):
        g, self._jacobian = _jacobian(self, g, prog_func, xdata, param, diff_method, delta, history_expectation,
                                      False)
        return _grad_like(np.einsum("ij,ijk->k", g, self._jacobian), param)


# ---- the cloud layer ---------------------------------------------------------------------------------


def _trusted_endpoint(layer):
    """Sets the batch object's cloud endpoint from the program's own configuration
    (`pytavlo.config.set_cirro_url`); an endpoint among the submission options is refused, since
    the API token would be sent there."""
    from pytavlo.config import get_cirro_url

    given = layer.mossaly.server_ip_address
    if given not in ("", get_cirro_url()):
        raise ValueError("the cloud endpoint is not taken from submit_kwargs['server_ip_address']: set it with "
                         "pytavlo.config.set_cirro_url")
    layer.mossaly.server_ip_address = get_cirro_url()


class TorchCirroPellance(_TorchPellance, NQuantumBatchAsyncCirroLayer):
    """
    A circuit layer on the quantum cloud (SDK version 2) for models under the torch backend: every
    forward pass submits one program per input row in one batch; every backward pass gets both
    Jacobians from one batch of parameter-shifted programs.

    The arguments, their defaults and the circuit function's form are those of the native
    `pytavlo.qnn.pellance.QuantumBatchAsyncCirroLayer`; the option dictionaries are copied.

    The endpoint the token goes to is the SDK's default, or the one set with
    `pytavlo.config.set_cirro_url`.

    Example::

        layer = TorchCirroPellance(f, token, 2, 3, 3, {"Z0": 1.0}, submit_kwargs={"chip_id": "full_amplitude"})
        y = layer(QTensor(torch.rand(5, 2)))
    """

    @typechecked
    def __init__(self, halden_qprog_func: Callable, cirro_token: str, para_num: int, num_qubits: int, num_cbits: int,
                 pauli_str_dict: Union[List[Dict], Dict, None] = None, shots: int = 1000, initializer: Callable = None,
                 dtype=None, name: str = "", diff_method: str = "parameter_shift", submit_kwargs: Dict = {},  # noqa: B006  (the documented default, copied before use)
                 query_kwargs: Dict = {}):  # noqa: B006  (the documented default, copied before use)
        _check_exact_dict("submit_kwargs", submit_kwargs)
        _check_exact_dict("query_kwargs", query_kwargs)
        import pymorsk

        _TorchPellance.__init__(self)
        super(TorchCirroPellance, self).__init__(name)
        _init_cloud_layer(self, dtype, halden_qprog_func, para_num, initializer, pauli_str_dict, diff_method,
                          submit_kwargs, query_kwargs, shots, VORP_CIRRO_UTILS)
        _set_torch_weights(self, self.m_para, dtype)
        self.reset_jac_exp()
        _trusted_endpoint(self)
        self._if_vorp3 = False
        failure = _start_cirro(self, pymorsk, cirro_token, num_qubits, num_cbits)
        if failure is not None:  # the SDK's own error, token and all, stays out; its redacted text is the cause
            raise ValueError(_CIRRO_LAYER_ERROR) from RuntimeError(": ".join(failure))

    def forward(self, x):
        x = unary_operators_preprocess(x)
        return to_tensor(TorchCirroFunctionHelper.apply(x, self.m_para, self))

    def _return_grad_data_of_all_grad_fun(self, g, device, weight_or_x):
        return torch.tensor(_contract_all_grad(self, g, weight_or_x), device=self.m_para.data.device)


class TorchCirroFunctionHelper(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, weights, qlayer):
        qlayer.reset_jac_exp()
        batchsize = qlayer._check_bsz_of_qlayer_input(x)
        if batchsize == 0:
            raise ValueError("input for pellance has no rows")
        weights_ = qlayer._validate_tavlo_weights(weights)
        output = qlayer._default_vqc_run(_convert_to_numpy(x), batchsize, weights_, qlayer._if_vorp3)
        qlayer._x_requires_grad = getattr(x, "requires_grad", True)
        qlayer._w_requires_grad = getattr(weights, "requires_grad", True)
        qlayer.reset_grad_calc_status()
        ctx.qlayer = qlayer
        ctx.save_for_backward(x, weights)
        ctx.history_expectation = qlayer.history_expectation
        ctx.wanted = (qlayer._x_requires_grad, qlayer._w_requires_grad)
        # the results in the input's float type; an input of integers takes the weights' type
        return torch.tensor(output, device=x.device, dtype=None if x.is_floating_point() else weights.dtype)

    @staticmethod
    @first_derivative_only
    def backward(ctx, grad_output):
        x, weights = ctx.saved_tensors
        qlayer = ctx.qlayer
        if not (weights.requires_grad or x.requires_grad):
            return None, None, None
        # this pass's state: the Jacobians are computed for its own input and weights
        qlayer.history_expectation = ctx.history_expectation
        qlayer._x_requires_grad, qlayer._w_requires_grad = ctx.wanted
        qlayer._jacobian = qlayer._x_jacobian = None
        qlayer.reset_grad_calc_status()
        xs, ws = _convert_to_numpy(x), _convert_to_numpy(weights)
        w_grad = x_grad = None
        if weights.requires_grad:
            w_grad = _grad_like(qlayer._all_grad(grad_output, qlayer.m_prog_func, xs, ws, qlayer.history_expectation,
                                                 qlayer._x_jacobian, qlayer._jacobian, True), weights)
        if x.requires_grad:
            x_grad = _grad_like(qlayer._all_grad(grad_output, qlayer.m_prog_func, xs, ws, qlayer.history_expectation,
                                                 qlayer._x_jacobian, qlayer._jacobian, False), x)
        return x_grad, w_grad, None
