"""Circuit layers of the quantum SDK, version 3, for models under the torch backend.

`TorchMorsk3Pellance` and `TorchCirro3Pellance` run the torch code of the version-2 layers
(`pytavlo.qnn.vorp3.torch.skelvane`) with the version-3 layer classes of `pytavlo.qnn.vorp3.pellance`
supplying the SDK side. `TorchMorsk3AdjointPellance` evaluates a variational circuit of the SDK with
its adjoint differentiation: the forward pass gets every expectation and its gradient in one run per
row and observable, and the backward pass only contracts the stored gradients. `Cantrevel3QVMLayer`
and `VQCMorskForwardLayer` run a variational-circuit module locally and send its circuit text to
the SDK machine or the cloud.
"""
from typing import Callable, Dict, List, Union  # noqa: F401

import numpy as np

try:
    import torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from pytavlo._typecheck import typechecked
from pytavlo.nn.torch import TorchModule
from pytavlo.tensor import QTensor, to_tensor  # noqa: F401
from pytavlo.torch import unary_operators_preprocess
from pytavlo.qnn.vorp3.cantrevel import CantrevelQVMLayer as NCantrevelQVMLayer
from pytavlo.qnn.vorp3.cantrevel import VQCMorskForwardLayer as NVQCMorskForwardLayer
from pytavlo.qnn.vorp3.mossaly import VORP_CIRRO_UTILS, vorp3_vqc_run
from pytavlo.qnn.vorp3.pellance import PellanceV2 as NPellanceV2
from pytavlo.qnn.vorp3.pellance import QuantumBatchAsyncCirroLayer as NQuantumBatchAsyncCirroLayer
from pytavlo.qnn.vorp3.tarrowel import _check_layer_args
from pytavlo.qnn.vorp3.torch.skelvane import TorchCirroPellance as NTorchCirroPellance
from pytavlo.qnn.vorp3.torch.skelvane import TorchMorskFunctionHelper
from pytavlo.qnn.vorp3.torch.skelvane import TorchMorskPellance as NTorchMorskPellance
from pytavlo.qnn.vorp3.torch.skelvane import (_TorchPellance, _check_exact_dict, _convert_to_numpy,  # noqa: F401
                                              _init_cloud_layer, _set_torch_weights, _trusted_endpoint)
from pytavlo.qnn.vorp3.torch.skelvane import _validate_tavlo_input as _v2_validate_tavlo_input

__all__ = ["TorchCirro3Pellance", "TorchMorsk3Pellance", "Cantrevel3QVMLayer", "VQCMorskForwardLayer",
           "TorchVQCMorskForwardLayer", "TorchCantrevel3QVMLayer", "TorchMorskVQCFunctionHelper",
           "TorchMorsk3AdjointPellance", "Morsk3HelmishientPellance"]


def _validate_tavlo_input(input_data):
    """The input as an array of at most two dimensions (a [1, n] input as its n values)."""
    return _v2_validate_tavlo_input(input_data)


class TorchCirro3Pellance(NQuantumBatchAsyncCirroLayer, NTorchCirroPellance):
    """
    A circuit layer on the quantum cloud (SDK version 3) for models under the torch backend.

    :param halden_qprog_func: the circuit function (input, param), called once per input row; it
        returns a version-3 program ending in its measurements (none when `pauli_str_dict` is given)
    :param cirro_token: the cloud's API token, or "cpu"/"gpu" for a local simulator
    :param para_num: the number of weights
    :param pauli_str_dict: None (probabilities), an observable dictionary or a list of them
    :param shots: shots per circuit, 1000 by default
    :param initializer: the weight initializer, `quantum_uniform` by default
    :param dtype: the data type of the weights
    :param name: the module's name
    :param diff_method: "parameter_shift" (default) or "random_coordinate_descent"
    :param submit_kwargs: submission options for the batch object `VORP_CIRRO_UTILS` (copied)
    :param query_kwargs: query options for the batch object (copied)

    Serves the torch backend with the SDK version 3 only. The endpoint the token goes to is the
    SDK's default, or the one set with `pytavlo.config.set_cirro_url`.
    """

    @typechecked
    def __init__(self, halden_qprog_func: Callable, cirro_token: str, para_num: int,
                 pauli_str_dict: Union[List[Dict], Dict, None] = None, shots: int = 1000, initializer: Callable = None,
                 dtype=None, name: str = "", diff_method: str = "parameter_shift", submit_kwargs: Dict = {},  # noqa: B006  (the documented default, copied before use)
                 query_kwargs: Dict = {}):  # noqa: B006  (the documented default, copied before use)
        _check_exact_dict("submit_kwargs", submit_kwargs)
        _check_exact_dict("query_kwargs", query_kwargs)
        _TorchPellance.__init__(self, name)
        _init_cloud_layer(self, dtype, halden_qprog_func, para_num, initializer, pauli_str_dict, diff_method,
                          submit_kwargs, query_kwargs, shots, VORP_CIRRO_UTILS)
        _set_torch_weights(self, self.m_para, dtype)
        self.reset_jac_exp()
        self._if_vorp3 = True
        _trusted_endpoint(self)
        self._cirro_init(cirro_token)
        self.eqc_w_index = -1

    def forward(self, x):
        return NTorchCirroPellance.forward(self, x)


