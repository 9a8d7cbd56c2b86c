"""Pauli sums: word parsing, algebra and exact expectation values.

A word is blank-separated factors ``[XYZI]<qubit>`` ("Z0 Z3"); the empty or blank word is the
identity. A Pauli sum maps a word (a tuple of (qubit, letter) sorted by qubit, identity factors
dropped) to a complex coefficient; insertion order is kept, like terms are merged and terms whose
coefficient is zero are dropped.
"""
import re

import numpy as np

from .. import _kernel

_FACTOR = re.compile(r"([XYZI])(\d+)\Z")

# product of two letters: (phase, letter)
_MUL = {
    ("X", "X"): (1, ""), ("Y", "Y"): (1, ""), ("Z", "Z"): (1, ""),
    ("X", "Y"): (1j, "Z"), ("Y", "X"): (-1j, "Z"),
    ("Y", "Z"): (1j, "X"), ("Z", "Y"): (-1j, "X"),
    ("Z", "X"): (1j, "Y"), ("X", "Z"): (-1j, "Y"),
}

_ZERO = 1e-14


def parse_word(word):
    if not isinstance(word, str):
        raise TypeError(f"a Pauli word must be a string, got {type(word).__name__}")
    letters = {}
    for f in word.split():
        m = _FACTOR.match(f)
        if not m:
            raise ValueError(f"malformed Pauli factor {f!r} in {word!r}")
        q = int(m.group(2))
        if q in letters:
            raise ValueError(f"qubit {q} appears twice in the Pauli word {word!r}")
        if m.group(1) != "I":
            letters[q] = m.group(1)
    return tuple(sorted(letters.items()))


def word_text(word):
    return " ".join(f"{letter}{q}" for q, letter in word)


def mul_words(a, b):
    phase = 1
    d = dict(a)
    for q, letter in b:
        if q in d:
            ph, r = _MUL[(d[q], letter)]
            phase *= ph
            if r:
                d[q] = r
            else:
                del d[q]
        else:
            d[q] = letter
    return phase, tuple(sorted(d.items()))


class PauliSum:
    """The shared algebra; the packages' ``PauliOperator`` classes derive from it."""

    __array_ufunc__ = None      # NumPy scalars on the left defer to the reflected operators

    def __init__(self, terms=None):
        self.terms = {}
        if terms:
            for w, c in terms.items():
                self._add(parse_word(w) if isinstance(w, str) else w, c)

    def _add(self, w, c):
        c = complex(c)
        v = self.terms.get(w, 0j) + c
        if abs(v) <= _ZERO:
            self.terms.pop(w, None)
        else:
            self.terms[w] = v

    def _new(self, terms):
        r = type(self).__new__(type(self))
        PauliSum.__init__(r)
        for w, c in terms:
            r._add(w, c)
        return r

    def _coerce(self, other):
        if isinstance(other, PauliSum):
            return other.terms.items()
        if isinstance(other, (int, float, complex, np.number)):
            return [((), complex(other))]
        return None

    def __add__(self, other):
        o = self._coerce(other)
        if o is None:
            return NotImplemented
        return self._new(list(self.terms.items()) + list(o))

    __radd__ = __add__

    def __neg__(self):
        return self._new([(w, -c) for w, c in self.terms.items()])

    def __sub__(self, other):
        o = self._coerce(other)
        if o is None:
            return NotImplemented
        return self._new(list(self.terms.items()) + [(w, -c) for w, c in o])

    def __rsub__(self, other):
        return (-self).__add__(other)

    def __mul__(self, other):
        o = self._coerce(other)
        if o is None:
            return NotImplemented
        out = []
        for w1, c1 in self.terms.items():
            for w2, c2 in o:
                ph, w = mul_words(w1, w2)
                out.append((w, c1 * c2 * ph))
        return self._new(out)

    def __rmul__(self, other):
        o = self._coerce(other)
        if o is None:
            return NotImplemented
        out = []
        for w2, c2 in o:
            for w1, c1 in self.terms.items():
                ph, w = mul_words(w2, w1)
                out.append((w, c1 * c2 * ph))
        return self._new(out)

    def __iadd__(self, other):
        r = self.__add__(other)
        if r is NotImplemented:
            return r
        self.terms = r.terms
        return self

    def __isub__(self, other):
        r = self.__sub__(other)
        if r is NotImplemented:
            return r
        self.terms = r.terms
        return self

    def __imul__(self, other):
        r = self.__mul__(other)
        if r is NotImplemented:
            return r
        self.terms = r.terms
        return self

    def __eq__(self, other):
        if not isinstance(other, PauliSum):
            return NotImplemented
        return self.terms == other.terms

    __hash__ = None

    def max_qubit(self):
        return max((q for w in self.terms for q, _ in w), default=-1)

    def data(self):
        """[(word text, coefficient)] in insertion order."""
        return [(word_text(w), c) for w, c in self.terms.items()]

    def __str__(self):
        if not self.terms:
            return "{}"
        parts = [f"{word_text(w)!r}: {c}" for w, c in self.terms.items()]
        return "{" + ", ".join(parts) + "}"

    __repr__ = __str__


_sign_cache = {}
# the bytes the kept sign vectors may take together: one of n qubits takes 2^n * 8 bytes, so the
# count bound alone let a scan over many words of a large register keep gigabytes
_SIGN_CACHE_BYTES = 256 << 20


def _z_signs(n, word):
    key = (n, word)
    s = _sign_cache.get(key)
    if s is None:
        mask = 0
        for q, _ in word:
            mask |= 1 << q
        idx = np.arange(1 << n, dtype=np.int64)
        s = 1.0 - 2.0 * (np.bitwise_count(idx & mask) & 1)
        if s.nbytes <= _SIGN_CACHE_BYTES:
            if len(_sign_cache) > 4096 or sum([v.nbytes for v in _sign_cache.values()]) + s.nbytes > _SIGN_CACHE_BYTES:
                _sign_cache.clear()
            _sign_cache[key] = s
    return s


def expectation(outcome, op):
    """<H> of a Pauli sum on a simulated outcome (branch-weighted; Tr(rho H) for density
    matrices); the real part, as a Python float."""
    n = outcome.n
    if op.max_qubit() >= n:
        raise ValueError(f"the operator acts on qubit {op.max_qubit()} but the program has {n} qubits")
    total = 0j
    probs = None
    for w, c in op.terms.items():
        if not w:
            total += c
        elif all(letter == "Z" for _, letter in w):
            if probs is None:
                probs = outcome.probs()
            total += c * float(_kernel.ordered_dot(probs, _z_signs(n, w)))
        else:
            for b in outcome.branches:
                sim = b.sim
                if sim.dm:
                    total += c * b.p * sim.pauli_trace(w)
                else:
                    v = _kernel.view(sim.t).reshape(-1)
                    pv = _kernel.view(sim.pauli_apply(w).t).reshape(-1)
                    total += c * b.p * _kernel.ordered_vdot(v, pv)
    return float(total.real)
