"""Variational circuits with reverse-mode (adjoint) gradients.

    vc = VBrelvic(n_qubits, n_params)
    p = vc.param(0)                      # a VParam; a*p + b, -p and sums of params are angles
    vc << RX(0, p) << CNOT(0, 1) << CRY(1, 2, 2 * vc.param(1) - 0.5)
    res = vc.get_gradients_and_expectation(params=[...], observable=Hamiltonian({"Z0": 1}),
                                           diff_method=DiffMethod.ADJOINT_DIFF)
    res.expectation_val(), res.gradients()

Supported gates: H, X, Y, Z, S, T, RX, RY, RZ, U1, CNOT, CZ, SWAP, CRX, CRY, CRZ (also
daggered); anything else raises TypeError("gate not supported by VBrelvic: <name>") when it
is appended. PARAMETER_SHIFT and FINITE_DIFF are there for cross-checks.
"""
import enum
import math

import numpy as np

from . import _kernel
from ._engine.ops import Op as _Op
from ._engine.pauli import PauliSum as _PauliSum
from ._engine.program import OpList as _OpList, qindex as _q
from ._engine.sim import StateVector as _SV

__all__ = ["VBrelvic", "VParam", "DiffMethod", "VBrelvicResult"]

SUPPORTED = {"H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "U1", "CNOT", "CZ", "SWAP", "CRX", "CRY", "CRZ"}


class DiffMethod(enum.Enum):
    ADJOINT_DIFF = 0
    PARAMETER_SHIFT = 1
    FINITE_DIFF = 2


class VParam:
    """An affine expression sum_j a_j params[j] + b of a circuit's parameters."""

    _is_vparam = True
    __slots__ = ("coef", "const")

    def __init__(self, coef, const=0.0):
        self.coef = coef
        self.const = float(const)

    def value(self, values):
        return self.const + sum(a * float(values[j]) for j, a in self.coef.items())

    def _num(self, x):
        if isinstance(x, VParam):
            return x
        if isinstance(x, (int, float, np.integer, np.floating)):
            return VParam({}, float(x))
        return None

    def __add__(self, other):
        o = self._num(other)
        if o is None:
            return NotImplemented
        c = dict(self.coef)
        for j, a in o.coef.items():
            c[j] = c.get(j, 0.0) + a
        return VParam(c, self.const + o.const)

    __radd__ = __add__

    def __neg__(self):
        return VParam({j: -a for j, a in self.coef.items()}, -self.const)

    def __sub__(self, other):
        o = self._num(other)
        if o is None:
            return NotImplemented
        return self + (-o)

    def __rsub__(self, other):
        return (-self) + other

    def __mul__(self, other):
        if isinstance(other, (int, float, np.integer, np.floating)):
            f = float(other)
            return VParam({j: a * f for j, a in self.coef.items()}, self.const * f)
        return NotImplemented

    __rmul__ = __mul__

    def __float__(self):
        raise TypeError("a variational parameter has no value until the circuit is evaluated")

    def __repr__(self):
        terms = " + ".join(f"{a}*p[{j}]" for j, a in self.coef.items())
        return f"VParam({terms} + {self.const})"


def _derivative(name, t):
    """d/dt of the gate's matrix (over its qubits, first qubit most significant, the control
    block included for controlled rotations)."""
    c, s = math.cos(0.5 * t), math.sin(0.5 * t)
    if name == "RX":
        return 0.5 * np.array([[-s, -1j * c], [-1j * c, -s]])
    if name == "RY":
        return 0.5 * np.array([[-s, -c], [c, -s]])
    if name == "RZ":
        e = np.exp(-0.5j * t)
        return np.diag([-0.5j * e, 0.5j * np.conj(e)])
    if name == "U1":
        return np.diag([0.0, 1j * np.exp(1j * t)])
    base = _derivative(name[1:], t)
    m = np.zeros((4, 4), dtype=np.complex128)
    m[2:, 2:] = base
    return m


class VBrelvicResult:
    def __init__(self, expectation, gradients):
        self._e = float(expectation)
        self._g = [float(x) for x in gradients]

    def expectation_val(self):
        return self._e

    def gradients(self):
        return list(self._g)


def _h_apply(sv, observable):
    """H|psi> for a Pauli sum H."""
    acc = None
    for w, c in observable.terms.items():
        v = sv.pauli_apply(w).vector() * c
        acc = v if acc is None else acc + v
    if acc is None:
        acc = np.zeros(1 << sv.n, dtype=np.complex128)
    return acc


class VBrelvic:
    """A circuit whose angles may be parameter expressions."""

    def __init__(self, n_qubits, n_params):
        self.n_qubits = _q(n_qubits)
        self.n_params = _q(n_params)
        self.ops = []

    def param(self, i):
        i = _q(i)
        if i >= self.n_params:
            raise IndexError(f"parameter {i} out of range for {self.n_params} parameters")
        return VParam({i: 1.0})

    def __lshift__(self, item):
        if isinstance(item, (_OpList, VBrelvic)):
            items = item.ops
        else:
            items = item if isinstance(item, (list, tuple)) else [item]
        new = []
        for op in items:
            if not isinstance(op, _Op):
                raise TypeError(f"cannot append {type(op).__name__} to a VBrelvic")
            if op.name not in SUPPORTED or op.controls:
                raise TypeError(f"gate not supported by VBrelvic: {op.name}")
            if op.name == "CZ" and op.qubits[0] == op.qubits[1]:
                raise TypeError("gate not supported by VBrelvic: CZ on one qubit")
            for q in op.qubits:
                if q >= self.n_qubits:
                    raise ValueError(f"qubit {q} out of range for a VBrelvic of {self.n_qubits} qubits")
            for p in op.params:
                if isinstance(p, VParam) and any(j >= self.n_params for j in p.coef):
                    raise ValueError("parameter index out of range")
            new.append(op)
        self.ops.extend(new)
        return self

    append = __lshift__

    def _bound(self, values):
        out = []
        for op in self.ops:
            if op.params and not all(isinstance(p, float) for p in op.params):
                out.append(op.bind(values))
            else:
                out.append(op)
        return out

    def _expect(self, values, observable):
        sv = _SV(self.n_qubits)
        for op in self._bound(values):
            sv.gate(op)
        return _vdot_real(sv.vector(), _h_apply(sv, observable))

    def get_gradients_and_expectation(self, params=None, observable=None, diff_method=DiffMethod.ADJOINT_DIFF):
        values = np.asarray(params, dtype=np.float64).reshape(-1)
        if values.size != self.n_params:
            raise ValueError(f"params has {values.size} entries, the circuit declares {self.n_params}")
        if not isinstance(observable, _PauliSum):
            raise TypeError(f"observable must be a Hamiltonian, got {type(observable).__name__}")
        if observable.max_qubit() >= self.n_qubits:
            raise ValueError("the observable acts on a qubit outside the circuit")
        if diff_method == DiffMethod.ADJOINT_DIFF:
            return self._adjoint(values, observable)
        e = self._expect(values, observable)
        if diff_method == DiffMethod.FINITE_DIFF:
            g = np.zeros(self.n_params)
            h = 1e-6
            for j in range(self.n_params):
                vp, vm = values.copy(), values.copy()
                vp[j] += h
                vm[j] -= h
                g[j] = (self._expect(vp, observable) - self._expect(vm, observable)) / (2 * h)
            return VBrelvicResult(e, g)
        if diff_method == DiffMethod.PARAMETER_SHIFT:
            return VBrelvicResult(e, self._shift(values, observable))
        raise ValueError(f"unknown diff method: {diff_method!r}")

    def _adjoint(self, values, observable):
        ops = self._bound(values)
        sv = _SV(self.n_qubits)
        for op in ops:
            sv.gate(op)
        lam = _SV(self.n_qubits)
        hpsi = _h_apply(sv, observable)
        e = _vdot_real(sv.vector(), hpsi)
        _kernel.view(lam.t).reshape(-1)[:] = hpsi
        grads = np.zeros(self.n_params)
        n1 = self.n_qubits - 1
        for orig, op in zip(reversed(self.ops), reversed(ops), strict=False):
            inv = op.inverse()
            sv.gate(inv)
            if orig.params and isinstance(orig.params[0], VParam):
                d = _derivative(op.name, op.params[0])
                if op.dag:
                    d = d.conj().T
                mu = sv.copy()
                _kernel.apply(mu.t, np.ascontiguousarray(d), [n1 - q for q in op.qubits])
                g = 2.0 * _kernel.ordered_vdot(lam.vector(), mu.vector()).real
                for j, a in orig.params[0].coef.items():
                    grads[j] += a * g
            lam.gate(inv)
        return VBrelvicResult(e, grads)

    def _shift(self, values, observable):
        """Parameter-shift gradient, one gate occurrence at a time."""
        grads = np.zeros(self.n_params)
        ops = self._bound(values)
        for i, orig in enumerate(self.ops):
            if not (orig.params and isinstance(orig.params[0], VParam)):
                continue
            op = ops[i]
            t = op.params[0]
            sign = -1.0 if op.dag else 1.0

            def f(shift, i=i, op=op, t=t, sign=sign):
                o2 = list(ops)
                o2[i] = _Op(op.name, op.qubits, (t + sign * shift,), op.controls, op.dag)
                sv = _SV(self.n_qubits)
                for x in o2:
                    sv.gate(x)
                return _vdot_real(sv.vector(), _h_apply(sv, observable))

            if op.name.startswith("C"):
                cp = (math.sqrt(2) + 1) / (4 * math.sqrt(2))
                cm = (math.sqrt(2) - 1) / (4 * math.sqrt(2))
                g = cp * (f(math.pi / 2) - f(-math.pi / 2)) - cm * (f(3 * math.pi / 2) - f(-3 * math.pi / 2))
            else:
                g = 0.5 * (f(math.pi / 2) - f(-math.pi / 2))
            g *= sign
            for j, a in orig.params[0].coef.items():
                grads[j] += a * g
        return grads

    def __str__(self):
        return "\n".join(f"{o.name} {list(o.qubits)} {o.params}" for o in self.ops)


def _vdot_real(a, b):
    return float(_kernel.ordered_vdot(a, b).real)

