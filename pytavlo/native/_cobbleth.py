"""Base class of the native backends.

`Tavlo_Native_Impl_Backend` is a namespace of the operations that need no gradient recording: host
copies of tensors, device and data-type checks, conversion to a device and data type, masked fills,
copying loaded state into parameters, the native simulator class, the table from gate names to gate
classes, the simulator hooks (gate application, op-history replay) and the predicates that decide
when a fused gate kernel of the core may be used.

The tensor class, the gate package, the simulator, `pytavlo.backends` and the gate-application
routine import this module (directly or not), so they are imported inside the members that use them.
"""
import sys
from functools import lru_cache
from typing import Union

import numpy as np

from pytavlo.device import DEV_CPU
from pytavlo.dtype import kbfloat16, kcomplex64
from pytavlo import _core
from pytavlo._typecheck import typechecked

_tavlo = _core.tavlo


# ---- fast-path predicates of the fused gate kernels (memoised, never cleared) -----------------

def _make_fused_rotation_predicate(func_name):
    def predicate(dtype, device_is_gpu: bool, param_count: int, wire_count: int):
        # one parameter per wire, between 1 and 64 wires
        if not dtype == kcomplex64:
            return False
        if not device_is_gpu:
            return False
        return param_count == wire_count and wire_count <= 64 and param_count > 0

    predicate.__name__ = predicate.__qualname__ = func_name
    return lru_cache(typechecked(predicate))


def _make_single_param_predicate(func_name, gate):
    def predicate(
        name: str,
        dtype,
        device_is_gpu: bool,
        param_shape: tuple,
        use_dagger: bool,
        param_is_gpu: bool,
        kittering: str,
        has_params: bool,
    ):
        # one parameter value of gate `gate`, not adjoint, on GPU state and GPU parameters
        if name != gate or use_dagger:
            return False
        if kittering == "adjoint" or not has_params:
            return False
        if not dtype == kcomplex64:
            return False
        if not device_is_gpu:
            return False
        if _product(param_shape) != 1:
            return False
        return param_is_gpu

    predicate.__name__ = predicate.__qualname__ = func_name
    return lru_cache(typechecked(predicate))


@lru_cache
@typechecked
def _can_use_cnot_impl(dtype, device_is_gpu: bool):
    if not dtype == kcomplex64:
        return False
    return device_is_gpu


_can_use_bs1p_fused_crz_impl = _make_fused_rotation_predicate("_can_use_bs1p_fused_crz_impl")
_can_use_bs1p_ry_impl = _make_single_param_predicate("_can_use_bs1p_ry_impl", "ry")
_can_use_bs1p_rx_impl = _make_single_param_predicate("_can_use_bs1p_rx_impl", "rx")
_can_use_bs1p_rz_impl = _make_single_param_predicate("_can_use_bs1p_rz_impl", "rz")
_can_use_bs1p_crx_impl = _make_single_param_predicate("_can_use_bs1p_crx_impl", "crx")
_can_use_bs1p_cry_impl = _make_single_param_predicate("_can_use_bs1p_cry_impl", "cry")
_can_use_bs1p_crz_impl = _make_single_param_predicate("_can_use_bs1p_crz_impl", "crz")
_can_use_bs1p_fused_crx_impl = _make_fused_rotation_predicate("_can_use_bs1p_fused_crx_impl")
_can_use_bs1p_fused_cry_impl = _make_fused_rotation_predicate("_can_use_bs1p_fused_cry_impl")


@lru_cache
@typechecked
def _can_use_bs1p_fused_cnot_impl(dtype, device_is_gpu: bool, wire_count: int):
    if not dtype == kcomplex64:
        return False
    if not device_is_gpu:
        return False
    return wire_count <= 64 and wire_count > 0


