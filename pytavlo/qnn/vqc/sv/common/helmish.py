"""Adjoint differentiation of a circuit module: one record-only run, one measurement replay (the
gate records applied by the core's kernels), and one backward sweep over the records (in the core,
`tavlo.adjoint_jacobian`) when the autograd engine asks for the gradients.

The method follows the adjoint scheme for gradients in classical simulations of variational
quantum algorithms: with the final state psi, the ops are un-applied one by one from the last from
the ket and from a bra, and each differentiated op contributes 2 Re <bra | dU ket> to its column.
Training needs only the vector-Jacobian product, so backward sweeps the one bra
sum_o g_o O_o psi per row (g the output gradient): a step costs a forward and one backward sweep
whatever the number of outputs. The Jacobian itself (one bra c_j P_j psi per output) is computed
when it is asked for: `helmish_calc`, or the layer's `jac` after a forward.

Derivatives: one-parameter rotations in closed form; every other parametrised gate (controlled
rotations, two-qubit rotations, U2, U3, Rot, excitations, ...) from its own matrix builder by the
exact two-point rule of its angle frequency, one derivative per trained parameter.
"""
import math
import sys
from collections import Counter  # noqa: F401
from typing import List, Tuple  # noqa: F401

import numpy as np

from pytavlo import _core, tensor  # noqa: F401
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.dtype import complex_dtype_to_float_dtype, kcomplex64, kcomplex128, kfloat32, kfloat64  # noqa: F401
from pytavlo.native.autograd import Function
from pytavlo.native.autograd._quantum_ops import QuantumStateOps as _QuantumStateOps
from pytavlo.native.autograd.function import FunctionCtx
from pytavlo.nn import Module
from pytavlo.nn.module import check_module_backend
from pytavlo.qnn.vqc.common import _gate_registry
from pytavlo.qnn.vqc.common.vantorel.orvalith import form_observables, measured_form, output_version
from pytavlo.qnn.vqc.common.vantorel.utils import load_measure_obs
from pytavlo.qnn.vqc.common.silbane import operation_derivative
from pytavlo.qnn.vqc.common.tymbrel import double_mat_dict
from pytavlo.qnn.vqc.common.utils import apply_gate_operation_impl
from pytavlo.qnn.vqc.sv.native.brelvic import op_history_to_list
from pytavlo.qnn.vqc.sv.native.corvane import (  # noqa: F401
    Corvane, _overrides, begin_record_run, end_record_run, record_operators, record_tape, run_length,
    take_record_tape,
)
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
_wrap_tensor = tavlo_ad._wrap_tensor
# the native backend's adjoint-layer forward: it calls `qadjoint_forward_v2` of this module
_NATIVE_QADJOINT_FORWARD = _QuantumStateOps.qadjoint_forward
_MODULE_CALL = Module.__call__


def _wire_list(wires):
    if wires is None:
        return None
    if isinstance(wires, (int, np.integer)):
        return [int(wires)]
    return list(map(int, wires))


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
    """The number of measured terms in `observables` and, per term, the index of its entry.

    :param observables: a list of parsed measurement records, dicts whose "wires" holds one entry
        per term
    :return: (total number of terms, list of entry indices, one per term)
    """
    n_obs, idx = 0, []
    for i, entry in enumerate(observables):
        n = len(entry["wires"])
        n_obs += n
        idx.extend([i] * n)
    return n_obs, idx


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
    if t.size == 1:
        return _one_rotation(kind, float(t[0]), dagger)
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


def _one_rotation(kind, t, dagger):
    """`_rotation_and_derivative` of one angle (already negated for a dagger), without array passes."""
    c, s = math.cos(t / 2), math.sin(t / 2)
    if kind == "x":
        m, d = [c, -1j * s, -1j * s, c], [-s / 2, -0.5j * c, -0.5j * c, -s / 2]
    elif kind == "y":
        m, d = [c, -s, s, c], [-s / 2, -c / 2, c / 2, -s / 2]
    elif kind == "z":
        e = complex(c, -s)
        m, d = [e, 0, 0, e.conjugate()], [-0.5j * e, 0, 0, 0.5j * e.conjugate()]
    else:
        e = complex(math.cos(t), math.sin(t))
        m, d = [1, 0, 0, e], [0, 0, 0, 1j * e]
    m = np.array(m, dtype=np.complex128).reshape(1, 2, 2)
    d = np.array(d, dtype=np.complex128).reshape(1, 2, 2)
    return m, (-d if dagger else d)


_fixed_spec_cache = {}

# The angle frequencies of the parametrised gates, one per parameter: every entry of the gate's matrix
# is A cos(f θ) + B sin(f θ) + C in each of its angles θ, so dU/dθ = f (U(θ + s) - U(θ - s)) / 2 with
# s = π / (2 f), exact up to rounding and built from the gate's own matrix builder.
_ANGLE_FREQUENCIES = _gate_registry.angle_frequencies()


def _builder_matrix(name, angles, n_wires):
    """The gate's matrices [rows, 2^k, 2^k] (complex128) for the angles [rows, n_params] (float64)."""
    builder = double_mat_dict(name)
    p = QTensor(np.ascontiguousarray(angles, dtype=np.float64), dtype=kfloat64)
    m = builder(p, n_wires) if name == "multirz" else builder(p)
    m = np.asarray(m.to_numpy(), dtype=np.complex128)
    return m.reshape(angles.shape[0], m.shape[-1], m.shape[-1])


def _core_matrix(a, state_dtype):
    dt = np.complex64 if state_dtype == kcomplex64 else np.complex128
    a = a[0] if a.ndim == 3 and a.shape[0] == 1 else a
    return CoreTensor(np.ascontiguousarray(a, dtype=dt), None, -1)


def _angles(params):
    angles = np.asarray(params.to_numpy(), dtype=np.float64)
    return angles.reshape(-1, angles.shape[-1]) if angles.ndim else angles.reshape(1, 1)


def _builder_derivatives(name, angles, n_wires, dagger, differentiated):
    """dU/dθ_i [rows, 2^k, 2^k] (complex128) of a parametrised gate for every parameter position i of
    `differentiated`, by the frequency rule above, from the gate's matrix builder."""
    out = []
    for i in differentiated:
        f = _ANGLE_FREQUENCIES[name][i]
        shift = np.zeros_like(angles)
        shift[:, i] = np.pi / (2 * f)
        d = f * (_builder_matrix(name, angles + shift, n_wires) - _builder_matrix(name, angles - shift, n_wires)) / 2
        out.append(np.conj(np.swapaxes(d, -1, -2)) if dagger else d)  # d/dθ of U(θ)† is (dU/dθ)†
    return out


def _record_kind(rec):
    """"rotation", "builder" or None: how the matrix of a parametrised record is built here."""
    params = rec.get("params")
    if params is None or rec.get("hyper_parameters"):
        return None
    name = rec["name"]
    k = int(params.shape[-1]) if params.ndim else 1
    if name in _ROTATION_KINDS and k == 1:
        return "rotation"
    if name in _ANGLE_FREQUENCIES:
        if k != len(_ANGLE_FREQUENCIES[name]):
            raise ValueError(f"the gate {name!r} takes {len(_ANGLE_FREQUENCIES[name])} parameter(s), its "
                             f"record holds {k}")
        return "builder"
    return None


