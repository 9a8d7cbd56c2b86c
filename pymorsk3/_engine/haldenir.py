"""The ``haldenir`` circuit text: writer and parser.

Grammar (one statement per line; the writer ends every line with "\\n")::

    QINIT <n>                     CREG <m>            (writer: first two lines, in this order)
    NAME q[a],q[b],(p1,p2)        a gate: qubits first, then the angles in parentheses
    UNITARY q[a],(re,im,...)      2*4^k numbers: real and imaginary parts, row-major (on no
                                  qubits a phase: "UNITARY ,(re,im)")
    MEASURE q[i],c[j]             (writer: no blank after the comma; parser: any)
    CONTROL q[a],q[b] / ENDCONTROL    a controlled block (writer: one op per block; CRX, CRY and
                                      CRZ are written as a CONTROL block around RX, RY, RZ)
    DAGGER / ENDDAGGER                an inverted block
    BARRIER q[a],q[b]

The parser is case-insensitive in gate names and also reads the native machine's lower-case
names (paulix, hadamard, phaseshift, cnot, cu1, isingzz, ...); blank lines are skipped, nested
CONTROL and DAGGER blocks are allowed, a missing QINIT gives the highest qubit + 1. Angles are
written as the shortest decimal that reads back to the same double (``repr``), so a text
round-trips exactly.
"""
import math
import re

import numpy as np

from .ops import GATES, Op, arity_ok

ALIASES = {
    "PAULIX": "X", "PAULIY": "Y", "PAULIZ": "Z", "HADAMARD": "H", "PHASESHIFT": "U1", "P": "U1",
    "CU1": "CR", "CONTROLLEDPHASESHIFT": "CR", "CPHASE": "CR", "ISINGXX": "RXX", "ISINGYY": "RYY",
    "ISINGZZ": "RZZ", "CCX": "TOFFOLI", "CX": "CNOT", "FREDKIN": "CSWAP",
}
# native composite names: expanded when read
_COMPOSITE = {"RING_CNOT", "MULTICONTROLLEDX", "MULTI_CONTROL_RZ", "QFT"}
# largest entry of U^H U - I a UNITARY line may carry: loose enough for matrices written from
# single-precision tensors
UNITARY_ATOL = 1e-5

_QREF = re.compile(r"q\[(\d+)\]\Z")
_NUM = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\Z")
_MEAS = re.compile(r"MEASURE\s+q\[(\d+)\]\s*,\s*c\[(\d+)\]\Z", re.I)
_HEAD = re.compile(r"(QINIT|CREG)\s+(\d+)\Z", re.I)
_CTRL = re.compile(r"CONTROL\s+(.+)\Z", re.I)
_BARRIER = re.compile(r"BARRIER\s+(.+)\Z", re.I)
_GATE = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s+(.+)\Z")


def fmt(x):
    x = float(x)
    if not math.isfinite(x):
        raise ValueError(f"haldenir: an angle must be finite, got {x}")
    return repr(x)


def _qlist(qs):
    return ",".join(f"q[{q}]" for q in qs)


def op_line(op):
    if op.name == "MEASURE":
        return f"MEASURE q[{op.qubits[0]}],c[{op.cbit}]"
    if op.name == "BARRIER":
        return "BARRIER " + _qlist(op.qubits)
    if op.name == "UNITARY":
        m = np.asarray(op.matrix).reshape(-1)
        nums = []
        for z in m:
            nums.append(fmt(z.real))
            nums.append(fmt(z.imag))
        return f"UNITARY {_qlist(op.qubits)},({','.join(nums)})"
    for p in op.params:
        if not isinstance(p, float):
            raise TypeError(f"haldenir: gate {op.name} has an unbound parameter")
    s = f"{op.name} {_qlist(op.qubits)}"
    if op.params:
        s += ",(" + ",".join(fmt(p) for p in op.params) + ")"
    return s


_CROT = ("CRX", "CRY", "CRZ")


