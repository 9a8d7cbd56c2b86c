"""The gate library: gate functions, the gate-application path and the gate classes.

A gate function (`rx`, `cnot`, `multicontrolledx`, ...) checks its wires and parameters, picks what
describes the gate (a parametric builder, a fixed matrix, a state transformer, the diagonal builder
`rz_eigvals` or a finished matrix) and hands the gate to `quantum_gate_op`, which sends it to the
machine's tensor-network circuit, only records it (record-only mode), or applies it through the
current backend's `_apply_operation` and records it.

A gate function computes in the machine's precision: the angles it is given (a number, list, array
or tensor) are converted to the machine's real precision before the gate is built, under either
backend. On a kcomplex64 machine a float64 angle is thus rounded to float32 (1e8 + 0.3 acts as 1e8),
as the angles given to a gate object's call are; only a gate object's own parameter of the other
precision is refused. Use a kcomplex128 machine where an angle needs more than float32's bits.

The gate functions of the common signature and the gate classes are made from the rows of the gate
registry (`_gate_registry`): base, parameter count, wire count, basis, gate function, recorded name
and matrix; `_MEMBERS` adds the pieces of gate mathematics each class answers for beyond its matrix.
"""
import functools as ft  # noqa: F401
import itertools  # noqa: F401
import operator
import sys
import types as _types
from abc import ABCMeta
from enum import IntEnum
from functools import lru_cache
from typing import Any, Callable, Dict, Iterable, List, Tuple, Union  # noqa: F401

import numpy as np

from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import check_not_default_backend
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU, get_readable_device_str
from pytavlo.native.autograd import Tavlo_Native_Autograd_Impl_Backend as _NativeBackend
from pytavlo.dtype import (  # noqa: F401
    C_DTYPE, D_DTYPE, F_DTYPE, Z_DTYPE, complex_dtype_to_float_dtype, float_dtype_to_complex_dtype,
    get_readable_dtype_str, kbfloat16, kcomplex64, kcomplex128, kfloat32, kfloat64, may_be_c_dtype,
    may_be_z_dtype, tavlo_complex_dtypes, tavlo_float_dtypes,
)
from pytavlo.native.autograd.kittering import _torch_if_current
from pytavlo.nn import Module, ModuleList  # noqa: F401
from pytavlo.nn.parameter import Parameter
from pytavlo.qnn.vqc.common.silbane import (  # noqa: F401
    DiagonalOperation, Observable, Operation, Operator, QModule, StateEncoder,
)
from pytavlo.qnn.vqc.common.tymbrel import (  # noqa: F401
    basic_state_projector_matrix, ccz_matrix, ch_matrix, cnot_matrix, controlledphaseshift_matrix,
    crot_matrix, crx_matrix, cry_matrix, crz_matrix, cswap_matrix, cu1_matrix, cy_matrix, cz_matrix,
    double_excitation_matrix, double_mat_dict, float_mat_dict, hadamard_matrix, identity_matrix,
    isingxx_matrix, isingxy_matrix, isingyy_matrix, isingzz_matrix, iswap_matrix, multirz_matrix,
    paulix_matrix, pauliy_matrix, pauliz_matrix, phaseshift_matrix, rot_matrix, rx_matrix, rxx_matrix,
    ry_matrix, ryy_matrix, rz_matrix, rzx_matrix, rzz_matrix, s_matrix, sdg_matrix,
    single_excitation_matrix, swap_matrix, t_matrix, tdg_matrix, toffoli_matrix, u1_matrix, u2_matrix,
    u3_matrix, x1_matrix, y1_matrix, z1_matrix,
)
from pytavlo.qnn.vqc.common.utils import (  # noqa: F401
    CNOT_BLOCK_SIZE, _check_data_device_before_apply_silbane, _check_data_dtype_before_apply_silbane,
    all_wires, apply_diagonal_unitary, apply_gate_operation_impl, apply_unitary_bmm, check_same_device,
    check_wires, check_wires_valid, create_op_haldenir, expand_matrix, get_prod_mat,
    max_wires_for_diagonal_unitary, maybe_reshape_param_to_valid, op_name_dict, qgate_op_creator,
    save_op_history,
)
from pytavlo.qnn.vqc.common import _gate_registry
from pytavlo.qnn.vqc.common import silbane as _silbane
from pytavlo.qnn.vqc.common import utils as _utils
from pytavlo.qnn.vqc.sv.native.corvane import (  # noqa: F401
    Corvane, add_params_infos, enter_params, flush_gate_records, is_parameter, record_operators, record_tape,
    run_recorder, _HISTORY_REFS, _RECORDER_DUE,
)
from pytavlo.qnn.vqc.sv.native.corvane import _getrefcount
from pytavlo.qnn.vqc.sv.native.corvane import _overrides as _machine_overrides
from pytavlo.tensor import QTensor, no_grad, tensor, to_tensor
from pytavlo.types import _generic_wires_type, _multi_wires_type  # noqa: F401


class WiresEnum(IntEnum):
    """Integer enumeration class
    to represent the number of wires
    an operation acts on"""

    AnyWires = -1
    AllWires = -2


AnyWires = WiresEnum.AnyWires
special_ops_name = ("cnot",)


# ---- gate functions -------------------------------------------------------------------------------
from .gate_docs import gate_function_doc  # noqa: E402
_G_ANNOTATIONS = {"q_machine": "Corvane", "wires": "_generic_wires_type", "use_dagger": "bool"}


def _apply_gate(gate_config, q_machine, wires, params, use_dagger, kittering):
    """The common steps of a gate function after its record on an adjoint machine (`_gate_function`):
    matrix source, wire check, parameter check, hand-over; `kittering` is the machine's mode.
    The matrix source is the name in the gate's row, looked up in the module when the gate runs, so
    rebinding a builder here takes effect at once, as it does for the helpers the body calls."""
    gate_name, n_wires, n_params, source, kind, one_row, params_first = gate_config
    if not kittering:
        if gate_name in _DIRECT and _direct_gate(gate_name, source, n_wires, q_machine, wires, params, use_dagger):
            return
        if gate_name in _FORMS and _form_gate(gate_name, source, n_wires, q_machine, wires, params, use_dagger):
            return
    builder = globals()[source]
    mat = builder(kfloat32) if kind == "fixed" else builder
    if params_first:
        params = maybe_reshape_param_to_valid(n_params, params, gate_name)
        check_wires_valid(n_wires, wires, gate_name)
    else:
        check_wires_valid(n_wires, wires, gate_name)
        params = maybe_reshape_param_to_valid(n_params, params, gate_name)
    if one_row and params.ndim == 1:
        params = params.reshape([1, params.numel()])
    if kittering and gate_name in _FORM_RECORDS and _record_adjoint_gate(
            gate_name, source, n_wires, q_machine, wires, params, use_dagger):
        return  # one tape entry of the gate's form (or its elements, for a controlled rotation)
    if kittering and gate_name in _DECOMPOSED_RECORDS and decomposed_record is not None \
            and decomposed_record(gate_name, q_machine, wires, params, use_dagger):
        return
    quantum_gate_op(name=gate_name, mat=mat, q_machine=q_machine, wires=wires, params=params, use_dagger=use_dagger)


# (gate function, gate name, matrix source, wire count) of the gate functions that may take the
# direct road (see `direct_road` below)
_DIRECT_CANDIDATES = []


def _gate_function(fname, gate_name, n_wires, n_params, source, kind, doc=None, *, dagger_as_given=False,
                   one_row=False, params_required=False, params_first=False):
    """A gate function of the common signature (q_machine, wires, params=None, use_dagger=False).

    `kind` "fixed": `source` names a fixed builder called with kfloat32 at every call; "builder" or
    "transformer": `source` names the function handed over uncalled. `use_dagger` is reduced to a
    boolean unless `dagger_as_given`."""
    gate_config = (gate_name, n_wires, n_params, source, kind, one_row, params_first)

    # On an adjoint machine's record-only run, a call that the record rule takes as it stands (wires and
    # angles of the form the checks of `_apply_gate` pass unchanged) is recorded before them (for the
    # gates of the direct road, what `_direct_gate` does on such a machine).
    if params_required:
        def gate(q_machine, wires, params, use_dagger=False):
            kittering = q_machine._kittering
            if kittering and (gate_name in _DIRECT or gate_name in _FORM_RECORDS) and record_form(
                    gate_name, source, n_wires, q_machine, wires, params, use_dagger, 1):
                return
            _apply_gate(gate_config, q_machine, wires, params, use_dagger, kittering)
    else:
        def gate(q_machine, wires, params=None, use_dagger=False):
            kittering = q_machine._kittering
            if kittering and (gate_name in _DIRECT or gate_name in _FORM_RECORDS) and record_form(
                    gate_name, source, n_wires, q_machine, wires, params, use_dagger, 1):
                return
            _apply_gate(gate_config, q_machine, wires, params, use_dagger, kittering)
    gate.__name__ = gate.__qualname__ = fname
    gate.__module__ = __name__
    gate.__doc__ = gate_function_doc(fname, n_wires, n_params, doc)
    ann = dict(_G_ANNOTATIONS)
    if dagger_as_given:
        del ann["use_dagger"]
    gate.__annotations__ = ann
    gate = typechecked(gate)
    _DIRECT_CANDIDATES.append((gate, gate_name, source, n_wires))
    return gate


def _fixed(fname, gate_name, n_wires, doc=None):
    return _gate_function(fname, gate_name, n_wires, 0, (gate_name if gate_name != "i" else "identity")
                          .lower() + "_matrix", "fixed", doc)


def _param(fname, gate_name, n_wires, n_params, builder, doc=None, **options):
    return _gate_function(fname, gate_name, n_wires, n_params, builder, "builder", doc, **options)


def _registry_gate_function(row):
    """The gate function a registry row describes: a fixed matrix, a builder or a state transformer
    handed to `quantum_gate_op` under the row's recorded name."""
    kind, _, source = row.make.partition(":")
    source = source or row.matrices[row.record]
    doc = row.fn_doc or (row.func + " gate function." if row.func == row.record else None)
    return _gate_function(row.func, row.record, row.wires, row.params, source, kind, doc, **row.fn_options)


# the gate functions of the common signature (the others are written out below)
globals().update({row.func: _registry_gate_function(row) for row in _gate_registry.classes() if row.make})


@typechecked
def qft(corvane, wires, mat=None, use_dagger=False):
    """Quantum Fourier transform on `wires` (the first wire most significant); `mat` is not read.

    `corvane` is the machine and `wires` lists the wires. The machine's states (complex [batch, 2,
    ..., 2]) change in place; returns None.
    """
    if corvane.dtype is C_DTYPE:
        work = np.float32
    elif corvane.dtype is Z_DTYPE:
        work = np.float64
    else:
        raise ValueError("not supported qm dtype for qft.use kcomplex64 or kcomplex128.")
    n = int(2.0 ** len(wires))
    m = QTensor(np.fft.ifft(np.eye(n, dtype=work), norm="ortho"))
    m = tensor.astype(m, corvane.dtype)
    quantum_gate_op(name="qft", mat=m, q_machine=corvane, wires=wires, params=None, use_dagger=use_dagger)


# how far M^dagger M may be from the identity for a matrix the adjoint sweep takes as unitary: the square
# root of the single-precision epsilon, so that a unitary computed or stored in single precision passes
# on either machine, where a matrix that is not unitary is off by far more
_UNITARY_ATOL = float(np.sqrt(np.finfo(np.float32).eps))
# the matrices of up to four wires found unitary, by their contents (dtype, shape, bytes): a circuit
# calls the same few matrices again at every step, and a lookup costs a fraction of the check
_UNITARY_SEEN = {}
_UNITARY_SEEN_MAX, _UNITARY_SEEN_SIZE = 256, 16


def _grads_recorded(torch):
    """Whether gradients are recorded for the current backend's own tensors: torch's grad mode when
    `torch` (the torch module while its backend is current) is given, the native core's otherwise."""
    return _tv.is_grad_enabled() if torch is None else torch.is_grad_enabled()


