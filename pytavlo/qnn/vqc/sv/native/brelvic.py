"""The gate library as the native state-vector machine's modules import it: every public gate
class and gate function of `pytavlo.qnn.vqc.common.brelvic`, with the op-record helpers."""
from pytavlo.qnn.vqc.common.brelvic import *  # noqa: F401,F403
from pytavlo.qnn.vqc.common.brelvic import I, AnyWires, WiresEnum, quantum_gate_op, rz_eigvals  # noqa: F401
from pytavlo.qnn.vqc.common.utils import op_history_to_list, save_op_history  # noqa: F401
from pytavlo.qnn.vqc.sv.native.corvane import AbstractCorvane

from pytavlo.qnn.vqc.common.brelvic import helper_get_geneartor_from_dict  # noqa: F401


def find_corvane_in(module):
    """The first machine among the registered descendants of `module` (not `module` itself), depth
    first in pre-order of registration; None when there is none."""
    for child in module._modules.values():
        if isinstance(child, AbstractCorvane):
            return child
        found = find_corvane_in(child)
        if found is not None:
            return found
    return None


def run_texts(qm):
    """The circuit texts of the machine's latest run, one per batch row in row order. Raises ValueError
    for a run that started from loaded states (an amplitude embedding, `set_states`): its texts hold
    only the gates after the load, so a circuit run from them would leave the loaded states out."""
    if getattr(qm, "_loaded_states", False):
        raise ValueError("the circuit's states were loaded (by an amplitude embedding or set_states), which its "
                         "circuit text cannot carry: run from the text, the circuit would start from |0...0> "
                         "without them; encode the input with gates instead (an angle embedding, for one)")
    return list(qm.haldenir_str_list)


def vqc_to_haldenir_list(module):
    """The circuit texts of the module's latest run, one per batch row in row order, read from its
    machine (`find_corvane_in`); a run from loaded states is refused (`run_texts`)."""
    qm = find_corvane_in(module)
    if qm is None:
        raise ValueError("vqc_module must contain a Corvane instance")
    return run_texts(qm)
