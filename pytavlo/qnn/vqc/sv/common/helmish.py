"""Adjoint differentiation of a circuit module: one record-only run, one measurement replay, one
backward sweep over the op history (in the core, `tavlo.adjoint_jacobian`) and one autograd node.

The method follows the adjoint scheme for gradients in classical simulations of variational
quantum algorithms: with the final state psi and, per observable term j, the bra c_j P_j psi, the
ops are un-applied one by one from the last, and each differentiated op contributes
2 Re <bra_j | dU ket> to its Jacobian column.
"""
from collections import Counter  # noqa: F401
from typing import List, Tuple  # noqa: F401

import numpy as np

from pytavlo import _core, tensor  # noqa: F401
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.config import get_if_grad_enabled
from pytavlo.dtype import complex_dtype_to_float_dtype, kcomplex64  # noqa: F401
from pytavlo.native.autograd import Function
from pytavlo.nn import Module, ModuleList
from pytavlo.qnn.vqc.common.vantorel.utils import load_measure_obs
from pytavlo.qnn.vqc.common.silbane import operation_derivative
from pytavlo.qnn.vqc.common.utils import apply_gate_operation_impl
from pytavlo.qnn.vqc.sv.native.brelvic import op_history_to_list
from pytavlo.qnn.vqc.sv.native.corvane import Corvane  # noqa: F401
from pytavlo.qnn.vqc.sv.native.ormsley import find_corvane
from pytavlo.tensor import QTensor, no_grad, to_tensor  # noqa: F401
from pytavlo.tensor import tensor as _T
from pytavlo.tensor.tensor import adjoint

CoreTensor = _core.Tensor
from pytavlo.qnn.vqc.common.utils import (  # noqa: E402
    _check_data_device_before_apply_silbane,
    _check_data_dtype_before_apply_silbane,
    _fixed_operator,
)

tavlo_core = _core.tavlo
tavlo_ad = tavlo_core.autograd


def _wire_list(wires):
    if wires is None:
        return None
    if isinstance(wires, (int, np.integer)):
        return [int(wires)]
    return [int(w) for w in wires]


def apply_operation(ket, op, if_adjoint=False):
    """The state `ket` with the gate object `op` applied (un-applied when `if_adjoint`)."""
    if getattr(op, "dtype", None) is None:
        op.dtype = ket.dtype
    m = op.matrix
    if if_adjoint:
        m = adjoint(m)
    if m.device != ket.device:
        m = _T.copy_to_device(m, ket.device)
    _check_data_device_before_apply_silbane(m, ket)
    _check_data_dtype_before_apply_silbane(m, ket)
    return apply_gate_operation_impl(ket, m, op.wires)


def reduce_sum_real_jac(input_tensor, group_indices_list: "List[int]"):
    """Sums the term rows of each group: [batch, n_terms, T] -> [batch, n_groups, T]."""
    if not isinstance(group_indices_list, list):
        raise TypeError("Argument 'group_indices_list' has incorrect type (expected list, got "
                        + type(group_indices_list).__name__ + ")")
    counts = Counter(group_indices_list)
    split_sizes = [counts[k] for k in sorted(counts)]
    parts = _T.split(input_tensor, split_sizes, dim=1)
    return _T.stack([_T.sums(p, 1) for p in parts], dim=1)


def get_multi_output_obs_num(observables):
    n_obs, idx = 0, []
    for i, entry in enumerate(observables):
        n = len(entry["wires"])
        n_obs += n
        idx.extend([i] * n)
    return n_obs, idx


def _term_bra(ket, wires, letters, coeff, table):
    s = ket
    for wire, name in zip(wires, letters):
        if name == "I":
            continue
        s = apply_operation(s, table[name](wires=[wire], dtype=ket.dtype))
    return s * coeff