def _refuse_non_unitary_on_adjoint(q_machine, mat, name):
    """ValueError for a matrix that is not unitary, given to a machine of the adjoint gradient mode
    while gradients are recorded: the adjoint sweep walks back through each gate by its conjugate
    transpose, which undoes only a unitary gate, so the gradients of every angle before the gate
    would come out wrong."""
    if q_machine._kittering != "adjoint" or not _grads_recorded(_torch_if_current()):
        return
    core = mat.data if isinstance(mat, QTensor) else None
    if type(core) is _CoreTensor and core.is_dense and core.device == DEV_CPU:
        a = np.asarray(core)  # the values as `to_numpy` gives them, without its copy
    elif isinstance(mat, QTensor):
        a = mat.to_numpy()
    elif _utils._is_torch_tensor(mat):
        a = mat.detach().cpu().numpy()  # the values only (a matrix may require grad or live on a GPU)
    else:
        a = np.asarray(mat)
    d = a.shape[-1]
    # (a stack of a matrix per batch row is checked each time: its bytes grow with the batch)
    key = (a.dtype.str, a.shape, a.tobytes()) if a.size <= _UNITARY_SEEN_SIZE ** 2 else None
    if key is not None and key in _UNITARY_SEEN:
        return
    # one matrix [d, d], or one per batch row [batch, d, d] (a replayed controlled rotation of batched
    # angles): each must be unitary
    stack = a.reshape(-1, d, d) if a.size else a.reshape(0, d, d)
    g = np.matmul(np.swapaxes(stack.conj(), -1, -2), stack)
    g[:, np.arange(d), np.arange(d)] -= 1
    defect = float(np.abs(g).max()) if g.size else 0.0
    if not defect <= _UNITARY_ATOL:
        raise ValueError(f"the adjoint gradient mode needs a unitary matrix for {name}: M^dagger M differs from "
                         f"the identity by {defect:.3g}; differentiate a circuit with a matrix that is not "
                         "unitary by backpropagation")
    if key is not None:
        if len(_UNITARY_SEEN) >= _UNITARY_SEEN_MAX:
            _UNITARY_SEEN.clear()
        _UNITARY_SEEN[key] = True


def _refuse_matrix_gradient_on_adjoint(q_machine, mat, what):
    """RuntimeError for a matrix that requires grad, given to a machine of the adjoint gradient mode
    while gradients are recorded: the adjoint sweep differentiates gate angles, not matrices, so the
    matrix would be left without its gradient."""
    if (q_machine._kittering == "adjoint" and isinstance(mat, QTensor) and mat.requires_grad
            and _tv.is_grad_enabled()):
        raise RuntimeError(f"the adjoint gradient mode takes no gradient of {what}'s matrix; give it a matrix "
                           "that needs no gradient, or differentiate the circuit by backpropagation")


def _matrix_tensor(mat):
    """The matrix `mat` of `unitary` as a package tensor: a torch tensor shared, not copied (under the
    torch backend its graph goes on into the gate), an array or nested list of numbers as a new tensor;
    TypeError for anything else."""
    if isinstance(mat, QTensor):
        return mat
    if _utils._is_torch_tensor(mat):
        return QTensor(mat)
    arr = np.asarray(mat)
    if arr.dtype.kind not in "biufc":
        raise TypeError(f"unitary: the matrix must be a tensor, a torch tensor or an array of numbers, got "
                        f"{type(mat).__name__}")
    return QTensor(arr)


@typechecked
def unitary(q_machine: "Corvane", wires: "_generic_wires_type", mat, use_dagger: "bool" = False):
    """Applies the square matrix `mat` of size 2^len(wires) on `wires` (first wire most significant).

    `mat` is a complex tensor [2**k, 2**k] for k = len(wires); a torch tensor is taken as a tensor of
    the torch backend, shared so that its gradient reaches it, and a NumPy array (or nested list) of
    numbers as a new tensor of its values, as the gate functions take their angles. The machine's
    states (complex [batch, 2, ..., 2]) change in place; returns None. Backpropagation takes any square
    matrix and gives a matrix that requires grad its gradient; a machine of the adjoint gradient mode,
    while gradients are recorded, takes only a unitary one (M^dagger M within 3.5e-4 of the identity)
    and refuses another with ValueError, as its sweep undoes each gate by the conjugate transpose.
    """
    # checked on the matrix as given: the torch backend's adjoint machine, whose circuits run without
    # gradients, takes a torch tensor that requires grad
    _refuse_matrix_gradient_on_adjoint(q_machine, mat, "a unitary")
    mat = _matrix_tensor(mat)
    shape = mat.shape  # read once: each read builds the shape anew
    assert shape[0] == shape[1]
    assert len(shape) == 2
    pd = mat.data if q_machine._kittering and isinstance(mat, QTensor) else None
    if type(pd) is _CoreTensor and not pd.requires_grad and pd.dtype == q_machine.dtype:
        # a record-only run applies its gates at the measurement and sweeps them at the backward: the
        # gate keeps a copy of the matrix as the call found it (`astype` of the same dtype would share
        # the caller's memory), so that a later write into the caller's matrix changes neither, as it
        # changes no gate applied at the call
        mat = _wrap_tensor(QTensor, _tv.autograd.clone(pd))
    else:
        mat = tensor.astype(mat, q_machine.dtype)
    d = int(shape[0])
    k = d.bit_length() - 1  # log2 of a power of two, checked below
    n_given = 1 if isinstance(wires, (int, np.integer)) else len(wires)
    if d != 2 ** k or k != n_given:
        raise ValueError(f"unitary: a {d} x {d} matrix does not act on {n_given} wire(s); "
                         "it must have 2^len(wires) rows")
    _refuse_non_unitary_on_adjoint(q_machine, mat, "unitary")
    # the record rule takes only distinct int wires on the machine, which pass the wire check; the
    # check runs where the rule declines
    if q_machine._kittering and _record_adjoint_gate("unitary", "quantum_gate_op", k, q_machine, wires, mat,
                                                     use_dagger):
        return  # one fixed entry of the adjoint tape, its op record keeping the matrix
    check_wires_valid(k, wires, "unitary")
    # the matrix travels with the record, so that a replay of the record can rebuild the gate
    quantum_gate_op(name="unitary", mat=mat, q_machine=q_machine, wires=wires, params=None,
                    use_dagger=use_dagger, hyper_parameters={"matrix": mat})


@typechecked
def x(q_machine: "Corvane", wires: "_generic_wires_type", params=None, use_dagger: "bool" = False):
    """Pauli X, applied and recorded as "paulix".

    `wires` is one wire; `params` is not used. The machine's states (complex [batch, 2, ..., 2])
    change in place; returns None.
    """
    paulix(q_machine, wires, params, use_dagger)  # noqa: F405  # made from the gate registry


def _half_angle_phases(dtype, device):
    # read only: the exponents -i/2 and i/2 of the RZ diagonal, one tensor per data type and device
    with _utils._cache_scope():
        return QTensor([complex(-0.0, -0.5), complex(0.0, 0.5)], dtype=dtype, device=device)


from pytavlo.backends import cache_manager as _cache_manager  # noqa: E402

# emptied on a backend switch: the tensors of one backend do not serve the other
_half_angle_phases = _cache_manager.register(lru_cache(maxsize=16)(_half_angle_phases))


@typechecked
def rz_eigvals(theta=None):
    """The diagonal of RZ per angle: rows exp(-i*theta/2), exp(i*theta/2), shape [theta.numel, 2]."""
    c = _half_angle_phases(float_dtype_to_complex_dtype(theta.dtype), theta.device)
    return tensor.exp(tensor.outer(theta, c))


@typechecked
def rz(q_machine: "Corvane", wires: "_generic_wires_type", params=None, use_dagger: "bool" = False):
    """rz gate function: the diagonal form below `max_wires_for_diagonal_unitary` machine wires.

    `wires` is one wire. `params` is the angle per gate: a tensor [1, 1] (the same gate for every
    row) or [batch, 1] (row b's angle on state b); a number or a 1-D value is one row. The machine's
    states (complex [batch, 2, ..., 2]) change in place; returns None.
    """
    if _direct_gate("rz", "rz_matrix", 1, q_machine, wires, params, use_dagger):
        return
    if use_dagger or q_machine.num_wires >= max_wires_for_diagonal_unitary:
        mat = rz_matrix
    else:
        mat = rz_eigvals
    check_wires_valid(1, wires, "rz")
    params = maybe_reshape_param_to_valid(1, params, "rz")
    quantum_gate_op(name="rz", mat=mat, q_machine=q_machine, wires=wires, params=params, use_dagger=use_dagger)


_DIRECT_CANDIDATES.append((rz, "rz", "rz_matrix", 1))


@typechecked
def multi_control_rz(q_machine: "Corvane", wires: "_generic_wires_type", params=None, use_dagger: "bool" = False):
    """RZ on the target wire `wires[1]` when every control wire of `wires[0]` is 1.

    Angles of shape [batch, 1] give one gate matrix per batch row."""
    if (q_machine._kittering == "adjoint" and isinstance(params, QTensor) and params.requires_grad
            and _tv.is_grad_enabled()):
        # the gate is recorded as its whole matrix, whose angle the adjoint sweep does not differentiate:
        # refused rather than left without its gradient
        raise RuntimeError("the adjoint gradient mode takes no gradient of a multi_control_rz angle; give it an "
                           "angle that needs no gradient, or differentiate the circuit by backpropagation")
    checked = maybe_reshape_param_to_valid(1, params, "multi_control_rz")
    if (not isinstance(params, QTensor) and not _utils._is_torch_tensor(params)) or params.ndim == 0:
        # a number, list, array or 0-d tensor: the [rows, 1] tensor the other rotations make of it (a
        # tensor of one or more axes is passed on as given)
        params = checked
    rzm = rz_matrix(params)
    assert len(wires) == 2
    targets = list(wires[1])
    controls = list(wires[0])
    index = sum(int(2 ** k) for k in range(len(controls)))
    size = index * int(2.0 ** len(targets))
    if size == 0:
        mat = rzm
    else:
        block = tensor.eye(size, dtype=rzm.dtype, device=rzm.device)
        if rzm.ndim == 3:
            block = tensor.broadcast_to(block, [int(rzm.shape[0]), size, size])
        mat = tensor.block_diag([block, rzm])
    on = controls + targets
    mat = expand_matrix(mat, on, on)
    quantum_gate_op(name="multi_control_rz", mat=mat, q_machine=q_machine, wires=on, params=None,
                    use_dagger=use_dagger, hyper_parameters={"matrix": mat})


@typechecked
def ring_cnot(q_machine: "Corvane", wires: "_generic_wires_type", params=None, use_dagger: "bool" = False):
    """The ring CNOT(w0, w1), ..., CNOT(w(n-2), w(n-1)), CNOT(w(n-1), w0) over at least two wires.

    `wires` lists the wires; `params` is not used. The machine's states (complex [batch, 2, ..., 2])
    change in place; returns None.
    """
    if isinstance(wires, (int, np.integer)) or len(wires) < 2:
        raise ValueError(f"ring_cnot needs at least two wires, got {wires!r}")
    check_wires_valid(len(wires), wires, "ring_cnot")
    params = maybe_reshape_param_to_valid(0, params, "ring_cnot")
    if q_machine._tn_cir is None and getattr(q_machine, "_enable_decompose", False) is True:
        # a machine that decomposes gates (the adjoint machine) takes the ring as its CNOTs, as the
        # RING_CNOT module gives them: one record of the whole ring would be swept as its matrix over
        # every wire of the ring, 2^n x 2^n. Each CNOT is its own inverse: the dagger runs them backwards.
        pairs = [(wires[k], wires[(k + 1) % len(wires)]) for k in range(len(wires))]
        for pair in (reversed(pairs) if use_dagger else pairs):
            cnot(q_machine, list(pair))  # noqa: F405,F821  (declared from _GATE_TABLE)
        return None
    quantum_gate_op(name="ring_cnot", mat=_apply_multi_qubit_ring_cnot, q_machine=q_machine, wires=wires,
                    params=params, use_dagger=use_dagger)


@typechecked
def _get_slice(index: "int", axis, num_axes: "int"):
    sl = [slice(None)] * num_axes
    sl[axis] = index
    return tuple(sl)


def _apply_x(state, axes, **kwargs):
    return tensor.roll(state, 1, axes[0])


def _apply_multi_qubit_ring_cnot(state, wires, use_dagger=False):
    """The state after the CNOT ring on `wires`, block by block; daggered, the blocks run backwards."""
    mats, block_wires = ring_cnot_mat_and_wires(wires, state.dtype, state.device)
    if use_dagger:
        for m, ws in zip(reversed(mats), reversed(block_wires), strict=False):
            state = apply_unitary_bmm(state, m, ws, use_dagger=True)
        return state
    for m, ws in zip(mats, block_wires, strict=False):
        state = apply_gate_operation_impl(state, m, ws, "_apply_multi_qubit_ring_cnot")
    return state