def write(ops, n_qubits, n_cbits=0):
    hi = max((op.cbit for op in ops if op.name == "MEASURE"), default=-1)
    lines = [f"QINIT {n_qubits}", f"CREG {max(n_cbits, n_qubits, hi + 1)}"]
    for op in ops:
        if op.name in _CROT:
            # a controlled rotation is written as a CONTROL block around the plain rotation, the
            # form the controlled-rotation scan of the circuit layers recognises
            op = Op(op.name[1:], op.qubits[1:], op.params, op.qubits[:1] + op.controls, op.dag)
        line = op_line(op)
        if op.dag:
            line = f"DAGGER\n{line}\nENDDAGGER"
        if op.controls:
            line = f"CONTROL {_qlist(op.controls)}\n{line}\nENDCONTROL"
        lines.append(line)
    return "\n".join(lines) + "\n"


def _err(k, text):
    return ValueError(f"haldenir: cannot parse line {k}: {text}")


def _parse_qrefs(s, k, text):
    out = []
    for part in s.split(","):
        m = _QREF.match(part.strip())
        if not m:
            raise _err(k, text)
        out.append(int(m.group(1)))
    return out


def _parse_nums(s, k, text):
    out = []
    for part in s.split(","):
        part = part.strip()
        if not _NUM.match(part):
            raise _err(k, text)
        x = float(part)
        if not math.isfinite(x):
            # a literal beyond the double range reads as an infinity
            raise ValueError(f"haldenir: cannot parse line {k}: {text} (the number {part} is not finite)")
        out.append(x)
    return out


def _qft_matrix(k):
    d = 1 << k
    w = np.exp(2j * np.pi / d)
    j = np.arange(d)
    return (w ** np.outer(j, j)) / math.sqrt(d)


def _gate_ops(name, qs, ps, k, text):
    if name in _COMPOSITE:
        if ps and name != "MULTI_CONTROL_RZ":
            raise _err(k, text)
        if name == "RING_CNOT":
            if len(qs) < 2:
                raise _err(k, text)
            pairs = [(qs[i], qs[(i + 1) % len(qs)]) for i in range(len(qs))] if len(qs) > 2 else [(qs[0], qs[1])]
            return [Op("CNOT", p) for p in pairs]
        if name == "MULTICONTROLLEDX":
            if len(qs) < 1:
                raise _err(k, text)
            return [Op("X", (qs[-1],), (), tuple(qs[:-1]))]
        if name == "MULTI_CONTROL_RZ":
            if len(qs) < 1 or len(ps) != 1:
                raise _err(k, text)
            return [Op("RZ", (qs[-1],), (ps[0],), tuple(qs[:-1]))]
        return [Op("UNITARY", tuple(qs), (), (), False, _qft_matrix(len(qs)))]
    if name == "UNITARY":
        d = 1 << len(qs)
        if len(ps) != 2 * d * d:
            raise _err(k, text)
        a = np.array(ps).reshape(d, d, 2)
        m = a[..., 0] + 1j * a[..., 1]
        if not np.allclose(m.conj().T @ m, np.eye(d), rtol=0.0, atol=UNITARY_ATOL):
            raise ValueError(f"haldenir: cannot parse line {k}: {text} "
                             f"(the matrix is not unitary to within {UNITARY_ATOL:g})")
        return [Op("UNITARY", tuple(qs), (), (), False, m)]
    if name == "BARRIER":
        return [Op("BARRIER", tuple(qs))]
    if not arity_ok(name, len(qs), len(ps)):
        raise _err(k, text)
    return [Op(name, tuple(qs), tuple(ps))]


def _flatten(root):
    """The ops of a block tree in program order. A nested list is an inverted block: its items
    run in reverse order, each inverted; blocks nest to any depth, and each op is touched once."""
    out = []
    work = [(iter(root), False)]
    while work:
        it, inv = work[-1]
        for item in it:
            if isinstance(item, list):
                work.append((iter(item) if inv else iter(reversed(item)), not inv))
                break
            out.append(item.inverse() if inv else item)
        else:
            work.pop()
    return out


