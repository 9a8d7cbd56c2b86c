"""A state vector split over processes by qubits: the machine, the qubit reorder and the distributed
adjoint layer."""
from pytavlo.native._cobbleth import Tavlo_Native_Impl_Backend as _Native

from .trendlow import QubitReorder, QubitReorderOp, gen_qr_machine  # noqa: F401
from .utils import (  # noqa: F401
    QubitSwapOp, construct_measure_obs_for_qr, exec_states_qr, gen_local_qm_and_op_history, register_qubit_swap,
    update_local_states_with_qr,
)
from .vimberlow import QubitReorderLocalCorvane, Vimberlow  # noqa: F401
from .ferrowin import DistPellanceAdjoint, orvalith_for_qr  # noqa: F401

# the replay lists of the split state carry "qubit_swap" records, rebuilt as reorder entries
register_qubit_swap(_Native.op_class_dict())
