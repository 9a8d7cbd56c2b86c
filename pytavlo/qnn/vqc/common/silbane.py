"""Quantum operation base classes: `QModule`, `Operator`, `Observable`, `Operation`,
`DiagonalOperation`, `Encoder` and `StateEncoder`, with the op-name tables of the gate library.

Calling a gate object runs `Operator.forward`: the arguments are checked against the machine, given
parameters converted to the machine's real precision, and the gate goes to the tensor-network
machine, to decomposed execution (adjoint mode or the decomposition switch) or to its gate function.
"""
import warnings  # noqa: F401
from abc import ABCMeta
from functools import lru_cache

import numpy as np

from pytavlo.backends import cache_manager, global_backend  # rebound by set_backend
from pytavlo.device import get_readable_device_str
from pytavlo.dtype import (  # noqa: F401
    BF_DTYPE, C_DTYPE, D_DTYPE, F_DTYPE, Z_DTYPE, complex_dtype_to_float_dtype, float_dtype_to_complex_dtype,
    get_readable_dtype_str, kcomplex64, kcomplex128, kfloat32, kfloat64, tavlo_complex_dtypes, tavlo_float_dtypes,
    valid_param_dtype,
)
from pytavlo.nn import Module, Parameter
from pytavlo.backends import global_backend_name  # rebound by set_backend
from pytavlo.nn.module import _TORCH_NAMES, check_module_backend
from pytavlo.qnn.vqc.common import _gate_registry
from pytavlo.qnn.vqc.common.tymbrel import double_mat_dict, float_mat_dict
from pytavlo.qnn.vqc.common.utils import (_is_torch_tensor, maybe_reshape_param_to_valid, op_name_dict,
                                         refuse_complex_angles)
from pytavlo.qnn.vqc.sv.native.corvane import AbstractCorvane, Corvane  # noqa: F401
from pytavlo.tensor import QTensor, tensor
from pytavlo.tensor.utils import FLOAT_2_COMPLEX
from pytavlo.utils.initializer import quantum_uniform


class QModule(Module):
    def __init__(self, name=""):
        Module.__init__(self, name)
        self._use_single_qubit_ops_fuse = False
        self._use_commute_controlled = False
        self.compiled_op_historys = []
        self._use_merge_rotations = False

    @property
    def use_merge_rotations(self):
        return self._use_merge_rotations

    @use_merge_rotations.setter
    def use_merge_rotations(self, value):
        self._use_merge_rotations = value

    @property
    def use_single_qubit_ops_fuse(self):
        return self._use_single_qubit_ops_fuse

    @use_single_qubit_ops_fuse.setter
    def use_single_qubit_ops_fuse(self, value):
        self._use_single_qubit_ops_fuse = value

    @property
    def use_commute_controlled(self):
        return self._use_commute_controlled

    @use_commute_controlled.setter
    def use_commute_controlled(self, value):
        self._use_commute_controlled = value

    def __call__(self, *args, **kwargs):
        check_module_backend(self)
        return self.forward(*args, **kwargs)


def _assing_dtype(d):
    if d is None:
        return C_DTYPE
    if d in (F_DTYPE, D_DTYPE, BF_DTYPE) and not isinstance(d, bool):
        return tavlo_complex_dtypes[tavlo_float_dtypes.index(d)]
    return d


_UNSET = object()  # an argument not given


def _daggered_eigvals(op, values):
    """The eigenvalues of `op` from those of its gate: a daggered gate's are their conjugates (in the
    same order, as its matrix is the conjugate transpose with the same eigenvectors)."""
    if values is None or not op.use_dagger:
        return values
    return tensor.conj(values)


