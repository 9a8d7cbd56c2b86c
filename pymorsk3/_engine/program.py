"""Circuits, programs, run results and the machine base shared by both packages."""
import numpy as np

from . import haldenir
from .ops import Op
from .sim import execute, marginal

# ---- qubit arguments -------------------------------------------------------------------------


def _index(x, what):
    try:
        i = x.__index__()
    except AttributeError:
        raise TypeError(f"a {what} must be an integer or an allocated {what}, got {type(x).__name__}") from None
    if i < 0:
        raise ValueError(f"{what} index must be non-negative, got {i}")
    return i


def qindex(q):
    """A qubit number from an int, a NumPy integer or an SDK qubit object (anything with
    __index__)."""
    return _index(q, "qubit")


def qindices(x):
    """Qubit numbers from one qubit, a list of qubits or a register."""
    if hasattr(x, "__index__") and not (isinstance(x, np.ndarray) and x.ndim):
        return (qindex(x),)
    try:
        items = list(x)
    except TypeError:
        raise TypeError(f"expected a qubit or a list of qubits, got {type(x).__name__}") from None
    out = tuple(qindex(q) for q in items)
    if len(set(out)) != len(out):
        raise ValueError("repeated qubit in a control list")
    return out


def cindex(c):
    return _index(c, "classical bit")


def angle(t):
    if type(t) is float:
        return t
    if getattr(t, "_is_vparam", False):
        return t
    try:
        return float(t)
    except (TypeError, ValueError):
        raise TypeError(f"an angle must be a real number, got {type(t).__name__}") from None


# ---- gates as objects -------------------------------------------------------------------------


class QGate(Op):
    """A gate or measurement object: an op that can be appended with <<. `control` and
    `dagger` return new gates and leave the receiver unchanged."""

    __slots__ = ()

    def control(self, qubits):
        g = self.with_controls(qindices(qubits))
        return QGate(g.name, g.qubits, g.params, g.controls, g.dag, g.matrix, g.cbit)

    def dagger(self):
        g = self.inverse()
        return QGate(g.name, g.qubits, g.params, g.controls, g.dag, g.matrix, g.cbit)

    def gate_name(self):
        return self.name

    def __str__(self):
        return haldenir.write([self], max(self.qubits + self.controls) + 1).split("\n", 2)[2].rstrip("\n")

    __repr__ = __str__


def gate(name, qubits, params=()):
    return QGate(name, qubits, params)


def measure_op(q, c):
    return QGate("MEASURE", (qindex(q),), (), (), False, None, cindex(c))


# ---- op lists ------------------------------------------------------------------------------------


class OpList:
    """An ordered op list with a declared qubit count. `<<` appends in place (the items' ops are
    copied in, so the source never changes afterwards) and returns the receiver."""

    _kind = "circuit"

    def __init__(self, source=None):
        self.ops = []
        self.n_decl = 0
        self._version = 0
        self._memo = None
        if source is None:
            return
        if isinstance(source, bool):
            raise TypeError("expected a qubit count or a circuit")
        if hasattr(source, "__index__"):
            self.n_decl = qindex(source)
        else:
            self << source

    def _collect(self, item, out):
        if isinstance(item, Op):
            out.append(item)
        elif isinstance(item, OpList):
            out.extend(item.ops)
            if item.n_decl > self.n_decl:
                self.n_decl = item.n_decl
        elif hasattr(item, "get_circuit") and callable(item.get_circuit):
            self._collect(item.get_circuit(), out)
        elif isinstance(item, (list, tuple)):
            for x in item:
                self._collect(x, out)
        else:
            raise TypeError(f"cannot append {type(item).__name__} to a {self._kind}")

    def __lshift__(self, item):
        if isinstance(item, Op):
            self.ops.append(item)
        else:
            new = []
            self._collect(item, new)
            self._check_items(new)
            self.ops.extend(new)
        self._version += 1
        return self

    def _check_items(self, ops):
        pass

    def append(self, item):
        return self << item

    insert = append

    def _like(self, ops):
        r = type(self).__new__(type(self))
        OpList.__init__(r)
        r.ops = ops
        r.n_decl = self.n_decl
        return r

    def control(self, qubits):
        qs = qindices(qubits)
        return self._like([o.with_controls(qs) for o in self.ops])

    def dagger(self):
        return self._like([o.inverse() for o in reversed(self.ops)])

    def num_qubits(self):
        hi = -1
        for o in self.ops:
            for q in o.qubits:
                if q > hi:
                    hi = q
            for q in o.controls:
                if q > hi:
                    hi = q
        return max(self.n_decl, hi + 1)

    def num_cbits(self):
        return max((o.cbit + 1 for o in self.ops if o.name == "MEASURE"), default=0)

    def __len__(self):
        return len(self.ops)

    def is_empty(self):
        return not self.ops

    def __str__(self):
        return haldenir.write(self.ops, self.num_qubits())

    def __repr__(self):
        return f"<{type(self).__name__} of {len(self.ops)} ops on {self.num_qubits()} qubits>"