_REAL_OF = {kcomplex64: kfloat32, kcomplex128: kfloat64}


def _build_record_operator(rec, state, table):
    name, dagger = rec["name"], bool(rec.get("use_dagger", False))
    params = rec.get("params")
    rotation = _ROTATION_KINDS.get(name)
    if rotation is not None and type(params) is QTensor and not rec.get("hyper_parameters"):
        # a rotation of one angle per row ([rows, 1]) in the precision of the state: its matrix and
        # angle derivative built by the core (the sweep needs the derivative when the angle is trained)
        pd = params.data
        if type(pd) is CoreTensor and pd.ndim == 2 and pd.shape[1] == 1 and pd.dtype == _REAL_OF.get(state.data.dtype):
            m, d = tavlo_core._rotation_sweep_operator(pd, rotation, dagger)
            return m, False, _wire_list(rec["wires"]), [], d
    wires = _wire_list(rec["wires"])
    hyper = rec.get("hyper_parameters") or {}
    kind = _record_kind(rec)
    if kind == "rotation":  # angles of another form or precision, built in NumPy
        m, d = _rotation_and_derivative(_ROTATION_KINDS[name], params.to_numpy(), dagger)
        return _core_matrix(m, state.dtype), False, wires, [], _core_matrix(d, state.dtype)
    if kind == "builder":
        m = _builder_matrix(name, _angles(params), len(wires))
        if dagger:
            m = np.conj(np.swapaxes(m, -1, -2))
        return _core_matrix(m, state.dtype), False, wires, []
    if params is None and "matrix" in hyper:
        # a gate recorded with its own matrix (unitary, multi_control_rz): the matrix as applied
        m = hyper["matrix"]
        m = m if isinstance(m, QTensor) else QTensor(np.asarray(m))
        if m.dtype != state.dtype:
            m = m.astype(state.dtype)
        if dagger:
            m = adjoint(m)
        return m.data, False, wires, []
    if params is None and not hyper:
        # fixed gates without hyper-parameters are the same matrix every time: analysed once
        key = (name, tuple(wires), dagger, state.dtype)
        hit = _fixed_spec_cache.get(key)
        if hit is None:
            hit = _sweep_op(op_history_to_list([rec], table, True)[0], state)
            if len(_fixed_spec_cache) > 4096:
                _fixed_spec_cache.clear()
            _fixed_spec_cache[key] = hit
        return hit
    return _sweep_op(op_history_to_list([rec], table, True)[0], state)


_operator_cache = record_operators


def record_operator(qm, rec, state, table, cache=None):
    """(matrix, diag, wires, controls) of a gate record in the state's dtype, built once per record
    of the machine's current run."""
    if cache is None:
        cache = _operator_cache(qm, state.dtype)
    hit = cache.get(id(rec))
    if hit is None:
        hit = _build_record_operator(rec, state, table)
        cache[id(rec)] = hit
    return hit


def _replay_taped(d, data):
    """`replay_records` of the usual case, read from a native machine's dict `d`: no records waiting,
    every record of the run on the tape of its history in the state's dtype (`record_tape`), and the
    state's core tensor `data` outside the graph; None in any other case."""
    history, forms = d["op_history"], d.get("_record_operators")
    n = run_length(d)
    if (forms is None or forms[0] is not history or d.get("_history_pending") is not None
            or type(data) is not CoreTensor or not n):
        return None
    # the state's form read once: of the machine's form (else -1), outside the graph (4: it requires
    # grad), of the tape's dtype (1: complex128)
    flags = _STATE_FORM(data, d["num_wires"], None)
    if (flags < 0 or flags & 4 or forms[1] is not (kcomplex128 if flags & 1 else kcomplex64)
            or len(forms[3]) != n):
        return None
    copy = tavlo_ad.clone(data, 0)
    tavlo_core._adjoint_replay_(copy, forms[3])
    return _wrap_tensor(QTensor, copy)


def replay_records(qm, state):
    """The state after the gate records of the machine's run, applied in record order to a copy of
    `state` by one core call (the replay of an adjoint-mode measurement)."""
    if type(qm) is Corvane and type(state) is QTensor:
        out = _replay_taped(qm.__dict__, state.data)
        if out is not None:
            return out
    history = qm.op_history
    st = state if type(state) is QTensor else to_tensor(state)
    tape = record_tape(qm, _state_dtype(qm, st))
    # each tape entry stands for one gate record: a tape as long as the history holds every record;
    # then every gate of the run is on the machine's tape, in record order
    taped = len(tape)
    table = None if taped == len(history) else global_backend.op_class_dict()
    whole = taped and (table is None or taped == sum([rec.get("name") in table for rec in history]))
    data = st.data
    if whole and type(data) is CoreTensor and not data.requires_grad:
        # a state outside the graph (the record-only run's): copied and replayed without recording
        copy = tavlo_ad.clone(data, 0)
        tavlo_core._adjoint_replay_(copy, tape)
        return to_tensor(copy)
    if table is None:
        table = global_backend.op_class_dict()
    with no_grad():
        out = st.clone()
        if whole:
            tavlo_core._adjoint_replay_(out.data, tape)
            return out
        cache = _operator_cache(qm, out.dtype)
        ops = []
        for rec in qm.op_history:
            hit = cache.get(id(rec))
            if hit is None:
                if rec.get("name") not in table:
                    continue
                hit = cache[id(rec)] = _build_record_operator(rec, out, table)
            ops.append((hit[0], hit[1], hit[2], hit[3], False, None, -1))
        tavlo_core._adjoint_replay_(out.data, ops)
    return out


def _record_spec(qm, rec, state, table, columns, cache=None):
    """(matrix, diag, wires, controls, dagger, derivs, columns) of a gate record for the core sweep.
    `columns` holds the Jacobian column of each parameter of the record (None for a parameter that
    is not differentiated)."""
    hit = record_operator(qm, rec, state, table, cache)
    matrix, diag, wires, controls = hit[:4]
    if not columns or columns[0] is None and len(columns) == 1:
        return matrix, diag, wires, controls, False, [], []
    if len(hit) == 5:  # a rotation, its derivative built beside its matrix
        return matrix, diag, wires, controls, False, [hit[4]], columns
    diff = [i for i, c in enumerate(columns) if c is not None]
    if not diff:
        return matrix, diag, wires, controls, False, [], []
    name, dagger = rec["name"], bool(rec.get("use_dagger", False))
    kind = _record_kind(rec)
    if kind == "builder":
        derivs = _builder_derivatives(name, _angles(rec["params"]), len(wires), dagger, diff)
    else:
        raise NotImplementedError(f"the adjoint layer cannot differentiate the gate {name!r}: use a gate "
                                  "among " + ", ".join(sorted(_ANGLE_FREQUENCIES)) + ", or backpropagation")
    return (matrix, diag, wires, controls, False, [_core_matrix(d, state.dtype) for d in derivs],
            [columns[i] for i in diff])


_MEASURE_RECORDS = ("measure_term", "measure_output_end")


