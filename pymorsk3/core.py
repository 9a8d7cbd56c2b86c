"""Programs, circuits, gates, simulators, noise models, expectations, encoding and drawing.

Choices where the SDK leaves freedom (used the same way by the v2 package):

- State vectors are little-endian: amplitude i belongs to the basis state in which qubit k holds
  bit k of i. A program's qubit count is max(declared ``Brelvic(n)`` count, highest qubit + 1).
- Keys of ``get_prob_dict`` and ``get_counts`` carry one character per listed qubit (or written
  classical bit), highest index leftmost, whatever order they were listed in; read as a binary
  number a key is the little-endian index of the marginal. ``get_prob_dict`` lists all 2^k keys
  in ascending order; ``get_counts`` only the outcomes that occurred, ascending.
- ``get_prob_dict`` takes qubit numbers and gives exact probabilities of the final state (before
  any collapse), after any number of shots. Known limit: a program that measures qubit q into a
  bit c != q gives keys over qubits here and over bits on the cloud.
- ``get_state_vector`` gives the state after the last shot (collapsed by its measurements).
- ``expval_pauli_operator`` is always exact (``shots`` is accepted and ignored); under a noise
  model it is Tr(rho H). An ideal ``NoiseModel()`` is the same computation as no model.
- ``run`` and the module ``expval_pauli_operator`` take ``model=``, the machine method
  ``noise_model=``; each accepts the other spelling too.
- ``CZ(q, q)`` is Z on q. ``control`` and ``dagger`` always return new objects.
- Every machine owns a random generator; without a seed its seed is drawn from NumPy's global
  generator at construction, so ``np.random.seed(k)`` beforehand makes the runs repeatable.
- ``amplitude_encode``/``Encode`` zero-pad the values to 2^n and normalise them; a zero vector
  or more values than 2^n raise ValueError.
- ``draw_qprog`` writes a PNG picture of the circuit (Matplotlib).
"""
import numpy as _np

from ._engine import encode as _enc
from ._engine.noise import Noise as _Noise, NoiseKind
from ._engine.pauli import PauliSum as _PauliSum, expectation as _expectation
from ._engine.program import (OpList as _OpList, QGate, QResult, angle as _angle, check_shots as _check_shots,
                              make_rng as _make_rng, measure_op as _measure_op, qindex as _q, qindices as _qs,
                              run_program as _run_program, simulate as _simulate, ops_of as _ops_of)

__all__ = [
    "QProg", "Brelvic", "QGate", "QResult", "CPUQVM", "GPUQVM", "NoiseModel", "NoiseKind",
    "measure", "Measure", "expval_pauli_operator", "Encode", "amplitude_encode", "draw_qprog",
]


# ---- programs and circuits -----------------------------------------------------------------------


class QProg(_OpList):
    """A program: ``QProg()`` is empty, ``QProg(prog)`` an independent copy."""

    _kind = "program"


class Brelvic(_OpList):
    """A circuit: ``Brelvic()`` or ``Brelvic(num_qubits)``. Not a ``QProg``."""

    _kind = "circuit"


# ---- gates ------------------------------------------------------------------------------------------------


def _one(name):
    def g(q):
        return QGate(name, (_q(q),))
    g.__name__ = g.__qualname__ = name
    g.__doc__ = f"The {name} gate on qubit q."
    return g


def _one_p(name, k):
    if k == 1:
        def g(q, t):
            return QGate(name, (_q(q),), (_angle(t),))
    elif k == 2:
        def g(q, a, b):
            return QGate(name, (_q(q),), (_angle(a), _angle(b)))
    else:
        def g(q, a, b, c):
            return QGate(name, (_q(q),), (_angle(a), _angle(b), _angle(c)))
    g.__name__ = g.__qualname__ = name
    g.__doc__ = f"The {name} gate on qubit q with {k} angle(s), qubit first."
    return g


def _distinct(qs, name):
    if len(set(qs)) != len(qs):
        raise ValueError(f"{name}: the qubits must be distinct, got {list(qs)}")
    return qs


def _multi(name, k, npar):
    def g(*args):
        if len(args) != k + npar:
            raise TypeError(f"{name} takes {k} qubit(s) and {npar} angle(s)")
        qs = tuple(_q(a) for a in args[:k])
        if name != "CZ":
            _distinct(qs, name)
        return QGate(name, qs, tuple(_angle(a) for a in args[k:]))
    g.__name__ = g.__qualname__ = name
    g.__doc__ = f"The {name} gate: {k} qubits (controls first), then {npar} angle(s)."
    return g