class Operator(QModule):
    """The class for quantum operators."""

    # the operation lists, by gate class name, from the gate registry
    non_parameterized_ops = _gate_registry.operation_list(parametric=False)
    parameterized_ops = _gate_registry.operation_list(parametric=True)
    adjoint_basic_supported_ops = _gate_registry.adjoint_list("basic")
    adjoint_decompose_supported_ops = _gate_registry.adjoint_list("decompose")
    dtype_mat_callable_dict = {C_DTYPE: float_mat_dict, Z_DTYPE: double_mat_dict}

    @property
    def grad_method(self):
        return None if self.num_params == 0 else "A"

    def __init__(self, has_params=False, trainable=False, init_params=None, wires=None, dtype=None,
                 use_dagger=False, **hyper_parameters):
        has_params, trainable = bool(has_params), bool(trainable)
        QModule.__init__(self)
        if isinstance(wires, int):
            wires = (wires,)
        self.wires = wires
        self.name = self.__class__.__name__
        self.hyper_parameters = hyper_parameters
        self.use_dagger = bool(use_dagger)
        if trainable and not has_params:
            warnings.warn("If `trainable` is True, `has_params` should be True", stacklevel=1)
            has_params = True
        if init_params is not None:
            refuse_complex_angles(self.name, init_params)
            if isinstance(init_params, QTensor):
                if dtype is None:
                    dtype = global_backend.get_tavlo_dtype(init_params.dtype)
                dtype = _assing_dtype(dtype)
                init_params = init_params.astype(complex_dtype_to_float_dtype(dtype))
            has_params = True
        self.dtype = _assing_dtype(dtype)
        self.has_params = has_params
        self.trainable = trainable
        if self.has_params:
            self.params = self.build_params(trainable=self.trainable)
            self.reset_params(init_params)
        else:
            self.params = None
        self._check_param_type()

    def __repr__(self):
        return ("(" + str(self.name) + "),wires(" + str(self.wires) + "),params(" + str(self.params)
                + "),use_dagger(" + str(self.use_dagger) + ")")

    def __call__(self, *args, q_machine=_UNSET, **kwargs):
        # The usual call of a gate, `gate(q_machine=qm)`, goes to the direct road of its gate function
        # when `takes_direct_road` says `forward` would hand the call to that function unchanged: with
        # the gate's own wires, parameters and dagger, without the checks and conversions of `forward`
        # that the road makes itself (the parameters' dtype and form, one row or one per state of the
        # machine). The road does nothing and answers False for any call it does not take (other
        # parameter forms, a rebound name of the gate library, ...); those, and every other call, take
        # `forward`, which also gives the errors.
        if q_machine is _UNSET:
            check_module_backend(self)
            return self.forward(*args, **kwargs)
        if not args and not kwargs:
            # (on an adjoint machine's record-only run the direct road is the record road, whose rule
            # is `brelvic.record_form`)
            if not takes_direct_road(self, q_machine):
                check_module_backend(self)
                return self.forward(*args, q_machine=q_machine, **kwargs)
            d = self.__dict__
            # `_own_params`, its usual case written out (a trainable gate's registered parameter)
            p = d["_parameters"].get("params", _UNSET) if "params" not in d else d["params"]
            if p is not None and d.get("has_params") is False:
                # angles left on a gate without parameters of its own by an earlier call's `params=`:
                # `forward` refuses a call that gives none, where this road would take the old angles
                check_module_backend(self)
                return self.forward(*args, q_machine=q_machine, **kwargs)
            if self.func.direct_road(q_machine, self.wires, _own_params(self) if p is _UNSET else p, self.use_dagger):
                return None
        check_module_backend(self)
        return self.forward(*args, q_machine=q_machine, **kwargs)

    def _check_param_type(self):
        self.params_type = "P" if isinstance(self.params, Parameter) else "X"

    @classmethod
    def _matrix(cls, params):
        raise NotImplementedError

    @property
    def matrix(self):
        mat = self._matrix(self.params)
        if self.use_dagger:
            mat = tensor.adjoint(mat)
        coeff = self.hyper_parameters.get("coeff")
        if coeff is not None:
            mat = coeff * mat
        return mat

    def compute_matrix(self):
        return self.matrix

    @classmethod
    def _eigvals(cls, params):
        raise NotImplementedError

    @property
    def eigvals(self):
        return _daggered_eigvals(self, self._eigvals(self.params))

    @property
    def basis(self):
        return None

    @property
    def control_wires(self):
        return []

    def generator(self):
        raise NotImplementedError

    def _get_decomp_ops(self):
        raise NotImplementedError

    def decompositions(self):
        ops = self._get_decomp_ops()
        if self.use_dagger:
            return list(reversed(ops))
        return ops

    def single_qubit_rot_angles(self):
        raise NotImplementedError

    def set_wires(self, wires):
        if isinstance(wires, int):
            wires = [wires]
        self.wires = wires

    def forward(self, params=None, q_machine=None, wires=None):
        """Apply the operator to the quantum device states."""
        assert q_machine is not None and isinstance(q_machine, AbstractCorvane), (
            "The keyword arguments 'q_machine' needs to be specified in the Operator's forward().got " + str(q_machine))
        if wires is not None:
            if isinstance(wires, int):
                wires = [wires]
            self.wires = wires
            # a gate on any number of wires (AnyWires, -1) takes the wires it is given
            any_wires = getattr(self.num_wires, "value", self.num_wires) == -1
            assert any_wires or len(wires) == self.num_wires
        if params is not None:
            assert not self.trainable, ("Operator " + self.__class__.__name__
                                        + " with trainable is True can't assign param in forward function.")
            params = _angle_tensor(self.name, params)
            refuse_complex_angles(self.name, params)
            params = global_backend.astype(params, complex_dtype_to_float_dtype(q_machine.dtype))
            self.params = params
        elif self.has_params is False:
            assert self.num_params == 0, ("Class " + str(self.name)
                                          + ".forward(params=None), `has_params` should be set to `True` ")
        own = _own_params(self)
        unsqueeze_params = own
        if own is not None:
            shape = own.shape
            if len(shape) == 1:
                # a gate of several parameters given one row of them ([num_params]) is one sample;
                # a one-parameter gate given [batch] angles has one per sample
                n = getattr(self, "num_params", 1)
                n = n if isinstance(n, int) else 1
                several = n > 1 and shape[0] == n
                unsqueeze_params = own.unsqueeze(0 if several else -1)
                shape = unsqueeze_params.shape
            if shape and shape[0] > 1:
                assert shape[0] == q_machine.batch_size, (
                    "params " + str(shape[0]) + " is not compatible with q_machine states batch size "
                    + str(q_machine.batch_size) + ". Use reset_states(batch_size) at front of forward function.")
        if q_machine._tn_cir is not None:
            from pytavlo.qnn.vqc.tn.common.brelvic_utils import forward_tn_wrapper

            forward_tn_wrapper(self, q_machine, unsqueeze_params)
            return None
        # on the native machine, the states before the gates still waiting (of the dtype of the states
        # after them): reading `states` would apply the waiting gates, one op per gate
        states = q_machine._states if isinstance(q_machine, Corvane) else q_machine.states
        _check_op_dtype_with_qm(self.__class__.__name__, own, states)
        if q_machine._kittering != "adjoint":
            if q_machine._enable_decompose is True:
                self._exec_op_decomposed(q_machine, unsqueeze_params)
            else:
                _gate_fun_wrapper(self.func, q_machine, self.wires, self.use_dagger, unsqueeze_params,
                                  **self.hyper_parameters)
        else:
            assert q_machine._enable_decompose is True, "q_machine._enable_decompose should be True"
            self._exec_op_decomposed(q_machine, unsqueeze_params)
        return None

    _TN_KEEP_DECOMPOSE = frozenset({"U2", "U3"})

    def _exec_op_decomposed(self, q_machine, unsqueeze_params):
        tn = getattr(q_machine, "_tn_cir", None)
        if self.name in self.adjoint_decompose_supported_ops and (not tn or self.name in self._TN_KEEP_DECOMPOSE):
            n = getattr(self, "num_params", 0)
            if unsqueeze_params is not None and isinstance(n, int) and n > 0:
                # the shape that the gate function refuses on the other road, refused before the first
                # element: a refusal at a later element would leave the ones before it on the states
                maybe_reshape_param_to_valid(n, unsqueeze_params, op_name_dict.get(self.name, self.name))
            # the elements applied without making them, where the gate decomposes by its class's rule
            if not tn and decomposed_road is not None and decomposed_road(self, q_machine, unsqueeze_params):
                return None
            for op in self.decompositions():
                op(q_machine=q_machine, wires=op.wires)
                if q_machine.get_save_op_history_flag():
                    q_machine.op_history[-1]["params_before_decompose"] = unsqueeze_params
            return None
        if self.name in self.adjoint_basic_supported_ops or q_machine._kittering != "adjoint":
            _gate_fun_wrapper(self.func, q_machine, self.wires, self.use_dagger, unsqueeze_params,
                              **self.hyper_parameters)
            return None
        if unsqueeze_params is None:
            _gate_fun_wrapper(self.func, q_machine, self.wires, self.use_dagger, None, **self.hyper_parameters)
            return None
        raise RuntimeError("Adjoint gradient mode only support Module consist of "
                           + str(self.adjoint_basic_supported_ops + self.adjoint_decompose_supported_ops)
                           + ",got " + str(self.name))