def _apply_cnot(state, axes, **kwargs):
    """The state after a CNOT with control axis axes[0] and target axis axes[1], by slicing."""
    c, t = axes[0], axes[1]
    n = state.ndim
    sl_0 = _get_slice(0, c, n)
    sl_1 = _get_slice(1, c, n)
    t_in = t - 1 if t > c else t
    state_x = _apply_x(state[sl_1], axes=[t_in])
    return tensor.stack([state[sl_0], state_x], dim=c)


@typechecked
def p(q_machine: "Corvane", wires: "_generic_wires_type", params=None, use_dagger: "bool" = False):
    """The phase gate, applied and recorded as "u1".

    `wires` is one wire. `params` is the angle per gate: a tensor [1, 1] (the same gate for every
    row) or [batch, 1] (row b's angle on state b); a number or a 1-D value is one row. The machine's
    states (complex [batch, 2, ..., 2]) change in place; returns None.
    """
    u1(q_machine, wires, params, use_dagger=use_dagger)  # noqa: F405  # made from the gate registry


@typechecked
def multirz(q_machine: "Corvane", wires: "_generic_wires_type", params=None, use_dagger: "bool" = False):
    """multirz gate function: exp(-i*theta/2 * Z...Z) on all of `wires`.

    `wires` lists the wires. `params` is the angle per gate: a tensor [1, 1] (the same gate for
    every row) or [batch, 1] (row b's angle on state b); a number or a 1-D value is one row. The
    machine's states (complex [batch, 2, ..., 2]) change in place; returns None.
    """
    if q_machine._kittering:
        if _record_adjoint_gate("multirz", "multirz_matrix", _gate_registry.ANY_WIRES, q_machine, wires, params,
                                use_dagger):
            return  # the call as it stands, recorded before the checks (as `_apply_gate` does)
    elif _form_gate("multirz", "multirz_matrix", _gate_registry.ANY_WIRES, q_machine, wires, params, use_dagger):
        return
    check_wires_valid(1 if isinstance(wires, (int, np.integer)) else len(wires), wires, "multirz")
    params = maybe_reshape_param_to_valid(1, params, "multirz")
    if q_machine._kittering and "multirz" in _FORM_RECORDS and _record_adjoint_gate(
            "multirz", "multirz_matrix", _gate_registry.ANY_WIRES, q_machine, wires, params, use_dagger):
        return
    quantum_gate_op(name="multirz", mat=multirz_matrix, q_machine=q_machine, wires=wires, params=params,
                    use_dagger=use_dagger)


_DIRECT_CANDIDATES.append((multirz, "multirz", "multirz_matrix", _gate_registry.ANY_WIRES))


def _machine_angles(params, q_machine):
    """The keywords of a gate object for `params`: plain numbers and the caller's arrays in the real
    precision paired with the machine's states, and so a torch tensor under the torch backend (cast on
    its graph: as an array it would lose it); a tensor as given (its precision is then checked against
    the machine's)."""
    if isinstance(params, QTensor):
        return {"init_params": params}
    if _utils._is_torch_tensor(params) and check_not_default_backend():
        torch = sys.modules["torch"]
        real = torch.float32 if q_machine.dtype == kcomplex64 else torch.float64
        return {"init_params": params.to(real), "dtype": q_machine.dtype}
    real = np.float32 if q_machine.dtype == kcomplex64 else np.float64
    return {"init_params": QTensor(np.asarray(params, dtype=real)), "dtype": q_machine.dtype}


def _record_angles(params, q_machine):
    """The angles of an excitation function's call as its gate object would hold them, for the record
    rule: a tensor as given; a number as a tensor [1, 1] of the machine's real precision. Anything else
    as given (the rule declines it, and the object's road takes the call)."""
    if type(params) is float or type(params) is int:
        return QTensor(np.full((1, 1), params, dtype=np.float32 if q_machine.dtype == kcomplex64 else np.float64))
    return params


@typechecked
def single_excitation(q_machine: "Corvane", wires: "_generic_wires_type", params, use_dagger: "bool" = False):
    """Single excitation on two wires, through a `SingleExcitation` gate object.

    `wires` is two wires. `params` is the angle per gate: a tensor [1, 1] (the same gate for every
    row) or [batch, 1] (row b's angle on state b); a number or a 1-D value is one row. The machine's
    states (complex [batch, 2, ..., 2]) change in place; returns None.
    """
    if _form_gate("single_excitation", "single_excitation_matrix", 2, q_machine, wires, params, use_dagger):
        return  # the road the gate object's call takes, without making the object
    if q_machine._kittering and _record_adjoint_gate("single_excitation", "single_excitation_matrix", 2, q_machine,
                                                     wires, _record_angles(params, q_machine), use_dagger):
        return  # the object's call on an adjoint machine's record-only run: the entry of its form
    globals()["SingleExcitation"](True, False, wires=wires, use_dagger=use_dagger,
                                  **_machine_angles(params, q_machine))(q_machine=q_machine)


@typechecked
def double_excitation(q_machine: "Corvane", wires: "_generic_wires_type", params, use_dagger: "bool" = False):
    """Double excitation on four wires, through a `DoubleExcitation` gate object.

    `wires` is four wires. `params` is the angle per gate: a tensor [1, 1] (the same gate for every
    row) or [batch, 1] (row b's angle on state b); a number or a 1-D value is one row. The machine's
    states (complex [batch, 2, ..., 2]) change in place; returns None.
    """
    if _form_gate("double_excitation", "double_excitation_matrix", 4, q_machine, wires, params, use_dagger):
        return  # the road the gate object's call takes, without making the object
    if q_machine._kittering and _record_adjoint_gate("double_excitation", "double_excitation_matrix", 4, q_machine,
                                                     wires, _record_angles(params, q_machine), use_dagger):
        return  # the object's call on an adjoint machine's record-only run: the entry of its form
    globals()["DoubleExcitation"](True, False, wires=wires, use_dagger=use_dagger,
                                  **_machine_angles(params, q_machine))(q_machine=q_machine)


def _multicontrolledx_matrix(control_values, control_wires, dtype):
    """The identity of size 2^(m+1), m control wires, with an X block at rows 2k, 2k+1, where k is
    the control values read as a base-2 number (first value most significant)."""
    if len(control_values) != len(control_wires):
        raise ValueError(f"{len(control_values)} control values for {len(control_wires)} control wires")
    for v in control_values:
        if isinstance(v, str) or int(v) != v or int(v) not in (0, 1):
            raise ValueError(f"a control value must be 0 or 1, got {v!r}")
    padding_left = 2 * sum(int(2 ** k * int(v)) for k, v in enumerate(reversed(control_values)))
    padding_right = int(2.0 ** (len(control_wires) + 1)) - 2 - padding_left
    if may_be_c_dtype(dtype):
        x_block = float_mat_dict("paulix")
    elif may_be_z_dtype(dtype):
        x_block = double_mat_dict("paulix")
    else:
        raise ValueError("not supported dtype in _multicontrolledx_matrix")
    blocks = []
    if padding_left > 0:
        blocks.append(tensor.eye(padding_left, 0, DEV_CPU, dtype))
    blocks.append(x_block)
    if padding_right > 0:
        blocks.append(tensor.eye(padding_right, 0, DEV_CPU, dtype))
    return tensor.block_diag(blocks)


def _get_control_args(wires, control_wires=None, control_values=None):
    assert len(wires) > 1, " len(wires) for control quantum gates should have at least two."
    if control_wires is None:
        control_wires = wires[:-1]
    if control_values is None:
        control_values = [1] * len(control_wires)
    return control_wires, control_values


@typechecked
def multicontrolledx(q_machine: "Corvane", wires: "_generic_wires_type", params=None, use_dagger: "bool" = False,
                     control_values: "Union[List[int], None]" = None):
    """X on the last wire when the other wires hold `control_values` (default all ones).

    `wires` lists the control wires, then the target; `control_values` has one 0 or 1 per control
    wire. The machine's states (complex [batch, 2, ..., 2]) change in place; returns None.
    """
    if control_values is not None and type(control_values) is not list:
        raise TypeError("Argument 'control_values' has incorrect type (expected list, got "
                        f"{type(control_values).__name__})")
    control_wires, control_values = _get_control_args(wires, None, control_values)
    mat = _multicontrolledx_matrix(control_values, control_wires, q_machine.dtype)
    mat = expand_matrix(mat, wires=wires, wire_order=wires)
    quantum_gate_op(name="multicontrolledx", mat=mat, q_machine=q_machine, wires=wires, params=None,
                    use_dagger=use_dagger, hyper_parameters={"control_values": control_values})


def adjoint_gen_helper(gen, use_dagger):
    """A gate's generator for the adjoint method: `gen` itself, or -gen when `use_dagger` is True
    (the inverse gate's generator).
    """
    if use_dagger is True:
        return -1 * gen
    return gen


# ---- the direct road of the built-in gates ------------------------------------------------------------
# A built-in gate with well-formed arguments, on a plain state-vector machine that keeps no record of
# its gates (no op history, circuit text or tensor-network circuit, not record-only, not the adjoint
# mode), goes from its gate function straight to the kernel, with the same result as the full road:
# the operators of the fixed gates are kept per gate, dtype and wires; rotations, phases and their
# controlled forms run on the rotation kernel, which records its own backward. The state is written
# in place when no gradient is recorded and nothing but the machine holds it. Anything else (other
# argument forms, a rebound name of this module, another backend) takes the full road, which also
# gives the errors.
_tv = _core.tavlo
_QAPPLY_DIAG_INPLACE = _tv.qapply_diag_
_CoreTensor = _core.Tensor
_CORE_FLOAT32, _CORE_FLOAT64 = kfloat32.value, kfloat64.value  # the core's dtypes of the real precisions
_wrap_tensor = _tv.autograd._wrap_tensor  # `to_tensor` of a core tensor
# `_AdjointTape.angles_form` as a plain C function (with angles None, the state's checks alone)
_ANGLES_FORM = _tv._tape_angles_form
# the latest version of dicts' contents (new at each change of any; -1 where the interpreter keeps none)
_DICT_VERSION = _tv._dict_version
# the recorder's tape entries and op records (`_AdjointRecorder`): a rotation (its copy of the angles
# wrapped as a QTensor) and a fixed gate
_RECORD_ROTATION = _tv._record_rotation
_RECORD_FIXED = _tv._record_fixed
_ANY_WIRES = _gate_registry.ANY_WIRES
# gate -> (rotation kind, number of control wires before the target)
_ROTATIONS = {row.record: row.rotation for row in _gate_registry.classes() if row.rotation}
# the fixed gates: a fixed matrix or the CNOT transformer
_FIXED_GATES = tuple(row.record for row in _gate_registry.classes()
                     if row.make == "fixed" or row.make == "transformer:_apply_cnot")
_DIRECT = frozenset(_ROTATIONS) | frozenset(_FIXED_GATES)
# machine class -> its own direct road (gate name, machine, wires as a checked tuple, states, params,
# use_dagger) -> bool, taken under the same conditions as the road below
direct_roads = {}
_direct_fixed = {}
# the module's names the full road would use: the direct road is taken only while none is rebound
_DIRECT_NAMES = ("quantum_gate_op", "_apply_and_record", "_apply_operation", "check_wires_valid",
                 "maybe_reshape_param_to_valid", "rz_eigvals", "_apply_cnot", "max_wires_for_diagonal_unitary")


def _holders(st, d):
    return sys.getrefcount(st), sys.getrefcount(d)


def _direct_fixed_entry(gate_name, source, wires, double):
    """(in-place kernel, out-of-place kernel, operator, gate wires, controls) of a fixed gate."""
    key = (gate_name, wires, double)
    hit = _direct_fixed.get(key)
    if hit is None:
        if gate_name == "cnot":
            m = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=np.complex128)
        else:
            m = _utils._double_constant(gate_name) if double else None
            if m is None:
                m = globals()[source](kfloat32).to_numpy()
        kind, peeled, gate_wires, controls = _utils._peel_fixed_matrix(m, wires)
        op = QTensor(peeled, dtype=kcomplex128 if double else kcomplex64).data
        if kind == "diag":
            hit = (_tv.qapply_diag_, _tv.qapply_diag, op, gate_wires, controls)
        else:
            hit = (_tv.qapply_, _tv.qapply, op, gate_wires, controls)
        if len(_direct_fixed) > 4096:
            _direct_fixed.clear()
        _direct_fixed[key] = hit
    return hit


def direct_wires(wires, n_wires, num):
    """The gate's wires as a tuple of `n_wires` distinct ints on a machine of `num` wires, or None
    for any other form (left to the full road)."""
    if type(wires) is int:
        ws = (wires,)
    elif type(wires) is list or type(wires) is tuple:
        ws = tuple(wires)
    else:
        return None
    if len(ws) != n_wires:
        return None
    for w in ws:
        if type(w) is not int or w < 0 or w >= num:
            return None
    if n_wires > 1 and len(set(ws)) != n_wires:
        return None
    return ws


