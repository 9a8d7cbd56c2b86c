"""Quantum-information functions of state vectors: reduced density matrices, partial trace, purity,
von Neumann entropy, mutual information, the Meyer-Wallach measure and the variance of an observable."""
from functools import reduce  # noqa: F401

import numpy as np

from pytavlo.qnn.vqc.common.utils import COMPLEX_2_FLOAT, check_same_device, check_same_dtype
from pytavlo.qnn.vqc.common.utils import probs as probs_func
from pytavlo.tensor import tensor

from ..silbane import Observable
from .vantorel import _record_only, recorded_gates_applied, refuse_lost_angle_gradients, refuse_split_states


def _check_indices(indices, num_wires):
    """ValueError naming the entry of `indices` that is no wire of a state of `num_wires` wires (an
    integer in [0, num_wires)), or the repeated wire."""
    for i in indices:
        if isinstance(i, bool) or not isinstance(i, (int, np.integer)) or not 0 <= int(i) <= num_wires - 1:
            raise ValueError(f"indices {list(indices)} name wire {i!r}, which a state of {num_wires} wire(s) does "
                             f"not have: indice should in range of 0 ~ {num_wires - 1}")
    if len(set(int(i) for i in indices)) != len(indices):
        raise ValueError("indices " + str(list(indices)) + " hold a repeated wire")


def _state_wires(state):
    """The number of wires of each state of `state` (one flat state, or a batch along axis 0)."""
    size = state.numel() if state.ndim == 1 else state.numel() // max(int(state.shape[0]), 1)
    return int(np.log2(size)) if size > 0 else 0


def vqc_purity(state, qubits_idx, num_wires):
    """The purity Tr(rho**2) of the reduced state of the wires `qubits_idx`, per batch row.

    :param state: the states, complex [batch, 2, ..., 2] with `num_wires` axes of 2 (a single state
        without the batch axis is taken as a batch of one)
    :param qubits_idx: the wires kept (a list of distinct ints in [0, num_wires))
    :param num_wires: the number of wires of `state`
    :return: a real tensor of the states' precision: [1, 1] for a batch of one, else [batch]; for
        all `num_wires` wires, the squared norm of each state (1 for normalised states)

    Raises ValueError for a wire out of range or repeated. Also offered as `VQC_Purity`.
    """
    if num_wires == len(state.shape):
        state = state.unsqueeze(0)
    _check_indices(qubits_idx, num_wires)
    if len(qubits_idx) == num_wires:
        # a pure state of all wires: Tr(rho^2) = <psi|psi>^2
        flat = state.reshape([state.shape[0], -1])
        norm = tensor.sums(tensor.real(flat * tensor.conj(flat)), -1)
        values = norm * norm
        return values.reshape([1, 1]) if values.shape[0] == 1 else values
    dmatrix = VQC_DensityMatrixFromQstate(state, qubits_idx)
    matrix_pow = tensor.matmul(dmatrix, dmatrix)
    rlt = [tensor.real(tensor.trace(m)) for m in matrix_pow]
    if len(rlt) == 1:
        return rlt[0].reshape([1, rlt[0].numel()])
    return tensor.stack(rlt, 0)


VQC_Purity = vqc_purity


def _1d_pt_calc(state, indices):
    n = int(np.log2(state.numel()))
    # an entry x names the wire on axis n - 1 - x: the worked examples of this function rely on it
    traced = [n - 1 - x for x in range(n) if x in indices]
    rho = tensor.tensordot(state, tensor.conj(state), traced, traced)
    d = 2 ** (n - len(indices))
    return tensor.reshape(rho, (1, d, d))


def _per_state(state, fn, indices):
    if state.ndim == 1:
        return fn(state, indices)
    out = [fn(s, indices) for s in state]
    if len(out) == 1:
        return tensor.unsqueeze(out[0], 0)
    return tensor.stack(out, 0)


def _one_axis_per_wire(state):
    n = int(np.log2(state.numel()))
    return state if state.ndim == n and n > 0 else tensor.reshape(state.reshape([state.numel()]), [2] * n)


