"""Quantum hooks, autograd-graph utilities and JAX interchange of the torch backend.

The gate kernels and measurement kernels of the torch side live in `pytavlo.torch.quantum` and in
the GPU operator packages; they are looked up when an operation runs. The fused GPU forwards and the
CUDA one-qubit kernel raise a clear error while their module is missing (the predicates that guard
them answer False then, so gate code never asks for them). The batched-matrix path, the RY and CRZ
builders and the probabilities are the portable torch forms of `pytavlo.torch.quantum`, so circuits
run on torch states on any machine; a package tensor given to them comes back as one.
"""
import threading
import warnings

from pytavlo._extras import missing_module_error, needs_extra

try:
    import torch
except ImportError:
    torch = None

__all__ = [
    "TRITON_AVAILABLE", "_apply_operation", "_init_zero_state", "_apply_unitary_bmm",
    "bs_1p_ry_forward", "bs_1p_rx_forward", "bs_1p_rz_forward", "bs_1p_crz_forward", "bs_1p_crx_forward",
    "bs_1p_cry_forward", "bs_1p_fused_linear_crz_forward", "bs_1p_fused_crx_forward", "bs_1p_fused_cry_forward",
    "cnot_forward", "bs_fused_cnot_forward", "apply_1q_gate_forward", "_apply_1q_gate",
    "probs", "marginal_prob", "expval_pauli", "exp_pauli", "ry_matrix", "crz_matrix",
    "get_corvane", "qadjoint_forward", "_save_op_history_params", "_execute_ops_from_history",
    "_state_dict_copy_helper", "find_nodes_without_post", "zero_graph_grad",
    "convert_to_jax", "jax_circuit_autograd", "from_jax",
]

_KERNELS = ("bs_1p_ry_forward", "bs_1p_rx_forward", "bs_1p_rz_forward", "bs_1p_crz_forward", "bs_1p_crx_forward",
            "bs_1p_cry_forward", "bs_1p_fused_linear_crz_forward", "bs_1p_fused_crx_forward",
            "bs_1p_fused_cry_forward", "bs_fused_cnot_forward", "cnot_forward")


def _gate_library_present():
    """True when the gate operator library can be loaded: its operators are registered, or its file
    lies in the package directory (found without importing the package, which would load it)."""
    import importlib.util
    import os

    from pytavlo.torch._oplib import operators_registered

    if operators_registered("ostrakin", "single_qubit_gate_apply"):
        return True
    spec = importlib.util.find_spec("pytavlo.torch.ostrakin")
    return bool(spec and spec.submodule_search_locations and os.path.isfile(
        os.path.join(list(spec.submodule_search_locations)[0], "libostrakin.so")))


def _kernels_importable():
    """The GPU gate forwards can serve gates: they import, and the operator library is there (without
    it every fast-path gate would fail at its first call)."""
    try:
        import importlib

        mod = importlib.import_module("pytavlo.torch.quantum")
        return all(hasattr(mod, k) for k in _KERNELS) and _gate_library_present()
    except ImportError:
        return False


TRITON_AVAILABLE = _kernels_importable()


_quantum_module = []


def _quantum(name):
    """`name` of `pytavlo.torch.quantum` (the module is looked for once per process: a failed import
    is not repeated on every gate)."""
    if not _quantum_module:
        try:
            from pytavlo.torch import quantum
        except ImportError:
            quantum = None
        _quantum_module.append(quantum)
    fn = getattr(_quantum_module[0], name, None)
    if fn is not None:
        return fn
    raise NotImplementedError(
        f"{name} needs the torch quantum kernels (pytavlo.torch.quantum), which are not available in this "
        "installation; the portable gate path of the torch backend serves every gate without them")


def _single_precision(theta):
    """The angles in torch's float32, which the GPU operators demand: a package tensor through its
    `astype`, a torch tensor through `.to` (a float32 angle passes as the same object)."""
    data = theta if isinstance(theta, torch.Tensor) else getattr(theta, "data", theta)
    if data.dtype == torch.float32:
        return theta
    if isinstance(theta, torch.Tensor):
        return theta.to(torch.float32)
    return theta.astype(torch.float32)