def _angle_tensor(name, params):
    """Gate angles given to a call as a tensor: a tensor (or a torch tensor) as it is, a real number,
    a list or an array of them as a new tensor (as the gate functions take them); anything else is
    refused with TypeError naming the gate."""
    if isinstance(params, QTensor) or _is_torch_tensor(params):
        return params
    try:
        arr = np.asarray(params)
    except Exception:  # a ragged list and the like
        arr = None
    if arr is not None and arr.dtype.kind == "c":
        refuse_complex_angles(name, arr)
    if arr is None or arr.dtype.kind not in "iuf" or isinstance(params, bool):
        raise TypeError(f"{name}: params must be a tensor or real numbers, got {type(params).__name__} {params!r}")
    return QTensor(arr.astype(np.float64 if arr.dtype == np.float64 else np.float32))


# `_decompositions.apply_decomposed`, set when the rules are installed
decomposed_road = None


def _own_params(op):
    """`op.params`, read from the module's registries without the attribute fallback of `Module`
    (which a gate call would otherwise pay for once per gate); the same lookup order: the instance's
    own attribute, then its parameters, then its buffers."""
    d = op.__dict__
    p = d.get("params", _UNSET)
    if p is _UNSET and "_tavlo_views" not in d:  # a torch form keeps torch tensors in its registries
        p = d.get("_parameters", {}).get("params", _UNSET)
        if p is _UNSET:
            p = d.get("_buffers", {}).get("params", _UNSET)
    return op.params if p is _UNSET else p