I, H, X, Y, Z, S, T, SDG, TDG, X1, Y1, Z1 = (_one(n) for n in  # noqa: E741  (the SDK's gate names)
                                             ("I", "H", "X", "Y", "Z", "S", "T", "SDG", "TDG", "X1", "Y1", "Z1"))
RX, RY, RZ, U1 = (_one_p(n, 1) for n in ("RX", "RY", "RZ", "U1"))
P = U1
U2 = _one_p("U2", 2)
U3 = _one_p("U3", 3)
ROT = _one_p("ROT", 3)


def CNOT(control, target):
    """Controlled X, control first."""
    c, t = _q(control), _q(target)
    if c == t:
        raise ValueError("CNOT: control and target must differ")
    return QGate("CNOT", (c, t))


def CZ(a, b):
    """Controlled Z (symmetric); CZ(q, q) is Z on q."""
    return QGate("CZ", (_q(a), _q(b)))


CY, CH, SWAP, ISWAP = (_multi(n, 2, 0) for n in ("CY", "CH", "SWAP", "ISWAP"))
iSWAP = ISWAP
CSWAP, TOFFOLI, CCZ = (_multi(n, 3, 0) for n in ("CSWAP", "TOFFOLI", "CCZ"))
CR, CRX, CRY, CRZ, RXX, RYY, RZZ, RZX, ISINGXY, SINGLE_EXCITATION = (
    _multi(n, 2, 1) for n in ("CR", "CRX", "CRY", "CRZ", "RXX", "RYY", "RZZ", "RZX", "ISINGXY", "SINGLE_EXCITATION"))
CU1 = CR
CROT = _multi("CROT", 2, 3)
DOUBLE_EXCITATION = _multi("DOUBLE_EXCITATION", 4, 1)


def MULTIRZ(qubits, theta):
    """exp(-i theta Z..Z / 2) on the listed qubits."""
    qs = _distinct(_qs(qubits), "MULTIRZ")
    if not qs:
        raise ValueError("MULTIRZ needs at least one qubit")
    return QGate("MULTIRZ", qs, (_angle(theta),))


def UNITARY(qubits, matrix):
    """An arbitrary unitary on the listed qubits; the first listed qubit is the matrix's most
    significant index bit."""
    qs = _distinct(_qs(qubits), "UNITARY")
    m = _np.array(matrix, dtype=_np.complex128)
    d = 1 << len(qs)
    if m.shape != (d, d):
        raise ValueError(f"UNITARY on {len(qs)} qubits needs a {d}x{d} matrix, got shape {m.shape}")
    if not _np.allclose(m.conj().T @ m, _np.eye(d), atol=1e-8):
        raise ValueError("UNITARY: the matrix is not unitary")
    return QGate("UNITARY", qs, (), (), False, m)


def BARRIER(qubits):
    """A barrier on `qubits` (a qubit or a list of them): no gate is moved across it; it does not
    change the state.
    """
    return QGate("BARRIER", _qs(qubits))


_SEQ = (list, tuple, range, _np.ndarray)


def measure(qubit, cbit):
    """Measurement of a qubit into a classical bit; with two equal-length lists, one
    measurement per pair (a list that ``<<`` accepts)."""
    if isinstance(qubit, _SEQ) or isinstance(cbit, _SEQ):
        qs, cs = list(qubit), list(cbit)
        if len(qs) != len(cs):
            raise ValueError(f"measure: {len(qs)} qubits but {len(cs)} classical bits")
        return [_measure_op(q, c) for q, c in zip(qs, cs, strict=False)]
    return _measure_op(qubit, cbit)


Measure = measure


# ---- noise ------------------------------------------------------------------------------------------------


class NoiseModel(_Noise):
    """``NoiseModel()`` is ideal. ``add_gate_error(kind, gate_names, p, qubits=None)`` adds a
    Kraus channel (a ``NoiseKind`` member or its name, or a list of 2x2 Kraus matrices with
    p=None) after every gate of those names, on each qubit it touches."""

    def add_gate_error(self, kind, gate_names, p=None, qubits=None):
        self.add(kind, gate_names, p, None if qubits is None else _qs(qubits))
        return self


