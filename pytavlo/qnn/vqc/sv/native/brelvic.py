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


def vqc_to_haldenir_list(module):
    """The circuit texts of the module's latest run, one per batch row in row order, read from its
    machine (`find_corvane_in`)."""
    qm = find_corvane_in(module)
    if qm is None:
        raise ValueError("vqc_module must contain a Corvane instance")
    return list(qm.haldenir_str_list)
