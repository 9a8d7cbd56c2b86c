"""Interpreter-level wrappers of the forward gate operators of `ostrakin`, with their autograd rules.

Each wrapper checks its qubit arguments (an `int` target, exact `list` qubit lists) and calls the
operator of the same name through torch's operator registry. Importing this module registers, for
the twelve forward operators, a context-setup function and a backward function with torch's
autograd; the backward functions compute every gradient with the library's gradient operators.
The operators must already be registered (the package loads the library before this module runs).
"""
from typing import List

from pytavlo._typecheck import _incorrect
from pytavlo._extras import needs_extra

with needs_extra:
    import torch
    from torch import Tensor


def _qubit(value, name):
    if type(value) is int:
        return value
    t = type(value)
    if t is not str and (hasattr(t, "__int__") or hasattr(t, "__index__")):
        return int(value)
    raise _incorrect(name, "int", value)


def _qubits(value, name):
    if type(value) is not list:
        raise _incorrect(name, "list", value)
    return value


def _op(name):
    return getattr(torch.ops.ostrakin, name).default


# ---- wrappers ------------------------------------------------------------------------------------------
def single_qubit_gate_1p_ry_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("single_qubit_gate_1p_ry_apply")(states, theta, obj_qubit, ctrls)


def single_qubit_gate_1p_crz_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("single_qubit_gate_1p_crz_apply")(states, theta, obj_qubit, ctrls)


def single_qubit_gate_1p_rx_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("single_qubit_gate_1p_rx_apply")(states, theta, obj_qubit, ctrls)


def single_qubit_gate_1p_rz_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("single_qubit_gate_1p_rz_apply")(states, theta, obj_qubit, ctrls)


def crx_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("crx_apply")(states, theta, obj_qubit, ctrls)


def cry_apply(states: Tensor, theta: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("cry_apply")(states, theta, obj_qubit, ctrls)


def fused_linear_crz_apply(states: Tensor, theta: Tensor, obj_qubits: List[int], ctrls: List[int]) -> Tensor:
    obj_qubits = _qubits(obj_qubits, "obj_qubits")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("fused_linear_crz_apply")(states, theta, obj_qubits, ctrls)


def fused_crx_apply(states: Tensor, thetas: Tensor, obj_qubits: List[int], ctrls: List[int]) -> Tensor:
    obj_qubits = _qubits(obj_qubits, "obj_qubits")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("fused_crx_apply")(states, thetas, obj_qubits, ctrls)


def fused_cry_apply(states: Tensor, thetas: Tensor, obj_qubits: List[int], ctrls: List[int]) -> Tensor:
    obj_qubits = _qubits(obj_qubits, "obj_qubits")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("fused_cry_apply")(states, thetas, obj_qubits, ctrls)


def cnot_apply(states: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("cnot_apply")(states, obj_qubit, ctrls)


def fused_cnot_apply(states: Tensor, obj_qubits: List[int], ctrls: List[int]) -> Tensor:
    obj_qubits = _qubits(obj_qubits, "obj_qubits")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("fused_cnot_apply")(states, obj_qubits, ctrls)


def single_qubit_gate_apply(states: Tensor, gate: Tensor, obj_qubit: int, ctrls: List[int]) -> Tensor:
    obj_qubit = _qubit(obj_qubit, "obj_qubit")
    ctrls = _qubits(ctrls, "ctrls")
    return _op("single_qubit_gate_apply")(states, gate, obj_qubit, ctrls)


# ---- context set-up ----------------------------------------------------------------------------------
def _save_inputs(ctx, inputs, target_attr):
    """(state, second tensor, targets, ctrls): both tensors saved as given, the qubit arguments as attributes."""
    states, second, targets, ctrls = inputs
    ctx.save_for_backward(states, second)
    setattr(ctx, target_attr, targets)
    ctx.ctrls = ctrls


def _setup_context_1p_single_gate(ctx, inputs, output):
    """Always save both state and theta — backward needs both regardless of which input requires grad."""
    _save_inputs(ctx, inputs, "obj_qubit")


def _setup_context_1p_rz(ctx, inputs, output):
    _save_inputs(ctx, inputs, "obj_qubit")


def _setup_context_fused_crz(ctx, inputs, output):
    """Always save both state and theta — backward needs both for fused CRZ."""
    _save_inputs(ctx, inputs, "obj_qubit")


def _setup_context_fused_crx(ctx, inputs, output):
    _save_inputs(ctx, inputs, "obj_qubit")


def _setup_context_fused_cry(ctx, inputs, output):
    _save_inputs(ctx, inputs, "obj_qubit")


def _setup_context_single_qubit_gate_apply(ctx, inputs, output):
    _save_inputs(ctx, inputs, "obj_qubit")


def _setup_context_cnot(ctx, inputs, output):
    states, obj_qubit, ctrls = inputs
    ctx.obj_qubit = obj_qubit
    ctx.ctrls = ctrls


def _setup_context_fused_cnot(ctx, inputs, output):
    states, obj_qubits, ctrls = inputs
    ctx.obj_qubits = obj_qubits
    ctx.ctrls = ctrls


# ---- backward rules ------------------------------------------------------------------------------------
def _angle_grad_like(grad_theta, theta):
    """The companion's angle gradient in the shape of `theta`. A one-element result for a theta of
    another size (the forward then used element 0 for every row) lands in element 0."""
    if grad_theta.numel() != theta.numel():
        rest = grad_theta.new_zeros(theta.numel() - 1)
        grad_theta = torch.cat([grad_theta.reshape(1), rest])
    return grad_theta.reshape(theta.shape)


def _rotation_backward(ctx, grad, forward, companion):
    states, theta = ctx.saved_tensors
    grad_state = grad_theta = None
    obj_qubit, ctrls = ctx.obj_qubit, ctx.ctrls
    if ctx.needs_input_grad[0]:
        grad_state = _op(forward)(grad, -theta, obj_qubit, ctrls)
    if ctx.needs_input_grad[1]:
        grad_theta = _angle_grad_like(_op(companion)(grad, states, theta, obj_qubit, ctrls), theta)
    return grad_state, grad_theta, None, None


def _backward_for_single_qubit_gate_1p_rx_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "single_qubit_gate_1p_rx_apply", "single_qubit_gate_1p_rx_apply_backward")


def _backward_for_single_qubit_gate_1p_ry_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "single_qubit_gate_1p_ry_apply", "single_qubit_gate_1p_ry_apply_backward")