def _split_records(op_history, table):
    """(gate records in record order, index of the first measurement record or None, the first gate
    record after a measurement or None)."""
    gates, first = [], None
    for i, rec in enumerate(op_history):
        name = rec.get("name")
        if name in _MEASURE_RECORDS:
            if first is None:
                first = i
        elif name in table:
            if first is not None:
                return gates, first, rec
            gates.append(rec)
    return gates, first, None


def _refuse_late_gate(rec):
    raise ValueError(f"the adjoint layer measures every output on the final state, but the gate "
                     f"{rec['name']!r} on wires {_wire_list(rec.get('wires'))} comes after a measurement: "
                     "apply all gates before the first measurement, or use backpropagation")


def _record_columns(ops):
    """The Jacobian column of each parameter of each record (None where the parameter is not
    differentiated), numbered in record order, and the column count."""
    columns, n = [], 0
    for rec in ops:
        params = rec.get("params")
        if params is None:
            columns.append(None)
            continue
        live = rec.get("params_with_autograd", params)
        pd = params.data  # the backend's tensor: its shape without the wrapper's properties
        k = int(pd.shape[-1]) if pd.ndim else 1
        if live is not None and live.data.requires_grad:
            columns.append(list(range(n, n + k)))
            n += k
        else:
            columns.append([None] * k)
    return columns, n


_PAULI_OPS = {}


def _pauli_operator(letter, dtype):
    key = (letter, dtype)
    hit = _PAULI_OPS.get(key)
    if hit is None:
        dt = np.complex64 if dtype == kcomplex64 else np.complex128
        if letter == "Z":
            hit = (True, QTensor(np.array([1, -1], dtype=dt), dtype=dtype).data)
        elif letter == "X":
            hit = (False, QTensor(np.array([[0, 1], [1, 0]], dtype=dt), dtype=dtype).data)
        else:
            hit = (False, QTensor(np.array([[0, -1j], [1j, 0]], dtype=dt), dtype=dtype).data)
        _PAULI_OPS[key] = hit
    return hit


def _term_state(ket, wires, letters, table):
    """P ket for one Pauli term (letters "X", "Y", "Z", "I", or any gate name of the table)."""
    s = ket.data
    for wire, name in zip(wires, letters, strict=False):
        if name == "I":
            continue
        if name in ("X", "Y", "Z"):
            diag, op = _pauli_operator(name, ket.dtype)
            s = (tavlo_core.qapply_diag if diag else tavlo_core.qapply)(s, op, [int(wire)], [], False)
        else:
            s = apply_operation(to_tensor(s), table[name](wires=[wire], dtype=ket.dtype)).data
    return s


_CoreTensor = _core.Tensor


_PAULI_LETTERS = frozenset(("X", "Y", "Z", "I"))


def _pauli_terms(observables):
    """(letters, wires, coefficients, outputs) of every term when all are Pauli words, else None."""
    letters, wires, coeffs, outputs = [], [], [], []
    for o, entry in enumerate(observables):
        for w, ls, c in zip(entry["wires"], entry["observables"], entry["coefficient"], strict=False):
            ls = [ls] if isinstance(ls, str) else list(ls)
            w = [w] if isinstance(w, (int, np.integer)) else list(w)
            if len(ls) != len(w) or not _PAULI_LETTERS.issuperset(ls):
                return None
            letters.append(ls)
            wires.append([int(v) for v in w])
            coeffs.append(float(c))
            outputs.append(o)
    return letters, wires, coeffs, outputs


def _output_bras(ket, observables, table, weights=None, paulis=None):
    """The bras of the sweep. Without `weights`: one per output, the coefficient-weighted sum of its
    terms' states (an output without terms gets a zero bra). With `weights` ([batch, n_out], the
    output gradient): the single bra sum_o weights[:, o] O_o ket of the vector-Jacobian product.
    `paulis` is `_pauli_terms(observables)` when the caller has it."""
    if paulis is None:
        paulis = _pauli_terms(observables)
    if type(weights) is _CoreTensor and (paulis is None or type(ket.data) is not _CoreTensor):
        weights = np.asarray(to_tensor(weights).to_numpy(), dtype=np.float64)
    if paulis is not None and type(ket.data) is _CoreTensor:
        letters, wires, coeffs, outputs = paulis
        if weights is None:  # one bra per output: the weights pick the output
            eye = np.eye(len(observables))
            return [tavlo_core._pauli_weighted_sum(ket.data, letters, wires, coeffs, outputs,
                                                   QTensor(np.broadcast_to(eye[o], (ket.shape[0], len(observables)))
                                                           .copy()).data)
                    for o in range(len(observables))]
        if type(weights) is not _CoreTensor:  # the core takes real weights of any precision, read as double
            weights = _CoreTensor(np.ascontiguousarray(weights, dtype=np.float64), None, -1)
        return [tavlo_core._pauli_weighted_sum(ket.data, letters, wires, coeffs, outputs, weights)]
    if weights is None:
        bras = []
        for entry in observables:
            bra = None
            for wires, letters, coeff in zip(entry["wires"], entry["observables"], entry["coefficient"], strict=False):
                term = to_tensor(_term_state(ket, wires, letters, table)) * coeff
                bra = term if bra is None else bra + term
            bras.append((bra if bra is not None else ket * 0.0).data)
        return bras
    cdt = np.complex64 if ket.dtype == kcomplex64 else np.complex128
    same_rows = bool(np.all(weights == weights[:1]))
    total = None
    for o, entry in enumerate(observables):
        if not np.any(weights[:, o]):
            continue
        for wires, letters, coeff in zip(entry["wires"], entry["observables"], entry["coefficient"], strict=False):
            term = to_tensor(_term_state(ket, wires, letters, table))
            if same_rows:  # one number for every row
                term = term * float(coeff * weights[0, o])
            else:
                scale = (coeff * weights[:, o]).reshape([-1] + [1] * (ket.ndim - 1)).astype(cdt)
                term = term * QTensor(scale, dtype=ket.dtype)
            total = term if total is None else total + term
    return [(total if total is not None else ket * 0.0).data]


