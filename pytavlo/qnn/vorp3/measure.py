"""Measurements of version-3 SDK programs, and quantum-information functions of host arrays.

The SDK-facing functions (`probs_measure`, `quantum_measure`, `expval`, `expval_cirro`) build or
extend a program, hand it to an SDK machine or the cloud and return what comes back. The array
functions work on NumPy data only.

Qubit order: the array algebra numbers the wires of an n-wire state with wire 0 the most
significant bit of the index. State vectors as the SDK returns them carry qubit 0 in the least
significant bit; `_parse_vorp_fun` reverses the bits of the index to go from one to the other.
Density matrices are taken as they are, qubit 0 the most significant bit of the row index.
"""
import itertools
from collections import OrderedDict
from string import ascii_letters as ABC  # noqa: F401
from typing import Dict, List, Sequence, Tuple, Union  # noqa: F401

import numpy as np
from pymorsk3 import core as vorp
from pymorsk3.cirro import CirroBackend, CirroOptions, CirroService  # noqa: F401
from pymorsk3.hamiltonian import Hamiltonian, PauliOperator  # noqa: F401

import pytavlo  # noqa: F401
from pytavlo._typecheck import typechecked
from pytavlo.device import DEV_CPU, DEV_GPU  # noqa: F401
from pytavlo.qnn.mossaly import _parse_dict_fun, reverse_output_idx
from pytavlo.qnn.utils.utils import (_convert_maybe_b16_qtensor_to_np, core_eigh, core_eigvalsh, core_product,
                                     unique_wires)
from pytavlo.qnn.vorp3.mossaly import get_expectation_realchip as _get_expectation_realchip

current_haldenqc_chip_type = "TORVEN_M1"

__all__ = ["expval", "QuantumMeasure", "ProbsMeasure", "DensityMatrixFromQstate", "VN_Entropy", "Mutal_Info",
           "Hermitian_expval", "Purity"]


def _check_distinct(measure_qubits):
    """Refuses a qubit listed twice: its outcomes have one bit where the result would need two, so
    every count or probability came out 0."""
    seen = set()
    for q in measure_qubits:
        if q in seen:
            raise ValueError(f"measure_qubits lists qubit {q!r:.50} more than once: {list(measure_qubits)!r:.200}")
        seen.add(q)


def _check_exact(name, value, kind):
    """Refuses anything that is not exactly of type `kind` (None and subclasses included)."""
    if type(value) is not kind:
        msg = (f"Argument '{name:.200s}' has incorrect type (expected {kind.__name__:.200s}, "
               f"got {type(value).__name__:.200s})")
        if isinstance(value, kind):
            msg += ". Subclasses of built-in types are refused: pass an exact " + kind.__name__
        raise TypeError(msg)


# ---- SDK programs --------------------------------------------------------------------------------


def expval_cirro(machine, prog, pauli_str_dict, qlists, clists, shots=1000, qtype=current_haldenqc_chip_type,
                 cirro_option=None):
    """Expectation of a Pauli-word dictionary measured on a chip of the quantum cloud."""
    if not isinstance(pauli_str_dict, dict):
        raise ValueError("Pauli string should be a dict,got " + str(pauli_str_dict) + ".")
    if not isinstance(machine, CirroService):
        raise RuntimeError("expval_cirro() api only supports on Cirro.")
    return _get_expectation_realchip(machine, qlists, prog, pauli_str_dict, clists, shots, qtype, cirro_option)


@typechecked
def expval(machine, prog, pauli_str_dict, shots: int = 1000, noise_model=None):
    """Expectation of a Pauli-word dictionary ({"Z0 X1": coefficient, ...}) on the SDK's CPU
    simulator, or on its GPU backend for any other machine."""
    _check_exact("pauli_str_dict", pauli_str_dict, dict)
    op = PauliOperator(pauli_str_dict)
    if noise_model is None:
        noise_model = vorp.NoiseModel()
    if isinstance(machine, vorp.CPUQVM):
        try:
            return vorp.expval_pauli_operator(prog, op, shots=shots, model=noise_model)
        except Exception:  # noqa: BLE001 - the machine's own method is the fallback
            pass
        return machine.expval_pauli_operator(prog, op, shots=shots, noise_model=noise_model)
    return vorp.expval_pauli_operator(prog, op, shots=shots, model=noise_model, backend="GPU")


ExpVal = expval


