"""Decomposition rules of the composite gates: `_get_decomp_ops` of each class below.

A rule reads the gate's `params`, `wires` and `use_dagger` and returns a new list of new elementary
gate objects in application order (element 0 acts first). Parametric elements are non-trainable and
carry their angle themselves; every element inherits the gate's dagger flag (except where a network
needs T-dagger or S-dagger). The reversal for a daggered gate is `Operator.decompositions`' job.
"""
import numpy as np

from pytavlo.tensor import tensor
from pytavlo.qnn.vqc.common import _gate_registry, brelvic as _b


def _p(cls, angle, wires, dagger, trainable_kw=True, dtype=None):
    # a plain-number angle takes the parent gate's precision through `dtype`
    extra = {} if dtype is None else {"dtype": dtype}
    if trainable_kw:
        return cls(has_params=True, trainable=False, init_params=angle, wires=wires, use_dagger=dagger, **extra)
    return cls(has_params=True, init_params=angle, wires=wires, use_dagger=dagger, **extra)


def _g(cls, wires, dagger, dtype=None):
    return cls(wires=wires, use_dagger=dagger, **({} if dtype is None else {"dtype": dtype}))


def _column(params, k):
    if params.ndim == 2:
        return params[:, [k]]
    return params[k]


# ---- controlled gates and Rot ------------------------------------------------------------------------
def _cz_decomp(self):
    return [_p(_b.ControlledPhaseShift, np.pi, self.wires, self.use_dagger, False, self.dtype)]


def _crx_decomp(self):
    t, w, d = self.params, self.wires, self.use_dagger
    plus, minus = tensor.full_like(t, np.pi / 2), tensor.full_like(t, -np.pi / 2)
    return [_p(_b.RZ, plus, w[1], d), _p(_b.RY, t / 2, w[1], d), _g(_b.CNOT, w, d),
            _p(_b.RY, -t / 2, w[1], d), _g(_b.CNOT, w, d), _p(_b.RZ, minus, w[1], d)]


def _cry_decomp(self):
    t, w, d = self.params, self.wires, self.use_dagger
    return [_p(_b.RY, t / 2, w[1], d), _g(_b.CNOT, w, d), _p(_b.RY, -t / 2, w[1], d), _g(_b.CNOT, w, d)]


def _crz_decomp(self):
    t, w, d = self.params, self.wires, self.use_dagger
    return [_p(_b.PhaseShift, t / 2, w[1], d), _g(_b.CNOT, w, d), _p(_b.PhaseShift, -t / 2, w[1], d),
            _g(_b.CNOT, w, d)]


def _ch_decomp(self):
    w, d = self.wires, self.use_dagger
    return [_p(_b.RY, -np.pi / 4, w[1], d, False, self.dtype), _g(_b.CZ, w, d, self.dtype),
            _p(_b.RY, np.pi / 4, w[1], d, False, self.dtype)]


def _rot_decomp(self):
    p, w, d = self.params, self.wires, self.use_dagger
    return [_p(_b.RZ, _column(p, 0), w, d), _p(_b.RY, _column(p, 1), w, d), _p(_b.RZ, _column(p, 2), w, d)]


# ---- two-qubit rotations -----------------------------------------------------------------------------
def _sandwich(ctrl_cls, rot_cls, rot_wire):
    def rule(self):
        t, w, d = self.params, self.wires, self.use_dagger
        return [_g(ctrl_cls(), w, d), _p(rot_cls(), t, rot_wire(w), d), _g(ctrl_cls(), w, d)]
    return rule


_isingzz_decomp = _sandwich(lambda: _b.CNOT, lambda: _b.RZ, lambda w: [w[1]])
_isingxx_decomp = _sandwich(lambda: _b.CNOT, lambda: _b.RX, lambda w: [w[0]])
_isingyy_decomp = _sandwich(lambda: _b.CY, lambda: _b.RY, lambda w: [w[0]])
_rzz_decomp = _sandwich(lambda: _b.CNOT, lambda: _b.RZ, lambda w: w[1])