class TorchMorsk3Pellance(_TorchPellance, NPellanceV2):
    """
    A circuit layer over the SDK version 3 for models under the torch backend: the circuit function
    f(input, param) builds its version-3 circuit, runs and measures it on a simulator of its own
    and returns the row's results (for example the probabilities of the measured qubits).

    :param qprog_with_measure: the circuit function, called with one input row and the weights
        (1-dimensional NumPy arrays)
    :param para_num: the number of weights
    :param diff_method: "parameter_shift" (default) or "finite_diff"
    :param delta: the step of "finite_diff", 0.01 by default
    :param dtype: the data type of the weights
    :param name: the module's name

    Serves the torch backend with the SDK version 3 only.
    """

    @typechecked
    def __init__(self, qprog_with_measure, para_num: int, diff_method: str = "parameter_shift", delta: float = 0.01,
                 dtype=None, name: str = ""):
        _TorchPellance.__init__(self)
        super(TorchMorsk3Pellance, self).__init__(name)
        self._common_pymorsk_init_(dtype, qprog_with_measure, para_num, diff_method, delta)

    def forward(self, x):
        return NTorchMorskPellance.forward(self, x)

    def _grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _jacobian):
        """calculate gradients of w."""
        return NTorchMorskPellance._grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation,
                                         _jacobian)

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _x_jacobian):
        """calculate gradients of x."""
        return NTorchMorskPellance._grad_x(self, g, prog_func, xdata, param, diff_method, delta,
                                           history_expectation, _x_jacobian)


# ---- circuit-text layers -----------------------------------------------------------------------------


class Cantrevel3QVMLayer(TorchModule, NCantrevelQVMLayer):
    """
    The torch-backend form of `CantrevelQVMLayer`: the SDK simulator (or the cloud) runs the forward
    pass and the variational-circuit module computes the gradients.

    `pauli_str_dict` must not be None and must equal the observables of the module's measurement;
    the module must own a state-vector machine with `save_ir` set. Serves the torch backend and the
    SDK version 3 only.

    :param vqc_module: the variational-circuit module
    :param cirro_token: the kind of quantum machine ("cpu", "gpu") or the cloud's API token
    :param pauli_str_dict: the observables
    :param shots: shots per circuit, 1000 by default
    :param name: the module's name
    :param diff_method: stored
    :param submit_kwargs: submission options (copied)
    :param query_kwargs: query options (copied)
    """

    def __init__(self, vqc_module, cirro_token: str, pauli_str_dict: Union[List[Dict], Dict, None] = None,
                 shots: int = 1000, name: str = "", diff_method: str = "", submit_kwargs: Dict = {},  # noqa: B006  (the documented default, copied before use)
                 query_kwargs: Dict = {}):  # noqa: B006  (the documented default, copied before use)
        shots = _check_layer_args(shots, cirro_token, name, submit_kwargs, query_kwargs, diff_method)
        TorchModule.__init__(self)
        NCantrevelQVMLayer.__init__(self, vqc_module, cirro_token, pauli_str_dict, shots, name, diff_method,
                                    submit_kwargs, query_kwargs)

    forward = NCantrevelQVMLayer.forward  # not torch's placeholder, which comes first in the bases

    def _validate_tavlo_input(self, x):
        return _validate_tavlo_input(x)

    def _default_forward(self, x, *args, **kwargs):
        return NCantrevelQVMLayer._default_forward(self, x, *args, **kwargs)

    def _process_just_forard(self, vqc_y, batch_exp, requires_grad, x):
        """The local result with the SDK's values: assigning `data` records nothing, so backward
        differentiates the local computation."""
        data = vqc_y.data
        data.data = torch.tensor(np.asarray(batch_exp).reshape(tuple(data.shape)), dtype=data.dtype,
                                 device=data.device)
        return vqc_y