class AdjointPlan:
    """What the sweep of one adjoint forward needs: the measured state, the observables and the
    recorded gates as core sweep entries (built once from the records), and the column count; `sums`
    the measurement's prepared Pauli sums of the same terms (`_pauli_sums`), when it has them, which the
    core's node and vector-Jacobian product take for the term lists of `pauli_terms()`."""

    __slots__ = ("ket", "observables", "sweep", "n_cols", "table", "paulis", "sums")

    def __init__(self, ket, observables, sweep, n_cols, table, paulis=None, sums=None):
        self.ket, self.observables, self.sweep, self.n_cols, self.table = ket, observables, sweep, n_cols, table
        self.paulis = paulis  # `_pauli_terms(observables)`, when known
        self.sums = sums

    def __getstate__(self):
        # the core's prepared sums are neither pickled nor copied: a copy takes the term lists of
        # `pauli_terms()` instead, which give the same bits
        state = {k: getattr(self, k) for k in self.__slots__}
        state["sums"] = None
        return state

    def __setstate__(self, state):
        for k in self.__slots__:
            setattr(self, k, state.get(k))

    def pauli_terms(self):
        """`_pauli_terms(observables)`, found once per plan (None when a term is not a Pauli word)."""
        paulis = self.paulis
        if paulis is None:
            paulis = self.paulis = _pauli_terms(self.observables) or False
        return paulis or None

    def jacobian(self):
        """The Jacobian [batch, n_out, n_cols], one bra per output."""
        with no_grad():
            bras = _output_bras(self.ket, self.observables, self.table, paulis=self.pauli_terms())
            return to_tensor(tavlo_core.adjoint_jacobian(self.ket.data, bras, self.sweep, self.n_cols))

    def vjp(self, g, core=False):
        """The per-sample gradients [batch, n_cols] for the output gradient g [batch, n_out] (an array,
        or a real core tensor): one bra, one sweep, whatever the number of outputs. With `core`, the
        core's tensor [batch, 1, n_cols]."""
        with no_grad():
            bras = _output_bras(self.ket, self.observables, self.table, weights=g, paulis=self.pauli_terms())
            out = tavlo_core.adjoint_jacobian(self.ket.data, bras, self.sweep, self.n_cols)
        return out if core else np.asarray(to_tensor(out).to_numpy())[:, 0, :]


def _dtype_of(t):
    """`t.dtype`, read from the core tensor a QTensor holds (the property maps it through the backend,
    which costs several times the read)."""
    d = t.data
    return d.dtype if type(d) is CoreTensor else t.dtype


_STATE_FORM = _core.tavlo._tape_angles_form  # (state, wires, None): -1, or the form flags (1: complex128)
_PLAN_FITS = _core.tavlo._plan_fits


def _state_dtype(qm, ket):
    """The dtype of the measured state `ket` as the machine's tables of its run are keyed: the
    package's own complex dtype object for a CPU state of the native machine's form, which the tables
    compare by identity (the core tensor's dtype is a new object at every read, and comparing it costs
    several times the rest of a look-up), else `_dtype_of(ket)`."""
    d = ket.data
    if type(d) is CoreTensor and type(qm) is Corvane:
        dtype = _native_state_dtype(d, qm.__dict__)
        if dtype is not None:
            return dtype
    return _dtype_of(ket)


def _native_state_dtype(data, fields):
    """`_state_dtype` of a native machine (its dict `fields`) and a core tensor `data`, or None where
    the state is not of the machine's form (`_state_dtype` then reads the tensor's dtype)."""
    flags = _STATE_FORM(data, fields["num_wires"], None)
    if flags < 0:
        return None
    return kcomplex128 if flags & 1 else kcomplex64


def adjoint_plan(qm: "Corvane", observables, ops, machine_records=False, paulis=None, tape=None, dtype=None,
                 sums=None):
    """The sweep plan of the records `ops` after a record-only run and its measurement;
    `machine_records` says that `ops` are all the gate records of the machine's run, in order;
    `paulis` is `_pauli_terms(observables)`, `tape` the machine's `record_tape` in the measured
    state's dtype and `dtype` that dtype (`_state_dtype`) when the caller has them; `sums` the
    prepared Pauli sums of `paulis` (`AdjointPlan.sums`)."""
    ket = to_tensor(qm.states_before_measure)
    table = global_backend.op_class_dict()
    assert qm.total_params >= 1, "paramters' number shoud > 0"
    assert qm.total_train_params - 1 >= 0, "trainable_param_number' number shoud >= 0"
    if dtype is None:
        dtype = _state_dtype(qm, ket)
    if tape is None:
        tape = record_tape(qm, dtype)
    if machine_records and len(tape) == len(ops):
        columns = tape.columns
        if columns == qm.total_train_params:
            # every gate of the run is on the machine's tape, in record order, and the tape's columns are
            # the registry's: the plan takes the tape over (later gates go to a new one); nothing computed
            return AdjointPlan(ket, observables, take_record_tape(qm, dtype), columns, table, paulis, sums)
    with no_grad():
        columns, n_cols = _record_columns(ops)
        if n_cols != qm.total_train_params:
            raise RuntimeError(f"the recorded gates carry {n_cols} differentiated parameter(s), the machine "
                               f"registered {qm.total_train_params}")
        cache = _operator_cache(qm, ket.dtype)
        sweep = []
        for rec, cols in zip(ops, columns, strict=False):
            hit = cache.get(id(rec))
            if hit is not None and len(hit) == 5 and cols is not None and cols[0] is not None:
                # a trained rotation whose matrix and derivative the replay built: `_record_spec` of it
                sweep.append((hit[0], hit[1], hit[2], hit[3], False, [hit[4]], cols))
            else:
                sweep.append(_record_spec(qm, rec, ket, table, cols, cache))
    return AdjointPlan(ket, observables, sweep, n_cols, table, paulis, sums)


def _module_sweep(qm, ops, ket):
    """Sweep entries of gate objects (the rebuilt form of the records): one column per parametrised
    op whose number is differentiated, handed out from the last op backwards."""
    param_number = qm.total_params - 1
    trainable_param_number = qm.total_train_params - 1
    trainable_params = qm.train_params_indices
    columns = [None] * len(ops)
    for k in range(len(ops) - 1, -1, -1):
        if ops[k].grad_method is not None:
            if param_number in trainable_params:
                columns[k] = trainable_param_number
                trainable_param_number -= 1
            param_number -= 1
    sweep = []
    for op, col in zip(ops, columns, strict=False):
        matrix, diag, wires, controls = _sweep_op(op, ket)
        derivs = []
        if col is not None:
            d = operation_derivative(op)
            derivs = [(d if d.dtype == ket.dtype else d.astype(ket.dtype)).data]
        sweep.append((matrix, diag, wires, controls, False, derivs, [] if col is None else [col]))
    return sweep


def helmish_calc(qm: "Corvane", num_wires, observables, ops):
    """The adjoint Jacobian [batch, n_out, n_train] of the measured outputs with respect to the
    differentiated parameters (record order: the first recorded one owns column 0). `ops` are the
    gate records of the run, or the gate objects rebuilt from them."""
    if all(isinstance(op, dict) for op in ops):
        jac = adjoint_plan(qm, observables, list(ops)).jacobian()
    else:
        with no_grad():
            ket = to_tensor(qm.states_before_measure)
            assert qm.total_params >= 1, "paramters' number shoud > 0"
            assert qm.total_train_params - 1 >= 0, "trainable_param_number' number shoud >= 0"
            sweep = _module_sweep(qm, ops, ket)
            bras = _output_bras(ket, observables, global_backend.op_class_dict())
            jac = to_tensor(tavlo_core.adjoint_jacobian(ket.data, bras, sweep, qm.total_train_params))
    if jac.shape[1] != len(observables):
        raise RuntimeError(f"adjoint Jacobian has {jac.shape[1]} output column(s) for {len(observables)} observable(s)")
    return jac


