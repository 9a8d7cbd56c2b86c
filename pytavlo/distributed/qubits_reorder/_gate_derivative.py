"""The derivative matrix of a gate in the split-state adjoint sweep, or a refusal that names the gate
and the gate class that works."""
from pytavlo.qnn.vqc.common import _gate_registry
from pytavlo.qnn.vqc.common.silbane import operation_derivative


def _record_name(cls_name):
    for g in _gate_registry.classes():
        if g.cls == cls_name:
            return g.record
    return cls_name.lower()


def gate_derivative(op):
    """i G U of a one-parameter gate with a generator. A gate without one (controlled and two-qubit
    rotations, U2, U3, Rot, ...) recorded by its gate function is refused: the sweep over the split
    state differentiates generators only, while the gate class is decomposed into gates it
    differentiates."""
    try:
        return operation_derivative(op)
    except (NotImplementedError, ValueError) as err:
        cls = type(op).__name__
        raise NotImplementedError(
            "DistPellanceAdjoint cannot differentiate the gate function %s (gate %s has no generator); use the "
            "gate class %s in the circuit module instead, which is decomposed into gates it differentiates"
            % (_record_name(cls), cls, cls)) from err
