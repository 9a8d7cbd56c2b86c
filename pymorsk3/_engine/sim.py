"""State-vector and density-matrix simulation of op lists, with measurements and noise.

Measurement semantics. A measurement after which no op touches its qubit is *terminal*: it is
read from the final state. Any other measurement splits the run into branches (one per outcome
of non-zero probability), each carrying its probability, its classical bits and its collapsed
state. Exact probabilities are the branch-weighted final probabilities (a non-selective
measurement); exact classical-bit distributions sum over the branches; sampled counts are drawn
from that exact distribution. One run therefore serves exact reads and any number of shots.
"""
import math

import numpy as np

from .. import _kernel
from .ops import resolve, FAST, MX, MY, DZ

MAX_SV_QUBITS = 26
MAX_DM_QUBITS = 12
MAX_BRANCHES = 4096

_P0 = np.array([1.0, 0.0], dtype=np.complex128)
_P1 = np.array([0.0, 1.0], dtype=np.complex128)


class StateVector:
    """A pure state of n qubits in the kernel layout [1] + [2]*n (qubit q = kernel wire n-1-q)."""

    dm = False

    def __init__(self, n, tensor=None):
        if n > MAX_SV_QUBITS:
            raise RuntimeError("too many qubits for local simulation")
        self.n = n
        self.t = _kernel.zero_state(n) if tensor is None else tensor

    def copy(self):
        return StateVector(self.n, _kernel.copy(self.t))

    def gate(self, op):
        if not op.controls:
            fast = FAST.get(op.name)
            if fast is not None:
                kind, data, ctrl = fast
                q = op.qubits
                n1 = self.n - 1
                if callable(data):
                    data = data(*op.params)
                f = _kernel.apply_diag if kind == "d" else _kernel.apply
                if not ctrl:
                    f(self.t, data, [n1 - q[0]], (), op.dag)
                elif q[0] == q[1]:          # CZ(q, q)
                    f(self.t, data, [n1 - q[0]], (), op.dag)
                else:
                    f(self.t, data, [n1 - q[1]], [n1 - q[0]], op.dag)
                return
        kind, data, targets, ctrls = resolve(op)
        if not targets:  # a global phase
            if self.n:
                _kernel.apply_diag(self.t, np.repeat(data, 2), [0], (), op.dag)
            return
        n1 = self.n - 1
        w = [n1 - q for q in targets]
        c = [n1 - q for q in ctrls]
        if kind == "d":
            _kernel.apply_diag(self.t, data, w, c, op.dag)
        else:
            _kernel.apply(self.t, data, w, c, op.dag)

    def run_fused(self, ops):
        """Applies `ops` (no measurements), multiplying each run of uncontrolled one-qubit gates
        on a qubit into one matrix first: one kernel call per run instead of one per gate."""
        pend = {}
        n1 = self.n - 1
        for op in ops:
            name = op.name
            if name == "BARRIER":
                continue
            fast = FAST.get(name)
            if fast is not None and not fast[2] and not op.controls:
                kind, data, _ = fast
                if callable(data):
                    data = data(*op.params)
                if op.dag:
                    data = data.conj() if kind == "d" else data.conj().T
                q = op.qubits[0]
                cur = pend.get(q)
                if cur is not None:
                    ck, cd = cur
                    if kind == "d":
                        kind = ck
                        data = data * cd if ck == "d" else data[:, None] * cd
                    else:
                        kind = "m"
                        data = data * cd if ck == "d" else data @ cd
                pend[q] = (kind, data)
                continue
            if pend:
                for q in op.qubits + op.controls:
                    cur = pend.pop(q, None)
                    if cur is not None:
                        (_kernel.apply_diag if cur[0] == "d" else _kernel.apply)(self.t, cur[1], [n1 - q])
            self.gate(op)
        for q, (kind, data) in pend.items():
            (_kernel.apply_diag if kind == "d" else _kernel.apply)(self.t, data, [n1 - q])

    def apply_matrix(self, m, qubits, diag=False):
        n1 = self.n - 1
        w = [n1 - q for q in qubits]
        (_kernel.apply_diag if diag else _kernel.apply)(self.t, m, w)

    def project(self, q, bit, p):
        d = (_P1 if bit else _P0) / math.sqrt(p)
        _kernel.apply_diag(self.t, d, [self.n - 1 - q])

    def probs(self):
        v = _kernel.view(self.t).reshape(-1)
        return v.real * v.real + v.imag * v.imag

    def vector(self):
        return np.array(_kernel.view(self.t).reshape(-1))

    def pauli_apply(self, word):
        """A copy of the state with the Pauli word applied."""
        c = self.copy()
        for q, letter in word:
            if letter == "X":
                c.apply_matrix(MX, [q])
            elif letter == "Y":
                c.apply_matrix(MY, [q])
            elif letter == "Z":
                c.apply_matrix(DZ, [q], diag=True)
        return c

    def overlap_real(self, other):
        a = _kernel.view(self.t).reshape(-1)
        b = _kernel.view(other.t).reshape(-1)
        return _kernel.ordered_vdot(a, b).real