def vqc_partial_trace(state, indices):
    """The reduced density matrices left after tracing out wires, per state.

    `state` is a machine's states, complex of shape [batch, 2, ..., 2] (one axis of 2 per wire, as
    `Corvane.states`), or one flat state [2**n] (any other shape is read as a batch along axis 0). Entry x of
    `indices` traces out the wire n - 1 - x (counted from the last wire).
    Returns complex [batch, 1, d, d] with d = 2**(n - len(indices)) for a batch, or [1, d, d] for one
    flat state. Also offered as `VQC_PartialTrace`.
    """
    _check_indices(indices, _state_wires(state))
    return _per_state(state, lambda s, idx: _1d_pt_calc(_one_axis_per_wire(s), idx), indices)


VQC_PartialTrace = vqc_partial_trace


def vqc_meyer_wallach_measure(state):
    """The Meyer-Wallach entanglement measure Q = 2 (1 - mean_k Tr(rho_k**2)) of each state, where
    rho_k is the reduced state of wire k: 0 for a product state, 1 for a Bell or GHZ state.

    `state` is a machine's states, complex of shape [batch, 2, ..., 2] (one axis of 2 per wire, as
    `Corvane.states`), or one flat state [2**n] (any other shape is read as a batch along axis 0). Returns a
    real tensor [batch] (a 0-D tensor for one flat state). Also
    offered as `VQC_MeyerWallachMeasure`.
    """
    def _1d_mwm_calc(state):
        len_state = state.numel()
        n = int(np.log2(len_state))
        state = _one_axis_per_wire(state)
        entanglement_sum = []
        for k in range(n):
            trace_over = [q for q in range(n) if q != k]
            rho_k = tensor.squeeze(_1d_pt_calc(state, trace_over), 0)
            entanglement_sum.append(tensor.real(tensor.trace(tensor.matmul(rho_k, rho_k))))
        total = tensor.accumulate(entanglement_sum)
        return (1 - (1.0 / n) * total) * 2

    if state.ndim == 1:
        return _1d_mwm_calc(state)
    dm_list = [_1d_mwm_calc(s) for s in state]
    if len(dm_list) == 1:
        return tensor.unsqueeze(dm_list[0], 0)
    return tensor.stack(dm_list, 0)


VQC_MeyerWallachMeasure = vqc_meyer_wallach_measure


def _pauli_dict_of(obs):
    """The observable as a Pauli-word dictionary for a tensor-network circuit."""
    name = type(obs).__name__.upper()
    wires = obs.wires
    w = wires if isinstance(wires, int) else wires[0]
    if name.startswith("PAULI"):
        return {name[-1] + str(w): 1.0}
    if name == "HADAMARD":
        # H = (X + Z) / sqrt(2)
        c = float(1 / np.sqrt(2))
        return {"X" + str(w): c, "Z" + str(w): c}
    return {name[0] + str(w): 1.0}


def _is_gate_circuit(cir):
    """Whether `cir` is a JAX circuit or a recording circuit: the gates of a machine that carries one
    go to the circuit alone (whatever the machine's `use_mps`), so its state is the circuit's, never
    the machine's own `states`, and the circuit is measured."""
    import sys

    from pytavlo.qnn.vqc.tn.common.utils import _RecordingCircuit

    if isinstance(cir, _RecordingCircuit):
        return True
    # a JAX circuit's module is loaded once one was made
    module = sys.modules.get("pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit")
    return module is not None and isinstance(cir, module.JAXCircuit)


def _states_of(q_machine, owner):
    """The states a function of the machine's states reads: the state of the machine's JAX or
    recording circuit (a batch of one, differentiable in the recorded parameters) when it carries
    one, else the machine's `states` (after its recorded gates in record-only mode)."""
    tn_cir = getattr(q_machine, "_tn_cir", None)
    if tn_cir is not None and _is_gate_circuit(tn_cir):
        from pytavlo.qnn.vqc.tn.common.utils import _CircuitStateView

        return _CircuitStateView(q_machine).get_states()
    with recorded_gates_applied(q_machine, owner):
        return q_machine.states


