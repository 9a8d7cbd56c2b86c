"""A layer that runs a native variational-circuit module on the quantum cloud through circuit text.

The wrapped module owns a `Corvane` made with `save_ir` set. During the layer's own passes the
machine is switched to record-only mode: running the module then writes one circuit text per batch
row instead of simulating anything. The texts go to the cloud (or, with the submission option
"test_cirro_fake", to a local simulator of the SDK) in one batch; the results are reduced to the
expectations of `pauli_str_dict`. Gradients of every input feature and trained element come from
a parameter-shift rule, provided each feature or element is the angle of one gate, unscaled. When
every parametric gate of the forward's run is of a kind whose angles the two-term rule (shifts of
+-pi/2, halved difference) differentiates exactly (rotations and phases on one wire, controlled
phases, Pauli-word rotations, U2, U3, Rot), that rule is used: 2 x batch circuits per input feature
or trained element, the up-shifted batch first. Any other parametric gate (controlled rotations,
CRot, IsingXY, the excitations) switches every feature and element to the four-term rule (shifts of
+-pi/2 and +-3pi/2), which is exact for those too. Every shifted circuit is captured the same way and
all of them are submitted in one batch per backward pass.

Wrapping a module switches its machine to record-only mode for good: called on its own afterwards,
the module records circuit text instead of simulating, and its measurements refuse the run unless the
machine keeps op records, which they replay. Everything a backward pass needs from its
forward is kept on the autograd context of that forward, so two forwards before one backward do not mix.
"""
import threading
import warnings
from typing import Dict, List, Union  # noqa: F401

import numpy as np
from pymorsk3 import core as vorp
from pymorsk3.intermediate_compiler import convert_haldenir_string_to_qprog

from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend
from pytavlo.device import DEV_CPU
from pytavlo.dtype import get_default_dtype, tavlo_float_dtypes
from pytavlo.native.autograd import Function
from pytavlo.nn import Module
from pytavlo.qnn.pellance import _C_MINUS, _C_PLUS
from pytavlo.qnn.vorp3.measure import _check_exact
from pytavlo.qnn.vorp3.mossaly import (VORP_CIRRO_UTILS, calc_exp_asyn_batched,  # noqa: F401
                                       calc_split_circuits_exp_asyn_batched, calc_vantorel_asyn_batched)
from pytavlo.qnn.vorp3.pellance import (PellanceBase, _check_bsz_of_qlayer_input,  # noqa: F401
                                        _init_factory_kwargs_and_backend, _postprocess_multi_type_outputs,
                                        _validate_tavlo_grad, _validate_tavlo_input)
from pytavlo.qnn.vqc.common import _gate_registry
from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith as _Orvalith
from pytavlo.qnn.vqc.sv.native.brelvic import find_corvane_in, run_texts
from pytavlo.qnn.vqc.sv.native.corvane import AbstractCorvane, return_op_list  # noqa: F401
from pytavlo.tensor import no_grad, to_tensor

CoreTensor = _core.Tensor
_tavlo_ad = _core.tavlo.autograd

_HALF_PI = np.pi / 2
# the shifts of each rule, in the order their circuits are submitted and their results read back
_TWO_TERM_SHIFTS = (_HALF_PI, -_HALF_PI)
_FOUR_TERM_SHIFTS = (_HALF_PI, -_HALF_PI, 3 * _HALF_PI, -3 * _HALF_PI)
_TWO_TERM_RECORDS = _gate_registry.two_term_shift_records()


def shift_rule(kinds):
    """The shifts of the rule that differentiates a circuit whose parametric gates were recorded
    under the names `kinds`: the two-term rule when it is exact for each of them, else the four-term one."""
    return _TWO_TERM_SHIFTS if all(k in _TWO_TERM_RECORDS for k in kinds) else _FOUR_TERM_SHIFTS


def _may_take_an_angle(record):
    """Whether an op record is of a parametric gate, or of one given by its matrix (which may have
    been built from an angle the record does not show)."""
    return record.get("params") is not None or "matrix" in (record.get("hyper_parameters") or {})


def _shift_derivative(values):
    """The derivative from the expectations at the rule's shifts, in the rule's order."""
    if len(values) == len(_TWO_TERM_SHIFTS):
        plus, minus = values
        return (plus - minus) / 2
    plus, minus, plus3, minus3 = values
    return _C_PLUS * (plus - minus) - _C_MINUS * (plus3 - minus3)