class DensityMatrix:
    """rho of n qubits as a 2n-wire kernel state: row qubit q = wire n-1-q, column qubit q =
    wire 2n-1-q; rho.reshape(2^n, 2^n) is indexed little-endian. U rho U^dagger applies U on the
    row wires and conj(U) on the column wires, both through the gate kernel."""

    dm = True

    def __init__(self, n, tensor=None):
        if n > MAX_DM_QUBITS:
            raise RuntimeError("too many qubits for local simulation")
        self.n = n
        self.t = _kernel.zero_state(2 * n) if tensor is None else tensor

    @classmethod
    def from_pure(cls, sv):
        v = sv.vector()
        rho = np.outer(v, v.conj()).reshape((1,) + (2,) * (2 * sv.n))
        return cls(sv.n, _kernel.from_array(rho))

    def copy(self):
        return DensityMatrix(self.n, _kernel.copy(self.t))

    def _both(self, kind, data, targets, ctrls, dagger):
        n, n1 = self.n, self.n - 1
        f = _kernel.apply_diag if kind == "d" else _kernel.apply
        f(self.t, data, [n1 - q for q in targets], [n1 - q for q in ctrls], dagger)
        f(self.t, np.conj(data), [n + n1 - q for q in targets], [n + n1 - q for q in ctrls], dagger)

    def gate(self, op):
        kind, data, targets, ctrls = resolve(op)
        if not targets:  # a global phase leaves the density matrix as it is
            return
        self._both(kind, data, targets, ctrls, op.dag)

    def channel(self, kraus, q):
        acc = None
        for k in kraus:
            c = self.copy()
            c._both("m", k, (q,), (), False)
            v = _kernel.view(c.t)
            acc = v.copy() if acc is None else acc + v
        _kernel.view(self.t)[...] = acc

    def project(self, q, bit, p):
        d = (_P1 if bit else _P0) / math.sqrt(p)
        self._both("d", d, (q,), (), False)

    def matrix(self):
        return np.array(_kernel.view(self.t).reshape(1 << self.n, 1 << self.n))

    def probs(self):
        return np.real(np.diagonal(_kernel.view(self.t).reshape(1 << self.n, 1 << self.n))).copy()

    def pauli_trace(self, word):
        """Tr(P rho) for a Pauli word P."""
        c = self.copy()
        n1 = self.n - 1
        for q, letter in word:
            if letter == "X":
                _kernel.apply(c.t, MX, [n1 - q])
            elif letter == "Y":
                _kernel.apply(c.t, MY, [n1 - q])
            elif letter == "Z":
                _kernel.apply_diag(c.t, DZ, [n1 - q])
        m = _kernel.view(c.t).reshape(1 << self.n, 1 << self.n)
        return float(np.real(np.trace(m)))


def marginal(p, n, qubits):
    """m[i] = probability that qubits[j] holds bit j of i, for every j."""
    k = len(qubits)
    if k == 0:
        return np.array([float(p.sum())])
    if k == n and list(qubits) == list(range(n)):
        return p
    t = p.reshape((2,) * n)
    keep = [n - 1 - q for q in qubits]
    other = tuple(a for a in range(n) if a not in keep)
    r = t.sum(axis=other) if other else t
    # remaining axes are in increasing axis order (decreasing qubit); want qubits[k-1] first
    have = sorted(keep)
    want = [keep[j] for j in range(k - 1, -1, -1)]
    r = np.transpose(r, [have.index(a) for a in want])
    return r.reshape(-1)


class Branch:
    __slots__ = ("p", "bits", "sim")

    def __init__(self, p, bits, sim):
        self.p = p
        self.bits = bits      # cbit -> ("v", value) or ("q", qubit)
        self.sim = sim


