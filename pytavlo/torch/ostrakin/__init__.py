"""The GPU gate operators of the torch backend: loads the operator library `ostrakin` (the file
`libostrakin.so` of this package's directory) into the process. `ops` holds the interpreter-level
wrappers with their autograd rules; `single_qubit_gate_apply` is the arbitrary one-qubit gate."""
from pytavlo.torch._oplib import load_operator_library

load_operator_library(__file__, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")


def single_qubit_gate_apply(states, gate, obj_qubit, ctrls):
    from .ops import single_qubit_gate_apply as apply

    return apply(states, gate, obj_qubit, ctrls)
