"""Gate classes and op-record helpers of the native state-vector machine, under one import path."""
from pytavlo.qnn.vqc.common.brelvic import *  # noqa: F401,F403
from pytavlo.qnn.vqc.common.brelvic import I  # noqa: F401
from pytavlo.qnn.vqc.common.utils import op_history_to_list, save_op_history  # noqa: F401

try:
    from pytavlo.qnn.vqc.common.brelvic import helper_get_geneartor_from_dict  # noqa: F401
except ImportError:  # the gate library defines it
    pass