_ORVALITH_WARNING = ("Orvalith is not supported in Tarrowel and has been skipped. Use `pauli_str_dict` in Tarrowel "
                     "to specify observables instead. Example: Tarrowel(vqc_module, token, "
                     "pauli_str_dict={'Z0': 1, 'Z1': 1})")

_orvalith_warn_shown = False


class _NoOrvalithContext:
    """Silences `Orvalith` calls made on this thread while the context is active.

    The class call of `Orvalith` is replaced by a dispatcher while any context in the process is
    active; the dispatcher skips the measurement only on threads that are inside a context, so
    other threads keep measuring. Contexts nest: the original call comes back when the last one
    in the process is left, also after an error.
    """

    _original_call = None
    _own_call = True
    _active = 0  # contexts open in the process
    _lock = threading.Lock()
    _local = threading.local()

    @staticmethod
    def _depth():
        return getattr(_NoOrvalithContext._local, "depth", 0)

    @staticmethod
    def _patched_call(self_measure, q_machine):
        global _orvalith_warn_shown
        if not _orvalith_warn_shown:
            _orvalith_warn_shown = True
            warnings.warn(_ORVALITH_WARNING, UserWarning, stacklevel=5)  # past the dispatcher
        return None

    @staticmethod
    def _dispatch(self_measure, *args, **kwargs):
        if _NoOrvalithContext._depth() > 0:
            return _NoOrvalithContext._patched_call(self_measure, *args, **kwargs)
        return _NoOrvalithContext._original_call(self_measure, *args, **kwargs)

    def __enter__(self):
        cls = _NoOrvalithContext
        cls._local.depth = cls._depth() + 1
        with cls._lock:
            if cls._active == 0:
                cls._own_call = "__call__" in _Orvalith.__dict__
                cls._original_call = _Orvalith.__call__
                _Orvalith.__call__ = cls._dispatch
            cls._active += 1
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        cls = _NoOrvalithContext
        cls._local.depth = cls._depth() - 1
        with cls._lock:
            cls._active -= 1
            if cls._active == 0 and cls._original_call is not None:
                if cls._own_call:
                    _Orvalith.__call__ = cls._original_call
                else:  # the call was inherited: inherit it again
                    del _Orvalith.__call__
                cls._original_call = None
        return None


# ---- construction shared with the hybrid layers ------------------------------------------------------


_NO_DIFF_METHOD = object()  # a layer without a gradient method


def _check_layer_args(shots, cirro_token, name, submit_kwargs, query_kwargs, diff_method=_NO_DIFF_METHOD):
    """The entry checks of the circuit-text layers; returns the shot count as an integer. A layer that
    takes a gradient method passes it as `diff_method`, which must then be text (None included)."""
    shots = _as_shots(shots)
    _check_exact("cirro_token", cirro_token, str)
    _check_exact("name", name, str)
    if diff_method is not _NO_DIFF_METHOD:
        _check_exact("diff_method", diff_method, str)
    _check_exact("submit_kwargs", submit_kwargs, dict)
    _check_exact("query_kwargs", query_kwargs, dict)
    return shots


@typechecked
def _as_shots(shots: int):
    return shots


def _setup_batch_object(layer, shots, submit_kwargs, query_kwargs):
    """The layer's batch object with its options, and the cloud bindings. The option dictionaries
    are copied (an empty one becomes {"default": 1}): neither the caller's nor a default changes."""
    layer.mossaly = VORP_CIRRO_UTILS(shots)
    submit_kwargs = dict(submit_kwargs) if submit_kwargs else {"default": 1}
    query_kwargs = dict(query_kwargs) if query_kwargs else {"default": 1}
    layer.mossaly.update_submit_json(submit_kwargs)
    layer.mossaly.update_query_json(query_kwargs)
    layer.set_dummy(False)
    layer.submit_kwargs = submit_kwargs
    layer.query_kwargs = query_kwargs
    layer.shots = shots


def _submit(layer, circuits):
    """Submits circuit texts through the layer's bound submission; a local SDK machine takes
    programs, so the texts are parsed for it first."""
    if isinstance(layer.m_machine, (vorp.CPUQVM, vorp.GPUQVM)):
        circuits = [c if not isinstance(c, str) else convert_haldenir_string_to_qprog(c) for c in circuits]
    return layer.submit_task_asyn_batched(layer.m_machine, circuits, layer.shots, layer.pauli_str_dict)


def _find_corvane(module):
    """The first machine among the registered descendants of `module`, depth first in pre-order."""
    return find_corvane_in(module)


# ---- the autograd function ----------------------------------------------------------------------------