_OPERATOR_FORWARD = Operator.forward
# the gates `_exec_op_decomposed` hands to their gate function whole on every machine: the adjoint
# method's basic gates and the gates without parameters, unless it decomposes them
_APPLIED_WHOLE = (frozenset(Operator.adjoint_basic_supported_ops) | frozenset(Operator.non_parameterized_ops)) - \
    frozenset(Operator.adjoint_decompose_supported_ops)
# the gates whose objects' call on an adjoint machine goes to the direct road (the record road): those
# applied whole, and the kinds recorded as one tape entry of their form (added by brelvic)
_ADJOINT_DIRECT = set(_APPLIED_WHOLE)


def takes_direct_road(op, q_machine):
    """Whether the call `op(q_machine=q_machine)` (no other arguments) may go to the direct road of the
    gate's function instead of `forward`: the function has one (the built-in gates), the machine is the
    native `Corvane` and the backend the native one, the gate runs the class's own `forward` (no
    subclass or per-instance one) with no hyper-parameters and no torch form, and `forward` would hand
    the gate to its function whole (a machine that decomposes gates, as the adjoint mode does, applies
    only the gates it never decomposes that way; an adjoint machine also hands on the kinds its tape
    keeps as one entry of their form, `_ADJOINT_DIRECT`, whose direct road is their record)."""
    if (type(q_machine) is not Corvane or "direct_road" not in op.func.__dict__
            or type(op).forward is not _OPERATOR_FORWARD or global_backend_name in _TORCH_NAMES):
        return False
    d = op.__dict__
    if "forward" in d or "_tavlo_views" in d or op.hyper_parameters:
        return False
    if q_machine._kittering == "adjoint":  # `forward` refuses an adjoint machine that does not decompose
        return q_machine._enable_decompose is True and op.name in _ADJOINT_DIRECT
    return q_machine._enable_decompose is not True or op.name in _APPLIED_WHOLE