def _isingxy_decomp(self):
    t, w, d = self.params, self.wires, self.use_dagger
    return [_g(_b.Hadamard, [w[0]], d), _g(_b.CY, w, d), _p(_b.RY, t / 2, [w[0]], d),
            _p(_b.RX, (-t) / 2, [w[1]], d), _g(_b.CY, w, d), _g(_b.Hadamard, [w[0]], d)]


def _ryy_decomp(self):
    t, w, d = self.params, self.wires, self.use_dagger
    a = tensor.full_like(t, np.pi / 2)
    b = tensor.full_like(t, -np.pi / 2)
    return [_p(_b.RX, a, w[0], d), _p(_b.RX, a, w[1], d), _g(_b.CNOT, w, d), _p(_b.RZ, t, w[1], d),
            _g(_b.CNOT, w, d), _p(_b.RX, b, w[0], d), _p(_b.RX, b, w[1], d)]


def _rzx_decomp(self):
    t, w, d = self.params, self.wires, self.use_dagger
    return [_g(_b.Hadamard, w[1], d), _g(_b.CNOT, w, d), _p(_b.RZ, t, w[1], d), _g(_b.CNOT, w, d),
            _g(_b.Hadamard, w[1], d)]


def _rxx_decomp(self):
    if self.params is None:
        raise ValueError("RXX can only be decomposed when it carries its angle (has_params=True)")
    w, d = self.wires, self.use_dagger
    return [_g(_b.Hadamard, w[0], d), _g(_b.Hadamard, w[1], d), _g(_b.CNOT, w, d),
            _p(_b.RZ, self.params, w[1], d), _g(_b.CNOT, w, d), _g(_b.Hadamard, w[1], d),
            _g(_b.Hadamard, w[0], d)]


def _crot_decomp(self):
    params, d = self.params, self.use_dagger
    phi, theta, omega = params[:, 0], params[:, 1], params[:, 2]
    wires = self.wires
    w1 = wires[1]
    return [_p(_b.RZ, (phi - omega) / 2, w1, d, False), _g(_b.CNOT, wires, d),
            _p(_b.RZ, -(phi + omega) / 2, w1, d, False), _p(_b.RY, -theta / 2, w1, d, False),
            _g(_b.CNOT, wires, d), _p(_b.RY, theta / 2, w1, d, False), _p(_b.RZ, omega, w1, d, False)]


def _cps_decomp(self):
    phi, w, d = self.params, self.wires, self.use_dagger
    return [_p(_b.PhaseShift, phi / 2, w[0], d, False), _g(_b.CNOT, w, d),
            _p(_b.PhaseShift, -phi / 2, w[1], d, False), _g(_b.CNOT, w, d),
            _p(_b.PhaseShift, phi / 2, w[1], d, False)]


def _u2_decomp(self):
    delta, phi = _column(self.params, 1), _column(self.params, 0)
    pi_half = tensor.ones_like(delta) * (np.pi / 2)
    w, d = self.wires, self.use_dagger
    return [_p(_b.RZ, delta, w, d), _p(_b.RY, pi_half, w, d), _p(_b.RZ, -delta, w, d),
            _p(_b.PhaseShift, delta, w, d), _p(_b.PhaseShift, phi, w, d)]


def _u3_decomp(self):
    lam, theta, phi = _column(self.params, 2), _column(self.params, 0), _column(self.params, 1)
    w, d = self.wires, self.use_dagger
    return [_p(_b.RZ, lam, w, d), _p(_b.RY, theta, w, d), _p(_b.RZ, -lam, w, d),
            _p(_b.PhaseShift, lam, w, d), _p(_b.PhaseShift, phi, w, d)]


def _cswap_decomp(self):
    d = self.use_dagger
    return [_g(_b.Toffoli, (self.wires[0], self.wires[2], self.wires[1]), d),
            _g(_b.Toffoli, (self.wires[0], self.wires[1], self.wires[2]), d),
            _g(_b.Toffoli, (self.wires[0], self.wires[2], self.wires[1]), d)]


