"""Gate application, op records and circuit text, shared by the machines and the gate library.

Every gate reaches the state through the core's gate kernel (`tavlo.qapply` / `tavlo.qapply_diag`):
one pass over the batched state, no permutation, differentiable in the state and the matrix.
Matrices act on `wires` with the first wire as the most significant bit of their index.
"""
import contextlib
import math
import sys

import numpy as np

from pytavlo import _core
from pytavlo.backends import global_backend  # rebound by set_backend  # noqa: F401
from pytavlo.backends import global_backend_name  # rebound by set_backend
from pytavlo.dtype import kcomplex64, kcomplex128, may_be_z_dtype
from pytavlo.qnn.utils.utils import core_product
from pytavlo.qnn.vqc.common import _gate_registry
from pytavlo.tensor import QTensor, tensor, to_tensor
from pytavlo.tensor.utils import COMPLEX_2_FLOAT, FLOAT_2_COMPLEX  # noqa: F401
_set_data = _core.tavlo.autograd._set_data  # a new tensor's data, past the class's __setattr__

_tavlo = _core.tavlo
_CoreTensor = _core.Tensor
_COMPLEX_DTYPES = (kcomplex64, kcomplex128)

INV_SQRT2 = 1 / math.sqrt(2)
SQRT2 = math.sqrt(2)

# the largest number of consecutive ring CNOTs combined into one block matrix
CNOT_BLOCK_SIZE = 4
# the diagonal form of a Z rotation is handed to the state path below this many machine wires
max_wires_for_diagonal_unitary = 60

# gate class name -> the name its gate function records
# gate class name -> the name its gate function records
op_name_dict = _gate_registry.op_names()


# ---- checks -------------------------------------------------------------------------------------
def _wire_list(wires):
    if isinstance(wires, (int, np.integer)):
        return [int(wires)]
    return [int(w) for w in wires]


def check_wires_valid(count, wires, name):
    """Raises ValueError unless `wires` names `count` distinct integer wires for the gate `name`."""
    if isinstance(wires, (int, np.integer)) and not isinstance(wires, bool):
        wires = [wires]
    if not isinstance(wires, (list, tuple)) or any(isinstance(w, bool) or not isinstance(w, (int, np.integer))
                                                   for w in wires):
        raise ValueError(f"{name}: wires must be an integer or a list of integers, got {wires!r}")
    if len(wires) != count:
        raise ValueError(f"{name} acts on {count} wire(s), got {len(wires)}: {list(wires)}")
    if len(set(int(w) for w in wires)) != len(wires):
        raise ValueError(f"{name}: repeated wires in {list(wires)}")


def check_wires(wires, num_wires):
    """Raises ValueError unless every wire lies in [0, num_wires)."""
    for w in _wire_list(wires):
        if w < 0 or w >= num_wires:
            raise ValueError(f"wire {w} is out of range for a machine of {num_wires} wires")


def _is_torch_tensor(x):
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(x, torch.Tensor)


def refuse_complex_angles(name, params):
    """Raises TypeError naming the gate `name` when its angles `params` (a tensor, a torch tensor, an
    array, a number or a list of numbers) are complex: a rotation by a complex angle is no unitary,
    and keeping the real part alone would give a wrong result without an error."""
    if isinstance(params, QTensor):
        dtype = params.dtype
        if dtype not in _COMPLEX_DTYPES:
            return
        got = str(dtype).rpartition(".")[2]
    elif _is_torch_tensor(params):
        if not params.is_complex():
            return
        got = str(params.dtype)
    elif np.iscomplexobj(params):
        got = "complex values"
    else:
        return
    raise TypeError(f"{name}: gate angles must be real numbers, got {got}")


