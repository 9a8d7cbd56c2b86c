"""Decomposition rules of the composite gates: `_get_decomp_ops` of each class below.

A rule reads the gate's `params`, `wires` and `use_dagger` and returns a new list of new elementary
gate objects in application order (element 0 acts first). Parametric elements are non-trainable and
carry their angle themselves; every element inherits the gate's dagger flag (except where a network
needs T-dagger or S-dagger). The reversal for a daggered gate is `Operator.decompositions`' job.

A machine that decomposes gates (the adjoint mode's) applies a gate of these rules without making its
elements: `apply_decomposed` runs the rule in its step form, where `_p` and `_g` give
(class, angle, wires, dagger, dtype, the parameters and dtype the object would keep) tuples instead of
gate objects, and hands each element to its
gate function as the element's own `forward` would.
"""
import threading

import numpy as np

from pytavlo.dtype import complex_dtype_to_float_dtype
from pytavlo.tensor import QTensor, tensor
from pytavlo.qnn.vqc.common import _gate_registry, brelvic as _b
from pytavlo.qnn.vqc.common import silbane as _s

# whether `_p` and `_g` give steps (the rules' step form) in this thread
_mode = threading.local()
_mode.steps = False


def _p(cls, angle, wires, dagger, trainable_kw=True, dtype=None):
    # a plain-number angle takes the parent gate's precision through `dtype`
    if getattr(_mode, "steps", False):
        # the parameters the element object would keep, made where the object would be
        return (cls, angle, wires, dagger, dtype) + _element_params(cls, angle, dtype)
    extra = {} if dtype is None else {"dtype": dtype}
    if trainable_kw:
        return cls(has_params=True, trainable=False, init_params=angle, wires=wires, use_dagger=dagger, **extra)
    return cls(has_params=True, init_params=angle, wires=wires, use_dagger=dagger, **extra)


def _g(cls, wires, dagger, dtype=None):
    if getattr(_mode, "steps", False):
        return (cls, None, wires, dagger, dtype, None, _s._assing_dtype(dtype))
    return cls(wires=wires, use_dagger=dagger, **({} if dtype is None else {"dtype": dtype}))


def _column(params, k):
    if params.ndim == 2:
        return params[:, k:k + 1]  # a view: the list index `[:, [k]]` gathers, at a hundred times the cost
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
    return down + [_p(_b.RZ, t, w[0], d, False)] + up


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
            ops.append(_p(cls, -h if angle == "-h" else h, _pick(w, pos), dagger, False))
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
    _s.decomposed_road = apply_decomposed
    _b.decomposed_record = record_gate_function


# ---- the step form: a decomposed gate applied without element objects ---------------------------------
_OPERATOR = _s.Operator
_OPERATOR_FORWARD = _s.Operator.forward
_OPERATOR_DECOMPOSED = _s.Operator._exec_op_decomposed
_OPERATOR_DECOMPOSITIONS = _s.Operator.decompositions
# the adjoint mode's lists of the operation classes (built from the gate registry), as sets
_DECOMPOSED = frozenset(_s.Operator.adjoint_decompose_supported_ops)
_BASIC = frozenset(_s.Operator.adjoint_basic_supported_ops)


class _Element:
    """What a rule reads of a decomposed element when the element is itself decomposed (a CZ of a CH):
    the element object's `params`, `wires`, `use_dagger` and `dtype`."""

    __slots__ = ("params", "wires", "use_dagger", "dtype")

    def __init__(self, params, wires, use_dagger, dtype):
        self.params, self.wires, self.use_dagger, self.dtype = params, wires, use_dagger, dtype


def _standard_rule(cls, gate=None):
    """The class's rule of this module when the class (and the gate object, if given) decomposes by
    it unchanged: the class's own `decompositions` and `_get_decomp_ops`, none set on the object."""
    rule = RULES.get(cls.__name__)
    if rule is None or getattr(_b, cls.__name__, None) is not cls or cls._get_decomp_ops is not rule \
            or cls.decompositions is not _OPERATOR_DECOMPOSITIONS:
        return None
    if gate is not None:
        d = gate.__dict__
        if "_get_decomp_ops" in d or "decompositions" in d:
            return None
    return rule


def _steps(rule, gate):
    """The rule's elements of `gate` as steps, in application order (reversed for a daggered gate)."""
    before = getattr(_mode, "steps", False)
    _mode.steps = True
    try:
        steps = rule(gate)
    finally:
        _mode.steps = before
    if gate.use_dagger:
        steps.reverse()
    return steps


def _element_params(cls, angle, dtype):
    """The parameters an element object made with `init_params=angle` (and `dtype`) keeps, and its
    dtype: a tensor angle in the real precision of its own (or the given) dtype, a number as a [1, 1]
    tensor of the element's real precision."""
    if isinstance(angle, QTensor):
        if dtype is None:
            dtype = _s.global_backend.get_tavlo_dtype(angle.dtype)
        dtype = _s._assing_dtype(dtype)
        return angle.astype(complex_dtype_to_float_dtype(dtype)), dtype
    dtype = _s._assing_dtype(dtype)
    real = complex_dtype_to_float_dtype(dtype)
    return QTensor(np.full((1, cls.num_params), float(angle)), dtype=real), dtype


def _made_element(cls, angle, wires, dagger, dtype):
    extra = {} if dtype is None else {"dtype": dtype}
    if angle is None:
        return cls(wires=wires, use_dagger=dagger, **extra)
    return cls(has_params=True, init_params=angle, wires=wires, use_dagger=dagger, **extra)


