"""Helpers of the measurement modules: Pauli-sum parsing, observable letters, measurement decorator."""
import copy
import functools
import math
import numbers

from pytavlo.qnn.vqc.common.utils import probs  # noqa: F401  (the probabilities of chosen wires)

probs_func = probs

_LETTERS = {"X": "X", "Y": "Y", "Z": "Z", "I": "I", "x": "X", "y": "Y", "z": "Z", "i": "I"}
_CLASS_LETTERS = {"PauliX": "X", "PauliY": "Y", "PauliZ": "Z", "I": "I"}


def append_measure_proc(forward):
    """Decorates a measurement module's `forward`: same arguments, same result."""

    @functools.wraps(forward)
    def wrapper(self, *args, **kwargs):
        return forward(self, *args, **kwargs)

    return wrapper


def _parse_word(word, num_wires):
    """'Z0 X1' -> ([0, 1], ['Z', 'X']); ValueError naming the bad factor."""
    if not isinstance(word, str):
        raise TypeError(f"a Pauli word must be a string such as 'Z0 X1', got {type(word).__name__}")
    factors = word.split()
    if not factors:
        raise ValueError(f"empty Pauli word {word!r}: expected factors such as 'Z0 X1'")
    wires, letters = [], []
    for f in factors:
        letter, digits = f[0], f[1:]
        if letter not in _LETTERS or not digits.isdigit() or not digits.isascii():
            raise ValueError(f"bad Pauli word {word!r}: {f!r} is not a Pauli letter (X, Y, Z or I) followed by a "
                             "wire number")
        w = int(digits)
        if num_wires is not None and w >= num_wires:
            raise ValueError(f"bad Pauli word {word!r}: wire {w} is out of range for {num_wires} wires")
        if w in wires:
            raise ValueError(f"bad Pauli word {word!r}: wire {w} appears twice")
        wires.append(w)
        letters.append(_LETTERS[letter])
    return wires, letters


def _parse_sum(obs, num_wires):
    parsed = {"wires": [], "observables": [], "coefficient": []}
    for word, coeff in obs.items():
        if isinstance(coeff, bool) or not isinstance(coeff, numbers.Real) or not math.isfinite(float(coeff)):
            raise ValueError(f"the coefficient of Pauli word {word!r} must be a finite real number, got {coeff!r}")
        wires, letters = _parse_word(word, num_wires)
        parsed["wires"].append(wires)
        parsed["observables"].append(letters)
        parsed["coefficient"].append(float(coeff))
    return parsed


def maybe_parse_obs(measurements, obs, num_wires):
    """A Pauli-sum dictionary parsed into {"wires", "observables", "coefficient"} (one entry per term),
    a list of such dictionaries for a list of Pauli sums; any other value is returned unchanged."""
    if isinstance(obs, dict):
        return _parse_sum(obs, num_wires)
    if isinstance(obs, list):
        out = []
        for o in obs:
            if not isinstance(o, dict):
                raise ValueError(f"a list of observables must hold Pauli-sum dictionaries, got {type(o).__name__}")
            out.append(_parse_sum(o, num_wires))
        return out
    return obs


def ob_class_parse(ob_class, num_wires):
    """The Pauli letter of an observable class, once per wire 0 .. num_wires - 1."""
    name = getattr(ob_class, "__name__", None)
    letter = _CLASS_LETTERS.get(name)
    if letter is None:
        raise ValueError(f"observable class {name} is not a Pauli observable (PauliX, PauliY, PauliZ or I)")
    return [letter] * int(num_wires)