class Observable(Operator, metaclass=ABCMeta):
    """Class for Observables."""

    def __init__(self, has_params=False, trainable=False, init_params=None, wires=None, dtype=None,
                 use_dagger=False, **hyper_parameters):
        Operator.__init__(self, has_params=bool(has_params), trainable=bool(trainable), init_params=init_params,
                          wires=wires, dtype=dtype, use_dagger=use_dagger, **hyper_parameters)

    def diagonalizing_gates(self):
        raise NotImplementedError


class Encoder(Module):
    def __init__(self):
        Module.__init__(self)
        self.q_machine = None

    def forward(self, x, q_machine):
        raise NotImplementedError


def _rescaled(x):
    """x [batch, m] with each row whose sum of squares would overflow or fall among the subnormals
    (a row of 1e20s in float32 would give a zero state, one of 1e-160s in float64 a norm of few
    bits) multiplied by a power of two that brings its largest magnitude into [0.5, 1). Scaling by a
    power of two is exact and keeps the row's direction, all that the normalised state keeps; rows of
    the normal range are left as they are, bit for bit. A row of zeros has no direction and is
    refused; rows with NaN or infinite entries are left as they are (the caller refuses them)."""
    v = np.abs(np.asarray(x.to_numpy()))
    top = v.max(axis=-1)
    if bool(np.any(top == 0)):
        raise ValueError("StateEncoder: an input row of zeros cannot be normalised")
    info = np.finfo(v.dtype)
    lo = np.sqrt(info.tiny / info.eps)  # below this a row's squares lose bits among the subnormals
    hi = np.sqrt(info.max / v.shape[-1])  # above this a row's sum of squares may overflow
    rescale = np.isfinite(top) & ((top < lo) | (top > hi))
    if not bool(np.any(rescale)):
        return x
    _, exp = np.frexp(np.where(rescale, top, 1.0))
    exp = np.where(rescale, exp, 0)
    # 2**-exp in two factors, each within the dtype's range (a float32 row of 1e-45 needs 2**149)
    half = -exp // 2
    for e in (half, -exp - half):
        factor = np.ldexp(np.ones(top.shape, dtype=v.dtype), e).reshape(-1, 1)
        x = x * QTensor(factor, dtype=x.dtype, device=x.device)
    return x


def _pairs_with_states(input_dtype, state_dtype):
    """Whether a real input of `input_dtype` is of the precision of states of `state_dtype`."""
    try:
        paired = float_dtype_to_complex_dtype(input_dtype)
    except (AssertionError, ValueError):  # not a real floating dtype
        return False
    return paired is not None and str(state_dtype).replace("torch.", "") == str(paired).replace("torch.", "")


