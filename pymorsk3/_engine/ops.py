"""Operation records and the gate table.

A program is an ordered list of :class:`Op`. An op names a gate of :data:`GATES`, the qubits it
acts on (little-endian qubit numbers, in the gate's own argument order: control before target),
its angles, extra control qubits and a dagger flag. Matrix index bit order: the op's first qubit
is the most significant bit.

Gate conventions: RX/RY/RZ(t) = exp(-i t sigma / 2); U1(t) = diag(1, e^{it});
U3(t, p, l) = [[cos t/2, -e^{il} sin t/2], [e^{ip} sin t/2, e^{i(p+l)} cos t/2]];
U2(p, l) = U3(pi/2, p, l), so U2(0, pi) = H; X1/Y1/Z1 = RX/RY/RZ(pi/2);
ROT(a, b, c) = RZ(c) RY(b) RZ(a); CR(t) = controlled U1(t); RXX/RYY/RZZ/RZX(t) =
exp(-i t P1 P2 / 2) with P1 on the first qubit; ISINGXY(t) rotates |01>,|10> by
[[cos t/2, i sin t/2], [i sin t/2, cos t/2]]; MULTIRZ(t) = exp(-i t Z..Z / 2) on any number of
qubits; SINGLE_EXCITATION(t) rotates |01>,|10> by [[cos t/2, -sin t/2], [sin t/2, cos t/2]];
DOUBLE_EXCITATION(t) does the same between |0011> and |1100>; CZ(q, q) is Z on q.
"""
import cmath
import math

import numpy as np

from .. import _kernel

_C = np.complex128
_SQ = 1.0 / math.sqrt(2.0)


class Op:
    """One operation. Immutable by convention; `with_*` methods make new ones."""

    __slots__ = ("name", "qubits", "params", "controls", "dag", "matrix", "cbit")

    def __init__(self, name, qubits, params=(), controls=(), dagger=False, matrix=None, cbit=None):
        self.name = name
        self.qubits = qubits
        self.params = params
        self.controls = controls
        self.dag = dagger
        self.matrix = matrix
        self.cbit = cbit

    def touched(self):
        return self.qubits + self.controls

    def with_controls(self, ctrls):
        if self.name in ("MEASURE", "BARRIER"):
            if self.name == "BARRIER":
                return self
            raise ValueError("a measurement cannot be controlled")
        new = tuple(c for c in ctrls if c not in self.controls)
        if len(set(new)) != len(new):
            raise ValueError("repeated control qubit")
        for c in new:
            if c in self.qubits:
                raise ValueError(f"control qubit {c} is also a target of {self.name}")
        return Op(self.name, self.qubits, self.params, self.controls + new, self.dag, self.matrix)

    def inverse(self):
        if self.name == "MEASURE":
            raise ValueError("a measurement has no inverse")
        if self.name == "BARRIER":
            return self
        return Op(self.name, self.qubits, self.params, self.controls, not self.dag, self.matrix)

    def bind(self, values):
        """The op with variational parameters replaced by numbers."""
        ps = tuple(p.value(values) if not isinstance(p, float) else p for p in self.params)
        return Op(self.name, self.qubits, ps, self.controls, self.dag, self.matrix)

    def __repr__(self):
        return f"Op({self.name}, {self.qubits}, {self.params}, ctrl={self.controls}, dagger={self.dag})"


# ---- matrix builders -------------------------------------------------------------------------

def _const(m):
    return _kernel.constant(np.ascontiguousarray(np.array(m, dtype=_C)))


I2 = _const([[1, 0], [0, 1]])
MX = _const([[0, 1], [1, 0]])
MY = _const([[0, -1j], [1j, 0]])
MZ = _const([[1, 0], [0, -1]])
MH = _const([[_SQ, _SQ], [_SQ, -_SQ]])
DZ = _const([1, -1])
DS = _const([1, 1j])
DSDG = _const([1, -1j])
DT = _const([1, cmath.exp(0.25j * math.pi)])
DTDG = _const([1, cmath.exp(-0.25j * math.pi)])
MSWAP = _const([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])
MISWAP = _const([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]])


def rx(t):
    c = math.cos(0.5 * t)
    s = -1j * math.sin(0.5 * t)
    return np.array([[c, s], [s, c]], dtype=_C)