# One-target gates under grad mode on machines of up to this many wires (the most a segment takes)
# wait in a gate segment (see Corvane.states), until the backward's recovery of each gate's input
# from its output would cross more than this many gates (it never crosses gates below the first one
# that records, when the states do not record, such as an embedding's). The segment goes
# through a row of up to 2^14 amplitudes whole, a larger one in cache-sized tiles, several gates per
# pass. Gates that record nothing (an embedding's data angles on a new state) wait too, so they share
# the passes of the trained gates after them; a segment that records nothing writes the state in
# place, as those gates applied at once would. At most _SEGMENT_MAX_HELD gates wait in all, which
# bounds the angles a segment keeps. 192 crossed gates hold the README's three layers of RY, RZ and a
# CNOT ring whole up to 20 wires (a second segment for the last ring cost a tenth of the step at 16).
_SEGMENT_MAX_WIRES = 40
_SEGMENT_MAX_GATES = 192
_SEGMENT_MAX_HELD = 512
# The gates applied from their forms (below) and the fixed gates that mix two basis states of their
# wires wait too: on any machine when they have at most _SEGMENT_TILE_FORM_WIRES wires (a tile of a
# larger row holds them whole), else on machines whose rows the segment goes through whole; a wider
# gate on a larger machine is its own op, so that the tiles keep taking the gates around it.
_SEGMENT_WIDE_MAX_WIRES = _tv._GateSegment.whole_row_wires()
_SEGMENT_TILE_FORM_WIRES = _tv._GateSegment.tile_form_wires()
_FIXED_PAIRS = frozenset(("swap", "iswap", "cswap"))


def _plain_call_wires(source, n_wires, q_machine, num, wires, use_dagger):
    """The wires of a gate call that the direct road may take, as a tuple of `n_wires` distinct wires
    of a machine of `num` wires; None when the call is not of that form: the machine writes circuit
    text, a tensor-network circuit or reorders qubits, a name of this module that the full road uses is
    rebound, or the call is not of the form `_call_wires` takes."""
    if q_machine._tn_cir is not None or q_machine.save_ir or q_machine.use_qr:
        return None
    if _direct_names_now(_G) != _DIRECT_ORIGINAL_VALUES or _utils._default_apply_operation is not \
            _DIRECT_DEFAULT_APPLY:
        return None
    return _call_wires(source, n_wires, num, wires, use_dagger)


def _call_wires(source, n_wires, num, wires, use_dagger):
    """The gate's own part of a plain call: its wires as a tuple of `n_wires` distinct wires of a
    machine of `num` wires (any number but none for a gate of any wires); None when the dagger is not a
    bool, the gate's matrix source (`source`) is rebound, or the wires are of another form."""
    if type(use_dagger) is not bool or _G[source] is not _DIRECT_ORIGINALS[source]:
        return None
    kind = type(wires)
    if kind is int:
        return (wires,) if (n_wires == 1 or n_wires == _ANY_WIRES) and 0 <= wires < num else None
    if kind is not tuple and kind is not list:
        return None
    n = len(wires)
    if n != n_wires and (n_wires != _ANY_WIRES or not n):
        return None
    # one and two wires written out (most gates): `direct_wires`'s checks
    if n == 1:
        w = wires[0]
        if type(w) is not int or w < 0 or w >= num:
            return None
        return wires if kind is tuple else (w,)  # a one-wire gate class keeps its wires as a tuple
    if n == 2:
        w, v = wires
        if type(w) is not int or type(v) is not int or w == v or w < 0 or v < 0 or w >= num or v >= num:
            return None
        return (w, v)
    return direct_wires(wires, n, num)


def _direct_gate(gate_name, source, n_wires, q_machine, wires, params, use_dagger):
    """Applies the gate by the direct road and returns True, or returns False (nothing done) when
    the road does not apply."""
    road = None
    if type(q_machine) is not Corvane:
        road = direct_roads.get(type(q_machine))
        if road is None:
            return False
    if q_machine._kittering:
        # a machine of the adjoint mode: its record-only run records the gate straight onto its tape
        # where the record rule allows it (`record_form`, taking the call)
        if road is not None:
            return False
        return record_form(gate_name, source, n_wires, q_machine, wires, params, use_dagger, 1) or False
    num = q_machine.num_wires
    ws = _plain_call_wires(source, n_wires, q_machine, num, wires, use_dagger)
    if ws is None:
        return False
    if ((q_machine._just_defined and not _machine_overrides.not_just_define)
            or (q_machine._save_op_history_flag and not _machine_overrides.not_save_op_history)):
        return False
    if road is not None:
        st = q_machine.states
        if type(st) is not QTensor:
            return False
        # the machine's road checks the backend's own state update
        return road(gate_name, q_machine, ws, st, params, use_dagger)
    # the states before the gates still waiting, if any (reading `states` would apply them)
    seg = q_machine._pending
    st = q_machine._states
    if type(st) is not QTensor or global_backend._apply_operation is not _DIRECT_APPLY:
        return False
    d = st.data
    if type(d) is not _CoreTensor:
        return False
    rot = _ROTATIONS.get(gate_name)
    if rot is None:
        if params is not None:
            return False
        pd = None
    else:
        if not isinstance(params, QTensor):
            return False
        pd = params.data
        if type(pd) is not _CoreTensor:
            return False
    flags = _tv._direct_info(d, num, pd, 1)
    if flags < 0 or (flags & 1) != (q_machine.dtype == kcomplex128):
        return False
    grad = _tv.is_grad_enabled()
    if rot is None:
        fn_in, fn_out, op, gate_wires, controls = _direct_fixed_entry(gate_name, source, ws, flags & 1)
    if grad and num <= _SEGMENT_MAX_WIRES and (rot is not None or len(gate_wires) == 1 or (
            gate_name in _FIXED_PAIRS and (num <= _SEGMENT_WIDE_MAX_WIRES
                                           or len(gate_wires) + len(controls) <= _SEGMENT_TILE_FORM_WIRES))):
        # one-target gates wait and are applied together when the states are next read
        if seg is None:
            # the first gate reads the states now: the segment copies them unless only the machine
            # holds them, so that no write into another holder reaches the waiting gates
            own = flags & 2 and _holders(st, d) == _SOLE_HOLDERS
            seg = q_machine._pending = _tv._GateSegment(d, not own)
        if rot is None and len(gate_wires) > 1:
            seg.fixed_pair(op, gate_wires, controls, use_dagger)
        elif rot is None:
            seg.fixed(op, fn_in is _QAPPLY_DIAG_INPLACE, gate_wires[0], controls, use_dagger)
        else:
            kind, n_controls = rot
            seg.rotation(pd, kind, ws[n_controls], ws[:n_controls], use_dagger)
            if flags & 8:
                q_machine.train_params_indices.add(q_machine.total_params)
        if seg.crossed() >= _SEGMENT_MAX_GATES or len(seg) >= _SEGMENT_MAX_HELD:
            q_machine._flush_gates()
        return True
    if seg is not None:  # this gate is applied at once: the waiting ones go first
        q_machine._flush_gates()
        seg = None  # a segment that wrote the states in place holds them until it goes
        st = q_machine._states
        d = st.data
        flags = _tv._direct_info(d, num, pd, 1)
    recording = flags & 12 and grad
    qt_refs, core_refs = _holders(st, d)
    inplace = not recording and (flags & 2) and qt_refs == _SOLE_HOLDERS[0] and core_refs == _SOLE_HOLDERS[1]
    if rot is None:
        if inplace:
            fn_in(d, op, gate_wires, controls, use_dagger)
        else:
            q_machine.states = to_tensor(fn_out(d, op, gate_wires, controls, use_dagger))
        return True
    kind, n_controls = rot
    out = _tv._rotation(d, pd, kind, ws[n_controls], ws[:n_controls], use_dagger, inplace)
    if not inplace:
        q_machine.states = to_tensor(out)
    if flags & 8:
        total = q_machine.total_params
        q_machine.train_params_indices.update(range(total, total + 1))
    return True


# The record-only run records a gate function of a kind the adjoint mode decomposes (and a controlled
# rotation) as its decomposition's elements, which go onto the machine's tape:
# `_decompositions.record_gate_function`, set when the rules are installed
decomposed_record = None
_DECOMPOSED_RECORDS = frozenset(row.record for row in _gate_registry.classes()
                                if row.make and row.params and row.decomposition and row.adjoint
                                and row.adjoint[0] == "decompose")


# ---- the direct road of the parametric gates applied from their forms -----------------------------
# The gates of the registry with a `form` (Pauli-word rotations, rotations of two basis states, the
# one-target gates of several angles) go from the gate function or the gate module's call to one core
# op per gate, under the conditions of the road above (a plain state-vector machine that keeps no
# record, the module's names not rebound, the angles a tensor of the machine's real precision with one
# row or one per state row). Under grad mode they wait in the gate segment as the one-target gates do
# (a gate of more than _SEGMENT_TILE_FORM_WIRES wires on machines of up to _SEGMENT_WIDE_MAX_WIRES
# wires alone); otherwise the waiting gates go first.
_FORMS = {row.record: row.form for row in _gate_registry.classes() if row.form}
_PAULI_ROTATION = _tv._pauli_rotation
_PAIR_ROTATION = _tv._pair_rotation
_ANGLE_GATE = _tv._angle_gate


def _form_road_entry(kind, spec, n_params):
    """(kind, the form's arguments as the core calls take them, angle count) of a registry form: a
    Pauli word's letters, a pair's (a, b, real and imaginary part of G[b, a]), a gate kind's letter."""
    if kind == "pair":
        a, b, gba = spec
        gba = complex(gba)
        spec = (a, b, gba.real, gba.imag)
    return kind, spec, n_params


_FORM_ROADS = {row.record: _form_road_entry(*row.form, row.params) for row in _gate_registry.classes() if row.form}


def _form_gate(gate_name, source, n_wires, q_machine, wires, params, use_dagger):
    """Applies the gate from its form and returns True, or returns False (nothing done) when the road
    does not apply; the full road then takes the gate and gives the errors."""
    if (type(q_machine) is not Corvane or q_machine._kittering or q_machine._tn_cir is not None
            or q_machine.save_ir or q_machine.use_qr):
        return False
    if ((q_machine._just_defined and not _machine_overrides.not_just_define)
            or (q_machine._save_op_history_flag and not _machine_overrides.not_save_op_history)):
        return False
    if (_direct_names_now(_G) != _DIRECT_ORIGINAL_VALUES or _utils._default_apply_operation is not _DIRECT_DEFAULT_APPLY
            or global_backend._apply_operation is not _DIRECT_APPLY):
        return False
    num = q_machine.num_wires
    # the dagger a bool, the matrix source not rebound, the wires distinct wires of the machine
    ws = _call_wires(source, n_wires, num, wires, use_dagger)
    if ws is None or not isinstance(params, QTensor):
        return False
    pd = params.data
    if type(pd) is not _CoreTensor:
        return False
    # the states before the gates still waiting, if any
    seg = q_machine._pending
    st = q_machine._states
    if type(st) is not QTensor:
        return False
    d = st.data
    if type(d) is not _CoreTensor:
        return False
    kind, spec, n_params = _FORM_ROADS[gate_name]
    # the angles of the real precision paired with the states: one a row as [], [rows] or [rows, 1], k a
    # row as [k], [1, k] or [rows, k]
    flags = _tv._direct_info(d, num, pd, 1, n_params)
    if flags < 0 or (flags & 1) != (q_machine.dtype == kcomplex128):
        return False
    trained = flags & 8
    if (num <= _SEGMENT_WIDE_MAX_WIRES or num <= _SEGMENT_MAX_WIRES and len(ws) <= _SEGMENT_TILE_FORM_WIRES) \
            and _tv.is_grad_enabled():
        if seg is None:  # as in `_direct_gate`
            own = flags & 2 and _holders(st, d) == _SOLE_HOLDERS
            seg = q_machine._pending = _tv._GateSegment(d, not own)
        if kind == "pauli":
            seg.pauli(pd, spec * len(ws) if len(spec) == 1 else spec, ws, use_dagger)
        elif kind == "pair":
            seg.pair(pd, ws, *spec, use_dagger)
        else:
            seg.angles(pd, spec, ws[-1], ws[:-1], use_dagger)
        if trained:
            total = q_machine.total_params
            if n_params == 1:
                q_machine.train_params_indices.add(total)
            else:
                q_machine.train_params_indices.update(range(total, total + n_params))
        if seg.crossed() >= _SEGMENT_MAX_GATES or len(seg) >= _SEGMENT_MAX_HELD:
            q_machine._flush_gates()
        return True
    if seg is not None:
        q_machine._flush_gates()
        st = q_machine._states
        d = st.data
        flags = _tv._direct_info(d, num, pd if n_params == 1 else None, 1)
    recording = (flags & 4 or trained) and _tv.is_grad_enabled()
    qt_refs, core_refs = _holders(st, d)
    inplace = not recording and (flags & 2) and qt_refs == _SOLE_HOLDERS[0] and core_refs == _SOLE_HOLDERS[1]
    if kind == "pauli":
        word = spec * len(ws) if len(spec) == 1 else spec
        out = _PAULI_ROTATION(d, pd, word, ws, use_dagger, bool(inplace))
    elif kind == "pair":
        out = _PAIR_ROTATION(d, pd, ws, *spec, use_dagger, bool(inplace))
    else:
        out = _ANGLE_GATE(d, pd, spec, ws[-1], ws[:-1], use_dagger, bool(inplace))
    if not inplace:
        q_machine.states = to_tensor(out)
    if trained:
        total = q_machine.total_params
        q_machine.train_params_indices.update(range(total, total + n_params))
    return True