class Outcome:
    """Everything one simulation of a program yields."""

    def __init__(self, n, branches, terminal_qubits):
        self.n = n
        self.branches = branches
        self.terminal_qubits = terminal_qubits
        self._probs = None
        self._cdist = None

    @property
    def dm(self):
        return self.branches[0].sim.dm

    def probs(self):
        if self._probs is None:
            bs = self.branches
            if len(bs) == 1:
                self._probs = bs[0].sim.probs()
            else:
                self._probs = sum(b.p * b.sim.probs() for b in bs)
        return self._probs

    def cbits(self):
        """The written classical bits, highest first."""
        s = set()
        for b in self.branches:
            s.update(b.bits)
        return sorted(s, reverse=True)

    def cbit_dist(self):
        """Exact distribution over the written cbits: {key: prob}, key highest cbit leftmost,
        keys ascending; outcomes of zero probability left out."""
        if self._cdist is not None:
            return self._cdist
        cbits = self.cbits()
        if not cbits:
            self._cdist = {}
            return self._cdist
        acc = {}
        for b in self.branches:
            qs = sorted({src[1] for src in b.bits.values() if src[0] == "q"})
            m = marginal(b.sim.probs(), self.n, qs) * b.p
            # character of each cbit for every outcome index of qs
            for i in np.nonzero(m > 0)[0]:
                i = int(i)
                chars = []
                for c in cbits:
                    src = b.bits.get(c)
                    if src is None:
                        chars.append("0")
                    elif src[0] == "v":
                        chars.append("1" if src[1] else "0")
                    else:
                        chars.append("1" if (i >> qs.index(src[1])) & 1 else "0")
                key = "".join(chars)
                acc[key] = acc.get(key, 0.0) + float(m[i])
        self._cdist = {k: acc[k] for k in sorted(acc)}
        return self._cdist

    def sample_counts(self, shots, rng):
        dist = self.cbit_dist()
        if not dist:
            return {}
        keys = list(dist)
        p = np.array([dist[k] for k in keys])
        p = p / p.sum()
        c = rng.multinomial(shots, p)
        return {k: int(v) for k, v in zip(keys, c, strict=False) if v}

    def trajectory(self, rng):
        """One shot: (collapsed simulator, {cbit: value})."""
        bs = self.branches
        if len(bs) == 1:
            b = bs[0]
        else:
            p = np.array([x.p for x in bs])
            b = bs[int(rng.choice(len(bs), p=p / p.sum()))]
        sim = b.sim.copy()
        values = {c: src[1] for c, src in b.bits.items() if src[0] == "v"}
        got = {}
        for q in self.terminal_qubits:
            p1 = float(marginal(sim.probs(), self.n, [q])[1])
            bit = int(rng.random() < p1)
            pb = p1 if bit else 1.0 - p1
            if pb <= 0.0:
                bit, pb = 1 - bit, 1.0
            sim.project(q, bit, pb)
            got[q] = bit
        for c, src in b.bits.items():
            if src[0] == "q":
                values[c] = got[src[1]]
        return sim, values


def terminal_flags(ops):
    """For each op: True when it is a measurement that no later op touches."""
    flags = [False] * len(ops)
    touched = set()
    for i in range(len(ops) - 1, -1, -1):
        op = ops[i]
        if op.name == "MEASURE":
            flags[i] = op.qubits[0] not in touched
        elif op.name != "BARRIER":
            touched.update(op.qubits)
            touched.update(op.controls)
    return flags


def execute(ops, n, noise=None, init=None):
    """Simulates `ops` on n qubits from |0..0> (or from the simulator `init`, which is consumed)."""
    use_dm = noise is not None and not noise.is_ideal()
    if init is not None:
        sim = init
        if use_dm and not sim.dm:
            sim = DensityMatrix.from_pure(sim)
    else:
        sim = DensityMatrix(n) if use_dm else StateVector(n)
    has_measure = False
    for op in ops:
        if op.name == "MEASURE":
            has_measure = True
            break
    if not has_measure:
        if use_dm:
            for op in ops:
                if op.name != "BARRIER":
                    sim.gate(op)
                    noise.after(sim, op)
        else:
            sim.run_fused(ops)
        return Outcome(n, [Branch(1.0, {}, sim)], [])
    flags = terminal_flags(ops)
    branches = [Branch(1.0, {}, sim)]
    terminal = []
    for op, term in zip(ops, flags, strict=False):
        name = op.name
        if name == "BARRIER":
            continue
        if name == "MEASURE":
            q, c = op.qubits[0], op.cbit
            if term:
                if q not in terminal:
                    terminal.append(q)
                for b in branches:
                    b.bits[c] = ("q", q)
                continue
            new = []
            for b in branches:
                p1 = float(marginal(b.sim.probs(), n, [q])[1])
                p0 = 1.0 - p1
                if p0 > 1e-14 and p1 > 1e-14:
                    other = b.sim.copy()
                    b.sim.project(q, 0, p0)
                    other.project(q, 1, p1)
                    bits1 = dict(b.bits)
                    b.bits[c] = ("v", 0)
                    bits1[c] = ("v", 1)
                    new.append(Branch(b.p * p0, b.bits, b.sim))
                    new.append(Branch(b.p * p1, bits1, other))
                else:
                    bit = 1 if p1 > p0 else 0
                    b.bits[c] = ("v", bit)
                    new.append(b)
            if len(new) > MAX_BRANCHES:
                raise RuntimeError("too many mid-circuit measurement branches for local simulation")
            branches = new
            continue
        for b in branches:
            b.sim.gate(op)
            if use_dm:
                noise.after(b.sim, op)
    return Outcome(n, branches, terminal)