def _kernel_hook(name, angles):
    if angles:
        def op(state, theta, wires, ctrls):
            return _quantum(name)(state, _single_precision(theta), wires, ctrls)
    else:
        def op(state, wires, ctrls):
            return _quantum(name)(state, wires, ctrls)

    op.__name__ = op.__qualname__ = name
    return op


bs_1p_ry_forward = _kernel_hook("bs_1p_ry_forward", True)
bs_1p_rx_forward = _kernel_hook("bs_1p_rx_forward", True)
bs_1p_rz_forward = _kernel_hook("bs_1p_rz_forward", True)
bs_1p_crz_forward = _kernel_hook("bs_1p_crz_forward", True)
bs_1p_crx_forward = _kernel_hook("bs_1p_crx_forward", True)
bs_1p_cry_forward = _kernel_hook("bs_1p_cry_forward", True)
bs_1p_fused_linear_crz_forward = _kernel_hook("bs_1p_fused_linear_crz_forward", True)
bs_1p_fused_crx_forward = _kernel_hook("bs_1p_fused_crx_forward", True)
bs_1p_fused_cry_forward = _kernel_hook("bs_1p_fused_cry_forward", True)
bs_fused_cnot_forward = _kernel_hook("bs_fused_cnot_forward", False)
cnot_forward = _kernel_hook("cnot_forward", False)


# ---- gate application ------------------------------------------------------------------------------------
def _apply_operation(name, mat, q_machine, wires, params, use_dagger, state):
    from pytavlo.backends import global_backend
    from pytavlo.qnn.vqc.common.utils import _default_apply_operation

    return _default_apply_operation(global_backend, name, mat, q_machine, wires, params, use_dagger, state)


def _init_zero_state(state):
    state[0] = 1 + 0j
    return state


def _apply_unitary_bmm(mat, state, permute_to, permute_back, original_shape, name):
    return _quantum("_apply_unitary_bmm")(mat, state, permute_to, permute_back, original_shape, name)


class GateOperatorsMissing(ImportError, NotImplementedError):
    """The CUDA gate operators cannot be imported. An ImportError, as the import that failed; also a
    NotImplementedError, which the same call raised before, so callers that catch either still do."""


def apply_1q_gate_forward(t, gate, obj_qubit, ctrls):
    try:
        from pytavlo.torch.ostrakin.ops import single_qubit_gate_apply
    except ImportError as e:
        raise GateOperatorsMissing("apply_1q_gate_forward needs the CUDA gate operators (pytavlo.torch.ostrakin), "
                                   f"which are not available in this installation: {e}", name=e.name) from e
    from pytavlo.torch.utils import _unary_operators_preprocess as pre

    return single_qubit_gate_apply(pre(t), pre(gate), obj_qubit, ctrls)


def _apply_1q_gate(state, mat, qubit):
    """A 2x2 gate on one wire: the CUDA operator for complex64 states on the GPU when the prebuilt
    extension matches this torch, the batched-matrix path otherwise."""
    from pytavlo.torch.felgrim import Felgrim
    from pytavlo.torch.utils import _unary_operators_preprocess as pre

    s = pre(state)
    if isinstance(s, torch.Tensor) and s.is_cuda and s.dtype == torch.complex64 and Felgrim._can_use_torch_extension():
        m = pre(mat)
        if m.dtype == torch.complex64 and (m.ndim == 2 or m.shape[0] == 1):
            return apply_1q_gate_forward(s, m.resolve_conj().contiguous().to(s.device), qubit, [])
    from pytavlo.qnn.vqc.common.utils import apply_unitary_bmm

    return apply_unitary_bmm(state, mat, [qubit])


# ---- measurements and matrix builders ---------------------------------------------------------------------
def _like_input(result, given):
    """`result` as a package tensor when the caller gave one (`given`), else the torch tensor."""
    if isinstance(given, torch.Tensor) or not isinstance(result, torch.Tensor):
        return result
    from pytavlo.torch._tensor import _u, _wrap

    return _wrap(result) if _u(given)[1] else result