def ops_of(prog):
    if isinstance(prog, OpList):
        return prog.ops, prog.num_qubits()
    if isinstance(prog, Op):
        return [prog], max(prog.qubits + prog.controls) + 1
    raise TypeError(f"expected a program or circuit, got {type(prog).__name__}")


def text_of(prog, n_min=0):
    """The haldenir text of a program on at least n_min qubits."""
    ops, n = ops_of(prog)
    return haldenir.write(ops, max(n, n_min))


def program_of(text, cls):
    """A program of class `cls` from haldenir text."""
    ops, nq, _ = haldenir.parse(text)
    p = cls(nq)
    p.ops = ops
    return p


def _check_bound(ops):
    for o in ops:
        for p in o.params:
            if not isinstance(p, float):
                raise TypeError(f"gate {o.name} has an unbound variational parameter")


def simulate(prog, noise=None, n_min=0, init=None):
    """The Outcome of a program; memoised on the program while it is unchanged."""
    ops, n = ops_of(prog)
    n = max(n, n_min)
    key = None
    if isinstance(prog, OpList) and init is None:
        key = (prog._version, len(ops), n, id(noise) if noise is not None else None,
               noise.version if noise is not None else None)
        memo = prog._memo
        if memo is not None and memo[0] == key and memo[2] is noise:
            return memo[1]
    _check_bound(ops)
    out = execute(ops, n, noise, init)
    if key is not None:
        prog._memo = (key, out, noise)
    return out


# ---- results -------------------------------------------------------------------------------------

_key_cache = {}


def keys_of(k):
    ks = _key_cache.get(k)
    if ks is None:
        ks = [format(i, f"0{k}b") for i in range(1 << k)] if k else [""]
        _key_cache[k] = ks
    return ks


def prob_dict(outcome, qubits=None):
    """Exact marginal over the listed qubits: 2^k keys ascending (k distinct qubits), each key
    with the highest listed qubit leftmost (read as a binary number it is the little-endian
    index)."""
    n = outcome.n
    if qubits is None:
        qs = list(range(n))
    else:
        if isinstance(qubits, np.ndarray):
            qubits = qubits.tolist()
        qs = [qindex(q) for q in ([qubits] if hasattr(qubits, "__index__") else qubits)]
        for q in qs:
            if q >= n:
                raise ValueError(f"qubit {q} is out of range for a program of {n} qubits")
        qs = sorted(set(qs))        # a qubit listed twice (a bit measured twice) counts once
    m = marginal(outcome.probs(), n, qs)
    return dict(zip(keys_of(len(qs)), m.tolist(), strict=True))


class QResult:
    """The result of one `run`: exact probabilities of the final state, sampled counts over
    the measured classical bits, and the state after the last shot."""

    def __init__(self, outcome, counts, traj_seed):
        self._outcome = outcome
        self._counts = counts
        self._traj_seed = traj_seed
        self._traj = None

    def get_prob_dict(self, qubits=None):
        return prob_dict(self._outcome, qubits)

    def get_counts(self):
        return dict(self._counts)

    def _trajectory(self):
        if self._traj is None:
            self._traj = self._outcome.trajectory(np.random.default_rng(self._traj_seed))
        return self._traj

    def get_state_vector(self):
        o = self._outcome
        if o.dm:
            raise RuntimeError("a noisy run has no state vector (it is a density matrix)")
        if len(o.branches) == 1 and not o.terminal_qubits:
            return o.branches[0].sim.vector()
        if self._counts or self._traj_seed is not None:
            return self._trajectory()[0].vector()
        return o.branches[0].sim.vector()

    def get_density_matrix(self):
        o = self._outcome
        if o.dm:
            return sum(b.p * b.sim.matrix() for b in o.branches)
        return sum(b.p * np.outer(v, v.conj()) for b in o.branches for v in [b.sim.vector()])


def make_rng(seed):
    """A generator of its own; without a seed, the seed comes from NumPy's global generator,
    so np.random.seed(k) before construction makes the runs repeatable."""
    if seed is None:
        seed = int(np.random.randint(0, 2**31 - 1))
    return np.random.default_rng(seed)


def check_shots(shots, name="shots"):
    """`shots` (or another count, called `name` in the errors) as a Python integer: non-negative and
    within the 64-bit counts the draws take."""
    try:
        s = shots.__index__()
    except AttributeError:
        raise TypeError(f"{name} must be an integer, got {type(shots).__name__}") from None
    if s < 0:
        raise ValueError(f"{name} must be non-negative, got {s}")
    if s >= 2**63:
        raise ValueError(f"{name} must be below 2**63, got {s}")
    return s


def run_program(prog, shots, rng, noise=None, n_min=0):
    shots = check_shots(shots)
    out = simulate(prog, noise, n_min)
    counts = out.sample_counts(shots, rng) if shots > 0 else {}
    seed = int(rng.integers(2**62)) if shots > 0 and out.terminal_qubits or len(out.branches) > 1 else None
    return QResult(out, counts, seed)