@typechecked
def quantum_measure(machine, prog, measure_qubits, shots: int = 1000, cirro_option="", noise_model=None):
    """Shot counts of `measure_qubits` (one count per outcome) on a CPU or GPU simulator or the
    cloud. The measurements go into a copy of `prog`: the caller's program is left as it was.
    Entry j counts the outcome whose binary digits of j name the measured qubits from the highest
    to the lowest (the highest measured qubit is the most significant bit, as in the SDK's keys),
    whatever order they are listed in."""
    _check_exact("measure_qubits", measure_qubits, list)
    _check_distinct(measure_qubits)
    prog = vorp.QProg(prog)
    for idx in measure_qubits:
        prog << vorp.measure(idx, idx)
    if isinstance(machine, (vorp.CPUQVM, vorp.GPUQVM)):
        if noise_model is not None:
            machine.run(prog, shots, model=noise_model)
        else:
            machine.run(prog, shots)
        return _measured_counts(machine.result().get_counts(), measure_qubits)
    if isinstance(machine, CirroService):
        counts = machine.run(prog, shots, cirro_option).result().get_countss()
        return _measured_counts(counts, measure_qubits)
    raise RuntimeError("Only support morsk CPUQVM, NoiseQVM, TrevascMachine or CIRRO")


def _measured_counts(counts, measure_qubits):
    """The dense counts of the measured qubits. A key carries one character per classical bit the
    program writes: a program that measures into other bits of its own has longer keys, none of
    which names an outcome of `measure_qubits` (every count would come out 0), so it is refused."""
    k = len(measure_qubits)
    other = next((key for key in counts if len(key) != k), None)
    if other is not None:
        raise ValueError(f"the program writes {len(other)} classical bits where {k} qubits {measure_qubits!r:.200} "
                         "are measured: it measures into other bits of its own; pass a program without those "
                         "measurements")
    return _parse_dict_fun(counts, k)


QuantumMeasure = quantum_measure


@typechecked
def probs_measure(machine, prog, measure_qubits, shots: int = 1, noise_model=None):
    """Probabilities of `measure_qubits` after `prog` has run; with a noise model the qubits are
    measured in a copy of the program. The caller's program is never changed. Entry j is the
    outcome whose binary digits of j name the measured qubits from the lowest to the highest (the
    lowest measured qubit is the most significant bit), whatever order they are listed in."""
    if isinstance(measure_qubits, int):
        measure_qubits = [measure_qubits]
    _check_distinct(measure_qubits)
    if noise_model is not None:
        noise_prog = vorp.QProg(prog)
        for idx, q in enumerate(measure_qubits):
            noise_prog << vorp.measure(q, idx)
        machine.run(noise_prog, shots, model=noise_model)
    else:
        machine.run(prog, shots)
    probs = machine.result().get_prob_dict(measure_qubits)
    return reverse_output_idx(probs, len(measure_qubits), True)


ProbsMeasure = probs_measure


# ---- density matrices from state vectors ------------------------------------------------------------


def densitymatrixfromqstate(state, indices):
    """The reduced density matrix of the qubits `indices` of an SDK state vector (qubit 0 the least
    significant bit); the kept qubits come out in ascending order, the lowest most significant."""
    n = int(np.log2(np.shape(state)[0]))
    psi = np.array(_parse_vorp_fun(state, n)).reshape([2] * n)
    traced = [q for q in range(n) if q not in indices]
    # rows: the kept axes in ascending order (as a contraction over the traced axes leaves them)
    kept = [q for q in range(n) if q not in traced]
    a = np.transpose(psi, kept + traced).reshape(2 ** len(kept), -1)
    rho = core_product(a, np.conj(a).T)
    k = len(indices)
    return rho.reshape(2 ** k, 2 ** k)


DensityMatrixFromQstate = densitymatrixfromqstate


def _parse_vorp_fun(x, all_len):
    """The first 2^all_len entries of `x` reordered so that entry k is x[bit-reversal of k]."""
    d = OrderedDict()
    for j in range(2 ** all_len):
        key = "{0:b}".format(j).rjust(all_len, "0")[::-1]
        d[key] = x[j]
    return [d[k] for k in sorted(d)]


# ---- probabilities and samples ------------------------------------------------------------------------