def array_angles(values, name):
    """A number, list or array of real angles as a tensor: kfloat64 for float64 values, kfloat32 for
    any other; complex values are refused (TypeError naming `name`)."""
    arr = np.asarray(values)
    if arr.dtype.kind == "c":
        refuse_complex_angles(name, arr)
    return QTensor(arr.astype(np.float64 if arr.dtype == np.float64 else np.float32))


def maybe_reshape_param_to_valid(count, params, name):
    """The parameters of a gate of `count` parameters as a [rows, count] tensor (None for count 0).

    A number, list or array becomes a tensor; a single row of `count` values gets a batch axis of 1;
    a one-axis tensor of a one-parameter gate holds one parameter per row."""
    if count == 0:
        return params
    if params is None:
        raise ValueError(f"{name} needs {count} parameter(s), got None")
    if not isinstance(params, QTensor):
        if _is_torch_tensor(params):
            # a torch tensor (a torch parameter, a torch layer's output) is shared, not copied, so
            # the gradient reaches it
            params = QTensor(params)
        else:
            params = array_angles(params, name)
    if params.ndim < 2:
        if params.numel() % count != 0 or params.numel() == 0:
            raise ValueError(f"{name} takes {count} parameter(s) per row, got {params.numel()} value(s)")
        params = tensor.reshape(params, [-1, count])
    if params.ndim != 2 or params.shape[1] != count:
        raise ValueError(f"{name} takes parameters of shape [batch, {count}], got {params.shape}")
    return params


def check_same_device(a, b):
    """Whether the tensors `a` and `b` are on the same device."""
    return a.device == b.device


def check_same_dtype(a, b):
    return a.dtype == b.dtype


def _check_data_dtype_before_apply_silbane(matrix, state, name=None):
    if matrix.dtype != state.dtype:
        raise ValueError(f"{name or 'gate'}: the matrix has dtype {matrix.dtype} but the states {state.dtype}")


def _check_data_device_before_apply_silbane(matrix, state, name=None):
    if matrix.device != state.device:
        raise ValueError(f"{name or 'gate'}: the matrix is on device {matrix.device} but the states on {state.device}")


# ---- gate application ---------------------------------------------------------------------------
def _operator_like_state(op, state):
    """The core tensor of a matrix or diagonal in the state's dtype and on its device."""
    if not isinstance(op, QTensor):
        op = QTensor(np.asarray(op), device=state.device, dtype=state.dtype)
    if op.device != state.device:
        op = tensor.copy_to_device(op, state.device)
    if op.dtype != state.dtype:
        op = op.astype(state.dtype)
    return op.data


def _peel_fixed_matrix(m, wires):
    """A constant matrix in its cheapest form: control wires peeled off while the matrix is the
    identity on the block where its leading wire is 0, and a diagonal as its diagonal.
    Returns (kind, array, wires, controls) with kind "matrix" or "diag"."""
    controls = []
    wires = list(wires)
    if m.shape != (2 ** len(wires), 2 ** len(wires)):
        raise ValueError(f"a matrix of shape {list(m.shape)} does not act on the {len(wires)} wire(s) {wires}")
    while len(wires) > 1:
        h = m.shape[0] // 2
        if not (np.array_equal(m[:h, :h], np.eye(h)) and not m[:h, h:].any() and not m[h:, :h].any()):
            break
        controls.append(wires.pop(0))
        m = m[h:, h:]
    if not (m - np.diag(np.diagonal(m))).any():
        return "diag", np.ascontiguousarray(np.diagonal(m)), wires, controls
    return "matrix", np.ascontiguousarray(m), wires, controls


_fixed_cache = {}


def _cache_scope():
    """Where a cached operator is made: outside torch's inference mode when torch is loaded, since an
    inference tensor kept in a cache would break every later call that records gradients."""
    torch = sys.modules.get("torch")
    return torch.inference_mode(False) if torch is not None else contextlib.nullcontext()