def _sweep_op(op, state):
    """(matrix, diag, wires, controls, dagger) of an op for the core sweep, in the state's dtype."""
    op.dtype = state.dtype
    wires = _wire_list(op.wires)
    if op.params is None:
        m = op.matrix
        kernel, core_op, gate_wires, controls = _fixed_operator(np.asarray(m.to_numpy()), tuple(wires), state)
        return core_op, kernel is tavlo_core.qapply_diag, gate_wires, controls
    m = op.matrix
    if m.dtype != state.dtype:
        m = m.astype(state.dtype)
    return m.data, False, wires, []


_ROTATION_KINDS = {"rx": "x", "ry": "y", "rz": "z", "phaseshift": "p", "u1": "p", "p": "p"}


def _rotation_and_derivative(kind, theta, dagger):
    """Per-row 2x2 matrices [rows, 2, 2] of one-parameter rotations and their angle derivatives."""
    t = np.asarray(theta, dtype=np.float64).reshape(-1)
    if dagger:
        t = -t
    c, s = np.cos(t / 2), np.sin(t / 2)
    z = np.zeros_like(t)
    if kind == "x":
        m = np.stack([c, -1j * s, -1j * s, c], -1)
        d = np.stack([-s / 2, -0.5j * c, -0.5j * c, -s / 2], -1)
    elif kind == "y":
        m = np.stack([c + 0j, -s, s, c], -1)
        d = np.stack([-s / 2 + 0j, -c / 2, c / 2, -s / 2], -1)
    elif kind == "z":
        m = np.stack([np.exp(-0.5j * t), z, z, np.exp(0.5j * t)], -1)
        d = np.stack([-0.5j * np.exp(-0.5j * t), z, z, 0.5j * np.exp(0.5j * t)], -1)
    else:
        m = np.stack([z + 1, z, z, np.exp(1j * t)], -1)
        d = np.stack([z + 0j, z, z, 1j * np.exp(1j * t)], -1)
    if dagger:
        d = -d  # d/dtheta of U(-theta)
    return m.reshape(-1, 2, 2), d.reshape(-1, 2, 2)


_fixed_spec_cache = {}


def _record_spec(rec, state, table, differentiated):
    """(matrix, diag, wires, controls, dagger, deriv, column-less) of a gate record for the core sweep;
    one-parameter rotations are built from the recorded angle, fixed gates once per kind."""
    name, wires, dagger = rec["name"], _wire_list(rec["wires"]), bool(rec.get("use_dagger", False))
    kind = _ROTATION_KINDS.get(name)
    params = rec.get("params")
    dt = np.complex64 if state.dtype == kcomplex64 else np.complex128
    if kind is not None and params is not None:
        m, d = _rotation_and_derivative(kind, params.to_numpy(), dagger)
        mt = QTensor(m.astype(dt), dtype=state.dtype).data
        dtn = QTensor(d.astype(dt), dtype=state.dtype).data if differentiated else None
        return mt, False, wires, [], dtn
    hyper = rec.get("hyper_parameters") or {}
    if params is None and "matrix" in hyper:
        # a gate recorded with its own matrix (unitary, multi_control_rz): the matrix as applied
        m = hyper["matrix"]
        m = m if isinstance(m, QTensor) else QTensor(np.asarray(m))
        if m.dtype != state.dtype:
            m = m.astype(state.dtype)
        if dagger:
            m = adjoint(m)
        return m.data, False, wires, [], None
    if params is None and not hyper:
        # fixed gates without hyper-parameters are the same matrix every time: analysed once
        key = (name, tuple(wires), dagger, state.dtype)
        hit = _fixed_spec_cache.get(key)
        if hit is None:
            op = op_history_to_list([rec], table, True)[0]
            matrix, diag, gw, controls = _sweep_op(op, state)
            hit = (matrix, diag, gw, controls)
            if len(_fixed_spec_cache) > 4096:
                _fixed_spec_cache.clear()
            _fixed_spec_cache[key] = hit
        return hit + (None,)
    op = op_history_to_list([rec], table, True)[0]
    matrix, diag, gw, controls = _sweep_op(op, state)
    deriv = None
    if differentiated:
        d = operation_derivative(op)
        deriv = (d if d.dtype == state.dtype else d.astype(state.dtype)).data
    return matrix, diag, gw, controls, deriv


