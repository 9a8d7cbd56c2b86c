"""The derivative matrix of a gate in the split-state adjoint sweep: i G U for a gate with a generator,
the two-point rule of its angle frequency on its matrix builder for the other one-parameter gates
(controlled and two-qubit rotations, ...), as the single-process adjoint layer does. A gate function
with several angles (U2, U3, Rot) is refused, naming the gate class that works."""
import numpy as np

from pytavlo.dtype import kcomplex64
from pytavlo.qnn.vqc.common import _gate_registry
from pytavlo.qnn.vqc.common.silbane import operation_derivative
from pytavlo.tensor import QTensor


# gates whose class the adjoint layers do not differentiate either
_NO_CLASS_ROAD = {"Rot": "one RZ, RY and RZ gate for its three angles in the circuit module instead"}


def _record_name(cls_name):
    for g in _gate_registry.classes():
        if g.cls == cls_name:
            return g.record
    return cls_name.lower()


def _builder_derivative(op, name):
    from pytavlo.qnn.vqc.sv.common.helmish import _angles, _builder_derivatives

    mat = op.matrix
    d = _builder_derivatives(name, _angles(op.params), len(op.wires), bool(op.use_dagger), [0])[0]
    d = d.reshape(list(mat.shape)) if int(np.prod(mat.shape)) == d.size else d
    return QTensor(np.ascontiguousarray(d, dtype=np.complex64 if mat.dtype == kcomplex64 else np.complex128),
                   dtype=mat.dtype)


def gate_derivative(op):
    """The derivative of the gate's matrix with respect to its one angle, for the sweep."""
    try:
        return operation_derivative(op)
    except (NotImplementedError, ValueError) as err:
        cls = type(op).__name__
        name = _record_name(cls)
        freqs = _gate_registry.angle_frequencies().get(name)
        if freqs is not None and len(freqs) == 1:
            return _builder_derivative(op, name)
        if cls in _NO_CLASS_ROAD:
            instead = _NO_CLASS_ROAD[cls]
        else:
            instead = "the gate class %s in the circuit module instead, which is decomposed into gates it " \
                      "differentiates" % cls
        raise NotImplementedError("DistPellanceAdjoint cannot differentiate the gate function %s (gate %s takes "
                                  "several angles); use %s" % (name, cls, instead)) from err