# ---- the record rule of the adjoint mode ------------------------------------------------------------
# In the adjoint record-only run, a gate of a kind the adjoint mode decomposes that has a form (a
# Pauli-word rotation, a rotation of two basis states, U2 and U3) or is a controlled rotation (the
# controlled phase shift too: exp(i t |11><11|)) goes onto the machine's tape as one entry of that form,
# which the sweep undoes and differentiates natively: one op record and one Jacobian column per angle,
# as the gate's own record has.
_FORM_RECORDS = {row.record: row.form for row in _gate_registry.classes()
                 if row.form and row.adjoint and row.adjoint[0] == "decompose"}
_FORM_RECORDS.update({row.record: ("controlled", row.rotation[0]) for row in _gate_registry.classes()
                      if row.rotation and row.rotation[1] == 1 and row.rotation[0] in "xyzp"
                      and row.adjoint and row.adjoint[0] == "decompose"})
_FORM_WIRES = {row.record: row.wires for row in _gate_registry.classes() if row.record in _FORM_RECORDS}
_FORM_PARAMS = {row.record: row.params for row in _gate_registry.classes() if row.record in _FORM_RECORDS}
_FORM_SOURCES = {row.record: next(iter(row.matrices.values())) for row in _gate_registry.classes()
                 if row.record in _FORM_RECORDS and row.matrices}
# gate class -> recorded name, of the classes of those kinds (filled once the classes are made)
_FORM_CLASSES = {}
_RECORD_PAULI = _tv._record_pauli
_RECORD_PAIR = _tv._record_pair
_RECORD_CONTROLLED = _tv._record_controlled_rotation
_RECORD_ANGLE_GATE = _tv._record_angle_gate
# the registry entry and column counts of a recorded gate's new angles (`_register_as_itself`)
_REGISTER_ANGLES = _tv._register_angles
_MEASURE_RECORDS = ("measure_term", "measure_output_end")


def record_switches(fields):
    """Whether a machine's fields (its `__dict__`) and the overrides are those of an adjoint layer's
    record-only run where a gate call records its own gate: the mode "adjoint", record-only and keeping
    its op history, outside a measurement, decomposing, without circuit text, a tensor-network circuit
    or reordered qubits, no override of the switches, and no measurement recorded yet (a gate after one
    keeps the full road's record, which the adjoint layer refuses)."""
    overrides = _machine_overrides
    if (fields["_kittering"] != "adjoint" or not fields["_just_defined"] or not fields["_save_op_history_flag"]
            or fields["_if_op_within_measure_proc"] or fields["_tn_cir"] is not None or fields["save_ir"]
            or fields["use_qr"] or fields["_enable_decompose"] is not True
            or overrides.not_just_define or overrides.not_save_op_history):
        return False
    if fields.get("_history_pending") is not None:
        return False  # a measurement's records wait (the full road's record makes them first)
    history = fields["op_history"]
    return not history or history[-1].get("name") not in _MEASURE_RECORDS


def _run_ready(q_machine, fields):
    """The machine's and this library's part of the record rule: the recorder of the machine's
    record-only run, over the tape of its current op history, when the run records gates straight (the
    recorder of the run, `record_switches`, no gates waiting, the native backend's state update and none
    of the names the full road uses rebound), else None. The verdict is kept as the machine's
    `_record_ready`, [recorder, the latest version of the machine's dict and the modules' names it holds
    for (None: judged again at the next call, as where the interpreter keeps no versions), the machine's
    wire count, whether its dtype is the double precision]."""
    ready = fields.get("_record_ready")
    if ready is not None:
        ready[1] = None
    rec = fields.get("_recorder")
    if (rec is None or fields["_pending"] is not None or global_backend._apply_operation is not _DIRECT_APPLY
            or _utils._default_apply_operation is not _DIRECT_DEFAULT_APPLY
            or _direct_names_now(_G) != _DIRECT_ORIGINAL_VALUES or not record_switches(fields)):
        return None
    # the recorder over the tape of the run's current op history (made anew after a reset of the states)
    forms = fields.get("_record_operators")
    if (forms is None or forms[0] is not fields["op_history"] or forms[1] is not fields["dtype"]
            or rec is _RECORDER_DUE):
        rec = run_recorder(q_machine)
    if ready is None:
        ready = fields["_record_ready"] = [None, None, None, None]
    # what every gate of the run reads of the machine's fields, read once: its wire count, and whether
    # its dtype is the double precision (None for a dtype other than the package's own objects, whose
    # comparison each call makes)
    dt = fields.get("dtype")
    ready[2] = fields["num_wires"]
    ready[3] = True if dt is kcomplex128 else False if dt is kcomplex64 else None
    version = _DICT_VERSION(fields, _G, _UTILS_NAMES)
    ready[0] = rec
    ready[1] = version if version >= 0 else None
    return rec


def _form_angles_flags(sd, num, pd, k, double):
    """The flags of `_ANGLES_FORM` for a gate of `k` angles a row (rows * 16, 1 complex128, 4 the state
    requires grad, 8 the angles require grad), or -1 unless the angles are a CPU tensor [1, k] or
    [batch, k] of the real precision paired with the states."""
    if k == 1:
        return _ANGLES_FORM(sd, num, pd)
    flags = _ANGLES_FORM(sd, num, None)
    shape = pd.shape
    if (flags < 0 or len(shape) != 2 or shape[1] != k or (shape[0] != 1 and shape[0] != sd.shape[0])
            or pd.dtype != (_CORE_FLOAT64 if double else _CORE_FLOAT32) or pd.device != DEV_CPU):
        return -1
    return flags + shape[0] * 16 + (8 if pd.requires_grad else 0)


def _train_columns(fields, k):
    """`add_train_params_indice` of a gate's k angles that require gradients: the registry's next k
    columns are counted as trained."""
    total = fields["total_params"]
    if k == 1:
        fields["train_params_indices"].add(total)
    else:
        fields["train_params_indices"].update(range(total, total + k))


def _register_as_itself(fields, ready, params, k, trained, weight):
    """`_REGISTER_ANGLES` written out, for the cases it leaves (a tensor registered before, fields not of
    its plain form): the gate's first trained column, or -1."""
    before = fields["total_train_params"]
    if trained:
        _train_columns(fields, k)
    total = fields["total_params"] + k
    if trained:
        before += k
        column = before - k
        fields["total_train_params"] = before
    else:
        column = -1
    fields["total_params"] = total
    # the verdict taken by the rule holds on: these counters are the only change since
    if ready[1] is not None:
        ready[1] = _DICT_VERSION(fields, _G, _UTILS_NAMES)
    # `enter_params`: a tensor not registered before gets a new entry; a tensor given to another gate
    # before joins its entry there
    enter_params(fields["params_dict"], params, total, before, k, "param" if weight else "input", params)
    return column