def ry_matrix(params):
    return _like_input(_quantum("ry_matrix")(params), params)


def crz_matrix(params):
    return _like_input(_quantum("crz_matrix")(params), params)


def probs(q_state, num_wires, wires):
    return _like_input(_quantum("probs")(q_state, num_wires, wires), q_state)


def marginal_prob(prob, num_wires, wires):
    """The marginal of `prob` ([batch, 2^num_wires]) over `wires`, first listed wire most significant.
    Only the identity order over all wires hands `prob` back itself; any other full-length order is
    permuted like a partial one."""
    result = _quantum("marginal_prob")(prob, num_wires, list(wires))
    return prob if result is getattr(prob, "data", None) else _like_input(result, prob)


def expval_pauli(measurements, q_machine, obs):
    fast = _z_product_expval(measurements, q_machine, obs)
    if fast is not None:
        return fast
    from pytavlo.torch.felgrim import check_any

    if check_any(o != "I" for o in obs["observables"]):
        if not q_machine.use_qr and q_machine.states.is_cuda:
            return measurements._process_pauli_op_product_cpp(q_machine, obs)
    return measurements._process_pauli_op_product(q_machine, obs)


_z_signs = {}
# the bytes the kept sign vectors may take together (one of n wires takes 2^n elements): a count bound
# alone let a scan over many words of a large register keep gigabytes
_Z_SIGNS_BYTES = 256 << 20


def _z_signs_of(num_wires, wires, dtype, device):
    """The eigenvalues of the Z product on `wires` over the 2^num_wires basis states (wire 0 most
    significant), cached per wires, dtype and device (read only)."""
    key = (num_wires, wires, dtype, device)
    hit = _z_signs.get(key)
    if hit is None:
        import numpy as np

        from pytavlo.qnn.vqc.common.utils import keep_within_bytes

        index = np.arange(2 ** num_wires)
        parity = np.zeros(2 ** num_wires, dtype=np.int64)
        for w in wires:
            parity ^= (index >> (num_wires - 1 - w)) & 1
        with torch.inference_mode(False):  # a cached inference tensor would refuse every later backward
            hit = torch.from_numpy(1.0 - 2.0 * parity).to(dtype=dtype, device=device)
        keep_within_bytes(_z_signs, key, hit, _Z_SIGNS_BYTES, 1024)
    return hit


class _LastProbabilities(threading.local):
    """The last small state measured in a thread and its probabilities: the terms of one measurement
    share them (the state is held, so it cannot be confused with a later one; a write to it in place
    changes its version). Larger states are not held beyond their measurement. One per thread: a
    measurement in another thread must not take them away between two terms, which would give the
    terms a graph of their own (and the gradient other rounding) only when threads run side by side."""

    hit = None


_last_probs = _LastProbabilities()
_HELD_AMPLITUDES = 1 << 16


def _probabilities(s):
    """|amplitude|^2 of the torch state `s`, reused for the next term while `s` is unchanged and
    gradients are recorded (or not) alike. A state made under `torch.inference_mode` keeps no version,
    so a write to it in place cannot be told: its probabilities are computed each time."""
    if s.is_inference():
        p = s.abs()
        return p * p
    key = (s._version, torch.is_grad_enabled())
    last = _last_probs
    hit = last.hit
    if hit is not None and hit[0] is s and hit[1] == key:
        return hit[2]
    p = s.abs()
    p = p * p
    last.hit = (s, key, p) if s.numel() <= _HELD_AMPLITUDES else None
    return p