def _begin_native_run(qm):
    """A native machine's record-only run begins (`AdjointRunningScope.__enter__` of a `Corvane`):
    returns what `_end_native_run` puts back (the switches as their getters read them, the recorder
    and the measured outputs of a run it is inside of). The getters and setters are written out on the
    machine's plain fields: each method call costs several times a dict access."""
    d = qm.__dict__
    overrides = _overrides
    saved = (d["_just_defined"] and not overrides.not_just_define,
             d["_save_op_history_flag"] and not overrides.not_save_op_history, d["_in_qadjoint"])
    d["_save_op_history_flag"] = d["_just_defined"] = d["_in_qadjoint"] = True
    return saved + (begin_record_run(qm), _begin_measured_outputs(d))


def _end_native_run(qm, saved):
    """The record-only run begun by `_begin_native_run` ends; `saved` is what that returned. Returns
    the outputs its measurements returned, in the order measured."""
    end_record_run(qm, saved[3])
    d = qm.__dict__
    d["_just_defined"], d["_save_op_history_flag"], d["_in_qadjoint"] = saved[0], saved[1], saved[2]
    return _end_measured_outputs(d, saved[4])


def _begin_measured_outputs(fields):
    """The machine (its dict `fields`) keeps the outputs of the measurements of the record-only run
    that begins (`kept_output`) in a new list; returns the list of a run it is inside of, or None."""
    before = fields.get("_measured_outputs")
    fields["_measured_outputs"] = []
    return before


def _end_measured_outputs(fields, before):
    """The run's list of measured outputs, taken off the machine (which keeps no output after its run);
    the list of the run it was inside of (`before`) is back."""
    outputs = fields.pop("_measured_outputs", None)
    if before is not None:
        fields["_measured_outputs"] = before
    return [] if outputs is None else outputs


class AdjointRunningScope:
    """Puts the machine into record-only adjoint mode for one `with` block."""

    def __init__(self, qm) -> None:
        self.old_just_define = True
        self.save_op_history = True
        self.set_in_qadjoint = True
        self.recorder = None
        self.outer_outputs = None
        # the outputs the run's measurements returned, in the order measured (set when the block ends)
        self.outputs = None
        self.qm = qm

    def __enter__(self) -> None:
        qm = self.qm
        if type(qm) is Corvane:
            (self.old_just_define, self.save_op_history, self.set_in_qadjoint, self.recorder,
             self.outer_outputs) = _begin_native_run(qm)
            return
        self.old_just_define = qm.get_just_defined()
        self.save_op_history = qm.get_save_op_history_flag()
        self.set_in_qadjoint = qm.get_in_qadjoint()
        qm.set_save_op_history_flag(True)
        qm.set_just_defined(True)
        qm.set_in_qadjoint(True)
        self.outer_outputs = _begin_measured_outputs(qm.__dict__)

    def __exit__(self, exc_type, exc_value, traceback) -> None:
        qm = self.qm
        if type(qm) is Corvane:
            self.outputs = _end_native_run(qm, (self.old_just_define, self.save_op_history, self.set_in_qadjoint,
                                                self.recorder, self.outer_outputs))
            return
        qm.set_just_defined(self.old_just_define)
        qm.set_save_op_history_flag(self.save_op_history)
        qm.set_in_qadjoint(self.set_in_qadjoint)
        self.outputs = _end_measured_outputs(qm.__dict__, self.outer_outputs)


def adjoint_assign_grad(g, jac, input_or_w):
    """The gradient of one registered tensor from the output gradient g [b, n_out] and its Jacobian
    column [b, n_out, 1]: per sample ([b, 1]) for an input, summed over the batch ([1, 1]) else."""
    out = tavlo_ad.squeeze(tavlo_ad.bmm(tavlo_ad.unsqueeze(g, 1), jac), [1])
    if input_or_w is True:
        return out
    return tavlo_ad.sum(out, [0], True)


class PellanceAdjoint(Module):
    """Trains a circuit module by the adjoint method. The circuit module must be made of
    single-parameter quantum gates, and its machine must be created with kittering="adjoint".

    :param vqc_module: the circuit module (a `Module` holding a `Corvane` made with
        kittering="adjoint"), whose forward takes x and returns its measured outputs
    :param use_morsk: the module is a `CantrevelQVMLayer` wrapping the circuit module, default False
    :param name: a name for the layer, default ""

    Called as `layer(x, ...)` with the circuit module's input (e.g. [batch, n_features]); returns the
    module's output, a real tensor [batch, n_obs] with one column per measured output, whose backward
    takes the gradients of the module's parameters and of inputs that require them from one adjoint
    sweep. The sweep differentiates the measured observables, so with gradients recorded the module
    must return its measurements as they are: the one measurement's output itself, or several
    concatenated or stacked in the order measured; a computation on them (a scale, a shift, a
    function, a reorder, a product with an input) is a ValueError, as is another number of columns
    than it measured (compute on the layer's output instead). With `use_morsk` this holds for the
    module inside the `CantrevelQVMLayer`, whose values stand in for that module's output.
    AssertionError when the machine was not made with kittering="adjoint".
    """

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
        run = global_backend.qadjoint_forward
        if run is _NATIVE_QADJOINT_FORWARD:  # the native backend's, which only calls the function below
            return qadjoint_forward_v2(self, qadjoint_common_forward, x, *args, **kwargs)
        return run(self, qadjoint_common_forward, x, *args, **kwargs)

    def __call__(self, *args, **kwargs):
        # `layer(x)` of this class itself with its own `forward`, a tensor input and the native backend's
        # forward: `Module.__call__` and `forward` written out (the module's backend checked, the input
        # already a tensor); any other call takes them
        if (len(args) == 1 and not kwargs and type(self) is PellanceAdjoint and type(args[0]) is QTensor
                and PellanceAdjoint.forward is _LAYER_FORWARD and "forward" not in self.__dict__
                and global_backend.qadjoint_forward is _NATIVE_QADJOINT_FORWARD):
            check_module_backend(self)
            return _usual_forward(self, args[0])
        return _MODULE_CALL(self, *args, **kwargs)

    @property
    def jac(self):
        """The Jacobian [batch, n_out, n_train] of the last adjoint forward, computed when first read
        (training needs only the sweep of the backward pass)."""
        value = self.__dict__.get("_jac")
        if isinstance(value, AdjointPlan):
            value = value.jacobian()
            self.__dict__["_jac"] = value
        return value

    @jac.setter
    def jac(self, value):
        self.__dict__["_jac"] = value


def _machine_of(layer):
    """The layer's machine `qm`, read from its child modules without the module's attribute lookup."""
    qm = layer.__dict__.get("_modules", {}).get("qm")
    return layer.qm if qm is None else qm


def qadjoint_common_forward(self, x, *args, **kwargs):
    """The output and, with gradient recording on, the sweep plan of the run (an `AdjointPlan`, whose
    `jacobian()` is the Jacobian)."""
    modules = self.__dict__.get("_modules", _NO_MODULES)
    qm = modules.get("qm")
    if qm is None:
        qm = self.qm
    circuit = modules.get("vqc_module")  # the child module, without the module's attribute lookup
    if circuit is None:
        circuit = self.vqc_module
    if _remote_layer(circuit):
        return _remote_forward(qm, circuit, x, args, kwargs)
    if type(qm) is Corvane:  # `AdjointRunningScope`, written out
        saved = _begin_native_run(qm)
        try:
            y = circuit(x, *args, **kwargs)
        finally:
            outputs = _end_native_run(qm, saved)
    else:
        scope = AdjointRunningScope(qm)
        with scope:
            y = circuit(x, *args, **kwargs)
        outputs = scope.outputs
    if not tavlo_core.is_grad_enabled():  # `get_if_grad_enabled`, without its import at every call
        return y
    _refuse_differentiated_start(qm)
    if len(outputs) != 1 or y is not outputs[0][0] or output_version(y) != outputs[0][1]:
        # (the usual module returns its one measurement itself)
        refuse_computed_outputs(y, outputs)
    return y, _run_plan(qm, y)