def _noise_arg(model, noise_model):
    m = model if model is not None else noise_model
    if m is not None and not isinstance(m, _Noise):
        raise TypeError(f"expected a NoiseModel, got {type(m).__name__}")
    return None if m is None or m.is_ideal() else m


# ---- machines ---------------------------------------------------------------------------------------------


def _as_operator(op):
    if isinstance(op, _PauliSum):
        return op
    if isinstance(op, dict):
        return _PauliSum(op)
    raise TypeError(f"expected a PauliOperator, got {type(op).__name__}")


class _BaseQVM:
    def __init__(self, seed=None):
        self._rng = _make_rng(seed)
        self._result = None

    def set_random_seed(self, seed):
        self._rng = _make_rng(seed)

    def run(self, prog, shots=1, model=None, noise_model=None):
        """Runs the program; with measurements, samples `shots` outcomes (0: exact only)."""
        self._result = _run_program(prog, shots, self._rng, _noise_arg(model, noise_model))
        return self._result

    def result(self):
        if self._result is None:
            raise RuntimeError("no program has been run on this machine")
        return self._result

    def expval_pauli_operator(self, prog, op, shots=None, noise_model=None, model=None):
        if shots is not None:
            _check_shots(shots)
        return _expectation(_simulate(prog, _noise_arg(model, noise_model)), _as_operator(op))

    def qAlloc_many(self, n):
        return list(range(_q(n)))

    def cAlloc_many(self, n):
        return list(range(_q(n)))


class CPUQVM(_BaseQVM):
    """CPU state-vector simulator (density matrices under noise)."""


class GPUQVM(_BaseQVM):
    """The GPU simulator's interface; it runs on the same CPU engine. Not a ``CPUQVM``."""


def expval_pauli_operator(prog, op, shots=None, model=None, backend="CPU", noise_model=None):
    """Exact <op> on the state the program prepares from |0..0>."""
    if not isinstance(backend, str) or backend.upper() not in ("CPU", "GPU"):
        raise ValueError(f"unknown backend: {backend!r}")
    if shots is not None:
        _check_shots(shots)
    return _expectation(_simulate(prog, _noise_arg(model, noise_model)), _as_operator(op))


# ---- encoding and drawing -------------------------------------------------------------------------------


def amplitude_encode(qubits, values):
    """A circuit preparing `values` (zero-padded, normalised) as amplitudes on `qubits`;
    amplitude i on the basis state where qubits[k] holds bit k of i."""
    c = Brelvic()
    return c << QGate(*_gate_fields(_enc.encode_op(_qs(qubits), values)))


def _gate_fields(op):
    return op.name, op.qubits, op.params, op.controls, op.dag, op.matrix, op.cbit


class Encode:
    """``Encode().amplitude_encode(qubits, values)`` then ``get_circuit()``."""

    def __init__(self):
        self._circuit = Brelvic()

    def amplitude_encode(self, qubits, values):
        self._circuit = amplitude_encode(qubits, values)
        return self

    def get_circuit(self):
        return Brelvic(self._circuit)


def draw_qprog(prog, output="pic", filename="QCircuit.png", **_style):
    """With output "pic", writes a PNG picture of the circuit to `filename` and returns the
    name; with "text", returns the circuit text."""
    _ops_of(prog)
    if output == "text":
        return str(prog) if isinstance(prog, _OpList) else str(Brelvic() << prog)
    if output != "pic":
        raise ValueError(f"unknown drawing output: {output!r} (use 'pic' or 'text')")
    from ._engine.draw import draw_png
    draw_png(prog, filename)
    return filename


__all__ += ["I", "H", "X", "Y", "Z", "S", "T", "SDG", "TDG", "X1", "Y1", "Z1", "RX", "RY", "RZ", "U1", "P", "U2",
            "U3", "ROT", "CNOT", "CZ", "CY", "CH", "SWAP", "ISWAP", "iSWAP", "CSWAP", "TOFFOLI", "CCZ", "CR", "CU1",
            "CRX", "CRY", "CRZ", "CROT", "RXX", "RYY", "RZZ", "RZX", "ISINGXY", "SINGLE_EXCITATION",
            "DOUBLE_EXCITATION", "MULTIRZ", "UNITARY", "BARRIER"]