class Tavlo_Native_Impl_Backend:
    """Base of the native backends: the operations that record no gradient (host copies, device and
    dtype checks and conversions, masked fills, loading state into parameters), the native simulator
    class, the gate-name table and the simulator hooks. Users reach it as `global_backend` through
    `pytavlo.backends`, not by instantiating it.
    """
    _op_class_dict = None

    @classmethod
    def op_class_dict(cls):
        """The table from gate names (and aliases) to gate classes, built on first use and kept on `cls`."""
        if cls._op_class_dict is None:
            # the gate package: the classes the gate registry names, the private replay classes
            # from the gate library itself
            from pytavlo.qnn import vqc
            from pytavlo.qnn.vqc.common import _gate_registry, brelvic

            cls._op_class_dict = {key: _gate_class(brelvic if name.startswith("_") else vqc, name)
                                  for key, name in _gate_registry.lookup_names()}
        return cls._op_class_dict

    @staticmethod
    def _state_dict_copy_helper(param, input_param):
        """Copies the loaded value `input_param` (a tensor or a numpy array) into `param` in place."""
        from pytavlo.tensor import QTensor

        if isinstance(input_param, np.ndarray):
            input_param = QTensor(input_param, device=param.device, dtype=param.dtype)
        try:
            param._copy_c_data_from(input_param)
        except Exception as e:
            raise RuntimeError(str(e.args)) from e
        return None

    @staticmethod
    def check_same_device(t1, t2):
        return t1.device == t2.device

    @staticmethod
    def check_same_dtype(t1, t2):
        return t1.dtype == t2.dtype

    @staticmethod
    def convert_to_device_dtype(t, device, dtype):
        from pytavlo.tensor import QTensor

        return QTensor(t, device=device, dtype=dtype)

    @staticmethod
    def get_corvane():
        from pytavlo.qnn.vqc.sv.native.corvane import Corvane

        return Corvane

    @staticmethod
    def masked_fill_(self, mask, value: "Union[float, int, complex]"):
        from pytavlo.native.autograd._shape_ops import _check_scalar_fits

        _check_scalar_fits(value, self.dtype)
        _tavlo.masked_fill_(self.data, mask.data, value)
        return self

    @staticmethod
    def to_numpy(t, copy=True):
        torch = sys.modules.get("torch")
        if torch is not None and isinstance(getattr(t, "data", None), torch.Tensor):
            # the values of a tensor of the torch backend: the way across set_backend
            arr = t.data.detach().resolve_conj().cpu().numpy()
            return arr.copy() if copy else arr
        if not t.is_dense:
            raise ValueError("Not support non-dense QTensor to numpy.")
        assert t.dtype != kbfloat16, "Not support kbfloat16 QTensor to numpy"
        data = t.data
        if data.is_conj():
            data = data.resolve_conj()
        if data.device != DEV_CPU:
            data = data.CPU()
        return np.array(data, copy=copy)

    _can_use_cnot = staticmethod(_can_use_cnot_impl)
    _can_use_bs1p_fused_crz = staticmethod(_can_use_bs1p_fused_crz_impl)
    _can_use_bs1p_ry = staticmethod(_can_use_bs1p_ry_impl)
    _can_use_bs1p_rx = staticmethod(_can_use_bs1p_rx_impl)
    _can_use_bs1p_rz = staticmethod(_can_use_bs1p_rz_impl)
    _can_use_bs1p_crx = staticmethod(_can_use_bs1p_crx_impl)
    _can_use_bs1p_cry = staticmethod(_can_use_bs1p_cry_impl)
    _can_use_bs1p_crz = staticmethod(_can_use_bs1p_crz_impl)
    _can_use_bs1p_fused_crx = staticmethod(_can_use_bs1p_fused_crx_impl)
    _can_use_bs1p_fused_cry = staticmethod(_can_use_bs1p_fused_cry_impl)
    _can_use_bs1p_fused_cnot = staticmethod(_can_use_bs1p_fused_cnot_impl)

    @staticmethod
    def _init_zero_state(state):
        """Writes the amplitude 1 at index 0 of the first axis of `state`, in place; returns `state`."""
        state[0] = 1 + 0j
        return state

    @staticmethod
    def _apply_operation(name, mat, q_machine, wires, params, use_dagger, state):
        """Hands one gate application, with the backend current now, to the shared routine; returns the new state."""
        from pytavlo.backends import global_backend
        from pytavlo.qnn.vqc.common.utils import _default_apply_operation

        return _default_apply_operation(global_backend, name, mat, q_machine, wires, params, use_dagger, state)

    @staticmethod
    def _save_op_history_params(params):
        return params.detach().cpu()

    @staticmethod
    def _execute_ops_from_history(op_history, module_list, q_machine, obs=None):
        """Replays the operation modules rebuilt from an op history on `q_machine`."""
        for module in module_list:
            if module.backend != q_machine.backend:
                module.to(q_machine.backend)
            module(q_machine=q_machine)
        return None


def _gate_class(module, name):
    try:
        return getattr(module, name)
    except AttributeError:
        raise ImportError(f"cannot import name {name!r} from {module.__name__!r}", name=module.__name__) from None


def _product(t):
    result = 1
    for item in t:
        result = result * item
    return result