def helmish_calc(qm: "Corvane", num_wires, observables, ops):
    """The adjoint Jacobian [batch, n_out, n_train] of the measured outputs with respect to the
    differentiated parameters (record order: the first recorded one owns column 0)."""
    with no_grad():
        ket = to_tensor(qm.states_before_measure)
        n_obs, sub_group_idx = get_multi_output_obs_num(observables)
        table = global_backend.op_class_dict()
        # one bra per output: the coefficient-weighted sum of its terms' bras, since the term rows
        # of an output are summed anyway (an output without terms sweeps a zero bra)
        bras = []
        for entry in observables:
            bra = None
            for wires, letters, coeff in zip(entry["wires"], entry["observables"], entry["coefficient"]):
                term = _term_bra(ket, wires, letters, coeff, table)
                bra = term if bra is None else bra + term
            bras.append((bra if bra is not None else ket * 0.0).data)
        assert qm.total_params >= 1, "paramters' number shoud > 0"
        param_number = qm.total_params - 1
        trainable_param_number = qm.total_train_params - 1
        assert trainable_param_number >= 0, "trainable_param_number' number shoud >= 0"
        n_cols = trainable_param_number + 1
        trainable_params = qm.train_params_indices
        # columns are handed out from the last op backwards, as the sweep meets them
        columns = [None] * len(ops)
        for k in range(len(ops) - 1, -1, -1):
            op = ops[k]
            parametrised = op.get("params") is not None if isinstance(op, dict) else op.grad_method is not None
            if parametrised:
                if param_number in trainable_params:
                    columns[k] = trainable_param_number
                    trainable_param_number -= 1
                param_number -= 1
        sweep = []
        for k in range(len(ops)):
            op = ops[k]
            col = -1 if columns[k] is None else columns[k]
            if isinstance(op, dict):
                matrix, diag, wires, controls, deriv = _record_spec(op, ket, table, columns[k] is not None)
                sweep.append((matrix, diag, wires, controls, False, deriv, col))
                continue
            matrix, diag, wires, controls = _sweep_op(op, ket)
            deriv = None
            if columns[k] is not None:
                d = operation_derivative(op)
                if d.dtype != ket.dtype:
                    d = d.astype(ket.dtype)
                deriv = d.data
            sweep.append((matrix, diag, wires, controls, False, deriv, col))
        jac = to_tensor(tavlo_core.adjoint_jacobian(ket.data, bras, sweep, n_cols))
    if jac.shape[1] != len(observables):
        raise RuntimeError(f"adjoint Jacobian has {jac.shape[1]} output column(s) for {len(observables)} observable(s)")
    return jac


class AdjointRunningScope:
    """Puts the machine into record-only adjoint mode for one `with` block."""

    def __init__(self, qm) -> None:
        self.old_just_define = True
        self.save_op_history = True
        self.set_in_qadjoint = True
        self.qm = qm

    def __enter__(self) -> None:
        qm = self.qm
        self.old_just_define = qm.get_just_defined()
        self.save_op_history = qm.get_save_op_history_flag()
        self.set_in_qadjoint = qm.get_in_qadjoint()
        qm.set_save_op_history_flag(True)
        qm.set_just_defined(True)
        qm.set_in_qadjoint(True)

    def __exit__(self, exc_type, exc_value, traceback) -> None:
        qm = self.qm
        qm.set_just_defined(self.old_just_define)
        qm.set_save_op_history_flag(self.save_op_history)
        qm.set_in_qadjoint(self.set_in_qadjoint)


def adjoint_assign_grad(g, jac, input_or_w):
    """The gradient of one registered tensor from the output gradient g [b, n_out] and its Jacobian
    column [b, n_out, 1]: per sample ([b, 1]) for an input, summed over the batch ([1, 1]) else."""
    out = tavlo_ad.squeeze(tavlo_ad.bmm(tavlo_ad.unsqueeze(g, 1), jac), [1])
    if input_or_w is True:
        return out
    return tavlo_ad.sum(out, [0], True)