def ry(t):
    c = math.cos(0.5 * t)
    s = math.sin(0.5 * t)
    return np.array([[c, -s], [s, c]], dtype=_C)


def rz_diag(t):
    e = cmath.exp(-0.5j * t)
    return np.array([e, e.conjugate()], dtype=_C)


def u1_diag(t):
    return np.array([1.0, cmath.exp(1j * t)], dtype=_C)


def u3(t, p, lam):
    c = math.cos(0.5 * t)
    s = math.sin(0.5 * t)
    e_p, e_lam = cmath.exp(1j * p), cmath.exp(1j * lam)  # e^i(p+lam) as their product: keeps both angles' bits
    return np.array([[c, -e_lam * s], [e_p * s, (e_p * e_lam) * c]], dtype=_C)


def rot(a, b, c):
    return np.diag(rz_diag(c)) @ ry(b) @ np.diag(rz_diag(a))


def _kron_rot(p1, p2, t):
    g = np.kron(p1, p2)
    return math.cos(0.5 * t) * np.eye(4, dtype=_C) - 1j * math.sin(0.5 * t) * g


def rzz_diag(t):
    e = cmath.exp(-0.5j * t)
    f = e.conjugate()
    return np.array([e, f, f, e], dtype=_C)


def multirz_diag(t, k):
    e = cmath.exp(-0.5j * t)
    par = np.array([bin(i).count("1") & 1 for i in range(1 << k)])
    return np.where(par == 0, e, e.conjugate()).astype(_C)


def isingxy(t):
    c = math.cos(0.5 * t)
    s = 1j * math.sin(0.5 * t)
    return np.array([[1, 0, 0, 0], [0, c, s, 0], [0, s, c, 0], [0, 0, 0, 1]], dtype=_C)


def single_exc(t):
    c = math.cos(0.5 * t)
    s = math.sin(0.5 * t)
    return np.array([[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]], dtype=_C)


def double_exc(t):
    m = np.eye(16, dtype=_C)
    c = math.cos(0.5 * t)
    s = math.sin(0.5 * t)
    m[3, 3] = c
    m[12, 12] = c
    m[3, 12] = -s
    m[12, 3] = s
    return m


# name -> (number of qubits (None: any), number of angles, resolver)
# A resolver maps the angles to (kind, data, target positions, control positions): kind "m" for a
# matrix, "d" for a diagonal; positions index the op's qubit tuple. Controlled gates name their
# control positions so that the kernel skips the identity block.
def _fixed(kind, data, t=(0,), c=()):
    res = (kind, data, t, c)
    return lambda ps: res