class StateEncoder(Encoder, metaclass=ABCMeta):
    def __init__(self):
        Encoder.__init__(self)

    def _default_forward(self, x, q_machine):
        device = None
        if q_machine._tn_cir is not None:
            qm_dtype = q_machine.dtype
            cir = getattr(q_machine, "_tn_cir", None)
            if cir is None or not hasattr(cir, "_gates"):
                device = q_machine.get_states().device
        else:
            device, qm_dtype = q_machine.states.device, q_machine.states.dtype
        # real checks, which hold also when the interpreter drops assertions (-O): an input of the other
        # precision would otherwise become the machine's states and switch the machine to it unseen
        if not _pairs_with_states(x.dtype, qm_dtype):
            raise AssertionError(self.__class__.__name__ + ": the input's dtype " + str(x.dtype) + " is not the "
                                 "real dtype of the machine's " + str(qm_dtype) + " states (kfloat32 for "
                                 "kcomplex64, kfloat64 for kcomplex128); convert it with astype first")
        if device is not None and device != x.device:
            raise AssertionError("Device of input for " + self.__class__.__name__ + " is "
                                 + get_readable_device_str(x.device) + ", while q_machine requires "
                                 + get_readable_device_str(device))
        if x.ndim == 1:
            x = x.reshape([1, x.numel()])
        object.__setattr__(self, "q_machine", q_machine)
        sumst = tensor.sums(tensor.abs(x) ** 2, dim=-1)
        sums = np.asarray(sumst.to_numpy())
        info = np.finfo(sums.dtype)
        if not bool(np.all((sums >= info.tiny / info.eps) & (sums <= info.max))):
            # a row of zeros, NaN, or a sum of squares overflowed or among the subnormals
            scaled = _rescaled(x)
            if scaled is not x:
                x = scaled
                sumst = tensor.sums(tensor.abs(x) ** 2, dim=-1)
                sums = np.asarray(sumst.to_numpy())
            # a row holding an infinite or NaN value has no finite norm: normalised, it would give NaN
            # amplitudes
            if not bool(np.all(np.isfinite(sums))):
                raise ValueError("StateEncoder: an input row holds an infinite or NaN value and cannot be normalised")
        sqrts = tensor.unsqueeze(tensor.sqrt(sumst), -1)
        x = x / sqrts
        num_wires = self.q_machine.num_wires
        remain_size = int(2 ** num_wires - x.shape[1])
        if remain_size > 0:
            zeros = tensor.zeros([x.shape[0], remain_size], device=x.device, dtype=x.dtype)
            state = tensor.cat([x, zeros], dim=-1)
        elif remain_size == 0:
            state = x
        else:
            raise ValueError("input length should <= 2** num_wires")
        if q_machine._tn_cir is not None:
            return state.reshape([2] * num_wires)
        state = state.reshape([state.shape[0]] + [2] * num_wires)
        if state.shape[0] != self.q_machine.batch_size:
            state = tensor.broadcast_to(state, [self.q_machine.batch_size] + [2] * num_wires)
        return state

    def forward(self, x, q_machine):
        cir = q_machine._tn_cir
        if cir is not None and hasattr(cir, "_gates") and not hasattr(cir, "replace_inputs"):
            # a recording circuit replays its gates from |0...0>: the machine's states, where the
            # input would go, are never read, so the circuit would be measured without the input
            raise ValueError(type(self).__name__ + ": a recording tensor-network circuit takes no input state; "
                             "load the amplitudes on a machine with a computing circuit or none")
        state = self._default_forward(x, q_machine)
        if cir is not None and hasattr(cir, "replace_inputs"):
            cir.replace_inputs(state.reshape([-1]))
            return None
        self.q_machine.states = FLOAT_2_COMPLEX(state)
        if (getattr(q_machine, "op_history", None) or getattr(q_machine, "save_ir", False)
                or getattr(q_machine, "_unrecorded_gates", False)):
            # the gates recorded so far acted on the states just replaced: replayed from the new states
            # (the adjoint mode's measurement, the metric tensor's start) they would act on the input
            # too, and the circuit texts would describe a circuit that did not make them, so the run
            # starts anew from it, as after `set_states`
            q_machine._forget_run()
        if getattr(q_machine, "save_ir", False):
            # the texts start from the loaded states, which they cannot carry (`Corvane._loaded_states`)
            q_machine._loaded_states = True
        return None