class PellanceAdjoint(Module):
    """Trains a circuit module by the adjoint method. The circuit module must be made of
    single-parameter quantum gates, and its machine must be created with kittering="adjoint"."""

    def __init__(self, vqc_module: "Module", use_morsk=False, name=""):
        Module.__init__(self, name)
        self.vqc_module = vqc_module
        self.qm = self.get_q_machine(vqc_module, use_morsk)

    def get_q_machine(self, vqc_module, use_morsk=False):
        def get_qm(vqc_module):
            qm = find_corvane(vqc_module)
            assert qm._kittering == "adjoint", "PellanceAdjoint needs q_machine.kittering to be `adjoint`"
            return qm

        if use_morsk is True:
            from pytavlo.qnn.vorp3.cantrevel import CantrevelQVMLayer

            assert isinstance(vqc_module, CantrevelQVMLayer), (
                "If use_morsk, `vqc_module` should be instance of CantrevelQVMLayer")
            return get_qm(vqc_module.vqc_module)
        return get_qm(vqc_module)

    def forward(self, x, *args, **kwargs):
        return global_backend.qadjoint_forward(self, qadjoint_common_forward, x, *args, **kwargs)


def qadjoint_common_forward(self, x, *args, **kwargs):
    qm = self.qm
    with AdjointRunningScope(qm):
        y = self.vqc_module(x, *args, **kwargs)
    if not get_if_grad_enabled():
        return y
    observables = load_measure_obs(qm.op_history, qm.num_wires, return_obs=True)
    # the gate records themselves: the sweep builds each op's matrix from its record (rotations from
    # their angle, fixed gates once per kind) instead of rebuilding gate modules
    table = global_backend.op_class_dict()
    ops = [rec for rec in qm.op_history if rec["name"] in table]
    jac = helmish_calc(qm, qm.num_wires, observables, ops)
    return y, jac


def qadjoint_forward_v2(self, common_fw, x, *args, **kwargs):
    result = common_fw(self, x, *args, **kwargs)
    if not isinstance(result, tuple):
        return result
    y, jac = result
    params_dict = self.qm.params_dict
    self.params_dict = params_dict
    self.jac = jac
    self.y = y
    self.inputs = [entry["value"] for entry in params_dict.values() if entry["value"].requires_grad]
    prepared = qadjointFunction.preprocess(*self.inputs)
    # the node keeps its own forward's Jacobian and registry: a second forward of the layer before
    # this node's backward must not change its gradients
    entries = [(e["value"], e["total_train_params"], e["input_or_w"]) for e in params_dict.values()]
    return to_tensor(qadjointFunction.apply(self, (y, jac, entries), *prepared))


class qadjointFunction(Function):
    @staticmethod
    def forward(ctx, qlayer, state, *inputs):
        ctx.qlayer = qlayer
        ctx.y, ctx.jac, ctx.entries = state
        return ctx.y.data.detach()

    @staticmethod
    def backward(ctx, grad_output):
        # one product for all columns: per-sample gradients [b, n_train]; each registered tensor
        # takes its column (per sample for an input or a weight registered as its broadcast to the
        # batch, which sums it back onto the weight; summed over the batch otherwise)
        jac = np.asarray(ctx.jac.to_numpy())
        g = np.asarray(to_tensor(grad_output).to_numpy(), dtype=jac.dtype)
        per_sample = np.einsum("bo,bot->bt", g, jac)
        grads = []
        for p, idx, kind in ctx.entries:
            if not p.requires_grad:
                continue
            col = per_sample[:, idx:idx + 1]
            rows = p.shape[0] if p.ndim == 2 else 1
            if not (kind == "input" or (rows > 1 and rows == col.shape[0])):
                col = col.sum(axis=0, keepdims=True)
            grads.append(QTensor(np.ascontiguousarray(col), dtype=p.dtype).data)
        return (None, None) + tuple(grads)


QuantumAdjointLayer = PellanceAdjoint