GATES = {
    "I": (1, 0, _fixed("d", _const([1, 1]))),
    "H": (1, 0, _fixed("m", MH)),
    "X": (1, 0, _fixed("m", MX)),
    "Y": (1, 0, _fixed("m", MY)),
    "Z": (1, 0, _fixed("d", DZ)),
    "S": (1, 0, _fixed("d", DS)),
    "SDG": (1, 0, _fixed("d", DSDG)),
    "T": (1, 0, _fixed("d", DT)),
    "TDG": (1, 0, _fixed("d", DTDG)),
    "X1": (1, 0, _fixed("m", _const(rx(math.pi / 2)))),
    "Y1": (1, 0, _fixed("m", _const(ry(math.pi / 2)))),
    "Z1": (1, 0, _fixed("d", _const(rz_diag(math.pi / 2)))),
    "RX": (1, 1, lambda ps: ("m", rx(ps[0]), (0,), ())),
    "RY": (1, 1, lambda ps: ("m", ry(ps[0]), (0,), ())),
    "RZ": (1, 1, lambda ps: ("d", rz_diag(ps[0]), (0,), ())),
    "U1": (1, 1, lambda ps: ("d", u1_diag(ps[0]), (0,), ())),
    "U2": (1, 2, lambda ps: ("m", u3(math.pi / 2, ps[0], ps[1]), (0,), ())),
    "U3": (1, 3, lambda ps: ("m", u3(ps[0], ps[1], ps[2]), (0,), ())),
    "ROT": (1, 3, lambda ps: ("m", rot(ps[0], ps[1], ps[2]), (0,), ())),
    "CNOT": (2, 0, _fixed("m", MX, (1,), (0,))),
    "CY": (2, 0, _fixed("m", MY, (1,), (0,))),
    "CZ": (2, 0, _fixed("d", DZ, (1,), (0,))),
    "CH": (2, 0, _fixed("m", MH, (1,), (0,))),
    "SWAP": (2, 0, _fixed("m", MSWAP, (0, 1))),
    "ISWAP": (2, 0, _fixed("m", MISWAP, (0, 1))),
    "CSWAP": (3, 0, _fixed("m", MSWAP, (1, 2), (0,))),
    "TOFFOLI": (3, 0, _fixed("m", MX, (2,), (0, 1))),
    "CCZ": (3, 0, _fixed("d", DZ, (2,), (0, 1))),
    "CR": (2, 1, lambda ps: ("d", u1_diag(ps[0]), (1,), (0,))),
    "CRX": (2, 1, lambda ps: ("m", rx(ps[0]), (1,), (0,))),
    "CRY": (2, 1, lambda ps: ("m", ry(ps[0]), (1,), (0,))),
    "CRZ": (2, 1, lambda ps: ("d", rz_diag(ps[0]), (1,), (0,))),
    "CROT": (2, 3, lambda ps: ("m", rot(ps[0], ps[1], ps[2]), (1,), (0,))),
    "RXX": (2, 1, lambda ps: ("m", _kron_rot(MX, MX, ps[0]), (0, 1), ())),
    "RYY": (2, 1, lambda ps: ("m", _kron_rot(MY, MY, ps[0]), (0, 1), ())),
    "RZZ": (2, 1, lambda ps: ("d", rzz_diag(ps[0]), (0, 1), ())),
    "RZX": (2, 1, lambda ps: ("m", _kron_rot(MZ, MX, ps[0]), (0, 1), ())),
    "ISINGXY": (2, 1, lambda ps: ("m", isingxy(ps[0]), (0, 1), ())),
    "SINGLE_EXCITATION": (2, 1, lambda ps: ("m", single_exc(ps[0]), (0, 1), ())),
    "DOUBLE_EXCITATION": (4, 1, lambda ps: ("m", double_exc(ps[0]), (0, 1, 2, 3), ())),
    "MULTIRZ": (None, 1, None),
    "UNITARY": (None, 0, None),
    "BARRIER": (None, 0, None),
}


# The common gates without extra controls: name -> (kind, data or builder of the angles,
# whether the first qubit is a control of the second)
FAST = {
    "H": ("m", MH, False), "X": ("m", MX, False), "Y": ("m", MY, False), "Z": ("d", DZ, False),
    "S": ("d", DS, False), "T": ("d", DT, False), "RX": ("m", rx, False), "RY": ("m", ry, False),
    "RZ": ("d", rz_diag, False), "U1": ("d", u1_diag, False), "CNOT": ("m", MX, True), "CZ": ("d", DZ, True),
    "CRX": ("m", rx, True), "CRY": ("m", ry, True), "CRZ": ("d", rz_diag, True), "CR": ("d", u1_diag, True),
}


def resolve(op):
    """(kind, data, target qubits, control qubits) of an op, extra controls included."""
    name = op.name
    if name == "UNITARY":
        if not op.qubits:
            # a phase on no qubits: on the controls' subspace, a phase gate on the last control;
            # uncontrolled, a global phase (no targets: the simulators scale the state)
            p = complex(np.asarray(op.matrix).reshape(-1)[0])
            if op.controls:
                return "d", np.array([1.0, p], dtype=np.complex128), op.controls[-1:], op.controls[:-1]
            return "d", np.array([p], dtype=np.complex128), (), ()
        return "m", op.matrix, op.qubits, op.controls
    if name == "MULTIRZ":
        return "d", multirz_diag(op.params[0], len(op.qubits)), op.qubits, op.controls
    if name == "CZ" and op.qubits[0] == op.qubits[1]:
        return "d", DZ, op.qubits[:1], op.controls
    kind, data, tpos, cpos = GATES[name][2](op.params)
    q = op.qubits
    targets = tuple(q[i] for i in tpos)
    ctrls = tuple(q[i] for i in cpos) + op.controls
    return kind, data, targets, ctrls


def arity_ok(name, nq, nparams):
    ar, npar, _ = GATES[name]
    if ar is not None and nq != ar and not (name == "CZ" and nq == 2):
        return False
    if name == "MULTIRZ" and nq < 1:
        return False
    return npar == nparams