def Hermitian_expval(H, state, wires):
    """<psi|H|psi> of the dense Hermitian matrix `H` acting on `wires` (first listed wire the most
    significant bit of H's index) for every row of the batched state ([batch] + [2] * num_wires):
    a real tensor [batch, 1], differentiable in the state and in H."""
    import numpy as np

    from pytavlo.tensor import tensor

    wires = [wires] if isinstance(wires, (int, np.integer)) else list(wires)
    n = state.ndim - 1
    if not wires or any(isinstance(w, bool) or not isinstance(w, (int, np.integer)) or not 0 <= w < n
                        for w in wires):
        raise ValueError(f"Hermitian expectation: wires must be integers in 0 .. {n - 1}, got {wires}")
    wires = [int(w) for w in wires]
    if len(set(wires)) != len(wires):
        raise ValueError(f"Hermitian expectation: repeated wires in {wires}")
    d = 2 ** len(wires)
    if list(H.shape) != [d, d]:
        raise ValueError(f"Hermitian expectation: H must be {d} x {d} for {len(wires)} wire(s), got shape "
                         f"{list(H.shape)}")
    h = H if H.dtype == state.dtype else H.astype(state.dtype)
    if h.device != state.device:
        h = tensor.copy_to_device(h, state.device)
    dense = np.asarray(h.to_numpy())
    if not np.allclose(dense, dense.conj().T, rtol=1e-5, atol=1e-6):
        raise ValueError("Hermitian expectation: H is not Hermitian")
    batch = state.shape[0]
    rest = [w for w in range(n) if w not in wires]
    # rows: one (batch row, other wires) pair each; columns: the basis states of `wires`
    psi = state.permute([0] + [w + 1 for w in rest] + [w + 1 for w in wires]).reshape([-1, d])
    h_psi = tensor.matmul(psi, h.permute([1, 0]))
    terms = tensor.real(tensor.conj(psi) * h_psi).reshape([batch, -1])
    return tensor.sums(terms, dim=-1).reshape([batch, 1])


def rotate_and_restore(q_machine, pairs, read):
    """Applies the diagonalising gates of each (wires, observable) pair to the machine, returns
    read(q_machine) on the rotated state and puts the original state back. The rotations run with the
    within-measurement flag on, so they leave no op record or circuit text behind."""
    saved = q_machine.states
    flag_of = getattr(q_machine, "get_if_op_within_measure_proc", None)
    flag = flag_of() if flag_of is not None else None
    if flag is not None:
        q_machine.set_if_op_within_measure_proc(True)
    try:
        for w, ob in pairs:
            for gate in observable_diagonalizing_gates(ob, q_machine.states.dtype):
                gate(q_machine=q_machine, wires=w)
        return read(q_machine)
    finally:
        q_machine.states = saved
        if flag is not None:
            q_machine.set_if_op_within_measure_proc(flag)


# ---- diagonalising gates and eigenvalues of the single-wire observables ----
def _apply_fixed(q_machine, matrix_name, wires):
    from pytavlo.qnn.vqc.common import tymbrel
    from pytavlo.qnn.vqc.common.utils import _default_apply_operation

    from pytavlo.dtype import kcomplex64, kfloat32, kfloat64

    st = q_machine.states
    mat = getattr(tymbrel, matrix_name)(kfloat32 if st.dtype == kcomplex64 else kfloat64)
    q_machine.states = _default_apply_operation(None, matrix_name, mat, q_machine, wires, None, False, st)


def _apply_ry(q_machine, angle, wires):
    from pytavlo.qnn.vqc.common import tymbrel
    from pytavlo.qnn.vqc.common.utils import _default_apply_operation
    from pytavlo.dtype import kcomplex64, kfloat32, kfloat64
    from pytavlo.tensor import QTensor

    st = q_machine.states
    p = QTensor([[angle]], dtype=kfloat32 if st.dtype == kcomplex64 else kfloat64)
    q_machine.states = _default_apply_operation(None, "ry", tymbrel.ry_matrix, q_machine, wires, p, False, st)


_NAMED_DIAG_GATES = {
    "PauliX": lambda: [lambda q_machine, wires: _apply_fixed(q_machine, "hadamard_matrix", wires)],
    "PauliY": lambda: [lambda q_machine, wires: _apply_fixed(q_machine, "pauliz_matrix", wires),
                       lambda q_machine, wires: _apply_fixed(q_machine, "s_matrix", wires),
                       lambda q_machine, wires: _apply_fixed(q_machine, "hadamard_matrix", wires)],
    "PauliZ": lambda: [],
    "I": lambda: [],
    "Hadamard": lambda: [lambda q_machine, wires: _apply_ry(q_machine, -math.pi / 4, wires)],
}

_NAMED_EIGVALS = {"PauliX": (1.0, -1.0), "PauliY": (1.0, -1.0), "PauliZ": (1.0, -1.0), "Hadamard": (1.0, -1.0),
                  "I": (1.0, 1.0)}


