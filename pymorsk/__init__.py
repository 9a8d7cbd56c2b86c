"""Local stand-in for version 2 of the external quantum SDK (one flat namespace).

Every machine simulates on this machine through the engine of ``pymorsk3`` (one gate
implementation, one circuit-text grammar); ``Cirro`` and ``TrevascMachine`` contact nothing.
Qubits are objects allocated on a machine (``qAlloc_many(n)[k]`` is qubit k, an index usable
wherever a qubit number is); classical bits are named "c0", "c1", ... in allocation order.

Choices where the SDK leaves freedom: ``get_qstate`` is little-endian (qubit k = bit k of the
index) over the qubits allocated so far; probability keys carry the highest qubit leftmost;
``init_qvm``/``initQVM`` are aliases and calling neither is allowed; ``set_configure`` /
``set_config`` set the allocation limits (allocation beyond raises RuntimeError); ``finalize`` is
idempotent and a finalized machine refuses further use; a cloud token must be a non-blank string
(RuntimeError("invalid api token")) and is never stored; ``TrevascMachine`` defaults to the host
"local://trevasc", which is only stored. ``amplitude_encode`` zero-pads and normalises.
``HHLAlg`` builds an exact-oracle circuit (x = pinv(A) b, so singular padded matrices work): its
ancilla reads 1 with probability 1 and the right-hand side is taken as given (the register
starts at |0>); the third argument of ``get_hhl_circuit`` must be 0 (default precision).
"""
import enum

import numpy as np

from pymorsk3 import core as _v3
from pymorsk3._engine import encode as _enc
from pymorsk3._engine.noise import Noise as _Noise, NoiseKind
from pymorsk3._engine.pauli import PauliSum as _PauliSum, parse_word as _parse_word
from pymorsk3._engine.program import (OpList as _OpList, QGate, prob_dict as _prob_dict, make_rng as _make_rng,
                                      simulate as _simulate, qindex as _q, text_of as _text_of,
                                      program_of as _program_of)
from pymorsk3._engine.sim import StateVector as _SV, Outcome as _Outcome, Branch as _Branch
from pymorsk3.cirro import CirroService as _CirroService, check_token as _check_token

__version__ = "2.0.0-local"

# gates (shared with v3): qubit(s) first, then angles
from pymorsk3.core import (I, H, X, Y, Z, S, T, X1, Y1, Z1, RX, RY, RZ, U1, P, U2, U3, CNOT, CZ, CY, SWAP,  # noqa: E402,F401
                           ISWAP, iSWAP, CSWAP, TOFFOLI, CCZ, CR, CU1, CRX, CRY, CRZ, RXX, RYY, RZZ, RZX, MULTIRZ,
                           BARRIER, UNITARY)

Toffoli = TOFFOLI


class Qubit:
    """A qubit allocated on a machine (`qAlloc_many(n)[k]` is qubit k); usable wherever a qubit
    number is (`int(q)` is its address).
    """
    __slots__ = ("addr",)

    def __init__(self, addr):
        self.addr = addr

    def __index__(self):
        return self.addr

    __int__ = __index__

    def get_phy_addr(self):
        return self.addr

    def __eq__(self, other):
        return isinstance(other, Qubit) and other.addr == self.addr

    def __hash__(self):
        return hash(("q", self.addr))

    def __repr__(self):
        return f"q[{self.addr}]"


class CBit:
    """A classical bit allocated on a machine (`cAlloc_many(n)[k]`), named "c<k>" (`get_name()`)."""
    __slots__ = ("addr",)

    def __init__(self, addr):
        self.addr = addr

    def __index__(self):
        return self.addr

    def get_name(self):
        return f"c{self.addr}"

    def __repr__(self):
        return f"c[{self.addr}]"


class QVec(list):
    """A register: a list of qubits."""


def Measure(qubit, cbit):
    """Measurement of a qubit into a classical bit."""
    return _v3.measure(qubit, cbit)


measure = Measure


class QProg(_OpList):
    """A quantum program: an ordered list of gates, circuits and measurements; `prog << item`
    appends in place (copying the item's ops) and returns the program. Run it on a machine, e.g.
    `machine.prob_run_list(prog, qubits)` (a list of 2**len(qubits) probabilities).
    """
    _kind = "program"


class Brelvic(_OpList):
    """A quantum circuit: an ordered list of gates that `<<` appends to in place; appended to a
    `QProg` (or another circuit) it is copied in.
    """
    _kind = "circuit"


def hadamard_circuit(qubits):
    """A circuit with a Hadamard gate on each qubit of `qubits` (a list of qubits or qubit numbers)."""
    c = Brelvic()
    for q in qubits:
        c << H(q)
    return c