def _apply_step(step, q_machine):
    """One element applied as `element(q_machine=q_machine, wires=element.wires)` applies it on a
    machine that decomposes: the checks of `Operator.forward`, then the element's decomposition or
    its gate function."""
    cls, angle, wires, dagger, dtype, own, own_dtype = step
    if cls.forward is not _OPERATOR_FORWARD or cls._exec_op_decomposed is not _OPERATOR_DECOMPOSED:
        element = _made_element(cls, angle, wires, dagger, dtype)  # a class of its own road: the object
        element(q_machine=q_machine, wires=element.wires)
        return
    if isinstance(wires, int):
        wires = (wires,)
    n_wires = cls.num_wires
    assert getattr(n_wires, "value", n_wires) == -1 or len(wires) == n_wires
    unsqueezed = None
    if own is not None:
        shape = own.shape
        if len(shape) == 1:
            n = cls.num_params
            unsqueezed = own.unsqueeze(0 if isinstance(n, int) and n > 1 and shape[0] == n else -1)
            shape = unsqueezed.shape
        else:
            unsqueezed = own
        if shape and shape[0] > 1:
            assert shape[0] == q_machine.batch_size, (
                "params " + str(shape[0]) + " is not compatible with q_machine states batch size "
                + str(q_machine.batch_size) + ". Use reset_states(batch_size) at front of forward function.")
    name = cls.__name__
    if own is not None:  # (the check passes a gate without parameters)
        states = q_machine._states if isinstance(q_machine, _s.Corvane) else q_machine.states
        _s._check_op_dtype_with_qm(name, own, states)
    adjoint = q_machine._kittering == "adjoint"
    if adjoint:
        assert q_machine._enable_decompose is True, "q_machine._enable_decompose should be True"
    if name in _DECOMPOSED:
        rule = _standard_rule(cls)
        if rule is None:
            element = _made_element(cls, angle, wires, dagger, dtype)
            element(q_machine=q_machine, wires=element.wires)
            return
        _apply_steps(_steps(rule, _Element(own, wires, dagger, own_dtype)), q_machine, unsqueezed)
    elif unsqueezed is None:  # `_gate_fun_wrapper`, written out
        cls.func(q_machine, wires, use_dagger=dagger)
    elif name in _BASIC or not adjoint:
        cls.func(q_machine, wires, params=unsqueezed, use_dagger=dagger)
    else:
        raise RuntimeError("Adjoint gradient mode only support Module consist of "
                           + str(_OPERATOR.adjoint_basic_supported_ops + _OPERATOR.adjoint_decompose_supported_ops)
                           + ",got " + str(name))


def _apply_steps(steps, q_machine, unsqueeze_params):
    for step in steps:
        _apply_step(step, q_machine)
        if q_machine.get_save_op_history_flag():
            q_machine.op_history[-1]["params_before_decompose"] = unsqueeze_params


def apply_decomposed(gate, q_machine, unsqueeze_params):
    """Applies the gate object as its decomposition on a machine that decomposes (outside a tensor
    network), as `Operator._exec_op_decomposed` does with the element objects, and returns True; False
    (nothing done) for a gate whose class or object decomposes otherwise than by its rule here."""
    if q_machine._kittering and _b.record_form_module(gate, q_machine, unsqueeze_params):
        return True  # the adjoint record-only run: one tape entry of the gate's form
    rule = _standard_rule(type(gate), gate)
    if rule is None:
        return False
    _apply_steps(_steps(rule, gate), q_machine, unsqueeze_params)
    return True


# ---- the record-only run of the adjoint mode: gate functions of decomposed kinds -----------------------
# recorded name -> class, of the parametrised gates the adjoint mode decomposes
DECOMPOSED_FUNCTIONS = {row.record: row.cls for row in _gate_registry.classes()
                        if row.make and row.params and row.decomposition and row.adjoint
                        and row.adjoint[0] == "decompose"}


def record_gate_function(gate_name, q_machine, wires, params, use_dagger):
    """The call of a gate function of a decomposed kind in the record-only run of the adjoint mode
    (`params` as the gate function hands them on), recorded as the elements of its class's rule, each
    by its own gate function, as the class's object records itself: its rotations and fixed gates go
    onto the machine's tape, which the sweep reads whole. Returns True, or False (nothing done) for
    another machine state or form, left to the full road."""
    cls = DECOMPOSED_FUNCTIONS.get(gate_name)
    if cls is None or type(q_machine) is not _s.Corvane:
        return False
    cls = getattr(_b, cls, None)
    rule = None if cls is None else _standard_rule(cls)
    # the run's switches of the record rule (`brelvic.record_switches`); each element then goes through
    # the rule whole by its own gate function
    if rule is None or not isinstance(params, QTensor) or not _b.record_switches(q_machine.__dict__):
        return False
    n = cls.num_params
    shape = params.data.shape  # (the core tensor's: one call, where the tensor's own shape takes two)
    if len(shape) != 2 or shape[1] != n:
        # angles as the caller gave them (the record rule reads them so): the gate function's shape
        # rule and refusals, in its name (a one-axis tensor holds one angle a row)
        params = _b.maybe_reshape_param_to_valid(n, params, gate_name)
    # the full road's checks and conversions: the wires, the parameters in the machine's real precision
    # as [rows, n_params], their rows against the states'
    _, _, _, wires, params, use_dagger, _ = _b._normalise(gate_name, None, q_machine, wires, params, use_dagger)
    _apply_steps(_steps(rule, _Element(params, wires, bool(use_dagger), q_machine.dtype)), q_machine, params)
    return True