def _fixed_operator(m, wires, state):
    """(kernel, core operator, gate wires, controls) of a constant matrix on `wires`, in the state's
    dtype and device; kept per matrix value, so repeated fixed gates skip the analysis."""
    key = (m.tobytes(), m.shape, wires, int(state.data.dtype), state.device)
    hit = _fixed_cache.get(key)
    if hit is None:
        kind, peeled, gate_wires, controls = _peel_fixed_matrix(m, wires)
        with _cache_scope():
            op = QTensor(peeled, device=state.device, dtype=state.dtype).data
        hit = (_tavlo.qapply_diag if kind == "diag" else _tavlo.qapply, op, gate_wires, controls)
        if len(_fixed_cache) > 4096:
            _fixed_cache.clear()
        _fixed_cache[key] = hit
    return hit


def _package_tensor(data):
    """A package tensor around the torch tensor `data` (no conversion to check)."""
    t = QTensor.__new__(QTensor)
    _set_data(t, data)
    return t


def _torch_apply(state, op, wires, use_dagger, diagonal):
    """The torch state [batch] + [2] * n after the matrix (or diagonal) `op` acts on `wires`: the
    gate axes moved to the front, one batched product, and the axes moved back."""
    import torch

    s = state.data
    n = s.ndim - 1
    k = len(wires)
    if use_dagger:
        op = op.conj() if diagonal else op.conj().transpose(-1, -2)
    if k == 1:
        # one wire: the state seen as [batch, high wires, the wire, low wires], no axis moved
        view = s.reshape(s.shape[0], 2 ** wires[0], 2, -1)
        if diagonal:
            out = view * op.reshape(-1, 1, 2, 1)
        else:
            out = torch.matmul(op.reshape(-1, 1, 2, 2), view)
        return _package_tensor(out.view(s.shape))
    rest = [a for a in range(1, n + 1) if a - 1 not in wires]
    order = [0] + [w + 1 for w in wires] + rest
    back = [0] * (n + 1)
    for i, a in enumerate(order):
        back[a] = i
    moved = s.permute(order).reshape(s.shape[0], 2 ** k, -1)
    if diagonal:
        out = moved * (op.reshape(-1, 2 ** k, 1) if op.ndim > 1 else op.reshape(2 ** k, 1))
    else:
        if op.ndim == 2:
            out = torch.matmul(op, moved)
        else:
            out = torch.bmm(op.expand(s.shape[0], -1, -1) if op.shape[0] == 1 else op, moved)
    return _package_tensor(out.reshape([s.shape[0]] + [2] * k + [2] * (n - k)).permute(back))


def keep_within_bytes(cache, key, tensor, limit, max_entries=None):
    """Keeps the torch `tensor` in the dict `cache` under `key` while the tensors it holds take at most
    `limit` bytes together (and it holds at most `max_entries` of them): a cache that would pass a bound
    is emptied first, and a tensor larger than `limit` is not kept."""
    size = tensor.numel() * tensor.element_size()
    if size > limit:
        return
    if (max_entries is not None and len(cache) > max_entries
            or sum([t.numel() * t.element_size() for t in cache.values()]) + size > limit):
        cache.clear()
    cache[key] = tensor


_cnot_orders = {}
# the bytes the kept orders may take together (one of n wires takes 2^n int64 indices): bounded by the
# wire pairs alone, the orders of a large register kept gigabytes
_CNOT_ORDERS_BYTES = 256 << 20


def _torch_cnot(state, num_wires, control, target):
    """The torch state after a CNOT: amplitudes reordered by one cached index permutation."""
    key = (num_wires, control, target, state.data.device)
    order = _cnot_orders.get(key)
    if order is None:
        import torch

        index = np.arange(2 ** num_wires)
        c_bit, t_bit = 1 << (num_wires - 1 - control), 1 << (num_wires - 1 - target)
        index = np.where(index & c_bit, index ^ t_bit, index)
        with _cache_scope():
            order = torch.from_numpy(index).to(state.data.device)
        keep_within_bytes(_cnot_orders, key, order, _CNOT_ORDERS_BYTES)
    s = state.data
    return _package_tensor(s.reshape(s.shape[0], -1).index_select(1, order).view(s.shape))