def amplitude_encode(qubits, values):
    """A circuit from |0..0> to the (zero-padded, normalised) vector on the register; amplitude i
    on the basis state where qubits[k] holds bit k of i."""
    c = Brelvic()
    op = _enc.encode_op(tuple(_q(q) for q in qubits), values)
    return c << QGate(op.name, op.qubits, (), (), False, op.matrix)


# ---- Pauli operators ------------------------------------------------------------------------------------


class PauliOperator(_PauliSum):
    """``PauliOperator(c)``, ``PauliOperator(word, c)`` or ``PauliOperator({word: c})``."""

    def __init__(self, *args):
        super().__init__()
        if not args:
            return
        if len(args) == 1:
            a = args[0]
            if isinstance(a, dict):
                for w, c in a.items():
                    self._add(_parse_word(w), c)
            elif isinstance(a, _PauliSum):
                self.terms = dict(a.terms)
            elif isinstance(a, str):
                self._add(_parse_word(a), 1.0)
            else:
                self._add((), complex(a))
        elif len(args) == 2:
            self._add(_parse_word(args[0]), complex(args[1]))
        else:
            raise TypeError("PauliOperator takes a number, a word and a coefficient, or a dict")

    def toHamiltonian(self, real=1):
        """[(qubit -> letter dict, coefficient)], the constant first, then the terms in insertion
        order; real coefficients unless the argument is 0."""
        out = []
        if () in self.terms:
            c = self.terms[()]
            out.append(({}, c.real if real else c))
        for w, c in self.terms.items():
            if w:
                out.append(({q: letter for q, letter in w}, c.real if real else c))
        return out

    def isEmpty(self):
        return not self.terms


# ---- machines --------------------------------------------------------------------------------------------


class CorvaneType(enum.Enum):
    """The kinds of machine `init_quantum_machine` makes: CPU and CPU_SINGLE_THREAD (a CPUQVM), GPU (a
    GPUQVM, simulated on this machine) and NOISE (a NoiseQVM).
    """
    CPU = 0
    GPU = 1
    CPU_SINGLE_THREAD = 2
    NOISE = 3


class _Machine:
    def __init__(self):
        self._nq = 0
        self._nc = 0
        self._max_q = None
        self._max_c = None
        self._sim = None
        self._done = False
        self._started = False
        self._rng = _make_rng(None)
        self._noise = None

    def _live(self):
        if self._done:
            raise RuntimeError("machine finalized")

    def init_qvm(self, *args, **kwargs):
        self._live()
        self._started = True

    def initQVM(self, *args, **kwargs):
        return self.init_qvm(*args, **kwargs)

    def set_configure(self, max_qubits, max_cbits):
        self._live()
        self._max_q = _q(max_qubits)
        self._max_c = _q(max_cbits)

    set_config = set_configure

    def set_random_seed(self, seed):
        self._rng = _make_rng(seed)

    def qAlloc(self):
        return self.qAlloc_many(1)[0]

    def qAlloc_many(self, n):
        self._live()
        n = _q(n)
        if self._max_q is not None and self._nq + n > self._max_q:
            raise RuntimeError(f"qubit allocation exceeds the configured maximum of {self._max_q}")
        r = QVec(Qubit(self._nq + i) for i in range(n))
        self._nq += n
        self._sim = None
        return r

    def cAlloc(self):
        return self.cAlloc_many(1)[0]

    def cAlloc_many(self, n):
        self._live()
        n = _q(n)
        if self._max_c is not None and self._nc + n > self._max_c:
            raise RuntimeError(f"classical bit allocation exceeds the configured maximum of {self._max_c}")
        r = [CBit(self._nc + i) for i in range(n)]
        self._nc += n
        return r

    def get_allocate_qubit_num(self):
        return self._nq

    def finalize(self):
        self._done = True
        self._sim = None

    def _outcome(self, prog):
        self._live()
        return _simulate(prog, self._noise, n_min=self._nq)

    def directly_run(self, prog):
        """One run from |0..0> with sampled measurement outcomes: {"c<k>": bool} for every bit
        written; the final, collapsed state stays on the machine."""
        sim, values = self._outcome(prog).trajectory(self._rng)
        self._sim = sim
        return {f"c{c}": bool(values[c]) for c in sorted(values)}

    def _current(self):
        self._live()
        if self._sim is None:
            self._sim = _SV(self._nq)
        return self._sim

    def get_qstate(self):
        sim = self._current()
        if sim.dm:
            raise RuntimeError("a noisy machine holds a density matrix, not a state vector")
        return sim.vector().tolist()

    def get_prob_dict(self, qubits):
        sim = self._current()
        return _prob_dict(_Outcome(sim.n, [_Branch(1.0, {}, sim)], []), qubits)

    def prob_run_list(self, prog, qubits):
        """Exact probabilities of the listed qubits after the program (keys ascending)."""
        return list(_prob_dict(self._outcome(prog), qubits).values())