class _ForwardState:
    """What one forward hands to its own backward."""

    __slots__ = ("saved_x", "batchsize", "param_map", "num_train_params", "num_x", "flag_map", "x_core", "w_core",
                 "shifts")


def _state_of_layer(layer):
    st = _ForwardState()
    st.saved_x, st.batchsize = layer._saved_x, layer._batchsize
    st.param_map, st.num_train_params = layer._param_map, layer.num_train_params
    st.flag_map = None
    st.shifts = getattr(layer, "_shifts", _FOUR_TERM_SHIFTS)  # the latest forward's rule
    st.x_core = st.w_core = None
    return st


class VQCCirroFunction(Function):
    @staticmethod
    def forward(ctx, x, w, qlayer):
        st = qlayer._forward_state
        if st is None:  # applied directly: the layer's latest forward set-up
            st = _state_of_layer(qlayer)
        kinds = []
        haldenirs = qlayer._run_vqc_forward(st.saved_x, st.batchsize, kinds)
        st.shifts = qlayer._shifts = shift_rule(kinds)
        qlayer._set_num_x()
        st.num_x = qlayer.num_x
        x_flag = getattr(x, "requires_grad", True)
        w_flags = [getattr(p, "requires_grad", True) for p, _ in st.param_map.values()]
        st.flag_map = np.concatenate([np.full(st.num_x, bool(x_flag), dtype=bool), np.array(w_flags, dtype=bool)])
        qlayer.requires_grad_flag_map = st.flag_map
        r = _submit(qlayer, haldenirs)
        taskid, coffs, qcir_offset = r[0], r[1], r[2]
        output = qlayer.query_by_taskid_sync_batched(qlayer.m_machine, taskid)
        outputs = qlayer._postprocess_multi_type_outputs(qcir_offset, output, coffs)
        qlayer.history_expectation = outputs
        input_valid = _validate_tavlo_input(st.saved_x)
        batch_exp = qlayer._post_process_output(input_valid, outputs, st.batchsize > 1)
        st.x_core, st.w_core = x, w
        qlayer._saved_tensors_for_grad_device = (x, w)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        ctx.state = st
        # the expectations in the input's float type; an input of integers takes the trained elements'
        # type (the default float type without any), whose values are not cut to integers
        dtype = x.dtype if x.dtype in tavlo_float_dtypes else w.dtype if w.dtype in tavlo_float_dtypes \
            else get_default_dtype()
        return CoreTensor(np.ascontiguousarray(batch_exp), x.device, dtype)

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        st = ctx.state
        grad_x = qlayer._all_grad(grad_output, x_data, weight_or_x=False, state=st)
        grad_w = qlayer._all_grad(grad_output, x_data, weight_or_x=True, state=st)
        return grad_x, grad_w, None


def _vqc_cirro_default_forward(self, x):
    self._saved_x = x
    self._batchsize = _check_bsz_of_qlayer_input(x)
    w_core = self._collect_trainable_params_as_core_tensor()
    self._forward_state = _state_of_layer(self)
    try:
        output = VQCCirroFunction.apply(x.data, w_core, self)
    finally:
        self._forward_state = None
    return to_tensor(output)


# ---- the layer -----------------------------------------------------------------------------------------