def apply_unitary_bmm(state, matrix, wires, use_dagger=False):
    """The batched state after `matrix` ([2^k, 2^k] or [batch, 2^k, 2^k]) acts on `wires`."""
    wires = _wire_list(wires)
    if type(state.data) is not _CoreTensor:
        return _torch_apply(state, _operator_like_state(matrix, state), wires, use_dagger, False)
    return to_tensor(_tavlo.qapply(state.data, _operator_like_state(matrix, state), wires, [], bool(use_dagger)))


def apply_gate_operation_impl(state, matrix, wires, name=None):
    """The state after `matrix` acts on `wires` (first wire most significant), nothing daggered."""
    return apply_unitary_bmm(state, matrix, wires)


def apply_diagonal_unitary(state, eigvals, wires, use_dagger=False):
    """The state after the diagonal gate with the diagonal `eigvals` ([2^k] or [batch, 2^k])."""
    wires = _wire_list(wires)
    if type(state.data) is not _CoreTensor:
        return _torch_apply(state, _operator_like_state(eigvals, state), wires, use_dagger, True)
    out = _tavlo.qapply_diag(state.data, _operator_like_state(eigvals, state), wires, [], bool(use_dagger))
    return to_tensor(out)


_DOUBLE = int(kcomplex128)
_double_constants = {}
_GATE_LIBRARY = "pytavlo.qnn.vqc.common.brelvic"
_x_ops = {}


def _double_constant(name):
    """The double-precision constant matrix of the gate `name` as an array, or None when the table
    has no constant under that name."""
    if name in _double_constants:
        return _double_constants[name]
    from pytavlo.qnn.vqc.common.tymbrel import double_mat_dict

    try:
        entry = double_mat_dict(name)
    except KeyError:
        entry = None
    hit = _double_constants[name] = entry.to_numpy() if isinstance(entry, QTensor) else None
    return hit


def _pauli_x_operator(state):
    key = (int(state.data.dtype), state.device)
    op = _x_ops.get(key)
    if op is None:
        with _cache_scope():
            op = _x_ops[key] = QTensor(np.array([[0, 1], [1, 0]]), device=state.device, dtype=state.dtype).data
    return op


_TORCH_NAMES = ("torch", "torch-native")


def _refuse_states_of_other_backend(on_core):
    """Raises the backend-crossing error for a machine whose states were made under the other backend:
    a gate would mix the two backends' tensors (and the operator caches of the core road keep only
    core tensors)."""
    from pytavlo.backends import crossing_message

    raise TypeError(crossing_message("machine's state", "native" if on_core else "torch",
                                     "call reset_states on the machine after set_backend"))


