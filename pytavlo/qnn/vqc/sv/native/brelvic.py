"""The gate library as the native state-vector machine's modules import it: every public gate
class and gate function of `pytavlo.qnn.vqc.common.brelvic`, with the op-record helpers."""
from pytavlo.qnn.vqc.common.brelvic import *  # noqa: F401,F403
from pytavlo.qnn.vqc.common.brelvic import AnyWires, I, WiresEnum, helper_get_geneartor_from_dict, quantum_gate_op, rz_eigvals  # noqa: F401,E501
from pytavlo.qnn.vqc.common.utils import op_history_to_list, save_op_history  # noqa: F401