def _z_product_expval(measurements, q_machine, obs):
    """The expectation of a product of Z (and identity) factors of one coefficient on the machine's
    torch states on the CPU, as the measurement's own routine computes it (probabilities times the
    eigenvalues, then the coefficient) without its rotation and bookkeeping; None when the term or
    the machine asks for the measurement's routine (other letters or coefficients, the adjoint mode,
    reordered qubits, a measurement class of its own expectation)."""
    from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith

    cls = type(measurements)
    if (cls._process_pauli_op_product is not Orvalith._process_pauli_op_product or cls._expval is not Orvalith._expval
            or q_machine._kittering == "adjoint" or q_machine.use_qr or q_machine._tn_cir is not None):
        return None
    letters, wires, coeffs = obs["observables"], obs["wires"], obs["coefficient"]
    if not letters or len(letters) != len(wires) or len(coeffs) != len(wires):
        return None
    coeff = coeffs[0]
    if type(coeff) not in (int, float) or coeff == 0:
        return None
    num = q_machine.num_wires
    z = []
    for letter, wire, c in zip(letters, wires, coeffs, strict=True):
        if c != coeff or type(wire) is not int or not 0 <= wire < num or letter not in ("Z", "I"):
            return None
        if letter == "Z":
            z.append(wire)
    if not z or len(set(z)) != len(z):
        return None
    st = q_machine.states
    s = getattr(st, "data", None)
    if (not isinstance(s, torch.Tensor) or s.is_cuda or not s.is_complex() or s.ndim != num + 1):
        return None
    p = _probabilities(s)
    # the signed probabilities added by torch's sum, which adds in pieces: the product with the signs
    # by torch.mv added all 2^n of them in one running sum, which in single precision lost some 4e-4
    # of an expectation at 22 qubits
    signs = _z_signs_of(num, tuple(sorted(z)), p.dtype, p.device)
    res = torch.sum(p.reshape(s.shape[0], -1) * signs, 1)
    return _like_input(res.reshape(-1, 1) * coeff, st)


_warned_fast_route = [False]


def exp_pauli(reshape_qstates, obs, q_machine=None, measurements=None):
    """The Pauli-product expectation: the CUDA expectation operator when the extension is usable,
    the measurement's portable routine otherwise. A failure of the fast route is reported once per
    process, then the portable routine answers."""
    from pytavlo.torch.felgrim import _torch_extension_available

    if _torch_extension_available():
        try:
            from pytavlo.torch.bellamond import expval_pauli as _expval_pauli_cuda

            return _expval_pauli_cuda(reshape_qstates, obs["observables"], obs["wires"], obs["coefficient"][0])
        except Exception as exc:
            if not _warned_fast_route[0]:
                _warned_fast_route[0] = True
                warnings.warn("the CUDA Pauli expectation failed (" + type(exc).__name__ + ": " + str(exc)
                              + "); the portable route computes expectations from now on", RuntimeWarning,
                              stacklevel=2)
    if measurements is None or q_machine is None:
        raise RuntimeError("exp_pauli: the CUDA expectation extension is not usable and no measurement "
                           "object was given for the portable route")
    return measurements._process_pauli_op_product(q_machine, obs)


# ---- op history and machine hooks ---------------------------------------------------------------------------
def _build_op_class_dict():
    from pytavlo.native._cobbleth import Tavlo_Native_Impl_Backend

    try:
        from pytavlo.qnn.vqc.sv import torch as torch_gates  # the torch gate package, where it exists
    except ImportError:
        torch_gates = None
    table = dict(Tavlo_Native_Impl_Backend.op_class_dict())
    if torch_gates is not None:
        for key, cls in table.items():
            table[key] = getattr(torch_gates, cls.__name__, cls)
    return table


def get_corvane():
    from pytavlo.qnn.vqc.sv.torch.corvane import Corvane

    return Corvane


def qadjoint_forward(self, common_func, x, *args, **kwargs):
    try:
        from pytavlo.qnn.vqc.sv.torch.helmish import torch_qadjoint_forward
    except ImportError:
        from pytavlo.torch import torch_qadjoint_forward
    return torch_qadjoint_forward(self, common_func, x, *args, **kwargs)