def _default_apply_operation(backend, name, mat, q_machine, wires, params, use_dagger, state):
    """The state update behind every backend's `_apply_operation`; returns the new state.

    `mat` is a parametric builder (called with `params`; "multirz" also with the wire count), the
    diagonal builder `rz_eigvals` (called with `params`), a state transformer (`_apply_cnot(state,
    axes)` or `_apply_multi_qubit_ring_cnot(state, wires)`), or a finished matrix. On a complex128
    state a fixed gate takes the double-precision constant of its name, so no single-precision
    rounding enters a double circuit.
    """
    wires = _wire_list(wires)
    on_core = type(state.data) is _CoreTensor
    if on_core is (global_backend_name in _TORCH_NAMES) and (on_core or _is_torch_tensor(state.data)):
        _refuse_states_of_other_backend(on_core)
    if callable(mat) and not isinstance(mat, QTensor):
        fname = getattr(mat, "__name__", "")
        if fname.startswith("_apply_"):
            batched = state.ndim == q_machine.num_wires + 1
            if fname == "_apply_cnot" and batched and mat.__module__ == _GATE_LIBRARY:
                # the same result as the slicing transformer, in one kernel pass (one gather on torch)
                if not on_core:
                    return _torch_cnot(state, q_machine.num_wires, wires[0], wires[1])
                return to_tensor(_tavlo.qapply(state.data, _pauli_x_operator(state), wires[1:2], wires[:1], False))
            if "ring" in fname:
                return mat(state, wires, use_dagger=True) if use_dagger else mat(state, wires)
            offset = 1 if batched else 0
            return mat(state, [w + offset for w in wires])
        if fname.endswith("eigvals"):
            return apply_diagonal_unitary(state, mat(params), wires, use_dagger)
        # a matrix built from parameters goes straight to the kernel
        mat = mat(params, len(wires)) if name == "multirz" else mat(params)
        return apply_unitary_bmm(state, mat, wires, use_dagger)
    if isinstance(mat, QTensor) and not mat.requires_grad and mat.ndim == 2:
        # a fixed matrix: on the core, its cheapest kernel form; elsewhere, the batched product
        if not on_core:
            return apply_unitary_bmm(state, _double_fixed_matrix(name, mat, state), wires, use_dagger)
        if mat.shape[0] >= 2:
            m = None
            if int(state.data.dtype) == _DOUBLE and int(mat.data.dtype) != _DOUBLE:
                m = _double_constant(name)
            if m is None:
                m = mat.to_numpy()
            fn, op, gate_wires, controls = _fixed_operator(m, tuple(wires), state)
            return to_tensor(fn(state.data, op, gate_wires, controls, bool(use_dagger)))
    return apply_unitary_bmm(state, mat, wires, use_dagger)


_double_matrices = {}


def _double_fixed_matrix(name, mat, state):
    """On a complex128 state of another backend, the double-precision constant of the fixed gate
    `name` in place of its single-precision matrix (as the core road does); else `mat` itself. The
    state may be a raw torch tensor (states set by `set_states`), whose dtype is torch's own."""
    if not may_be_z_dtype(state.dtype) or mat.dtype == kcomplex128:
        return mat
    key = (name, str(state.device))
    hit = _double_matrices.get(key)
    if hit is None:
        m = _double_constant(name)
        if m is None:
            return mat
        with _cache_scope():
            hit = _double_matrices[key] = QTensor(m, device=state.device, dtype=kcomplex128)
    return hit


def expand_matrix(matrix, wires, wire_order):
    """`matrix` on `wires` laid out over all of `wire_order` (first wire most significant);
    a leading batch axis is kept. Differentiable in the matrix."""
    wires, wire_order = _wire_list(wires), _wire_list(wire_order)
    pos = [wire_order.index(w) for w in wires]
    m = len(wire_order)
    if pos == list(range(m)):
        # laid out over its own wires in their order the matrix is itself; the road below applies it
        # to all 2^m basis states (a batched matrix copied once per basis state), a cost that grows as
        # 2^(3m) and ran out of memory for a gate of some ten wires
        return matrix
    D = 2 ** m
    batched = matrix.ndim == 3
    B = matrix.shape[0] if batched else 1
    basis = np.tile(np.eye(D), (B, 1)).reshape([B * D] + [2] * m)
    states = QTensor(basis, device=matrix.device, dtype=matrix.dtype)
    if batched:
        K = matrix.shape[-1]
        mat = tensor.reshape(tensor.broadcast_to(tensor.unsqueeze(matrix, 1), [B, D, K, K]), [B * D, K, K])
    else:
        mat = matrix
    cols = apply_unitary_bmm(states, mat, pos)  # row c: column c of the result
    cols = tensor.reshape(cols, [B, D, D])
    full = global_backend.transpose(cols, [0, 2, 1])
    return full if batched else tensor.reshape(full, [D, D])