def _remote_forward(qm, layer, x, args, kwargs):
    """`qadjoint_common_forward` of a layer over the SDK's machines (`use_morsk`): its values stand in
    for its module's output, which the sweep differentiates as the measured outputs; so that output
    (handed over by the layer in `_module_outputs` during the run) is held to the rule of a module's
    own, and the layer's values to its column count."""
    fields = layer.__dict__
    fields["_module_outputs"] = module_outputs = []
    scope = AdjointRunningScope(qm)
    try:
        with scope:
            y = layer(x, *args, **kwargs)
    finally:
        fields.pop("_module_outputs", None)
    if not tavlo_core.is_grad_enabled():
        return y
    _refuse_differentiated_start(qm)
    outputs = scope.outputs
    if module_outputs:
        refuse_computed_outputs(module_outputs[-1], outputs)
    refuse_computed_outputs(y, outputs, True)
    return y, _run_plan(qm, y)


_NO_MODULES = {}


def _refuse_differentiated_start(qm):
    """RuntimeError when the state the run started from requires grad (an amplitude embedding of an
    input that requires grad, `set_states` of such a tensor): the sweep differentiates gate angles, not
    the starting state, whose gradient would be left out. A record-only run leaves the machine's states
    as it started them."""
    st = qm.__dict__.get("_states") if type(qm) is Corvane else qm.states
    d = st.data if type(st) is QTensor else None
    # a core tensor's own flag, read without the tensor's property (which asks the backend)
    if d.requires_grad if type(d) is CoreTensor else getattr(st, "requires_grad", False):
        raise RuntimeError("the adjoint gradient mode takes no gradient of the state the circuit starts from (an "
                           "amplitude embedding or set_states of a tensor that requires grad); embed an input that "
                           "needs no gradient, or differentiate the circuit by backpropagation")


def _remote_layer(circuit):
    """Whether the circuit module is a layer over the SDK's machines (`use_morsk`), whose output is the
    values computed there for its own module's measurement, standing in for them (none exists before
    the module of those layers is imported)."""
    layers = sys.modules.get("pytavlo.qnn.vorp3.cantrevel")
    return layers is not None and isinstance(circuit, layers.CantrevelQVMLayer)


def refuse_computed_outputs(y, outputs, stand_in=False):
    """ValueError unless the module's output `y` is the run's measured `outputs` (pairs of an output and
    the version of its storage when it was measured, `kept_output`) as they are: the one output itself,
    or a tensor without autograd history whose values are bit for bit the outputs concatenated along
    the last axis in the order measured (their concatenation, stacking or reshaping), none of them
    changed in place since. The sweep's rows are the measured observables' derivatives, so any
    computation on the outputs (a scale, a shift, a function, a reorder, a product with an input)
    would get a wrong gradient. With `stand_in` (a layer whose values, computed on the SDK's machines,
    stand in for its module's measurement) only the column count is compared: the values differ by
    the machines' own rounding or shots."""
    advice = ("return the measurements unchanged (one, or several concatenated or stacked in the order "
              "measured) and compute on the layer's output outside the circuit module")
    head = "the adjoint layer differentiates the measured outputs as they are: "
    if not outputs:
        if _integer_values(y):
            # shot samples (`Samples`) are bits drawn from the state, which have no gradient
            raise ValueError("the adjoint layer takes no gradient of shot samples: the circuit module returned "
                             "integer values (a Samples measurement); measure expectations (Orvalith) for the "
                             "adjoint gradient, or take samples outside the adjoint layer")
        raise ValueError(head + "the circuit module measured no Pauli expectation (Orvalith) in its run, the "
                         "only measurement the sweep differentiates (differentiate a Probability by "
                         "backpropagation); " + advice)
    if any(output_version(out) != version for out, version in outputs):
        raise ValueError(head + "the circuit module changed a measured output in place; " + advice)
    if len(outputs) == 1 and y is outputs[0][0]:
        return
    outputs = [out for out, _ in outputs]
    if getattr(y, "requires_grad", False) and not stand_in:
        raise ValueError(head + "the circuit module returned a tensor computed with tensors that require "
                         "gradients (an input, a weight), not its measured outputs; " + advice)
    columns = sum(int(o.shape[-1]) for o in outputs)
    shape = getattr(y, "shape", None)
    if not shape or int(shape[-1]) != columns:
        raise ValueError(head + f"the module measured {columns} output(s) but returned "
                         f"{None if not shape else int(shape[-1])} column(s); " + advice)
    if not stand_in and not _same_bits(y, outputs):
        raise ValueError(head + "the circuit module returned values computed from its measured outputs "
                         "(scaled, shifted, mapped by a function or reordered), whose gradient the adjoint sweep "
                         "does not give; " + advice)


def _integer_values(y):
    """Whether `y` is a tensor of integers (as the bits of shot samples are)."""
    try:
        return _host_values(y).dtype.kind in "iu"
    except (AttributeError, TypeError):
        return False


def _same_bits(y, outputs):
    """Whether `y` holds, bit for bit and in the same dtype, the values of `outputs` concatenated along
    their last axis (row by row, in the order measured)."""
    try:
        parts = [_host_values(o) for o in outputs]
        values = _host_values(y)
    except (AttributeError, TypeError):
        return False
    if any(p.dtype != values.dtype or p.ndim == 0 for p in parts):
        return False
    rows = [p.reshape(-1, p.shape[-1]) for p in parts]
    if any(r.shape[0] != rows[0].shape[0] for r in rows):
        return False
    measured = np.concatenate(rows, axis=-1)
    return measured.size == values.size and measured.tobytes() == np.ascontiguousarray(values).tobytes()


def _host_values(t):
    """The values of the tensor `t` as a NumPy array: read from the core tensor it holds where it holds
    one (a quarter of the time of `to_numpy`), else through `to_numpy`."""
    d = getattr(t, "data", None)
    if type(d) is CoreTensor and d.device == tavlo_core.DEV_CPU:
        return np.asarray(d)
    return np.asarray(t.to_numpy())