def vqc_var_measure(q_machine, obs):
    """The variance <O**2> - <O>**2 of the one-wire observable `obs` in each state of `q_machine`.

    :param q_machine: the machine (a `Corvane`, or a tensor-network machine) after its gates
    :param obs: an `Observable` object on one wire, e.g. `PauliZ(wires=0)`
    :return: a real tensor [batch, 1]

    Raises ValueError when `obs` is not an `Observable`. Also offered as `VQC_VarMeasure`.
    """
    num_wires = q_machine.num_wires
    if not isinstance(obs, Observable):
        raise ValueError("obs should be Observable")
    wires = obs.wires
    if not isinstance(wires, (int, np.integer)) and len(wires) != 1:
        # the tensor-network road would measure the first wire alone, the state-vector road fail in a matmul
        raise ValueError(f"VQC_VarMeasure: obs must act on one wire, got wires {list(wires)}")
    tn_cir = q_machine._tn_cir
    use_jax_tn = tn_cir is not None and (not getattr(q_machine, "use_mps", True)
                                        or getattr(q_machine, "_backend_is_jax", False)
                                        or _is_gate_circuit(tn_cir))
    if use_jax_tn:
        obs_dict = _pauli_dict_of(obs)
        from pytavlo.qnn.vqc.tn.common.utils import RecordingContext, _compile_bare_from_recording, _RecordingComplete
        from pytavlo.qnn.vqc.tn.torch.sernick import _to_torch

        if RecordingContext.current() is not None:
            return _to_torch(q_machine._tn_cir.variance(obs_dict))
        try:
            var = q_machine._tn_cir.variance(obs_dict)
        except _RecordingComplete as signal:
            return _compile_bare_from_recording(q_machine, signal)
        return _to_torch(var)

    from pytavlo.qnn.vqc.common.vantorel.utils import (
        observable_diagonalizing_gates, observable_eigvals, rotate_and_restore,
    )

    eigvals = COMPLEX_2_FLOAT(tensor.to_tensor(np.asarray(observable_eigvals(obs), dtype=np.float64)))
    if tn_cir is not None:
        # the circuit owns the state: rotate it, and measure every row of what it returns
        for gate in observable_diagonalizing_gates(obs, getattr(q_machine, "dtype", None)):
            gate(q_machine=q_machine, wires=obs.wires)
        state = tensor.to_tensor(q_machine.get_states())
    else:
        with recorded_gates_applied(q_machine, "VQC_VarMeasure"):
            state = rotate_and_restore(q_machine, [(obs.wires, obs)], lambda qm: tensor.to_tensor(qm.states))
    if not check_same_device(eigvals, state):
        assert eigvals.requires_grad is False or not eigvals.nodes
        eigvals = tensor.copy_to_device(eigvals, state.device)
    pbs = probs_func(state, num_wires, obs.wires)
    if not check_same_dtype(eigvals, pbs):
        eigvals = tensor.astype(eigvals, pbs.dtype)
    eigvals_power_2 = eigvals * eigvals
    D = eigvals.numel()
    rlt = []
    for pb in pbs:
        pb = pb.reshape([1, pb.numel()])
        matmul1 = tensor.matmul(pb, eigvals_power_2.reshape([D, 1]))
        m2 = tensor.matmul(pb, eigvals.reshape([D, 1]))
        rlt.append((matmul1 - m2 * m2).reshape([1]))
    if q_machine._tn_cir is not None:
        out = rlt[0] if len(rlt) == 1 else tensor.stack(rlt, 0)
        return out.data if isinstance(out, tensor.QTensor) else out
    if len(rlt) == 1:
        return rlt[0].reshape([1, rlt[0].numel()])
    return tensor.stack(rlt, 0)


VQC_VarMeasure = vqc_var_measure


def vqc_densitymatrixfromqstate(state, indices):
    """The reduced density matrix of the wires `indices` (the others traced out), per state.

    `state` is a machine's states, complex of shape [batch, 2, ..., 2] (one axis of 2 per wire, as
    `Corvane.states`), or one flat state [2**n] (any other shape is read as a batch along axis 0). `indices`
    names the wires kept; the matrix's rows and columns run over them in ascending wire order (the
    lowest wire the most significant bit), whatever order `indices` lists them in. Returns complex
    [batch, d, d] with d =
    2**len(indices), or [d, d] for one flat state. Also offered as
    `VQC_DensityMatrixFromQstate`.
    """
    def _1d_dm_calc(state, indices):
        n = int(np.log2(state.numel()))
        state = tensor.to_tensor(_one_axis_per_wire(state))
        traced = [x for x in range(n) if x not in indices]
        rho = tensor.tensordot(state, tensor.conj(state), traced, traced)
        t = int(2 ** len(indices))
        return tensor.reshape(rho, (t, t))

    _check_indices(indices, _state_wires(state))
    return _per_state(state, _1d_dm_calc, indices)