def all_wires(wire_lists):
    """The wires of all lists, each once, in the order of first appearance."""
    out = []
    for ws in wire_lists:
        for w in _wire_list(ws):
            if w not in out:
                out.append(w)
    return out


def get_prod_mat(ops):
    """The matrix of the gate objects `ops` applied in list order (the first one acts first),
    over the wires `all_wires` gives for their wire lists."""
    order = all_wires([op.wires for op in ops])
    total = None
    for op in ops:
        e = expand_matrix(op.matrix, op.wires, order)
        total = e if total is None else tensor.matmul(e, total)
    return total


def probs(states, num_wires, wires):
    """Probabilities of the basis states of `wires` (first listed wire most significant): a real
    tensor [batch, 2^len(wires)]."""
    wires = _wire_list(wires)
    p = tensor.abs(states)
    p = p * p
    rest = [w for w in range(num_wires) if w not in wires]
    p = global_backend.permute(p, [0] + [w + 1 for w in wires + rest])
    p = tensor.reshape(p, [states.shape[0], 2 ** len(wires), -1])
    return tensor.sums(p, dim=-1)


def _get_batch_size(state, shape, size):
    """The batch size of `state`, or None when it is one unbatched state: `shape` is the shape of one
    state (one axis of 2 per wire) and `size` its number of amplitudes. A state that is neither one
    state of that shape nor a batch of them raises ValueError."""
    got = list(state.shape)
    shape = [int(d) for d in shape]
    if got == shape:
        return None
    if len(got) == len(shape) + 1 and got[1:] == shape:
        return got[0]
    raise ValueError(f"a state of shape {got} is neither one state of shape {shape} ({size} amplitudes) "
                     "nor a batch of them")


# ---- op records and circuit text ------------------------------------------------------------------
def _own_lists(value):
    """`value` with every list in it (nested lists too) a new list."""
    return [_own_lists(v) for v in value] if type(value) is list else value


def save_op_history(op_history, name, wires, params, use_dagger, q_machine, hyper_parameters):
    """Appends the op record of one applied gate to `op_history`.

    The record keeps its own lists of wires and hyper-parameters, and its own copy of a matrix
    hyper-parameter, as the call found them: a caller that reuses and rewrites its wire list, control
    values or matrix after the call must not change the record of a gate that was applied before."""
    if hyper_parameters:
        hyper_parameters = {k: v.clone() if k == "matrix" and isinstance(v, QTensor) else _own_lists(v)
                            for k, v in hyper_parameters.items()}
    record = {
        "name": name,
        "wires": _own_lists(wires),
        "params": None if params is None else global_backend._save_op_history_params(params),
        "params_with_autograd": params,
        "use_dagger": use_dagger,
        "hyper_parameters": hyper_parameters,
    }
    op_history.append(record)


def _angle_text(v):
    return repr(float(v))


def _matrix_text(m):
    a = np.asarray(m, dtype=np.complex128).reshape(-1)
    return ",".join(_angle_text(v) for z in a for v in (z.real, z.imag))


def _gate_lines(name, wires, row, hyper_parameters, b):
    """The circuit-text lines of one gate for batch row `b` (`row`: that row's angles or None).

    Gates the text has no statement for are written as statements it has: the CNOT ring as its
    CNOTs, a multi-controlled X with control values 0 with X on those controls around it, and
    gates given by a finished matrix as a "unitary" statement with that matrix."""
    q = ["q[" + str(w) + "]" for w in wires]
    if name == "ring_cnot":
        n = len(wires)
        return ["cnot " + q[k] + "," + q[(k + 1) % n] for k in range(n)]
    if name == "multicontrolledx":
        values = list((hyper_parameters or {}).get("control_values") or [1] * (len(wires) - 1))
        flips = ["paulix " + q[k] for k, v in enumerate(values) if int(v) == 0]
        return flips + ["multicontrolledx " + ",".join(q)] + flips
    if name in ("unitary", "multi_control_rz"):
        m = (hyper_parameters or {}).get("matrix")
        if m is None:
            raise ValueError(f"the circuit text of a {name} gate needs its matrix")
        a = m.to_numpy() if isinstance(m, QTensor) else np.asarray(m)
        if a.ndim == 3:
            a = a[b if a.shape[0] > 1 else 0]
        return ["unitary " + ",".join(q) + ",(" + _matrix_text(a) + ")"]
    line = name + " " + ",".join(q)
    if row is not None:
        line += ",(" + ",".join(_angle_text(v) for v in row) + ")"
    return [line]