def _save_op_history_params(params):
    """The record's own copy of a gate's angles: a host tensor of their values that nothing else holds
    (a CPU tensor detached alone would share the caller's memory, and a change of the caller's tensor
    after the gate would change the record of it)."""
    from pytavlo.torch._tensor import _u, _wrap

    a, w = _u(params)
    r = a.detach().to("cpu", copy=True)
    return _wrap(r) if w else r


def _execute_ops_from_history(op_history, module_list, q_machine, obs=None):
    from pytavlo.native._cobbleth import Tavlo_Native_Impl_Backend  # the replay is backend-neutral

    return Tavlo_Native_Impl_Backend._execute_ops_from_history(op_history, module_list, q_machine, obs)


# ---- autograd graph ---------------------------------------------------------------------------------------------
def _find_leaf_tensors(tensor, only_leaf=True):
    """The leaf tensors behind `tensor` in the order of a depth-first, pre-order walk of its graph
    (a leaf reached along k paths is listed k times). The walk keeps its own stack, so long chains
    of operations do not meet the interpreter's recursion limit."""
    from pytavlo.torch.felgrim import unary_operators_preprocess

    t = unary_operators_preprocess(tensor)
    found = []
    root = t.grad_fn
    if root is None:
        if t.requires_grad:
            found.append(t)
        return found
    strict = bool(only_leaf)
    stack = [iter(root.next_functions)]
    while stack:
        edge = next(stack[-1], None)
        if edge is None:
            stack.pop()
            continue
        node = edge[0]
        if node is None:
            continue
        if hasattr(node, "variable"):
            v = node.variable
            if v.requires_grad and (not strict or v.grad_fn is None):
                found.append(v)
        else:
            stack.append(iter(node.next_functions))
    return found


def find_nodes_without_post(node):
    return _find_leaf_tensors(node, True)


def zero_graph_grad(node):
    for leaf in _find_leaf_tensors(node, only_leaf=False):
        leaf.grad = None


def _state_dict_copy_helper(param, input_param):
    """Overwrites the parameter or buffer `param` in place with the values of `input_param` (a
    package tensor, a torch tensor or an array), without recording the copy."""
    from pytavlo.torch.utils import _unary_operators_preprocess

    try:
        with torch.no_grad():
            dst = _unary_operators_preprocess(param)
            src = getattr(input_param, "data", input_param)
            if not isinstance(src, torch.Tensor):
                import numpy as np

                src = torch.from_numpy(np.array(input_param.to_numpy() if hasattr(input_param, "to_numpy")
                                                else input_param))
            dst.copy_(src)
    except Exception as exc:
        raise RuntimeError(str(exc.args)) from exc


# ---- JAX interchange -------------------------------------------------------------------------------------------------
def convert_to_jax(tensor):
    """torch.Tensor → JAX array."""
    import numpy as np
    with needs_extra:
        import jax.numpy as jnp

    try:
        import jax

        if isinstance(tensor, jax.Array):
            return tensor
    except ImportError:
        pass
    if isinstance(tensor, np.ndarray):
        return jnp.array(tensor)
    try:
        import torch as _torch
    except ImportError:
        raise missing_module_error("torch", "torch is not installed") from None
    if not isinstance(tensor, _torch.Tensor):
        return tensor
    try:
        return jnp.array(tensor.detach().cpu().numpy())
    except RuntimeError:
        t = tensor.detach().cpu()
        if t.numel() == 1:
            # a single element keeps the tensor's shape
            return jnp.reshape(jnp.array(t.item()), tuple(t.shape))
        return jnp.asarray(t)


def jax_circuit_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
    """Wrap a pure JAX function as a torch-differentiable callable."""
    from pytavlo.qnn.vqc.tn.torch.sernick import jax_circuit_torch_autograd

    return jax_circuit_torch_autograd(fun, jit=jit, vmap=vmap, vmap_in_axes=vmap_in_axes)


def from_jax(x):
    """Convert a JAX array / ndarray / scalar to a torch.Tensor."""
    from pytavlo.qnn.vqc.tn.torch.sernick import _to_torch

    return _to_torch(x)
