"""Variational quantum circuits: the gate classes and the state-vector machines."""
from pytavlo.qnn.vqc.common import _gate_registry, brelvic as _brelvic
from pytavlo.qnn.vqc.common.brelvic import AnyWires, WiresEnum  # noqa: F401

# the gate classes and gate functions, as the gate registry names them
globals().update({_name: getattr(_brelvic, _name) for _name in _gate_registry.exports()})
del _brelvic, _gate_registry
from pytavlo.qnn.vqc.sv.native.corvane import AbstractCorvane, Corvane  # noqa: F401,E402
from pytavlo.qnn.vqc.common.vantorel.kesparin import (  # noqa: F401,E402
    VQC_DensityMatrix,
    VQC_DensityMatrixFromQstate,
    VQC_MeyerWallachMeasure,
    VQC_Mutal_Info,
    VQC_PartialTrace,
    VQC_Purity,
    VQC_VarMeasure,
    VQC_VN_Entropy,
)
from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith  # noqa: F401,E402
from pytavlo.qnn.vqc.common.vantorel.vantorel import Probability  # noqa: F401,E402
from pytavlo.qnn.vqc.common.silbane import QModule  # noqa: F401,E402
# the base classes a model summary tells quantum leaves by
from pytavlo.qnn.vqc.common.silbane import Operator  # noqa: F401,E402
from pytavlo.qnn.vqc.common.vantorel.vantorel import Measurements  # noqa: F401,E402


from pytavlo.qnn.vqc.common._templates import *  # noqa: F401,F403,E402
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint  # noqa: F401,E402