def record_form(gate_name, source, n_wires, q_machine, wires, params, use_dagger, take=0):
    """The record rule of the adjoint mode, all of it: whether the call of the gate function of
    `gate_name` (of `n_wires` wires, or any number, and matrix source `source`) with `wires`, `params`
    and `use_dagger` is recorded straight onto the tape of the machine's record-only run, and as what.
    Returns None when it is not (the full road takes the call, records the gate from its op record or
    refuses it), else (form, recorder, state, wires, angles, flags):

    - "rotation": a one-target rotation without controls, `angles` the core tensor of `params`;
    - "fixed": a fixed gate (`params` None, `angles` None), its operator as the direct road keeps it;
    - "matrix": a `unitary` on one or two wires whose matrix (`params`, `angles` its core tensor) is one
      [2^k, 2^k] of the state's dtype for every row that needs no gradient, recorded as a fixed gate;
    - "pauli", "pair", "angles", "controlled": a gate of a form of its own (`_FORM_RECORDS`), one entry;
    - "elements": a controlled rotation, recorded as the elements of its decomposition (its angles not
      of the form its entry takes);

    `recorder` the machine's `_AdjointRecorder`, `state` the core tensor of the machine's states,
    `wires` the checked tuple of the gate's wires, `flags` the form of the state and angles
    (`_AdjointTape.angles_form`, rows * 16 plus the flags).

    With `take` true the call is also recorded where the rule takes it, and the answer is then True
    (for "elements", what the elements' road answers) or None: the tape's entry and the op record by
    the machine's recorder, the registry of its parameters as the full road makes it. `take` 2 (a gate
    object's call) declines "elements", which the object's `forward` makes from the object.

    The machine's and this library's conditions, all of them, first: the native machine, the
    recorder of its record-only run, `record_switches`, no gates waiting, the native backend's state
    update and none of the names the full road uses rebound. Then the gate's own: a call of the plain
    form (`_call_wires`), a state and angles of the machine's precision in the form the tape takes."""
    if type(q_machine) is not Corvane:
        return None
    fields = q_machine.__dict__
    # The machine's and the library's part, judged by `_run_ready`, holds while the machine's dict and
    # the modules' names (this module's and the utilities' globals) keep the version they were judged at
    # (`_record_ready`): any field or name written or removed gives its dict a new one. What lies
    # outside them is read at every call: the overrides (per thread), the backend's own state update,
    # and the last op record (the history list changes, the dict not).
    ready = fields.get("_record_ready")
    overrides = _machine_overrides
    if (ready is None or ready[1] != _DICT_VERSION(fields, _G, _UTILS_NAMES) or overrides.not_just_define
            or overrides.not_save_op_history or global_backend._apply_operation is not _DIRECT_APPLY):
        rec = _run_ready(q_machine, fields)
        if rec is None:
            return None
        ready = fields["_record_ready"]
        history = fields["op_history"]
    else:
        history = fields["op_history"]
        if history and history[-1].get("name") in _MEASURE_RECORDS:
            return None
    rec, _, num, double = ready
    # `_call_wires` of the two usual calls written out (a one-wire gate's int, a two-wire gate's list),
    # the same checks; any other form, or a check that fails, is its answer
    kind = type(wires)
    if kind is int and n_wires == 1 and 0 <= wires < num and type(use_dagger) is bool \
            and _G[source] is _DIRECT_ORIGINALS[source]:
        ws = (wires,)
    else:
        ws = None
        if kind is list and n_wires == 2 and len(wires) == 2 and type(use_dagger) is bool \
                and _G[source] is _DIRECT_ORIGINALS[source]:
            w, v = wires
            if type(w) is int and type(v) is int and w != v and 0 <= w < num and 0 <= v < num:
                ws = (w, v)
        if ws is None:
            ws = _call_wires(source, n_wires, num, wires, use_dagger)
            if ws is None:
                return None
    st = fields["_states"]
    if type(st) is not QTensor:
        return None
    sd = st.data
    if type(sd) is not _CoreTensor:
        return None
    if double is None:  # the dtypes compared by identity first, by `_run_ready`; its equality test else
        dt = fields["dtype"]
        double = dt is kcomplex128 or (dt is not kcomplex64 and dt == kcomplex128)
    rot = _ROTATIONS.get(gate_name)
    entry = _FORM_RECORDS.get(gate_name)
    if rot is not None or entry is not None:
        # the angles as the full road keeps them: a tensor [rows, k] of the machine's real precision
        if not isinstance(params, QTensor):
            return None
        pd = params.data
        if type(pd) is not _CoreTensor:
            return None
        if entry is not None:
            k = _FORM_PARAMS[gate_name]
            flags = _ANGLES_FORM(sd, num, pd) if k == 1 else _form_angles_flags(sd, num, pd, k, double)
            form = entry[0] if flags >= 0 and (flags & 1) == double else None
        elif not rot[1]:
            form = "rotation"
            k = 1
            flags = _ANGLES_FORM(sd, num, pd)
            if flags < 0 or (flags & 1) != double:
                return None
        else:
            form = None
        if form is None:
            # a controlled rotation whose angles its entry does not take: its decomposition's elements
            if rot is None or not rot[1] or gate_name not in _DECOMPOSED_RECORDS or decomposed_record is None:
                return None
            if not take:
                return "elements", rec, sd, ws, None, 0
            return None if take == 2 else decomposed_record(gate_name, q_machine, wires, params, use_dagger)
    elif gate_name == "unitary":
        # the matrix stands in the place of the angles: a CPU tensor of the state's complex dtype, the same
        # for every row, outside the graph (a matrix that needs a gradient keeps the full road)
        if not isinstance(params, QTensor) or len(ws) > 2:
            return None
        pd = params.data
        d = 2 << (len(ws) - 1)
        if (type(pd) is not _CoreTensor or pd.shape != [d, d] or pd.dtype != sd.dtype or pd.device != DEV_CPU
                or pd.requires_grad):
            return None
        flags = _ANGLES_FORM(sd, num, None)
        if flags < 0 or (flags & 1) != double:
            return None
        form = "matrix"
    elif params is None:
        pd = None
        form = "fixed"
        flags = _ANGLES_FORM(sd, num, None)
        if flags < 0 or (flags & 1) != double:
            return None
    else:
        return None
    if not take:
        return form, rec, sd, ws, pd, flags

    # ---- the record of the call the rule took
    # the record's wires: the gate's as given, in a list of the record's own (a caller that rewrites its
    # list afterwards must not change the record), a one-wire gate's int in a new list
    given = [wires] if type(wires) is int else list(wires) if type(wires) is list else wires
    # The op record waits (`Corvane._gate_records`) while nothing but the machine holds the history
    # list (as `history_unshared` counts, this frame's `history` counted as its frame's there): then
    # nothing reads the list other than through the machine, which makes the record when it is read.
    # The recording call then makes no record (`history` None): its recorder keeps its copy of the
    # angles, under the index the call returns.
    waiting = fields.get("_gate_records")
    if waiting is not None:
        forms = fields.get("_record_operators")
        if (form == "matrix" or type(history) is not list or _HISTORY_REFS is None
                or _getrefcount(history) != _HISTORY_REFS + (forms is not None and forms[0] is history)):
            if waiting:
                flush_gate_records(fields)  # the waiting records first, in their place
            waiting = None
        else:
            history = None
    if pd is None:
        fn_in, _, op, gate_wires, controls = _direct_fixed_entry(gate_name, source, ws, flags & 1)
        _RECORD_FIXED(rec, sd, op, fn_in is _QAPPLY_DIAG_INPLACE, gate_wires, controls, use_dagger, history,
                      gate_name, given)
        if waiting is not None:
            waiting.append((gate_name, given, None, 0, None, use_dagger))
        return True
    if form == "matrix":
        # the matrix dense on the wires as given (the first most significant), as the full road applies it;
        # its op record keeps the matrix, as the full road's does, for a replay of the records
        _RECORD_FIXED(rec, sd, pd, False, ws, (), use_dagger, history, gate_name, given)
        history[-1]["hyper_parameters"]["matrix"] = params
        return True
    # the registry first, as the full road makes it
    trained = flags & 8
    weight = type(params) is Parameter
    if weight or fields["batch_size"] <= flags >> 4:
        # `add_params_infos` of a tensor registered as itself: k columns, trained when it requires gradients.
        # A trainable weight of fewer rows than the batch is registered as itself, not as its broadcast: the
        # adjoint backward sums its columns over the batch (the rule of `_adjoint_column_grads` for a weight
        # of other than one row per sample), so the broadcast nodes of the forward and the backward are not
        # made. A new angle (at each call) gets its entry, the counts and the kept verdict in one core call;
        # a tensor given to another gate before, or fields of another form, take the road written out
        column = _REGISTER_ANGLES(fields, ready, params, k, trained, weight, _G, _UTILS_NAMES)
        if column is None:
            column = _register_as_itself(fields, ready, params, k, trained, weight)
    else:  # an input of one row on a batch: registered as its broadcast to the batch
        before = fields["total_train_params"]
        if trained:
            _train_columns(fields, k)
        add_params_infos(q_machine, params, is_parameter, (flags >> 4, k), bool(trained), _native_broadcast)
        column = before if fields["total_train_params"] > before else -1
    if form == "rotation":
        kept = _RECORD_ROTATION(rec, sd, pd, rot[0], ws[0], use_dagger, column, QTensor, history, gate_name, given,
                                params)
    else:
        spec = entry[1]
        if form == "pauli":
            kept = _RECORD_PAULI(rec, sd, pd, spec * len(ws) if len(spec) == 1 else spec, ws, use_dagger, column,
                                 QTensor, history, gate_name, given, params)
        elif form == "pair":
            a, b, gba = spec
            gba = complex(gba)
            kept = _RECORD_PAIR(rec, sd, pd, ws, a, b, gba.real, gba.imag, use_dagger, column, QTensor, history,
                                gate_name, given, params)
        elif form == "controlled":
            kept = _RECORD_CONTROLLED(rec, sd, pd, spec, ws[0], ws[1], use_dagger, column, QTensor, history,
                                      gate_name, given, params)
        else:
            kept = _RECORD_ANGLE_GATE(rec, sd, pd, spec, ws[0], use_dagger, column, QTensor, history, gate_name,
                                      given, params)
    if waiting is not None:
        waiting.append((gate_name, given, rec, kept, params, use_dagger))
    return True


def _record_adjoint_gate(gate_name, source, n_wires, q_machine, wires, params, use_dagger):
    """The record-only run of an adjoint layer (a machine of kittering "adjoint" that records its gates
    and applies none): records the gate as `record_form` allows and returns True; returns False (nothing
    done) where the rule declines."""
    return record_form(gate_name, source, n_wires, q_machine, wires, params, use_dagger, 1) or False


def _record_whole(gate_name, source, n_wires, q_machine, wires, params, use_dagger):
    """`_record_adjoint_gate` for a gate object's call: the gate as one entry of its form or False,
    never its elements (which the object's `forward` makes from the object)."""
    return record_form(gate_name, source, n_wires, q_machine, wires, params, use_dagger, 2) or False


def _form_module_road(road, gate_name, source, n_wires, q_machine, wires, params, use_dagger):
    """The direct road of a gate object of a kind with a form of its own (`Operator.__call__`): on an
    adjoint machine the record of its form entry (`_record_whole`), elsewhere its function's `road`."""
    if q_machine._kittering:
        return _record_whole(gate_name, source, n_wires, q_machine, wires, params, use_dagger)
    return road(gate_name, source, n_wires, q_machine, wires, params, use_dagger)


def record_form_module(gate, q_machine, params):
    """`_record_whole` for a gate object of one of those kinds (its class exactly) that decomposes, with
    the parameters its call hands on; False when it does not apply."""
    name = _FORM_CLASSES.get(type(gate))
    if name is None or gate.hyper_parameters:
        return False
    return _record_whole(name, _FORM_SOURCES[name], _FORM_WIRES[name], q_machine, gate.wires, params, gate.use_dagger)


def _native_broadcast(t, shape):
    """The native backend's `broadcast_to` of a tensor over a core tensor, without its dispatch."""
    return _wrap_tensor(QTensor, _tv.autograd.expand(t.data, shape))


# ---- the gate-application path ----------------------------------------------------------------------
class _FreshDict:
    """Default of `hyper_parameters`: each call that omits the argument gets a new empty dict."""

    __slots__ = ()

    def __repr__(self):
        return "{}"


_FRESH = _FreshDict()


def _hyper(hyper_parameters):
    if hyper_parameters is _FRESH:
        return {}
    if type(hyper_parameters) is not dict:
        raise TypeError("Argument 'hyper_parameters' has incorrect type (expected dict, got "
                        f"{type(hyper_parameters).__name__})")
    return hyper_parameters


@typechecked
def quantum_gate_op(name: "str", mat: "Union[Callable, QTensor]", q_machine: "Corvane",
                    wires: "_generic_wires_type", params=None, use_dagger: "bool" = False,
                    hyper_parameters: "Dict" = _FRESH):
    """Hands one gate to the machine: its tensor-network circuit, record-only mode, or the state update.

    `mat` is the gate's matrix, a complex tensor [2**k, 2**k] for k wires, or its builder taking
    `params` ([1, n_params] or [batch, n_params]) and returning [batch, 2**k, 2**k]. The machine's
    states (complex [batch, 2, ..., 2]) change in place; returns None.
    """
    hyper_parameters = _hyper(hyper_parameters)
    if q_machine._tn_cir is not None:
        from pytavlo.qnn.vqc.tn.common.brelvic_utils import quantum_gate_op_tn

        quantum_gate_op_tn(q_machine, params, wires, name, use_dagger, mat=mat)
        return None
    if q_machine.get_just_defined():
        name, mat, q_machine, wires, params, use_dagger, _ = _normalise(name, mat, q_machine, wires, params,
                                                                        use_dagger)
        _update_op_infos(q_machine, name, wires, params, use_dagger, hyper_parameters)
        if not q_machine.get_save_op_history_flag() and not q_machine.get_if_op_within_measure_proc():
            # the gate left the states alone and no record to replay: the run's measurements refuse
            q_machine._unrecorded_gates = True
        return None
    _apply_and_record(name, mat, q_machine, wires, params, use_dagger, hyper_parameters)
    return None


def _insert_op_history(q_machine, name, wires, params, use_dagger, hyper_parameters=None):
    if q_machine.get_if_op_within_measure_proc():
        return None
    if q_machine.get_save_op_history_flag():
        save_op_history(q_machine.op_history, name, wires, params, use_dagger, q_machine, hyper_parameters)
    return None


def _insert_op_to_ir(q_machine, name, wires, params, use_dagger, hyper_parameters=None):
    if q_machine.get_if_op_within_measure_proc():
        return None
    if q_machine.save_ir:
        create_op_haldenir(q_machine.haldenir_str_list, name, wires, params, use_dagger,
                           hyper_parameters=hyper_parameters)
    return None


def _add_param_info(q_machine, params):
    q_machine.add_train_params_indice(params)
    if q_machine._kittering == "adjoint" or q_machine.get_save_op_history_flag():
        q_machine.add_params_infos(params)
    return None


def _normalise(name, mat, q_machine, wires, params, use_dagger):
    check_wires(wires, q_machine.num_wires)
    state = q_machine.states
    if params is not None:
        real = complex_dtype_to_float_dtype(q_machine.dtype)
        if not isinstance(params, QTensor):
            _utils.refuse_complex_angles(name, params)
            params = to_tensor(global_backend.convert_to_device_dtype(params, device=q_machine.backend, dtype=real))
        elif params.dtype != real:
            _utils.refuse_complex_angles(name, params)
            params = params.astype(real)
        if params.dim() == 1:
            params = params.unsqueeze(0)
        if params.dim() == 0:
            params = params.reshape((1, 1))
        _check_param_rows(name, params, q_machine)
    if isinstance(wires, int):
        wires = [wires]
    return name, mat, q_machine, wires, params, use_dagger, state


def _check_param_rows(name, params, q_machine):
    rows = params.shape[0]
    states = getattr(q_machine, "states", None)
    held = states.shape[0] if states is not None else q_machine.batch_size
    if rows != 1 and rows != held:
        raise ValueError(f"{name}: the machine holds {held} row(s) (set by reset_states) and the "
                         f"parameters {rows}; call reset_states(batch) at the start of forward with the batch "
                         "size of the parameters")


@typechecked
def _generate_qgate_op(name: "str", mat: "Union[Callable, QTensor]", q_machine: "Corvane",
                       wires: "_generic_wires_type", params=None, use_dagger: "bool" = False):
    """The normalised request (name, mat, q_machine, wires, params, use_dagger, state)."""
    return _normalise(name, mat, q_machine, wires, params, use_dagger)


def _maybe_move_device_to_state(matrix, state, name):
    if check_same_device(matrix, state):
        return matrix
    assert not matrix.requires_grad or matrix.is_leaf, (
        "`" + name + "`" + " matrix can't move to other device within autograd process, ensure Corvane: "
        + get_readable_device_str(state.device) + " and params: " + get_readable_device_str(matrix.device)
        + " is on same device.")
    return global_backend.copy_to_device(matrix, state.device)