class Operation(Operator, metaclass=ABCMeta):
    """_summary_"""

    def __init__(self, has_params=False, trainable=False, init_params=None, wires=None, dtype=None,
                 use_dagger=False, **hyper_parameters):
        Operator.__init__(self, has_params=bool(has_params), trainable=bool(trainable), init_params=init_params,
                          wires=wires, dtype=dtype, use_dagger=use_dagger, **hyper_parameters)

    @property
    def eigvals(self):
        return _daggered_eigvals(self, self._eigvals(self.params))

    def init_params(self):
        """Initialises the parameters.

        :raises NotImplementedError: the function is not implemented.
        """
        raise NotImplementedError

    def build_params(self, trainable):
        """Builds the parameters.

        :param trainable: (bool) whether the parameters are trainable.
        :return: the built tensor.
        """
        assert self.num_params > 0, "`" + str(self.name) + "` has no paramters, `has_params` must be: False."
        dtype = complex_dtype_to_float_dtype(self.dtype)
        if trainable:
            return Parameter([1, self.num_params], dtype=dtype, initializer=quantum_uniform)
        p = tensor.randu([1, self.num_params], min=0.0, max=2 * np.pi, dtype=dtype, requires_grad=False)
        self.register_buffer("params", p)
        return p

    def _reset_qtensor(self, init_params):
        p, v = self.params, init_params
        if not isinstance(p, Parameter):
            self.params = v
            return None
        _check_valid_batch_shape(p.shape, v.shape)
        if v.ndim == 2:
            if _check_2dim_broadcastable(p.shape, v.shape):
                # refuse the value before anything is made, so the gate keeps its parameters
                if not valid_param_dtype(v.dtype):
                    raise ValueError("init_from_tensor() only accepts float or complex data type.")
                new = Parameter(v.shape, device=v.device, dtype=v.dtype)
                new.init_from_tensor(v)
                self.params = new
            elif v.shape == p.shape:
                p.init_from_tensor(v)
                if v.device != p.device:
                    p.move_to_device(v.device)
            else:
                raise ValueError("can not init params with " + str(v))
        elif v.ndim == 1:
            p.copy_value_from(v)
        else:
            raise ValueError("can not init params with " + str(v))
        return None

    def _reset_float(self, init_params):
        init_params = float(init_params)
        p = self.params
        p.copy_value_from(QTensor(init_params, device=p.device, dtype=p.dtype))
        return None

    def _reset_array(self, init_params):
        p, v = self.params, init_params
        if not isinstance(p, Parameter):
            self.params = QTensor(v, device=p.device, dtype=p.dtype)
            return None
        _check_valid_batch_shape(p.shape, list(v.shape))
        if v.ndim == 2:
            if _check_2dim_broadcastable(p.shape, list(v.shape)):
                new = Parameter(list(v.shape), device=p.device, dtype=p.dtype)
                new.init_from_tensor(QTensor(v, device=new.device, dtype=new.dtype))
                self.params = new
            elif list(v.shape) == p.shape:
                p.init_from_tensor(QTensor(v, device=p.device, dtype=p.dtype))
            else:
                raise ValueError("can not init params with " + str(v))
        elif v.ndim == 1:
            p.copy_value_from(v)
        else:
            raise ValueError("can not init params with " + str(v))
        return None

    def reset_params(self, init_params=None):
        """Sets the parameters from `init_params`: copied into `params` when it is a `Parameter`; when
        it is a plain tensor, `params` becomes a reference to `init_params`. `init_params` may be a
        tensor, an array or a number."""
        if init_params is None:
            return None
        refuse_complex_angles(self.name, init_params)
        self._check_init_count(init_params)
        if isinstance(init_params, QTensor):
            self._reset_qtensor(init_params)
        elif isinstance(init_params, float):
            self._reset_float(init_params)
        elif isinstance(init_params, int):
            self._reset_float(float(init_params))
        elif isinstance(init_params, list):
            self._reset_array(np.array(init_params))
        elif isinstance(init_params, np.ndarray):
            self._reset_array(init_params)
        else:
            try:
                converted = tensor.to_tensor(init_params)
                self._reset_qtensor(converted)
            except ValueError as e:
                raise ValueError("Init quantum gate's params with float, int, QTensor or np.ndarray.") from e
        return None

    def _check_init_count(self, init_params):
        """A gate of several parameters takes that many values per row ([n] or [rows, n])."""
        n = getattr(self, "num_params", 1)
        if not isinstance(n, int) or isinstance(n, bool) or n <= 1:
            return None
        if isinstance(init_params, (bool, int, float)):
            return None  # one number fills every parameter
        shape = tuple(init_params.shape) if isinstance(init_params, QTensor) else np.shape(init_params)
        got = shape[-1] if len(shape) in (1, 2) else n  # other ranks meet the shape checks below
        if got != n:
            raise ValueError(f"{self.name} takes {n} parameters per row, got {got} initial value(s) "
                             f"(shape {list(shape)})")
        return None