def parse(text):
    """(ops, n_qubits, n_cbits) of a text; ValueError naming the line for anything unknown.

    Runs in time linear in the text however deep CONTROL and DAGGER blocks nest."""
    if not isinstance(text, str):
        raise TypeError(f"haldenir text must be a string, got {type(text).__name__}")
    root = []
    ops = root        # the block being filled
    nq = nc = None
    ctrl_stack = []   # (line number, all controls in force from the outermost block inwards)
    dag_stack = []    # (line number, the enclosing block)
    meas_lines = []   # (line number, text, classical bit)
    for k, raw in enumerate(text.split("\n"), 1):
        line = raw.strip()
        if not line:
            continue
        up = line.upper()
        m = _HEAD.match(line)
        if m:
            if m.group(1).upper() == "QINIT":
                nq = int(m.group(2))
            else:
                nc = int(m.group(2))
            continue
        m = _MEAS.match(line)
        if m:
            if ctrl_stack or dag_stack:
                raise _err(k, raw)
            cbit = int(m.group(2))
            meas_lines.append((k, raw, cbit))
            ops.append(Op("MEASURE", (int(m.group(1)),), cbit=cbit))
            continue
        if up == "ENDCONTROL":
            if not ctrl_stack:
                raise _err(k, raw)
            ctrl_stack.pop()
            continue
        if up == "DAGGER":
            dag_stack.append((k, ops))
            ops = []
            continue
        if up == "ENDDAGGER":
            if not dag_stack:
                raise _err(k, raw)
            block = ops
            ops = dag_stack.pop()[1]
            ops.append(block)
            continue
        m = _CTRL.match(line)
        if m and up.startswith("CONTROL "):
            outer = ctrl_stack[-1][1] if ctrl_stack else ()
            seen = set(outer)
            new = []
            for c in _parse_qrefs(m.group(1), k, raw):
                if c not in seen:
                    seen.add(c)
                    new.append(c)
            ctrl_stack.append((k, outer + tuple(new)))
            continue
        m = _GATE.match(line)
        if not m:
            raise _err(k, raw)
        name = m.group(1).upper()
        name = ALIASES.get(name, name)
        if name not in GATES and name not in _COMPOSITE:
            raise _err(k, raw)
        rest = m.group(2)
        ps = []
        if "(" in rest:
            i = rest.index("(")
            if not rest.endswith(")"):
                raise _err(k, raw)
            head = rest[:i].rstrip()
            if not head.endswith(","):
                raise _err(k, raw)
            qpart = head[:-1]
            ps = _parse_nums(rest[i + 1:-1], k, raw)
        else:
            qpart = rest
        # a UNITARY on no qubits (a phase, 1 x 1) is written with an empty qubit list
        qs = [] if name == "UNITARY" and ps and not qpart.strip() else _parse_qrefs(qpart, k, raw)
        if len(set(qs)) != len(qs) and not (name == "CZ" and len(qs) == 2):
            raise _err(k, raw)
        ctrls = ctrl_stack[-1][1] if ctrl_stack else ()
        new = _gate_ops(name, qs, ps, k, raw)
        if ctrls:
            try:
                new = [o.with_controls(ctrls) for o in new]
            except ValueError as e:
                raise ValueError(f"haldenir: cannot parse line {k}: {raw} ({e})") from None
        ops.extend(new)
    if ctrl_stack:
        raise ValueError(f"haldenir: CONTROL block opened at line {ctrl_stack[-1][0]} is not closed")
    if dag_stack:
        raise ValueError(f"haldenir: DAGGER block opened at line {dag_stack[-1][0]} is not closed")
    ops = _flatten(root)
    hi = max((max(o.qubits + o.controls) for o in ops if o.qubits), default=-1)
    if nq is None:
        nq = hi + 1
    elif hi >= nq:
        raise ValueError(f"haldenir: qubit {hi} used but QINIT declares {nq}")
    hc = max((c for _, _, c in meas_lines), default=-1)
    if nc is None:
        nc = max(nq, hc + 1)
    elif hc >= nc:
        k, raw, c = next(t for t in meas_lines if t[2] >= nc)
        raise ValueError(f"haldenir: cannot parse line {k}: {raw} (classical bit {c} used but CREG declares {nc})")
    return ops, nq, nc