@typechecked
def _gen_phase_for_diagonal_in_z_basis(mat_fun: "Callable", param, state, name):
    return mat_fun(_maybe_move_device_to_state(param, state, name))


def _gen_common_unitary(mat, params, state, wires, name, use_dagger):
    if callable(mat) and not isinstance(mat, QTensor):
        params = _maybe_move_device_to_state(params, state, name)
        out = mat(params, len(wires)) if name == "multirz" else mat(params)
    elif not check_same_device(mat, state):
        out = tensor.copy_to_device(mat, state.device)
    else:
        out = mat
    if use_dagger:
        out = tensor.adjoint(out)
    return out


def _apply_cnot_native(q_machine, obj_qubit, ctrl_qubits):
    return global_backend.cnot_forward(q_machine.states, obj_qubit, ctrl_qubits)


_STATE_TRANSFORMERS = ("_apply_cnot", "_apply_multi_qubit_ring_cnot")


def _gen_matrix_before_gate_op(name, mat, q_machine, wires, params, use_dagger, state):
    """The matrix (or, for "rz" without dagger, the diagonal) the state update applies for one op.
    A state transformer has no matrix: it is returned as it is."""
    if callable(mat) and getattr(mat, "__name__", "") in _STATE_TRANSFORMERS:
        return mat
    if q_machine.dtype == kcomplex128 and name not in ("rz", "cnot"):
        if isinstance(mat, QTensor) and (name in ("multicontrolledx", "unitary") or not _in_table(name)):
            mat = tensor.astype(mat, kcomplex128)
        else:
            mat = double_mat_dict(name)
    if not use_dagger and name == "rz":
        out = _gen_phase_for_diagonal_in_z_basis(mat, params, state, name)
    else:
        out = _gen_common_unitary(mat, params, state, wires, name, use_dagger)
    _check_data_dtype_before_apply_silbane(out, state, name)
    _check_data_device_before_apply_silbane(out, state, name)
    return out


def _in_table(name):
    try:
        double_mat_dict(name)
    except KeyError:
        return False
    return True


def _apply_operation(name, mat, q_machine, wires, params, use_dagger, state):
    return global_backend._apply_operation(name, mat, q_machine, wires, params, use_dagger, state)


def _refuse_angles_outside_adjoint_layer(name, q_machine, params):
    """RuntimeError for an angle that requires gradients, given with gradient recording on to a gate of
    an adjoint machine run outside its adjoint layer (`PellanceAdjoint`): such a machine applies its
    gates without recording them, and only the layer's sweep gives their angles gradients, so the
    angle would silently get none while the rest of the model trained."""
    if params is None or q_machine.get_in_qadjoint() or not params.requires_grad:
        return
    torch = _torch_if_current()
    if not _grads_recorded(torch):
        return
    layer = type(q_machine)._ADJOINT_LAYER  # the layer of the machine's kind (of a split state: its own)
    if torch is None:
        remedy = f"wrap the circuit module in {layer}, make the machine with kittering=\"\" to differentiate "
    else:  # the torch backend has no adjoint layer (yet)
        remedy = "the torch backend has no adjoint layer: make the machine with kittering=\"\" to differentiate "
    raise RuntimeError(f"{name}: a machine made with kittering=\"adjoint\" gives its gate angles gradients only "
                       f"inside {layer}; " + remedy + "by backpropagation, or run it under no_grad()")


def _apply_and_record(name, mat, q_machine, wires, params, use_dagger, hyper_parameters):
    """The applying route: normalise, compute the new state, then record (outside "adjoint" mode) and
    replace the states. A failing state update records nothing and leaves the states as they were."""
    name, mat, q_machine, wires, params, use_dagger, state = _normalise(name, mat, q_machine, wires, params,
                                                                        use_dagger)
    if q_machine._kittering == "adjoint":
        _refuse_angles_outside_adjoint_layer(name, q_machine, params)
        with no_grad():
            new_state = _apply_operation(name, mat, q_machine, wires, params, use_dagger, state)
    else:
        new_state = _apply_operation(name, mat, q_machine, wires, params, use_dagger, state)
        _update_op_infos(q_machine, name, wires, params, use_dagger, hyper_parameters)
    q_machine.states = new_state


@typechecked
def _quantum_gate_op_impl(name: "str", mat: "Union[Callable, QTensor]", q_machine: "Corvane",
                          wires: "_generic_wires_type", params=None, use_dagger: "bool" = False,
                          hyper_parameters: "Dict" = _FRESH):
    _apply_and_record(name, mat, q_machine, wires, params, use_dagger, _hyper(hyper_parameters))
    return None


def _update_op_infos(q_machine, name, wires, params, use_dagger, hyper_parameters):
    _insert_op_history(q_machine, name, wires, params, use_dagger, hyper_parameters)
    _insert_op_to_ir(q_machine, name, wires, params, use_dagger, hyper_parameters)
    _add_param_info(q_machine, params)


def _shift_ax_for_batch(ndim, num_wires, wires):
    shift = 1 if ndim > num_wires else 0
    return tuple(w + shift for w in wires)


# ---- gate mathematics: the pieces the class table refers to ------------------------------------------
@lru_cache
def check_gate_param_dtype(gate_dtype, params_dtype):
    """Raises TypeError unless the parameters' real dtype pairs with the gate's complex dtype."""
    if params_dtype == 6:
        ok = gate_dtype == kcomplex64
    elif params_dtype == 7:
        ok = gate_dtype == kcomplex128
    else:
        complex_table = getattr(global_backend, "tavlo_complex_dtypes", None)
        float_table = getattr(global_backend, "tavlo_float_dtypes", None)
        if not isinstance(complex_table, dict) or not isinstance(float_table, dict):
            raise TypeError(f"gate parameters of dtype {_dtype_text(params_dtype)} are not supported by this "
                            "backend: use kfloat32 with kcomplex64 gates or kfloat64 with kcomplex128 gates")
        ok = float_table[complex_table[gate_dtype]] == params_dtype
    if not ok:
        raise TypeError(f"gate parameters of dtype {_dtype_text(params_dtype)} do not pair with the gate dtype "
                        f"{_dtype_text(gate_dtype)}")


def _dtype_text(dtype):
    try:
        return str(get_readable_dtype_str(dtype))
    except Exception:  # a dtype of another library: its own text
        return str(dtype)


def _param_matrix(builder):
    def _matrix(self, params):
        globals()["check_gate_param_dtype"](self.dtype, params.dtype)
        return globals()[builder](params)
    return _matrix


def _multirz_matrix(self, params):
    n = len(self.wires)
    globals()["check_gate_param_dtype"](self.dtype, params.dtype)
    return multirz_matrix(params, n)


def _table_matrix(key):
    def _matrix(self, params):
        return self.dtype_mat_callable_dict[self.dtype](key)
    return _matrix


def _crot_matrix(self, params):
    return self.dtype_mat_callable_dict[self.dtype]("crot")(params)


def _qft_matrix(self, params):
    n = len(self.wires)
    if self.dtype == kcomplex64:
        work = np.float32
    elif self.dtype == kcomplex128:
        work = np.float64
    else:
        raise ValueError(f"Not support qft for {_dtype_text(self.dtype)}")
    m = np.fft.ifft(np.eye(2 ** n, dtype=work), norm="ortho")
    return QTensor(m.astype(np.complex64 if work is np.float32 else np.complex128))


def _mcx_matrix(self, params):
    control_wires, control_values = _get_control_args(
        self.wires, self.hyper_parameters.get("control_wires"), self.hyper_parameters.get("control_values"))
    return _multicontrolledx_matrix(control_values, control_wires, self.dtype)


def _ring_matrix(self, params):
    return get_prod_mat(self._get_decomp_ops())


def _ring_decomp(self):
    return _create_ring_cnot_blocks(self.wires, self.dtype)


def _const_eigvals(values, real):
    def _eigvals(self, params):
        dtype = complex_dtype_to_float_dtype(self.dtype) if real else self.dtype
        return QTensor(values, dtype=dtype)
    return _eigvals


def _phase_of(params, factor):
    x = params.astype(float_dtype_to_complex_dtype(params.dtype))
    return tensor.exp(factor * x)


def _phase_eigvals(n_ones):
    def _eigvals(self, params):
        phase = _phase_of(params, complex(0.0, 1.0))
        ones = tensor.ones(list(phase.shape), device=phase.device, dtype=phase.dtype)
        return tensor.stack([ones] * n_ones + [phase], dim=-1)
    return _eigvals


def _isingzz_eigvals(self, params):
    phase = _phase_of(params, complex(-0.0, -0.5))
    conj = tensor.conj(phase)
    return tensor.stack([phase, conj, conj, phase], dim=-1)


def _isingxy_eigvals(self, params):
    phi = params.astype(float_dtype_to_complex_dtype(params.dtype))
    signs = QTensor([[1, -1, 0, 0]], dtype=phi.dtype, device=phi.device)
    return tensor.exp(tensor.matmul(complex(0.0, 0.5) * phi, signs))


def _generator_memo(rows):
    # one tensor per device and data type, emptied on a backend switch: a tensor of one backend
    # does not serve the other
    def build(device, dtype):
        with _utils._cache_scope():
            return QTensor(rows, device=device, dtype=dtype)
    return _cache_manager.register(lru_cache(maxsize=None)(build))


_rx_gen = _generator_memo([[0j, -0.5 + 0j], [-0.5 + 0j, 0j]])
_ry_gen = _generator_memo([[0j, 0.5j], [-0.5j, 0j]])
_rz_gen = _generator_memo([[-0.5 + 0j, 0j], [0j, 0.5 + 0j]])


def _memo_generator(builder):
    def generator(self):
        gen = globals()[builder](self.params.device, self.dtype)
        # the memoised tensor serves every gate of its kind: the caller gets one of its own, so that a
        # write into it (a generator scaled in place) changes no later gate's generator or derivative
        return adjoint_gen_helper(gen if self.use_dagger is True else gen.clone(), self.use_dagger)
    return generator


def _literal_generator(rows):
    def generator(self):
        return adjoint_gen_helper(QTensor(rows, dtype=self.dtype, device=self.params.device), self.use_dagger)
    return generator


def _h4(*entries):
    """A 4 x 4 complex matrix from (row, column, value) triples."""
    m = [[0j] * 4 for _ in range(4)]
    for r, c, v in entries:
        m[r][c] = complex(v)
    return m


def _multirz_generator(self):
    raise NotImplementedError


def _cps_generator(self):
    """this op should be decomposed"""
    raise ValueError(self.__class__.__name__ + " should be decomposed before.no generator is impl yet.")


def _control_wires(pick):
    def control_wires(self):
        if self.wires is None:
            raise ValueError(self.__class__.__name__ + ".wires is not length of " + str(int(self.num_wires)))
        return pick(self.wires)
    return property(control_wires)


_FIRST = _control_wires(lambda w: w[0])
_FIRST_TWO = _control_wires(lambda w: w[0:2])
_ALL_BUT_LAST = _control_wires(lambda w: w[:-1])


def _diagonalizing(build):
    def diagonalizing_gates(self):
        return build(self)
    return diagonalizing_gates


def _observable_identity(clsname):
    def __eq__(self, other):
        if not isinstance(other, globals()[clsname]):
            return False
        if not self.wires == other.wires:
            return False
        return self.dtype == other.dtype

    def __hash__(self):
        w = self.wires
        w = () if w is None else (w if isinstance(w, tuple) else tuple(w))
        return hash((w, self.dtype))
    return {"__eq__": __eq__, "__hash__": __hash__}


_G = globals()
# the utilities' names, whose state update the direct road stands for (`_utils._default_apply_operation`)
_UTILS_NAMES = vars(_utils)
_OBS_DIAG = {
    "I": lambda self: [],
    "PauliZ": lambda self: [],
    "PauliX": lambda self: [_G["Hadamard"](dtype=self.dtype)],
    "PauliY": lambda self: [_G["PauliZ"](dtype=self.dtype), _G["S"](dtype=self.dtype),
                            _G["Hadamard"](dtype=self.dtype)],
    "Hadamard": lambda self: [_G["RY"](has_params=True, trainable=False, init_params=-np.pi / 4, dtype=self.dtype)],
}

_PAULI_EIG = [1, -1]
_HALF_X = [[0j, -0.5 + 0j], [-0.5 + 0j, 0j]]
_PROJ1 = [[0, 0], [0, 1]]
_OP, _DIAG, _OBS = "Operation", "DiagonalOperation", "Observable"