def create_op_haldenir(haldenir_str_list, name, wires, params, use_dagger, hyper_parameters=None):
    """Appends the gate's lines to every batch row's circuit text (that row's angles for batched
    parameters); a daggered gate is written inside a DAGGER block. Every line is a statement the
    circuit-text reader parses, with the meaning the gate has here."""
    wires = _wire_list(wires)
    rows = None
    if params is not None:
        values = np.asarray(params.to_numpy() if isinstance(params, QTensor) else params, dtype=np.float64)
        rows = values.reshape(values.shape[0], -1) if values.ndim >= 2 else values.reshape(1, -1)
    for b in range(len(haldenir_str_list)):
        row = None if rows is None else rows[b if rows.shape[0] > 1 else 0]
        lines = _gate_lines(name, wires, row, hyper_parameters, b)
        if use_dagger:
            lines = ["DAGGER"] + lines + ["ENDDAGGER"]
        haldenir_str_list[b] = haldenir_str_list[b] + "\n".join(lines) + "\n"


def qgate_op_creator(op_class, has_params, trainable, init_params, wires, dtype, use_dagger, **hyper_parameters):
    """A gate object of `op_class` from the fields of an op record."""
    return op_class(has_params=has_params, trainable=trainable, init_params=init_params, wires=wires,
                    dtype=dtype, use_dagger=use_dagger, **hyper_parameters)


def op_history_to_list(records, op_class_dict, gates_only=False, use_params=True, live_for=None):
    """The gate objects rebuilt from op records, one per record in record order; each applies its
    recorded gate with its recorded parameters when called with the keyword `q_machine`. With
    `gates_only` the records that name no gate of the table (the measurement's observable and
    boundary records) are left out. With `live_for` (the name of the measurement replaying them) a
    gate whose caller's angles require gradients, while gradients are recorded, applies the caller's
    own tensor (`replay_angles`), so that the measured value's gradient reaches them."""
    modules = []
    for rec in records:
        if gates_only and rec["name"] not in op_class_dict:
            continue
        cls = op_class_dict[rec["name"]]
        params = rec.get("params") if use_params else None
        if live_for is not None and params is not None:
            params = replay_angles(rec, params, live_for)
        hyper = dict(rec.get("hyper_parameters") or {})
        modules.append(qgate_op_creator(cls, params is not None, False, params, rec["wires"], None,
                                        rec.get("use_dagger", False), **hyper))
    return modules


def construct_modules_from_ops(op_history, op_class_dict, measure_name_dict, live_for=None):
    """(gate modules rebuilt from the gate records, the measurement records), both in history order.
    `live_for`: the measurement that replays the modules, which then carry the caller's angles that
    require gradients (`op_history_to_list`)."""
    gates = [rec for rec in op_history if rec["name"] in op_class_dict]
    measures = [rec for rec in op_history if rec["name"] in measure_name_dict and rec["name"] not in op_class_dict]
    return op_history_to_list(gates, op_class_dict, live_for=live_for), measures


def _host_values(t):
    """The values of an angle tensor (a package tensor, or a torch tensor bare or wrapped) as a NumPy
    array on the host."""
    d = t.data if isinstance(t, QTensor) else t
    if type(d) is _CoreTensor:
        return np.asarray(t.to_numpy())
    return d.detach().cpu().numpy()