class Tarrowel(PellanceBase):
    """
    Runs a native variational-circuit module on the quantum cloud through circuit text.

    The module must hold a `Corvane` created with `save_ir=True` among its registered child
    modules. Observables are given by `pauli_str_dict`; measurement modules inside the wrapped
    module are skipped while the layer captures circuits.

    Example::

        class Model(Module):
            def __init__(self):
                super().__init__()
                self.qm = Corvane(2, save_ir=True)
                self.u1 = U1(has_params=True, trainable=True, wires=[1])

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                rx(self.qm, wires=0, params=x[:, [0]])
                cnot(self.qm, wires=[0, 1])
                self.u1(q_machine=self.qm)
                return x

        layer = Tarrowel(Model(), token, pauli_str_dict={"Z0": 1, "Z1": 1}, shots=1000,
                         submit_kwargs={"test_cirro_fake": True})
        y = layer(QTensor([[0.1, 0.2], [0.3, 0.4]], requires_grad=True))
        y.backward()

    :param vqc_module: the variational-circuit module
    :param cirro_token: the cloud token (kept by the cloud connection only)
    :param pauli_str_dict: an observable dictionary, a list of them, or None
    :param shots: shots per circuit
    :param name: the module name
    :param submit_kwargs: submission options of the batch object ("chip_id", "test_cirro_fake", ...)
    :param query_kwargs: polling options of the batch object ("timeout", "total_timeout", ...)
    """

    def __init__(self, vqc_module: Module, cirro_token: str, pauli_str_dict: Union[List[Dict], Dict, None] = None,
                 shots: int = 1000, name: str = "", submit_kwargs: Dict = {}, query_kwargs: Dict = {}):  # noqa: B006  (the documented default, copied before use)
        shots = _check_layer_args(shots, cirro_token, name, submit_kwargs, query_kwargs)
        super().__init__(name)
        self.backend, _ = _init_factory_kwargs_and_backend(DEV_CPU, None)
        self.vqc_module = vqc_module
        self.pauli_str_dict = pauli_str_dict
        self._diff_method = "parameter_shift"
        _setup_batch_object(self, shots, submit_kwargs, query_kwargs)
        self._forward_state = None
        self._cirro_init(cirro_token)
        self._find_and_setup_corvane()

    def set_dummy(self, is_dummy):
        PellanceBase.set_dummy(self, is_dummy)

    def _find_and_setup_corvane(self):
        qm = self._find_corvane(self.vqc_module)
        if qm is None:
            raise ValueError("vqc_module must contain a Corvane instance")
        if not qm.save_ir:
            raise ValueError("Corvane in vqc_module must have save_ir=True. Create it with Corvane(..., save_ir=True)")
        object.__setattr__(self, "qm", qm)  # the machine stays the module's child, not the layer's
        qm.set_just_defined(True)

    def _find_corvane(self, module):
        return _find_corvane(module)

    def _run_vqc_forward(self, x, batchsize, kinds=None):
        """The circuit texts (one per batch row) of one record-only run of the module on `x`. Given a
        list `kinds`, the run also keeps the machine's op records and appends to `kinds` the recorded
        name of each gate that may take an angle (None for one the records cannot tell: an element
        of a decomposed gate, or every gate when records are switched off around the call); the
        machine's own record switch comes back afterwards, and with it off the records are dropped."""
        qm = self.qm
        qm.reset_states(batchsize)
        qm.set_just_defined(True)
        if kinds is None:
            with return_op_list(), _NoOrvalithContext():
                self.vqc_module(x)
            return run_texts(qm)
        saving = qm._save_op_history_flag
        qm.set_save_op_history_flag(True)
        try:
            with return_op_list(), _NoOrvalithContext():
                self.vqc_module(x)
            if not qm.get_save_op_history_flag():
                kinds.append(None)
            kinds.extend(None if "params_before_decompose" in rec else rec["name"]
                         for rec in qm.op_history if _may_take_an_angle(rec))
            texts = run_texts(qm)
        finally:
            qm.set_save_op_history_flag(saving)
            if not saving:
                qm.op_history = []
        return texts

    # ---- forward ----------------------------------------------------------------------------------

    def _trainable_params(self):
        return [p for _, p in self.vqc_module.named_parameters() if global_backend.inplace_requires_grad(p)]

    def _collect_trainable_params_as_core_tensor(self):
        """The trainable parameters as one flat core tensor (recorded, so gradients reach them);
        `_param_map` maps each flat index to (parameter, flat position inside it)."""
        train_params = self._trainable_params()
        self._param_map = {}
        offset = 0
        for p in train_params:
            n = int(np.prod(p.shape))
            for j in range(n):
                self._param_map[offset + j] = (p, j)
            offset += n
        self.num_train_params = offset
        w_parts = [_tavlo_ad.reshape(p.data, [-1]) for p in train_params]
        if not w_parts:
            dtype_map = {np.complex64: np.complex64, np.complex128: np.complex128, np.float32: np.float32,
                         np.float64: np.float64}
            dtype = dtype_map.get(self._saved_x.dtype, np.complex64)
            return CoreTensor(np.array([], dtype=dtype), self._saved_x.device)
        if len(w_parts) == 1:
            return w_parts[0]
        return _tavlo_ad.cat(w_parts, 0)

    def _set_num_x(self):
        x = self._saved_x
        self.num_x = x.shape[1] if x.ndim == 2 else 1

    def forward(self, x, *args, **kwargs):
        return self._default_forward(x, *args, **kwargs)

    def _default_forward(self, x, *args):
        return _vqc_cirro_default_forward(self, x)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)

    # ---- backward -------------------------------------------------------------------------------

    def _all_grad(self, g, xdata, weight_or_x, state=None):
        """The input gradient [B, num_x] (weight_or_x False) or the weight gradient
        [num_train_params]; the Jacobians of a backward pass are built by its first call."""
        device = g.device
        g = _validate_tavlo_grad(g)
        if self.grad_have_calc_ed == 0:
            self._build_jacobians(g, xdata, state)
            self.grad_have_calc_ed = 1
        if state is not None:
            saved_x, saved_w = state.x_core, state.w_core
        else:
            saved_x, saved_w = getattr(self, "_saved_tensors_for_grad_device", (None, None))
        if saved_w is not None and weight_or_x:
            device = saved_w.device
        elif saved_x is not None:
            device = saved_x.device
        return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)

    def _build_jacobians(self, g, xdata, state):
        if state is None:  # called outside a backward: the layer's latest forward
            state = _state_of_layer(self)
            state.flag_map = getattr(self, "requires_grad_flag_map", None)
        batchsize, num_x = self._get_bsz_num_x_qlayer_bp(xdata)
        num_train_params = state.num_train_params
        num_grad = self._check_num_of_qlayer_g(g)
        x_jac = np.zeros([batchsize, num_grad, num_x])
        w_jac = np.zeros([batchsize, num_grad, num_train_params])
        xdata = _validate_tavlo_input(xdata)
        if xdata.ndim == 1:
            xdata = xdata.reshape(1, -1)
        # the shifted expectations in the input's float type (float64 for an input of integers, not cut)
        values_dtype = xdata.dtype if np.issubdtype(xdata.dtype, np.inexact) else np.float64
        total = num_x + num_train_params
        flag_map = state.flag_map if state.flag_map is not None else np.ones(total, dtype=bool)
        active = [s for s in range(total) if flag_map[s]]
        if active:
            # per active dimension k: one batch of texts per shift of the rule, in the rule's order
            shifts = state.shifts
            output_irs = []
            for stride in active:
                for shift in shifts:
                    output_irs.extend(self._get_shifted_haldenirs(xdata, stride, shift, batchsize, num_x, state))
            r = _submit(self, output_irs)
            output = self.query_by_taskid_sync_batched(self.m_machine, r[0])
            outputs = self._postprocess_multi_type_outputs(r[2], output, r[1])
            for k, stride in enumerate(active):
                base = k * len(shifts) * batchsize
                for i in range(batchsize):
                    delta = _shift_derivative([np.array(outputs[base + j * batchsize + i], values_dtype)
                                               for j in range(len(shifts))])
                    if stride < num_x:
                        x_jac[i, :, stride] = delta.T
                    else:
                        w_jac[i, :, stride - num_x] = delta.T
        self._x_jacobian = x_jac
        self._jacobian = w_jac

    def _return_grad_data_of_all_grad_fun(self, g, device, weight_or_x):
        if weight_or_x is False:
            if self.x_grad_have_calc == 0:
                self.x_grad_have_calc = 1
            if self.x_grad_have_calc == 1 and self.w_grad_have_calc == 1:
                self.reset_grad_calc_status()
            grad = np.einsum("ij,ijk->ik", g, self._x_jacobian)
        else:
            if self.w_grad_have_calc == 0:
                self.w_grad_have_calc = 1
            if self.x_grad_have_calc == 1 and self.w_grad_have_calc == 1:
                self.reset_grad_calc_status()
            grad = np.einsum("ij,ijk->k", g, self._jacobian)
        grad = CoreTensor(np.ascontiguousarray(grad), DEV_CPU)
        if device != DEV_CPU:
            grad = grad.GPU(device)
        return grad

    def _get_shifted_haldenirs(self, x, stride, sign, batchsize, num_x, state=None):
        if stride < num_x:
            return self._shift_input_and_forward(x, stride, sign, batchsize, state)
        return self._shift_param_and_forward(stride - num_x, sign, batchsize, state)

    def _shift_input_and_forward(self, x, input_col, sign, batchsize, state=None):
        x_shifted = x.copy()
        x_shifted[:, input_col] = x_shifted[:, input_col] + sign
        return self._run_vqc_forward(x_shifted, batchsize)

    def _shift_param_and_forward(self, param_idx, sign, batchsize, state=None):
        """The circuit texts with one element of a trainable parameter shifted by `sign`; the
        parameter gets its exact previous values back also when the capture fails."""
        param_map = state.param_map if state is not None else self._param_map
        saved_x = state.saved_x if state is not None else self._saved_x
        param, pos = param_map[param_idx]
        with no_grad():
            old_val = param.to_numpy()
            shifted = old_val.copy()
            shifted.reshape(-1)[pos] += sign
            param.copy_value_from(shifted)
        try:
            return self._run_vqc_forward(saved_x, batchsize)
        finally:
            with no_grad():
                param.copy_value_from(old_val)