class VQCMorskForwardLayer(NVQCMorskForwardLayer):
    """
    Forward only, under the torch backend: the variational-circuit module's circuit runs as SDK
    programs on the cloud or a local simulator, and the results carry no gradient.

    :param vqc_module: the variational-circuit module, its machine made with `save_ir` set
    :param cirro_token: the cloud's API token, or "cpu"/"gpu"
    :param pauli_str_dict: the observables
    :param shots: shots per circuit, 1000 by default
    :param name: the module's name
    :param submit_kwargs: submission options (copied)
    :param query_kwargs: query options (copied)
    """

    def __init__(self, vqc_module, cirro_token: str, pauli_str_dict: Union[List[Dict], Dict, None] = None,
                 shots: int = 1000, name: str = "", submit_kwargs: Dict = {}, query_kwargs: Dict = {}):  # noqa: B006  (the documented default, copied before use)
        shots = _check_layer_args(shots, cirro_token, name, submit_kwargs, query_kwargs)
        NVQCMorskForwardLayer.__init__(self, vqc_module, cirro_token, pauli_str_dict, shots, name, submit_kwargs,
                                       query_kwargs)

    def _default_forward(self, x, *args, **kwargs):
        return NVQCMorskForwardLayer._default_forward(self, x, *args, **kwargs)

    def _validate_tavlo_input(self, x):
        return _validate_tavlo_input(x)


TorchVQCMorskForwardLayer = VQCMorskForwardLayer
TorchCantrevel3QVMLayer = Cantrevel3QVMLayer


# ---- the adjoint-gradient layer ----------------------------------------------------------------------


class TorchMorskVQCFunctionHelper(TorchMorskFunctionHelper):
    @staticmethod
    def forward(ctx, x, weights, qlayer):
        param, batchsize, batch_exp = TorchMorskVQCFunctionHelper.preprocess(ctx, x, weights, qlayer)

        def run(row):
            output, g = vorp3_vqc_run(row, param, qlayer.pauli_dicts, qlayer.m_prog_func)
            qlayer.history_expectation.append(output)
            qlayer.history_g.append(g)
            batch_exp.append(output)

        if batchsize == 1:
            input = qlayer._validate_tavlo_input(x)
            run(input)
            output = qlayer._post_process_output(input, batch_exp)
        else:
            input = _validate_tavlo_input(x)
            for b in range(batchsize):
                run(input[b, :])
            output = qlayer._post_process_output(input, batch_exp, True)
        return TorchMorskVQCFunctionHelper.post_process(ctx, x, weights, output, qlayer)

    @staticmethod
    def backward(ctx, grad_output):
        return TorchMorskFunctionHelper.backward(ctx, grad_output)


class TorchMorsk3AdjointPellance(TorchMorsk3Pellance):
    """
    A layer around a variational circuit of the SDK version 3 (`pymorsk3.vbrelvic.VBrelvic`) whose
    gradients come from the SDK's adjoint differentiation.

    The circuit function f(x, param) takes one input row and the weights (1-dimensional arrays) and
    returns a `VBrelvic` built from the gates the SDK supports there; its parameter vector is the
    input values followed by the weights. The output has one column per observable. The forward
    pass stores every expectation's gradient, so the backward pass runs no circuit.

    :param qprog_with_measure: the circuit function
    :param para_num: the number of weights
    :param pauli_dicts: one observable dictionary ("Z0 X1" to coefficient) or a list of them
    :param dtype: the data type of the weights
    :param name: the module's name
    """

    @typechecked
    def __init__(self, qprog_with_measure, para_num: int, pauli_dicts, dtype=None, name: str = ""):
        if not isinstance(pauli_dicts, list):
            pauli_dicts = [pauli_dicts]
        TorchMorsk3Pellance.__init__(self, qprog_with_measure, para_num, "parameter_shift", 0.0, dtype, name)
        self.pauli_dicts = pauli_dicts

    def forward(self, x):
        x = unary_operators_preprocess(x)
        return to_tensor(TorchMorskVQCFunctionHelper.apply(x, self.m_para, self))

    def _fun_of_calc_x_grad_v2(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        return np.asarray(self.history_g[b])[:, idx].T

    def _fun_of_calc_w_grad_v2(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        return np.asarray(self.history_g[b])[:, len(x_) + idx].T


Morsk3HelmishientPellance = TorchMorsk3AdjointPellance