# What the gate classes answer for beyond the registry's row: a class with a fixed matrix takes it
# from the matrix tables under its recorded name, a parametric class from its builder, unless
# `_matrix` is given here. The rest comes from the base.
_MEMBERS = {
    "MultiControlledX": {"_matrix": _mcx_matrix, "control_wires": _ALL_BUT_LAST},
    "T": {"_eigvals": _const_eigvals([1, complex(np.exp(1j * np.pi / 4))], False)},
    "IsingXX": {"generator": _literal_generator(_h4((0, 3, -0.5), (1, 2, -0.5), (2, 1, -0.5), (3, 0, -0.5)))},
    "IsingYY": {"generator": _literal_generator(_h4((0, 3, 0.5), (1, 2, -0.5), (2, 1, -0.5), (3, 0, 0.5)))},
    "IsingZZ": {"_eigvals": _isingzz_eigvals,
                "generator": _literal_generator(_h4((0, 0, -0.5), (1, 1, 0.5), (2, 2, 0.5), (3, 3, -0.5)))},
    "IsingXY": {"generator": _literal_generator(_h4((1, 2, 0.5), (2, 1, 0.5))), "_eigvals": _isingxy_eigvals},
    "PhaseShift": {"generator": _literal_generator(_PROJ1), "_eigvals": _phase_eigvals(1)},
    "MultiRZ": {"_matrix": _multirz_matrix, "generator": _multirz_generator},
    "ControlledPhaseShift": {"_eigvals": _phase_eigvals(3), "control_wires": _FIRST, "generator": _cps_generator},
    "CR": {"generator": _literal_generator(_h4((3, 3, 1)))},
    "QFT": {"_matrix": _qft_matrix},
    "Toffoli": {"control_wires": _FIRST_TWO},
    "CSWAP": {"control_wires": _FIRST},
    "Hadamard": {"_eigvals": _const_eigvals(_PAULI_EIG, False),
                 "diagonalizing_gates": _diagonalizing(_OBS_DIAG["Hadamard"])},
    "CNOT": {"control_wires": _FIRST},
    "RING_CNOT": {"_matrix": _ring_matrix, "_get_decomp_ops": _ring_decomp},
    "I": dict(_observable_identity("I"), _eigvals=_const_eigvals([1, 1], True),
              diagonalizing_gates=_diagonalizing(_OBS_DIAG["I"])),
    "RX": {"generator": _memo_generator("_rx_gen")},
    "RY": {"generator": _memo_generator("_ry_gen")},
    "RZ": {"generator": _memo_generator("_rz_gen")},
    "CRX": {"control_wires": _FIRST},
    "CRY": {"control_wires": _FIRST},
    "CRZ": {"control_wires": _FIRST},
    "PauliZ": dict(_observable_identity("PauliZ"), _eigvals=_const_eigvals(_PAULI_EIG, True),
                   diagonalizing_gates=_diagonalizing(_OBS_DIAG["PauliZ"])),
    "PauliX": dict(_observable_identity("PauliX"), _eigvals=_const_eigvals(_PAULI_EIG, True),
                   diagonalizing_gates=_diagonalizing(_OBS_DIAG["PauliX"])),
    "PauliY": dict(_observable_identity("PauliY"), _eigvals=_const_eigvals(_PAULI_EIG, True),
                   diagonalizing_gates=_diagonalizing(_OBS_DIAG["PauliY"])),
    "S": {"_eigvals": _const_eigvals([1, 1j], False)},
    "U1": {"generator": _literal_generator(_PROJ1)},
    "CZ": {"_eigvals": _const_eigvals([1, 1, 1, -1], False)},
    "CH": {"control_wires": _FIRST},
    "CCZ": {"control_wires": _FIRST_TWO},
    "CRot": {"_matrix": _crot_matrix},
}


def _class_members(row):
    """The members of a registry row's class: equality and hashing first, then `_matrix`, then the rest."""
    given = _MEMBERS.get(row.cls, {})
    members = {k: v for k, v in given.items() if k.startswith("__")}
    if "_matrix" in given:
        members["_matrix"] = given["_matrix"]
    elif row.params:
        members["_matrix"] = _param_matrix(row.matrices[row.record])
    else:
        members["_matrix"] = _table_matrix(row.record)
    members.update((k, v) for k, v in given.items() if not k.startswith("__"))
    return members


# The gate classes, in registry order: (name, base, num_params, num_wires, basis, func, docstring,
# members).
_GATE_TABLE = [
    (row.cls, row.base, row.params, AnyWires if row.wires == _gate_registry.ANY_WIRES else row.wires, row.basis,
     row.func, row.doc, _class_members(row))
    for row in _gate_registry.public_classes()
]


# The order in which a class namespace is filled is the order of the class's `__dict__`, which
# callers can see (`vars(cls)`): `num_params`, `num_wires`, `basis`, `func`, then the members of
# the row, except in `CY`, whose `basis` follows `func`.
_BASIS_AFTER_FUNC = ("CY",)


def _declare_gate_class(name, base, num_params, num_wires, basis, func, doc, members):
    def body(ns):
        ns["__module__"] = __name__
        ns["__qualname__"] = name
        ns["__doc__"] = doc
        ns["num_params"] = num_params
        ns["num_wires"] = num_wires
        basis_after_func = name in _BASIS_AFTER_FUNC
        if basis is not None and not basis_after_func:
            ns["basis"] = basis
        ns["func"] = staticmethod(globals()[func])
        if basis is not None and basis_after_func:
            ns["basis"] = basis
        ns.update(members)
    return _types.new_class(name, (globals()[base],), {"metaclass": ABCMeta}, body)


for _row in _GATE_TABLE:
    globals()[_row[0]] = _declare_gate_class(*_row)
del _row
globals().update({alias: globals()[name] for alias, name in _gate_registry.ALIAS_CLASSES.items()})

dtype_mat_callable_dict = {C_DTYPE: float_mat_dict, Z_DTYPE: double_mat_dict}


def _create_ring_cnot_blocks(wires, dtype):
    """The CNOT objects of the ring over `wires`, in ring order (closing CNOT last)."""
    if isinstance(wires, (int, np.integer)) or len(wires) < 2:
        raise ValueError(f"a CNOT ring needs at least two wires, got {wires!r}")
    cnot_list = [CNOT(wires=(wires[k], wires[k + 1]), dtype=dtype) for k in range(len(wires) - 1)]  # noqa: F405,F821  (declared from _GATE_TABLE)
    cnot_list.append(CNOT(wires=(wires[-1], wires[0]), dtype=dtype))  # noqa: F405,F821  (declared from _GATE_TABLE)
    return cnot_list


def ring_cnot_mat_and_wires(wires, dtype, device):
    """(block matrices, block wires): the ring cut into runs of `CNOT_BLOCK_SIZE` consecutive CNOTs,
    each run as one matrix over the wires it touches. Applied in list order they give the ring."""
    def _post_process(mat, device):
        if device != mat.device:
            mat = mat.copy_to_device(device)
        return mat

    from pytavlo.qnn.vqc.common import utils as _utils

    block_size = _utils.CNOT_BLOCK_SIZE
    op_list = _create_ring_cnot_blocks(wires, dtype)
    mat_list, wires_list = [], []
    for k in range(0, len(op_list), block_size):
        # the product takes its list first gate first, so a run goes in ring order
        run = op_list[k:k + block_size]
        mat_list.append(_post_process(get_prod_mat(run), device))
        wires_list.append(all_wires([op.wires for op in run]))
    return mat_list, wires_list


# ---- record replay of the gates that have no gate class of their own ----------------------------------
def _recorded_matrix_gate(gate_name):
    def gate(q_machine, wires, params=None, use_dagger=False, matrix=None):
        if matrix is None:
            raise ValueError(f"a replayed {gate_name} gate needs its recorded matrix")
        # the refusals of the gate function itself: a record keeps the tensor the call was given
        _refuse_matrix_gradient_on_adjoint(q_machine, matrix, "a replayed " + gate_name)
        _refuse_non_unitary_on_adjoint(q_machine, matrix, gate_name)
        quantum_gate_op(name=gate_name, mat=matrix, q_machine=q_machine, wires=list(wires), params=None,
                        use_dagger=bool(use_dagger), hyper_parameters={"matrix": matrix})
    gate.__name__ = gate.__qualname__ = "_replay_" + gate_name
    return gate


_UnitaryOp = _declare_gate_class("_UnitaryOp", _OP, 0, AnyWires, None, "unitary", None, {})
_UnitaryOp.func = staticmethod(_recorded_matrix_gate("unitary"))
_MultiControlRZOp = _declare_gate_class("_MultiControlRZOp", _OP, 0, AnyWires, None, "unitary", None, {})
_MultiControlRZOp.func = staticmethod(_recorded_matrix_gate("multi_control_rz"))

_FORM_CLASSES.update({globals()[row.cls]: row.record for row in _gate_registry.classes()
                      if row.record in _FORM_RECORDS and row.cls in globals()})
# a gate object of those kinds on an adjoint machine takes the direct road, its record
_silbane._ADJOINT_DIRECT.update(cls.__name__ for cls in _FORM_CLASSES)

# the direct road of the built-in gates: the names it stands for, and the holder counts of a state
# that only its machine holds (as `_direct_gate` sees them)
_DIRECT_ORIGINALS = {name: value for name, value in globals().items()
                     if name in _DIRECT_NAMES or (name.endswith("_matrix") and callable(value))}
# the names' values now, as one tuple (functions compare by identity)
_direct_names_now = operator.itemgetter(*_DIRECT_NAMES)
_DIRECT_ORIGINAL_VALUES = _direct_names_now(_DIRECT_ORIGINALS)
# the native backend's own state update, whatever backend was chosen when this module was imported
_DIRECT_APPLY = _NativeBackend._apply_operation
_DIRECT_DEFAULT_APPLY = _utils._default_apply_operation
# A gate class calls the direct road of its gate function (`Operator.__call__`) through the
# function's `direct_road`: `_direct_gate` with the gate name, matrix source and wire count the
# function itself hands it, taking (q_machine, wires, params, use_dagger).
# The gates of a form of their own (`_FORM_RECORDS`) go through `_form_module_road`, their record on an
# adjoint machine.
for _fn, *_config in _DIRECT_CANDIDATES:
    _road = _direct_gate if _config[0] in _DIRECT else _form_gate if _config[0] in _FORMS else None
    if _road is not None and _config[0] in _FORM_RECORDS:
        _fn.direct_road = ft.partial(_form_module_road, _road, *_config)
    elif _road is not None:
        _fn.direct_road = ft.partial(_road, *_config)
del _fn, _config, _road


def _sole_holders():
    machine = Corvane(1)
    st = machine.states
    d = st.data
    return _holders(st, d)


_SOLE_HOLDERS = _sole_holders()

# ---- quantum-chemistry circuits -------------------------------------------------------------------
from pytavlo.qnn.vqc.common._chemistry import (  # noqa: E402,F401
    _givens_matrix, _layer1, _layer2, _layer3, _layer4, _layer5, _layer6, _layer7, _layer8, givens_decomposition,
    vqc_allsinglesdoubles, vqc_basisrotation, vqc_fermionic_double_excitation, vqc_fermionic_single_excitation,
    vqc_uccsd)

VQC_FermionicSingleExcitation = vqc_fermionic_single_excitation
VQC_FermionicDoubleExcitation = vqc_fermionic_double_excitation
VQC_UCCSD = vqc_uccsd
VQC_AllSinglesDoubles = vqc_allsinglesdoubles
VQC_BasisRotation = vqc_basisrotation

__test__ = {}


# ---- decomposition rules, templates and encodings (their own modules, names re-exported here) ------
from pytavlo.qnn.vqc.common import _decompositions  # noqa: E402

_decompositions.install()
from pytavlo.qnn.vqc.common._templates import *  # noqa: E402,F401,F403
from pytavlo.qnn.vqc.common._templates import _entangle, _single_rot, data_map  # noqa: E402,F401


# ---- generators of one-parameter gate records (the metric tensor's observables) ----------------------
_RECORD_GENERATORS = _gate_registry.record_generators()


def helper_get_geneartor_from_dict(record):
    """(coefficient, generator observable) of a one-parameter gate record: U = exp(i c theta G) up
    to a global phase (phase shifts: G = Z with c = -1/2, the projector's varying part)."""
    try:
        coeff, obs = _RECORD_GENERATORS[record["name"]]
    except KeyError:
        raise ValueError("no generator known for the gate record " + repr(record["name"])
                         + "; decompose the circuit into RX, RY, RZ, PhaseShift and U1 first") from None
    wires = record["wires"]
    wires = [wires] if isinstance(wires, int) else list(wires)
    if record.get("use_dagger"):
        coeff = -coeff
    return coeff, globals()[obs](wires=wires)