# ---- multi-qubit rules -------------------------------------------------------------------------------
_CCZ_STEPS = [("CNOT", (1, 2), False), ("T", 2, True), ("CNOT", (0, 2), False), ("T", 2, False),
              ("CNOT", (1, 2), False), ("T", 2, True), ("CNOT", (0, 2), False), ("T", 2, False),
              ("T", 1, False), ("CNOT", (0, 1), False), ("Hadamard", 2, False), ("T", 0, False),
              ("T", 1, True), ("CNOT", (0, 1), False), ("Hadamard", 2, False)]


def _ccz_decomp(self):
    flag = self.use_dagger
    w = self.wires
    ops = []
    for cls_name, pos, negate in _CCZ_STEPS:
        wires = [w[pos[0]], w[pos[1]]] if isinstance(pos, tuple) else w[pos]
        ops.append(_g(getattr(_b, cls_name), wires, (not flag) if negate else flag))
    return ops


def _multirz_decomp(self):
    w, t, d = self.wires, self.params, self.use_dagger
    down = [_g(_b.CNOT, (c, tg), d) for c, tg in zip(w[:0:-1], w[-2::-1], strict=True)]
    up = [_g(_b.CNOT, (c, tg), d) for c, tg in zip(w[1:], w[:-1], strict=True)]
    return down + [_b.RZ(has_params=True, init_params=t, wires=w[0], use_dagger=d)] + up


_SE_STEPS = [("T", 0, True, None), ("Hadamard", [0], False, None), ("S", [0], False, None),
             ("T", 1, True, None), ("S", [1], True, None), ("Hadamard", [1], False, None),
             ("CNOT", (1, 0), False, None), ("RZ", 0, False, "-h"), ("RY", 1, False, "h"),
             ("CNOT", (1, 0), False, None), ("S", 0, True, None), ("Hadamard", [0], False, None),
             ("T", 0, False, None), ("Hadamard", 1, False, None), ("S", 1, False, None), ("T", 1, False, None)]


def _pick(w, pos):
    if isinstance(pos, tuple):
        return [w[pos[0]], w[pos[1]]]
    if isinstance(pos, list):
        return [w[pos[0]]]
    return w[pos]


def _single_excitation_decomp(self):
    h = self.params / 2
    flag = self.use_dagger
    u = bool(flag)
    w = self.wires
    ops = []
    for cls_name, pos, negate, angle in _SE_STEPS:
        cls = getattr(_b, cls_name)
        dagger = (not u) if negate else flag
        if angle is None:
            ops.append(_g(cls, _pick(w, pos), dagger))
        else:
            value = -h if angle == "-h" else h
            ops.append(cls(has_params=True, init_params=value, wires=_pick(w, pos), use_dagger=dagger))
    return ops


_DE_STEPS = [("C", 2, 3), ("C", 0, 2), ("H", 3), ("H", 0), ("C", 2, 3), ("C", 0, 1), ("R", 1, 1), ("R", 0, -1),
             ("C", 0, 3), ("H", 3), ("C", 3, 1), ("R", 1, 1), ("R", 0, -1), ("C", 2, 1), ("C", 2, 0),
             ("R", 1, -1), ("R", 0, 1), ("C", 3, 1), ("H", 3), ("C", 0, 3), ("R", 1, -1), ("R", 0, 1),
             ("C", 0, 1), ("C", 2, 0), ("H", 0), ("H", 3), ("C", 0, 2), ("C", 2, 3)]


def _double_excitation_decomp(self):
    eighth = self.params / 8
    w, d = self.wires, self.use_dagger
    ops = []
    for step in _DE_STEPS:
        if step[0] == "C":
            ops.append(_g(_b.CNOT, [w[step[1]], w[step[2]]], d))
        elif step[0] == "H":
            ops.append(_g(_b.Hadamard, w[step[1]], d))
        else:
            ops.append(_p(_b.RY, eighth if step[2] > 0 else -eighth, w[step[1]], d))
    return ops


# class name -> rule, as the gate registry assigns them
RULES = {cls: globals()[rule] for cls, rule in _gate_registry.decompositions().items()}


def install():
    for name, rule in RULES.items():
        rule.__name__ = rule.__qualname__ = "_get_decomp_ops"
        getattr(_b, name)._get_decomp_ops = rule