def _run_plan(qm, y):
    """The sweep plan of the machine's record-only run measured as `y`."""
    if type(qm) is Corvane:
        plan = _kept_form_plan(qm, y)
        if plan is not None:
            return plan
    # the gate records themselves: the sweep builds each op's matrix from its record (rotations from
    # their angle, fixed gates once per kind) instead of rebuilding gate modules; and the measured
    # observables: those of the measurement's kept form when its records are the run's measurement
    # records (which may still wait, unread: see `Corvane.op_history`), else read back from the records
    hit = measured_form(qm)
    ket = qm.states_before_measure
    dtype = None if ket is None else _state_dtype(qm, ket)
    tape = None if ket is None else record_tape(qm, dtype)
    if hit is not None and tape is not None and hit[0] == len(tape):
        # the machine's tape has one entry per gate record (as the replay relies on), so as many entries
        # as records before the measurement's means those records are the run's gates, and the
        # measurement's are all the others
        start, first_measure, form, ops = hit
        late = None
    else:
        history = qm.op_history
        ops, first_measure, late = _split_records(history, global_backend.op_class_dict())
        form = hit[2] if hit is not None and hit[1] == first_measure else None
    sums = None
    if form is None:
        observables, paulis = load_measure_obs(history, qm.num_wires, return_obs=True), None
    else:
        observables = form_observables(form)
        paulis = form.paulis
        if paulis is None:
            paulis = form.paulis = _pauli_terms(observables)
        if paulis is not None:
            # the core's sums prepared by the measurement from the same parse (`_pauli_sums_at_once`): the
            # terms of `paulis`, in their order, checked and turned into the kernel's tables once per form
            sums = form.call
    d = getattr(y, "data", None)
    columns = d.shape[-1] if type(d) is CoreTensor else y.shape[-1]  # the core's shape: the property costs more
    if len(observables) != columns:
        raise ValueError(f"the adjoint layer differentiates the measured outputs as they are: the module "
                         f"measured {len(observables)} output(s) but returned {columns} column(s)")
    if late is not None:
        _refuse_late_gate(late)
    return adjoint_plan(qm, observables, ops, machine_records=True, paulis=paulis, tape=tape, dtype=dtype, sums=sums)


def _kept_form_plan(qm, y):
    """`_run_plan` of the usual run, written out on the native machine's fields: a run whose gates are
    all on the machine's tape, measured last by a kept form of Pauli sums whose records still wait
    (`measured_form` of them), with the registry's columns those of the tape, gives a plan that takes
    the tape over; None in any other case (the general road then decides, and raises where it must). A plan
    it gives has the form's prepared sums (`sums`), and core tensors for its state and for `y`."""
    d = qm.__dict__
    hit = d.get("_measured_form")
    if hit is None or hit[1] is not None or d.get("_history_pending") is None:
        return None
    start, _, _, form = hit
    history = d["op_history"]
    ket = d["states_before_measure"]
    if run_length(d) != start or type(ket) is not QTensor or type(ket.data) is not CoreTensor:
        return None
    paulis, sums, observables = form.paulis, form.call, form.observables
    if not paulis or sums is None or observables is None:
        return None
    forms = d.get("_record_operators")  # `record_tape`'s table when it is that of this run and dtype
    if forms is None or forms[0] is not history:
        return None
    dtype, tape, n_cols = forms[1], forms[3], d["total_train_params"]
    data = y.data if type(y) is QTensor else None
    # the state of the machine's form in the table's dtype (`_native_state_dtype`), the tape one entry a
    # record with the registry's columns, and the outputs one column an output, read by one core call
    if (d["total_params"] < 1 or n_cols < 1 or type(data) is not CoreTensor
            or (dtype is not kcomplex128 and dtype is not kcomplex64)
            or not _PLAN_FITS(ket.data, d["num_wires"], dtype is kcomplex128, tape, start, n_cols, data,
                              len(observables))):
        return None
    d["_record_operators"] = None  # `take_record_tape`: later gates go to a new tape
    # the gate table the form was measured under, the backend's then (the Pauli bras of `paulis` read none)
    return AdjointPlan(ket, observables, tape, n_cols, form.table, paulis, sums)


_NODE_FIELDS = frozenset(("params_dict", "_jac", "y", "inputs"))
# whether the layer's node is the core's own where its parts allow (False: always `qadjointFunction`)
_NATIVE_NODE = True


def qadjoint_forward_v2(self, common_fw, x, *args, **kwargs):
    """The forward of an adjoint layer (`PellanceAdjoint`): runs `common_fw(self, x, ...)`, and when
    it returns (outputs, plan) hangs one node into the graph whose backward takes every gradient
    from one adjoint sweep.

    :param self: the adjoint layer
    :param common_fw: the forward that runs the circuit and returns the outputs [batch, n_obs] with
        their adjoint plan (or Jacobian), or the outputs alone when no gradient is recorded
    :param x: the input, [batch, n_features]
    :return: the outputs, a real tensor [batch, n_obs]
    """
    return _hang_node(self, common_fw(self, x, *args, **kwargs))


def _usual_forward(self, x):
    """`qadjoint_forward_v2(self, qadjoint_common_forward, x)` of a layer's usual call (`__call__`
    checked the layer and the tensor `x`), in one frame where the run is the usual one: the layer's
    own child modules a native machine and a module called as any module (`Module.__call__`), the one
    measured output returned as it is, and the plan of `_kept_form_plan`; each step otherwise the
    general road's, which decides and raises where it must."""
    fields = self.__dict__
    modules = fields.get("_modules", _NO_MODULES)
    qm, circuit = modules.get("qm"), modules.get("vqc_module")
    if type(qm) is not Corvane or circuit is None or _remote_layer(circuit):
        return qadjoint_forward_v2(self, qadjoint_common_forward, x)
    saved = _begin_native_run(qm)
    try:
        if type(circuit).__call__ is _MODULE_CALL:  # `Module.__call__` of a tensor, written out
            check_module_backend(circuit)
            y = circuit.forward(x)
        else:
            y = circuit(x)
    finally:
        outputs = _end_native_run(qm, saved)
    if not tavlo_core.is_grad_enabled():
        return _hang_node(self, y)
    st = qm.__dict__.get("_states")  # a start outside the graph passes `_refuse_differentiated_start`
    if type(st) is not QTensor or type(st.data) is not CoreTensor or st.data.requires_grad:
        _refuse_differentiated_start(qm)
    data = y.data if type(y) is QTensor else None
    # the one output as measured: `output_version` read from its core tensor
    if (len(outputs) != 1 or y is not outputs[0][0] or type(data) is not CoreTensor
            or data._version != outputs[0][1]):
        if len(outputs) != 1 or y is not outputs[0][0] or output_version(y) != outputs[0][1]:
            refuse_computed_outputs(y, outputs)
    plan = _kept_form_plan(qm, y)
    if plan is None:
        return _hang_node(self, (y, _run_plan(qm, y)))
    # (`__call__` checked the layer's class; `_kept_form_plan` gives the prepared sums, and core tensors for
    # the state and `y`)
    if not (_NATIVE_NODE and "_tavlo_views" not in fields and _NODE_FIELDS <= fields.keys()):
        return _hang_node(self, (y, plan))
    # `_hang_node` of the plan of kept sums on the layer's plain fields
    params_dict = qm.params_dict
    fields["params_dict"], fields["_jac"], fields["y"] = params_dict, plan, y
    made = tavlo_core._adjoint_node(params_dict.values(), QTensor, plan.ket.data, plan.sums, plan.sweep, plan.n_cols,
                                    data)
    fields["inputs"] = made[0]
    return made[1]