VQC_DensityMatrixFromQstate = vqc_densitymatrixfromqstate


def vqc_density_matrix(q_machine, indices):
    """The reduced density matrix of the wires `indices` of each state of `q_machine`.

    `indices` names the wires kept; the matrix's rows and columns run over them in ascending wire order
    (the lowest wire the most significant bit), whatever order `indices` lists them in. Returns complex
    [batch, d, d] of the machine's dtype, with d = 2**len(indices). Also offered as `VQC_DensityMatrix`.
    """
    def _1d_dm_calc(state, indices):
        m = state.numel()
        n = int(np.log2(m))
        state = tensor.reshape(state.reshape([m]), [2] * n)
        traced = [x for x in range(n) if x not in indices]
        rho = tensor.tensordot(state, tensor.conj(state), traced, traced)
        t = int(2 ** len(indices))
        return tensor.reshape(rho, (t, t))

    _check_indices(indices, q_machine.num_wires)
    states = _states_of(q_machine, "VQC_DensityMatrix")
    if states.ndim == 1:
        return _1d_dm_calc(states, indices)
    return tensor.stack([_1d_dm_calc(s, indices) for s in states], 0)


VQC_DensityMatrix = vqc_density_matrix


def vqc_mutal_info(q_machine, indices0, indices1, base=None):
    """The mutual information S(A) + S(B) - S(AB) of the wire sets `indices0` (A) and `indices1` (B)
    of each state of `q_machine`, from von Neumann entropies in base `base` (natural log when None).

    Returns a real tensor [batch]. Raises ValueError when the two sets share a wire or for a base of
    no logarithm (1, a negative number). Also offered as
    `VQC_Mutal_Info`.
    """
    overlap = [i for i in indices0 if i in indices1]
    if overlap:
        raise ValueError("indices for computing mutual information must not overlap.")
    _log_of_base(base)
    refuse_split_states(q_machine, "VQC_Mutal_Info")  # under this function's own name too
    if _record_only(q_machine):
        from pytavlo.qnn.vqc.sv.native.corvane import refuse_unrecorded_gates

        # refused under this function's own name, not that of the entropies it is made of
        refuse_unrecorded_gates(q_machine, "VQC_Mutal_Info")
        refuse_lost_angle_gradients(q_machine, "VQC_Mutal_Info")

    def _compute_mutal_info(q_machine, indices0, indices1, base=None):
        all_indices = sorted(list(indices0) + list(indices1))
        vn_entropy_1 = VQC_VN_Entropy(q_machine, indices=indices0, base=base)
        vn_entropy_2 = VQC_VN_Entropy(q_machine, indices=indices1, base=base)
        vn_entropy_12 = VQC_VN_Entropy(q_machine, indices=all_indices, base=base)
        return (vn_entropy_1 + vn_entropy_2) - vn_entropy_12

    return _compute_mutal_info(q_machine, indices0, indices1, base=base)


VQC_Mutal_Info = vqc_mutal_info


def _log_of_base(base):
    """The divisor that turns natural-log entropies into those of `base` (None or 0: natural log).
    ValueError for a base that has no logarithm (1, a negative or non-finite number), whose entropies
    would be infinities and NaNs."""
    if not base:
        return 1
    if isinstance(base, bool) or not (np.isfinite(base) and base > 0 and base != 1):
        raise ValueError(f"the base of the entropy's logarithm must be a finite positive number other than 1 "
                         f"(None for the natural logarithm), got {base!r}")
    return np.log(base)


def vqc_vn_entropy(q_machine, indices, base=None):
    """Von Neumann entropy of the wires `indices`, one value per batch row ([batch]), in base `base`
    (natural log when None); ValueError for a base of no logarithm (1, a negative number)."""
    div_base = _log_of_base(base)
    states = _states_of(q_machine, "VQC_VN_Entropy")
    density_matrix = VQC_DensityMatrixFromQstate(states, indices)
    evs = tensor.eigvalsh(density_matrix)
    evs = tensor.where(evs > 1e-8, evs, tensor.ones_like(evs))
    entropy = -tensor.sums(evs * tensor.log(evs), -1) / div_base
    return entropy


VQC_VN_Entropy = vqc_vn_entropy
