"""The documentation of the gate functions of `pytavlo.qnn.vqc.common.brelvic`.

One entry per gate function: what the gate is (its matrix, first wire the most significant bit of
the matrix index). The gate-function factory joins an entry with the text every gate function
shares: the signature, the parameter shapes and the batch rule.
"""

# name -> (what the gate does, its matrix or convention)
GATES = {
    "i": ("The identity.", "I"),
    "paulix": ("Pauli X.", "X = [[0, 1], [1, 0]]"),
    "pauliy": ("Pauli Y.", "Y = [[0, -i], [i, 0]]"),
    "pauliz": ("Pauli Z.", "Z = diag(1, -1)"),
    "hadamard": ("The Hadamard gate.", "H = [[1, 1], [1, -1]] / sqrt(2)"),
    "s": ("The S gate (a quarter turn about Z).", "diag(1, i)"),
    "sdg": ("The inverse of S.", "diag(1, -i)"),
    "t": ("The T gate (an eighth turn about Z).", "diag(1, exp(i pi/4))"),
    "tdg": ("The inverse of T.", "diag(1, exp(-i pi/4))"),
    "x1": ("RX(pi/2).", "exp(-i pi/4 X)"),
    "y1": ("RY(pi/2).", "exp(-i pi/4 Y)"),
    "z1": ("RZ(pi/2).", "exp(-i pi/4 Z)"),
    "rx": ("A rotation about X.", "RX(theta) = exp(-i theta X / 2)"),
    "ry": ("A rotation about Y.", "RY(theta) = exp(-i theta Y / 2)"),
    "u1": ("A phase on |1>.", "U1(theta) = diag(1, exp(i theta))"),
    "phaseshift": ("A phase on |1> (the same matrix as u1).", "diag(1, exp(i theta))"),
    "u2": ("The two-angle single-qubit gate U2(phi, lambda) = U3(pi/2, phi, lambda).",
           "[[1, -exp(i lambda)], [exp(i phi), exp(i (phi + lambda))]] / sqrt(2)"),
    "u3": ("The general single-qubit gate U3(theta, phi, lambda).",
           "[[cos(theta/2), -exp(i lambda) sin(theta/2)], "
           "[exp(i phi) sin(theta/2), exp(i (phi + lambda)) cos(theta/2)]]"),
    "rot": ("Three rotations Rot(phi, theta, omega) = RZ(omega) RY(theta) RZ(phi).",
            "RZ(omega) RY(theta) RZ(phi)"),
    "cnot": ("CNOT: X on the second wire when the first wire is 1.", "wires = [control, target]"),
    "cy": ("Controlled Y.", "wires = [control, target]"),
    "cz": ("Controlled Z.", "diag(1, 1, 1, -1)"),
    "swap": ("Swaps two wires.", "|ab> -> |ba>"),
    "iswap": ("Swaps two wires with a phase i on |01> and |10>.", "|01> -> i|10>, |10> -> i|01>"),
    "cswap": ("Controlled swap (Fredkin).", "wires = [control, target 1, target 2]"),
    "toffoli": ("Toffoli: X on the third wire when both others are 1.", "wires = [control 1, control 2, target]"),
    "CRot_wrapper": ("Controlled Rot: Rot(phi, theta, omega) = RZ(omega) RY(theta) RZ(phi) on the target when the "
                     "control is 1.", "wires = [control, target]"),
    "crx": ("Controlled RX: RX(theta) on the target when the control is 1.", "wires = [control, target]"),
    "cry": ("Controlled RY: RY(theta) on the target when the control is 1.", "wires = [control, target]"),
    "crz": ("Controlled RZ: RZ(theta) on the target when the control is 1.", "wires = [control, target]"),
    "cr": ("Controlled U1 (recorded as \"cu1\").", "diag(1, 1, 1, exp(i theta))"),
    "controlledphaseshift": ("Controlled phase shift.", "diag(1, 1, 1, exp(i theta))"),
    "rxx": ("A two-qubit XX rotation.", "exp(-i theta X(x)X / 2)"),
    "ryy": ("A two-qubit YY rotation.", "exp(-i theta Y(x)Y / 2)"),
    "rzz": ("A two-qubit ZZ rotation.", "exp(-i theta Z(x)Z / 2)"),
    "rzx": ("A two-qubit ZX rotation (Z on the first wire, X on the second).", "exp(-i theta Z(x)X / 2)"),
    "isingxx": ("The Ising XX coupling.", "exp(-i theta X(x)X / 2)"),
    "isingyy": ("The Ising YY coupling.", "exp(-i theta Y(x)Y / 2)"),
    "isingzz": ("The Ising ZZ coupling.", "exp(-i theta Z(x)Z / 2)"),
    "isingxy": ("The Ising XY coupling.",
                "rotates |01>, |10> by [[cos(theta/2), i sin(theta/2)], [i sin(theta/2), cos(theta/2)]]"),
}

_SHARED = """
Called as ``{name}(q_machine, wires{params_sig}, use_dagger=False)`` (by position or keyword); the
gate is applied to the machine's states (complex, [batch, 2, ..., 2]: one axis per wire) in place
and recorded in its op history; the function returns None.

:param q_machine: the `Corvane` to act on; `reset_states(batch)` gave it one state per batch row
:param wires: {wires}
{params_doc}:param use_dagger: apply the inverse gate instead

Raises ValueError for the wrong number of wires, a repeated wire or one out of range, and for
parameter rows that do not match the machine's batch.

Example::

    qm = Corvane({n_machine})
    qm.reset_states(x.shape[0])
    {example}
"""

_PARAMS_DOC = """:param params: {n} angle(s) per gate, as a tensor of shape [1, {n}] (one gate for every batch
    row) or [batch, {n}] (row b's angles act on state b); a number, list, array or tensor of fewer
    than two axes is read as rows of {n} ({n} values make one row). Angles taken from the input
    (``x[:, [0]]``) or from a tensor that requires gradients are differentiated through
"""


def _wires_text(n_wires):
    if n_wires == 1:
        return "one wire index (an int, or a list of one int)"
    return f"a list of {n_wires} distinct wire indices, in the gate's order"


def _example(name, n_wires, n_params):
    wires = "0" if n_wires == 1 else "[" + ", ".join(str(w) for w in range(n_wires)) + "]"
    if n_params == 0:
        return f"{name}(q_machine=qm, wires={wires})"
    if n_params == 1:
        return f"{name}(q_machine=qm, wires={wires}, params=x[:, [0]])  # one angle per row"
    return f"{name}(q_machine=qm, wires={wires}, params=x[:, :{n_params}])  # {n_params} angles per row"


def gate_function_doc(name, n_wires, n_params, fallback=None):
    """The docstring of the gate function `name` (the `fallback` text for a name without entry)."""
    entry = GATES.get(name)
    if entry is None:
        return fallback
    what, matrix = entry
    if n_params:
        params_doc = _PARAMS_DOC.format(n=n_params)
        params_sig = ", params"
    else:
        params_doc = ":param params: not used (the gate has no angle)\n"
        params_sig = ", params=None"
    label = "Wires" if matrix.startswith("wires") else "Matrix"
    head = f"{what}\n\n{label}: {matrix[len('wires = '):] if label == 'Wires' else matrix}.\n"
    return head + _SHARED.format(name=name, params_sig=params_sig, wires=_wires_text(n_wires), params_doc=params_doc,
                                 n_machine=max(n_wires, 2), example=_example(name, n_wires, n_params))