def _hang_node(self, result):
    """The rest of `qadjoint_forward_v2` once its forward returned `result`."""
    if not isinstance(result, tuple):
        return result
    y, jac = result
    fields = self.__dict__
    qm = fields.get("_modules", _NO_MODULES).get("qm")  # `_machine_of`, written out
    params_dict = (self.qm if qm is None else qm).params_dict
    # the layer's own plain fields, once set through the module's `__setattr__`, are written in place
    plain = type(self) is PellanceAdjoint and "_tavlo_views" not in fields and _NODE_FIELDS <= fields.keys()
    if plain:
        fields["params_dict"], fields["_jac"], fields["y"] = params_dict, jac, y
    else:
        self.params_dict = params_dict
        self.jac = jac
        self.y = y
    made = None
    if _NATIVE_NODE and type(jac) is AdjointPlan:
        # the usual case (Pauli words, the run's tape, core tensors whose entries the core splits): the
        # core's own node, which runs the sweep of `qadjointFunction.backward` without calling back into
        # Python, recorded behind the registered tensors it reads from the registry as below
        ket = jac.ket.data
        if type(ket) is CoreTensor:
            if jac.sums is not None:  # the measurement's prepared sums: no term lists converted again
                made = tavlo_core._adjoint_node(params_dict.values(), QTensor, ket, jac.sums, jac.sweep, jac.n_cols,
                                                y.data)
            else:
                paulis = jac.pauli_terms()
                if paulis is not None:
                    made = tavlo_core._adjoint_node(params_dict.values(), QTensor, ket, *paulis, jac.sweep,
                                                    jac.n_cols, y.data)
    if made is None:
        # the registered tensors that require gradients, and what the node's backward needs of each (its
        # uses, whether it is an input, its core tensor, whose shape and dtype the core reads), read from
        # the registry in one core call: the node keeps its own forward's plan and registry, so that a
        # second forward of the layer before this node's backward does not change its gradients
        inputs, entries, prepared, core_only = tavlo_core._adjoint_node_inputs(params_dict.values(), QTensor)
    else:
        inputs = made[0]
    if plain:
        fields["inputs"] = inputs
    else:
        self.inputs = inputs
    if made is not None:
        return made[1]
    if core_only:  # core tensors, each requiring grad (read above)
        return to_tensor(qadjointFunction._record(self, (y, jac, entries), prepared))
    return to_tensor(qadjointFunction.apply(self, (y, jac, entries), *prepared))


_NUMPY_REAL = {kfloat32: np.float32, kfloat64: np.float64}


def _summed_over_batch(is_input, shape, batch):
    """Whether a registered tensor's gradient is its columns summed over the batch: a weight, unless
    it was registered as its broadcast to the batch (one row per sample); an input keeps its rows.
    (The core's `_adjoint_column_grads` applies the same rule to the entries it takes.)"""
    return not (is_input or (len(shape) == 2 and 1 < shape[0] == batch))


class qadjointFunction(Function):
    """The autograd node of an adjoint layer: its forward hands back the outputs [batch, n_obs]
    computed by the layer; its backward turns the output gradient [batch, n_obs] into the gradients of
    the inputs and weights the circuit read (per sample for an input, summed over the batch for a
    weight), from one adjoint sweep or from a given Jacobian [batch, n_obs, n_train].
    """
    @staticmethod
    def forward(ctx, qlayer, state, *inputs):
        ctx.qlayer = qlayer
        ctx.y, ctx.jac, ctx.entries = state
        return ctx.y.data.detach()

    @classmethod
    def apply(cls, qlayer, state, *inputs):
        """`Function.apply` of the layer's form (the layer, its state, then core tensors that require
        gradients): the same node, without the generic sorting of the arguments. Its forward only
        detaches the outputs, so it records nothing and runs without switching gradients off."""
        if not all([type(t) is CoreTensor and t.requires_grad for t in inputs]):
            return super(qadjointFunction, cls).apply(qlayer, state, *inputs)
        return cls._record(qlayer, state, inputs)

    @classmethod
    def _record(cls, qlayer, state, inputs):
        """`apply` of core tensors that require gradients (the caller checked): the node recorded."""
        ctx = FunctionCtx()
        ctx.needs_input_grad = (False, False) + (True,) * len(inputs)
        out = cls.forward(ctx, qlayer, state, *inputs)
        n_args = len(inputs) + 2

        def backward(grads):
            result = cls.backward(ctx, *grads)
            if not isinstance(result, (tuple, list)):
                result = (result,)
            if len(result) != n_args:
                raise ValueError(cls.__name__ + ".backward returned " + str(len(result)) + " gradients for "
                                 + str(n_args) + " inputs of forward")
            return list(result[2:])

        return tavlo_ad.record_function(backward, list(inputs), [out], cls.__name__ + "Backward")[0]

    @staticmethod
    def backward(ctx, grad_output):
        # per-sample gradients [b, n_train]: from one adjoint sweep of the bra sum_o g_o O_o psi (or
        # from the Jacobian when one was given); each registered tensor takes its columns (per sample
        # for an input or a weight registered as its broadcast to the batch, which sums it back onto
        # the weight; summed over the batch otherwise), the sum over its uses when several gates took it
        plan = ctx.jac
        if isinstance(plan, AdjointPlan):
            paulis = plan.pauli_terms()
            if paulis is not None and type(grad_output) is CoreTensor and type(plan.ket.data) is CoreTensor:
                # Pauli words: the bra, the sweep and the usual entries' gradients (real tensors whose
                # uses are columns of the sweep) in one core call, of the prepared sums where the plan has them
                terms = paulis if plan.sums is None else (plan.sums,)
                out, grads = tavlo_core._adjoint_vjp(plan.ket.data, *terms, grad_output, plan.sweep, plan.n_cols,
                                                     ctx.entries)
            else:
                out = plan.vjp(grad_output, core=True)
                grads = tavlo_core._adjoint_column_grads(out, ctx.entries)
            if grads is not None:
                return (None, None) + tuple(grads)
            per_sample = np.asarray(to_tensor(out).to_numpy())[:, 0, :]
        else:
            g = np.asarray(to_tensor(grad_output).to_numpy())
            jac = np.asarray(to_tensor(ctx.jac).to_numpy())
            per_sample = np.einsum("bo,bot->bt", g.astype(jac.dtype), jac)
        grads = []
        batch = per_sample.shape[0]
        for uses, is_input, d in ctx.entries:
            shape, dtype = tuple(d.shape), d.dtype
            # a tensor given to several gates owns the columns of every use: its gradient is their sum
            col = sum(per_sample[:, last - width + 1:last + 1] for last, width in uses)
            if _summed_over_batch(is_input, shape, batch):
                col = col.sum(axis=0, keepdims=True)
            col = col.reshape(shape) if col.size == math.prod(shape) else col
            real = _NUMPY_REAL.get(dtype)
            if real is not None:
                grads.append(CoreTensor(np.ascontiguousarray(col, dtype=real), None, -1))
            else:
                grads.append(QTensor(np.ascontiguousarray(col), dtype=dtype).data)
        return (None, None) + tuple(grads)


QuantumAdjointLayer = PellanceAdjoint
_LAYER_FORWARD = PellanceAdjoint.forward