class DiagonalOperation(Operation, metaclass=ABCMeta):
    """Class for Diagonal Operation."""

    @classmethod
    def _eigvals(cls, params):
        return None

    @property
    def eigvals(self):
        return Operation.eigvals.fget(self)

    @classmethod
    def _matrix(cls, params):
        return tensor.diag(cls._eigvals(params))


def operation_derivative(op):
    """i G U for a one-parameter operator: its generator G times its matrix U (dagger and
    coefficient applied), broadcast over a batch of matrices."""
    g = op.generator()
    lhs = 1j * g
    mat = op.matrix
    # a generator that cannot be broadcast to the matrix's shape is an error of the gate
    lhs = tensor.broadcast_to(lhs, mat.shape)
    return tensor.matmul(lhs, mat)


def _check_valid_batch_shape(self_shape, init_shape):
    if len(init_shape) > 2:
        raise ValueError("valid params shape for quantum gates should be [batch,param_num] or [param_num]")
    if len(self_shape) == 2:
        return None
    raise ValueError("init params shape for quantum gates should be [batch,param_num].")


def _check_2dim_broadcastable(s1, s2):
    return s1[0] == 1 and s2[0] > 1 and s1[1] == s2[1]


def _dtypes_pair(param_dtype, state_dtype):
    """Whether parameters of the backend's dtype `param_dtype` pair with states of `state_dtype`."""
    try:
        get = global_backend.get_tavlo_dtype
        return get(param_dtype) == complex_dtype_to_float_dtype(get(state_dtype))
    except (TypeError, AssertionError):
        return False


# emptied on a backend switch, as the dtypes of one backend mean nothing to the other
_dtypes_pair = cache_manager.register(lru_cache(maxsize=64)(_dtypes_pair))


def _check_op_dtype_with_qm(name, mat, state):
    if mat is None or state is None:
        return None
    try:  # the common case, by the backend's own dtypes (reading the package's costs a gate call's worth)
        if _dtypes_pair(mat.data.dtype, state.data.dtype):
            return None
    except (AttributeError, TypeError):  # not tensors of a backend, or dtypes that cannot be keys
        pass
    try:
        expected = complex_dtype_to_float_dtype(state.dtype)
        got = mat.dtype  # the package code under either backend
        if got != expected:
            raise ValueError("`" + name + "` param dtype " + str(got) + " should be " + str(expected)
                             + " (for Corvane with " + str(state.dtype) + " states). ")
    except (TypeError, AssertionError):
        return None
    return None


def _gate_fun_wrapper(qfunc, qm, wires, dagger, p, **kwargs):
    """Calls the gate function: with `params` only for a gate that has parameters."""
    if p is None:
        qfunc(qm, wires, use_dagger=dagger, **kwargs)
    else:
        qfunc(qm, wires, params=p, use_dagger=dagger, **kwargs)