def _backward_for_single_qubit_gate_1p_rz_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "single_qubit_gate_1p_rz_apply", "single_qubit_gate_1p_rz_apply_backward")


def _backward_for_single_qubit_gate_1p_crz_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "single_qubit_gate_1p_crz_apply",
                              "single_qubit_gate_1p_crz_apply_backward")


def _backward_for_crx_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "crx_apply", "crx_apply_backward")


def _backward_for_cry_apply(ctx, grad):
    return _rotation_backward(ctx, grad, "cry_apply", "cry_apply_backward")


def _backward_for_single_qubit_gate_apply(ctx, grad):
    """State gradient: each row's own gate adjoint applied to the incoming gradient. Gate gradient:
    per row for a gate per row ([B, 2, 2], B > 1), summed over the batch for a shared gate, in the
    gate's shape."""
    states, gate = ctx.saved_tensors
    obj_qubit, ctrls = ctx.obj_qubit, ctx.ctrls
    grad_state = grad_gate = None
    if ctx.needs_input_grad[0]:
        grad_state = _op("single_qubit_gate_state_grad")(grad, states, gate, obj_qubit, ctrls)
    if ctx.needs_input_grad[1]:
        rows = _op("single_qubit_gate_matrix_grad")(grad, states, gate, obj_qubit, ctrls)
        if gate.dim() == 2 or gate.shape[0] == 1:
            rows = rows.sum(dim=0, keepdim=True)
        grad_gate = rows.reshape(gate.shape)
    return grad_state, grad_gate, None, None


def _fused_backward(ctx, grad, backward):
    states, thetas = ctx.saved_tensors
    obj_qubits, ctrls = ctx.obj_qubit, ctx.ctrls
    grad_state, grad_thetas = _op(backward)(grad, states, thetas, obj_qubits, ctrls)
    if not ctx.needs_input_grad[0]:
        grad_state = None
    if not ctx.needs_input_grad[1]:
        grad_thetas = None
    return grad_state, grad_thetas, None, None


def _backward_for_fused_crx_apply(ctx, grad):
    return _fused_backward(ctx, grad, "fused_crx_apply_backward")


def _backward_for_fused_cry_apply(ctx, grad):
    return _fused_backward(ctx, grad, "fused_cry_apply_backward")


def _backward_for_fused_linear_crz_apply(ctx, grad):
    return _fused_backward(ctx, grad, "fused_linear_crz_apply_backward")


def _backward_for_cnot_apply(ctx, grad):
    obj_qubit, ctrls = ctx.obj_qubit, ctx.ctrls
    grad_state = None
    if ctx.needs_input_grad[0]:
        grad_state = _op("cnot_backward")(grad, obj_qubit, ctrls)
    return grad_state, None, None


def _backward_for_fused_cnot_apply(ctx, grad):
    obj_qubits, ctrls = ctx.obj_qubits, ctx.ctrls
    grad_state = None
    if ctx.needs_input_grad[0]:
        grad_state = _op("fused_cnot_backward")(grad, obj_qubits, ctrls)
    return grad_state, None, None


# ---- registration ---------------------------------------------------------------------------------------
for _name, _setup, _backward in (
    ("single_qubit_gate_1p_rx_apply", _setup_context_1p_single_gate, _backward_for_single_qubit_gate_1p_rx_apply),
    ("single_qubit_gate_1p_rz_apply", _setup_context_1p_rz, _backward_for_single_qubit_gate_1p_rz_apply),
    ("single_qubit_gate_1p_ry_apply", _setup_context_1p_single_gate, _backward_for_single_qubit_gate_1p_ry_apply),
    ("single_qubit_gate_1p_crz_apply", _setup_context_1p_single_gate, _backward_for_single_qubit_gate_1p_crz_apply),
    ("fused_linear_crz_apply", _setup_context_fused_crz, _backward_for_fused_linear_crz_apply),
    ("cnot_apply", _setup_context_cnot, _backward_for_cnot_apply),
    ("crx_apply", _setup_context_1p_single_gate, _backward_for_crx_apply),
    ("cry_apply", _setup_context_1p_single_gate, _backward_for_cry_apply),
    ("fused_crx_apply", _setup_context_fused_crx, _backward_for_fused_crx_apply),
    ("fused_cry_apply", _setup_context_fused_cry, _backward_for_fused_cry_apply),
    ("fused_cnot_apply", _setup_context_fused_cnot, _backward_for_fused_cnot_apply),
    ("single_qubit_gate_apply", _setup_context_single_qubit_gate_apply, _backward_for_single_qubit_gate_apply),
):
    torch.library.register_autograd("ostrakin::" + _name, _backward, setup_context=_setup)
del _name, _setup, _backward