def _apply_unitary(state, mat, expected_wires, num_wires):
    """`mat` (2^k x 2^k, first listed wire most significant) applied to the wires `expected_wires`
    of an unbatched state tensor of `num_wires` axes."""
    k = len(expected_wires)
    # np.tensordot's product goes to NumPy's BLAS, whose bits follow its thread count: the core's product
    # of the matrix and the state's rows of the wires gives tensordot's axes, the matrix's first
    dt = np.result_type(mat, state)
    rows = np.moveaxis(np.asarray(state, dtype=dt), list(expected_wires), list(range(k))).reshape(2 ** k, -1)
    t = core_product(np.asarray(mat, dtype=dt).reshape(2 ** k, 2 ** k), rows).reshape([2] * num_wires)
    perm = list(expected_wires) + [w for w in range(num_wires) if w not in expected_wires]
    return np.transpose(t, np.argsort(perm))


def analytic_probability(state, num_wires, wires=None):
    """Probabilities of the basis states of `wires` (all wires when None)."""
    if state is None:
        return None
    flat = np.reshape(state, (int(2 ** num_wires),))
    p = np.real(flat) ** 2 + np.imag(flat) ** 2
    return marginal_prob(p, num_wires, wires)


def generate_basis_states(num_wires, dtype=np.uint32):
    """All bit rows of `num_wires` bits in lexicographic order, as 64-bit integers."""
    flat = list(itertools.chain.from_iterable(itertools.product((0, 1), repeat=num_wires)))
    return np.array(flat, dtype=np.int64).reshape(-1, num_wires)


def marginal_prob(prob, num_wires, wires):
    """Probabilities of `wires` from the probabilities of all wires: bit j of the result index
    (bit 0 the most significant) belongs to `wires[j]`."""
    if wires is None:
        return prob
    wires = [int(w) for w in np.asarray(wires).reshape(-1)]
    p = np.reshape(prob, [2] * num_wires)
    q = np.sum(p, axis=tuple(unique_wires(wires, list(range(num_wires)))))
    # the axes left are the listed wires in ascending order; put them in the listed order
    ranks = np.argsort(np.argsort(wires))
    return np.transpose(np.reshape(q, [2] * len(wires)), ranks).reshape(-1)


def states_to_binary(samples, num_wires, dtype=np.int64):
    """Basis-state indices as bit rows of `num_wires` bits, the most significant first."""
    powers = 1 << np.arange(num_wires, dtype=dtype)
    bits = ((samples[..., None] & powers) > 0).astype(dtype)
    return bits[..., ::-1]


def generate_samples(state, num_wires, shots):
    """`shots` measured bit rows of all wires of a state, wire 0 first."""
    number_of_states = int(2 ** num_wires)
    p = analytic_probability(state, num_wires, np.arange(num_wires))
    s = sample_basis_states(number_of_states, p, shots)
    return states_to_binary(s, num_wires)


def sample_basis_states(number_of_states, state_probability, shots):
    """`shots` basis-state indices drawn with the given probabilities (one draw set per row of a
    two-dimensional `state_probability`), from NumPy's process-wide generator."""
    basis = np.arange(number_of_states)
    if np.ndim(state_probability) == 2:
        return np.array([np.random.choice(basis, shots, p=p) for p in state_probability])
    return np.random.choice(basis, shots, p=state_probability)


# ---- Hermitian observables ------------------------------------------------------------------------


def hermitian_expval(H, state, wires, num_wires, shots=0):
    """Expectation of the Hermitian matrix `H` on `wires` of an SDK state vector: exact for
    `shots` 0, otherwise the mean of `shots` sampled eigenvalues."""
    if isinstance(shots, bool) or not isinstance(shots, (int, np.integer)) or shots < 0:
        # a list would be taken for the shape of the draws (the mean of their product, NaN for [0])
        raise ValueError("shots must be a non-negative integer (0: the exact expectation), got " + repr(shots))
    U, w = Hermitian(H, wires)
    R = np.conj(U).T
    num_indx = int(np.log2(len(state)))
    state = np.array(_parse_vorp_fun(state, num_indx)).reshape([2] * num_wires)
    new_state = _apply_unitary(state, np.asarray(R, dtype=np.complex128), wires, num_wires)
    probabilities = analytic_probability(new_state, num_wires, wires)
    if shots == 0:
        return np.dot(probabilities, w)
    picks = sample_basis_states(2 ** len(wires), probabilities, shots)
    return np.mean(w[picks])