def _records_gradient(t):
    """Whether the angle tensor `t` takes part in gradients now: it requires them and its backend's
    gradient recording is on (the native core's for a package tensor, torch's for a torch tensor)."""
    d = t.data if isinstance(t, QTensor) else t
    if type(d) is _CoreTensor:
        return bool(d.requires_grad) and bool(_core.tavlo.is_grad_enabled())
    torch = sys.modules.get("torch")
    if torch is None or not isinstance(d, torch.Tensor):
        return False
    return bool(d.requires_grad) and torch.is_grad_enabled()


def replay_angles(rec, params, owner):
    """The angles a measurement's replay of the gate record `rec` applies: the caller's own tensor
    (`params_with_autograd`) when it takes part in gradients, else the record's detached copy `params`
    (then the value alone is needed). The record itself is left as it is. The caller's tensor must
    still hold the recorded values: one changed in place since would be measured at values the run did
    not have, so it is refused with ValueError naming `owner`."""
    live = rec.get("params_with_autograd")
    if live is None or live is params or not _records_gradient(live):
        return params
    recorded, now = _host_values(params), _host_values(live)
    if recorded.shape != now.shape or not np.array_equal(recorded, now, equal_nan=True):
        raise ValueError(f"{owner}: the angles of the recorded gate {rec['name']} were changed after the "
                         "record-only run recorded it, so its replay cannot take their gradient; measure the "
                         "run before changing them, or measure it under no_grad")
    return live


def get_obs_eigvals(observables, wires):
    """The eigenvalues of `observables` taken together on `wires` (observable i on wires[i]; a wire
    without an observable counts as identity), one per basis state in the column order of `probs`
    (first wire most significant): a real tensor [2^len(wires)]. Coefficients are not included."""
    from pytavlo.qnn.vqc.common.vantorel.utils import observable_eigvals

    observables, wires = list(observables), list(wires)
    total = np.ones(1)
    for i in range(len(wires)):
        ev = np.asarray(observable_eigvals(observables[i]), dtype=np.float64) if i < len(observables) else np.ones(2)
        total = np.kron(total, ev)
    return to_tensor(total)


def cov_matrix(probs, observables, wires=None, diag_approx=False):
    """The k x k covariance matrix Cov(O_a, O_b) = <O_a O_b> - <O_a><O_b> of k observables that are
    diagonal in the measured basis, from the basis probabilities `probs` ([1, 2^n] or [2^n]) over
    `wires` (first wire most significant). With `diag_approx` only the variances are kept."""
    from pytavlo.qnn.vqc.common.vantorel.utils import observable_eigvals

    wires = list(range(int(np.log2(probs.shape[-1])))) if wires is None else list(wires)
    p = np.asarray(probs.to_numpy(), dtype=np.float64).reshape(-1)
    n = len(wires)
    if p.size != 2 ** n:
        raise ValueError(f"{p.size} probabilities for {n} wires")
    index = np.arange(2 ** n)
    values = []
    for ob in observables:
        ob_wires = _wire_list(ob.wires)
        eig = np.asarray(observable_eigvals(ob).to_numpy() if hasattr(observable_eigvals(ob), "to_numpy")
                         else observable_eigvals(ob), dtype=np.float64).reshape(-1)
        sub = np.zeros_like(index)
        for w in ob_wires:
            sub = (sub << 1) | ((index >> (n - 1 - wires.index(w))) & 1)
        values.append(eig[sub])
    e = np.stack(values) if values else np.zeros((0, p.size))
    mean = core_product(e, p.reshape(-1, 1)).reshape(-1)
    second = core_product(e * p, e.T)
    cov = second - np.outer(mean, mean)
    if diag_approx:
        cov = np.diag(np.diagonal(cov))
    return QTensor(cov, device=probs.device, dtype=probs.dtype)