class CPUQVM(_Machine):
    """CPU state-vector simulator."""


class GPUQVM(_Machine):
    """The GPU simulator's interface, running on the CPU engine. Not a ``CPUQVM``."""


class NoiseQVM(_Machine):
    """Density-matrix simulator with a noise model set in place by ``set_noise_model``."""

    def set_noise_model(self, kind, gate_names, p, qubits=None):
        """A Kraus channel of `kind` (a ``NoiseKind`` member or its name) with probability p
        after every gate named in `gate_names` ("X", "RX", "CNOT", ...), on the given qubits
        (None: all)."""
        self._live()
        if self._noise is None:
            self._noise = _Noise()
        if isinstance(kind, NoiseKind):
            kind = kind.name
        self._noise.add(kind, gate_names, p, None if qubits is None else list(qubits))


class Cirro(_Machine):
    """The cloud machine: allocation and local runs; ``service`` is a local ``CirroService``."""

    def __init__(self):
        super().__init__()
        self.url = None
        self.service = None
        self.is_async = False

    def set_cirro_url(self, url):
        self.url = str(url)

    def init_qvm(self, token, is_async=False):
        self._live()
        _check_token(token)
        self.service = _CirroService(token, self.url)
        self.is_async = bool(is_async)
        self._started = True


class TrevascMachine(_Machine):
    """The SDK's operating-system machine; behaves as a CPU simulator, contacts no host."""

    DEFAULT_HOST = "local://trevasc"

    def __init__(self):
        super().__init__()
        self.host = None

    def init_qvm(self, host=None, is_async=False):
        self._live()
        self.host = self.DEFAULT_HOST if host in (None, "") else str(host)
        self._started = True


def init_quantum_machine(kind=CorvaneType.CPU):
    """A new machine of `kind` (a `CorvaneType`, default CPU), already initialised.

    Raises ValueError for an unknown kind.
    """
    cls = {CorvaneType.CPU: CPUQVM, CorvaneType.CPU_SINGLE_THREAD: CPUQVM, CorvaneType.GPU: GPUQVM,
           CorvaneType.NOISE: NoiseQVM}.get(kind)
    if cls is None:
        raise ValueError(f"unknown machine type: {kind!r}")
    m = cls()
    m.init_qvm()
    return m


def destroy_quantum_machine(machine):
    """Finalises `machine` (idempotent); a finalised machine refuses further use."""
    machine.finalize()


# ---- HHL -----------------------------------------------------------------------------------------------------


class HHLAlg:
    """Exact-oracle HHL bound to a machine (see the package docstring)."""

    def __init__(self, machine):
        if not isinstance(machine, _Machine):
            raise TypeError(f"HHLAlg needs a machine, got {type(machine).__name__}")
        self._m = machine
        self._qb = None
        self._anc = None

    def get_hhl_circuit(self, matrix, b, precision=0):
        if precision != 0:
            raise NotImplementedError("only the default precision (0) is available")
        x, m = _enc.hhl_solution(matrix, b)
        self._qb = self._m.qAlloc_many(m)
        self._anc = self._m.qAlloc()
        v = np.zeros(1 << (m + 1), dtype=np.complex128)
        v[1 << m:] = x
        op = _enc.encode_op(tuple(q.addr for q in self._qb) + (self._anc.addr,), v)
        c = Brelvic()
        return c << QGate(op.name, op.qubits, (), (), False, op.matrix)

    def get_qubit_for_b(self):
        if self._qb is None:
            raise RuntimeError("call get_hhl_circuit first")
        return self._qb

    def get_ancillary_qubit(self):
        if self._anc is None:
            raise RuntimeError("call get_hhl_circuit first")
        return self._anc


# ---- circuit text ----------------------------------------------------------------------------------------------


def convert_qprog_to_haldenir(prog, machine=None):
    """The circuit text of a program (same grammar as v3)."""
    return _text_of(prog, machine._nq if isinstance(machine, _Machine) else 0)


def convert_haldenir_string_to_qprog(text, machine=None):
    """The `QProg` written by the circuit text `text` (one statement per line, as the machines'
    circuit-text output); `machine` is accepted for compatibility and not used. Raises ValueError naming
    the line for text that does not parse.
    """
    return _program_of(text, QProg)