def hermitian(H, wires):
    """(U, w): the eigenvectors (columns) and ascending eigenvalues of a Hermitian matrix."""
    from pytavlo.tensor import QTensor

    if isinstance(H, QTensor):
        if H.device != DEV_CPU:
            raise ValueError("H matrix for Hermitian should be stored on host device.")
        H = H.to_numpy()
    H = np.asarray(H)
    if H.shape[0] != H.shape[1]:
        raise ValueError("H must be a square matrix.")
    if not np.allclose(H, np.conj(H).T):
        raise ValueError("H must be Hermitian.")
    # the core's solver: NumPy's follows its BLAS's thread count from some hundred rows. In double
    # precision and back, as NumPy computes and returns single precision
    U, w = core_eigh(H.astype(np.result_type(H, np.float64), copy=False))
    if H.dtype in (np.float32, np.complex64):
        U, w = U.astype(H.dtype), w.astype(np.float32)
    return U, w


Hermitian = hermitian
Hermitian_expval = hermitian_expval


# ---- reduced density matrices, entropy, purity -----------------------------------------------------------


def reduced_dm(state, indices, c_dtype="complex128"):
    """The density matrix of the qubits `indices` of a state vector or a density matrix."""
    if isinstance(state, list):
        state = np.array(state)
    state = state.astype(dtype=c_dtype)
    if state.shape == (state.shape[0],):
        return DensityMatrixFromQstate(state, indices)
    return _density_matrix_from_matrix(state, indices)


def _density_matrix_from_matrix(density_matrix, indices):
    n = int(np.log2(density_matrix.shape[0]))
    if tuple(indices) == tuple(range(n)):
        return density_matrix
    traced = [q for q in range(n) if q not in indices]
    return _partial_trace(density_matrix, traced)


def _partial_trace(density_matrix, indices):
    """`density_matrix` with the qubits `indices` traced out."""
    n = int(np.log2(density_matrix.shape[0]))
    t = np.reshape(density_matrix, [2] * (2 * n))
    for i, q in enumerate(sorted(indices)):
        m = n - i
        t = np.trace(t, axis1=q - i, axis2=(q - i) + m)
    rest = n - len(indices)
    return np.reshape(t, (2 ** rest, 2 ** rest))


def vn_entropy(state, indices, base=None):
    """Von Neumann entropy of the qubits `indices` (natural logarithm unless `base` is given)."""
    rho = reduced_dm(state, indices, c_dtype="complex128")
    div = np.log(base) if base else 1
    evs = core_eigvalsh(rho)
    evs = np.where(evs > 0, evs, 1.0)
    return -np.sum(evs * np.log(evs)) / div


VN_Entropy = vn_entropy


def mutal_info(state, indices0, indices1, base=None):
    """Mutual information I(A, B) of the disjoint qubit groups `indices0` and `indices1`."""
    if any(i in indices1 for i in indices0):
        raise ValueError("indices for computing mutual information must not overlap.")
    if isinstance(state, list):
        state = np.array(state)
    state = state.astype("complex128")
    shape = state.shape
    if len(shape) == 0 or shape not in ((shape[0],), (shape[0], shape[0])):
        raise ValueError("The state is not a state vector or a density matrix.")
    return _compute_mutal_info(state, indices0, indices1, base=base)


Mutal_Info = mutal_info


def _compute_mutal_info(state, indices0, indices1, base=None):
    ab = sorted(list(indices0) + list(indices1))
    s_a = VN_Entropy(state, indices=indices0, base=base)
    s_b = VN_Entropy(state, indices=indices1, base=base)
    s_ab = VN_Entropy(state, indices=ab, base=base)
    return (s_a + s_b) - s_ab


def purity(state, qubits_idx):
    """Tr(rho^2) of the qubits `qubits_idx` of an SDK state vector."""
    _check_exact("qubits_idx", qubits_idx, list)
    state = _convert_maybe_b16_qtensor_to_np(state)
    L = len(state)
    for a in state:
        if isinstance(a, (list, np.ndarray)):
            raise ValueError("state should come from pymorsk machine.get_qstate()")
    n = int(np.log2(L))
    if len(qubits_idx) == n:
        return 1
    for q in qubits_idx:
        if q < 0 or q > n - 1:
            raise ValueError("indice should in range of 0 ~ " + str(n - 1))
    rho = DensityMatrixFromQstate(state, qubits_idx)
    return np.real(np.trace(core_product(rho, rho)))  # NumPy's product follows its BLAS's threads from 7 qubits


Purity = purity