def observable_diagonalizing_gates(ob, dtype=None):
    """The gates that rotate `ob` into the computational basis, each called with q_machine= and wires=.

    The observable's own `diagonalizing_gates` is used where it has them; the single-wire Pauli,
    Hadamard and identity observables fall back to the gates applied here directly. With `dtype` (the
    states' complex dtype) a gate with parameters is made in that precision, whatever the
    observable's own dtype."""
    source = _in_precision(ob, dtype)
    try:
        gates = list(source.diagonalizing_gates())
    except (AttributeError, NotImplementedError, TypeError):
        name = type(ob).__name__
        if name in _NAMED_DIAG_GATES:
            return _NAMED_DIAG_GATES[name]()
        raise
    if dtype is not None:
        for gate in gates:
            _to_precision(gate, dtype)
    return gates


def _in_precision(ob, dtype):
    """`ob`, or a shallow copy of it of the complex dtype `dtype`, so the gates it builds take their
    angles in that precision (an angle made in single precision and widened after stays rounded)."""
    if dtype is None or getattr(ob, "dtype", dtype) == dtype:
        return ob
    ob = copy.copy(ob)
    ob.dtype = dtype
    return ob


def _to_precision(gate, dtype):
    """A gate object moved to the complex dtype `dtype`, its parameters to the paired real dtype."""
    from pytavlo.dtype import complex_dtype_to_float_dtype

    if getattr(gate, "dtype", dtype) == dtype:
        return
    gate.dtype = dtype
    params = getattr(gate, "params", None)
    if params is not None:
        real = complex_dtype_to_float_dtype(dtype)
        if params.dtype != real:
            gate.params = params.astype(real)


def observable_eigvals(ob):
    """The eigenvalues of `ob` (without its coefficient) in computational-basis order, as a list."""
    name = type(ob).__name__
    if name in _NAMED_EIGVALS:
        return list(_NAMED_EIGVALS[name])
    import numpy as np

    ev = ob.eigvals
    ev = ev() if callable(ev) else ev
    ev = ev.to_numpy() if hasattr(ev, "to_numpy") else ev
    return [float(v) for v in np.real(np.asarray(ev)).reshape(-1)]


# ---- measurement records of the adjoint gradient mode --------------------------------------------------
TERM_END = "measure_term"
OUTPUT_END = "measure_output_end"


def keeps_measure_records(q_machine):
    """Whether the machine takes measurement records: the adjoint gradient mode with op records kept."""
    return getattr(q_machine, "_kittering", "") == "adjoint" and q_machine.get_save_op_history_flag()


def measure_record(kind, wires=None, observables=None, coefficient=None):
    """A new measurement record: `TERM_END` with its one Pauli term (wires, letters, coefficient),
    or `OUTPUT_END`."""
    rec = {"name": kind, "wires": None, "params": None, "params_with_autograd": None, "use_dagger": False,
           "hyper_parameters": {}}
    if kind == TERM_END:
        if isinstance(wires, int):
            wires = [wires]
        if isinstance(observables, str):
            observables = [observables]
        if isinstance(coefficient, (list, tuple)):
            coefficient = coefficient[0] if coefficient else 0.0
        rec["term"] = (list(wires), list(observables), float(coefficient))
    return rec


def mark_measure_boundary(q_machine, kind, wires=None, observables=None, coefficient=None):
    """In the adjoint gradient mode, with op records kept, appends a measurement record: `TERM_END`
    carries one Pauli term (its wires, letters and coefficient), `OUTPUT_END` closes one output
    column. The adjoint Jacobian reads them back with `load_measure_obs`."""
    if keeps_measure_records(q_machine):
        q_machine.op_history.append(measure_record(kind, wires, observables, coefficient))


def load_measure_obs(op_history, num_wires, return_obs=True):
    """The measured observables of an adjoint-mode run: one mapping per output column, in output
    order, with the keys "wires", "observables" and "coefficient" (one item per Pauli term). An
    output whose terms were all left out (zero coefficients) is an entry without terms."""
    entries, cur = [], None
    for rec in op_history:
        name = rec.get("name")
        if name == TERM_END:
            if cur is None:
                cur = {"wires": [], "observables": [], "coefficient": []}
            wires, letters, coeff = rec["term"]
            for w in wires:
                if not 0 <= int(w) < num_wires:
                    raise ValueError(f"measured wire {w} is out of range for {num_wires} wires")
            cur["wires"].append(wires)
            cur["observables"].append(letters)
            cur["coefficient"].append(coeff)
        elif name == OUTPUT_END:
            entries.append(cur if cur is not None else {"wires": [], "observables": [], "coefficient": []})
            cur = None
    return entries
