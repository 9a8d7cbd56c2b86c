"""The instructions that a pipeline schedule hands to the executor of one stage.

An instruction names one action of a stage (load a micro-batch, run a pass, move an activation or a
gradient to a neighbour, reduce gradients, step the optimizer); buffered instructions carry the buffer
slot they act on. Instructions compare equal when they are of one class with one slot.
"""


class PipeInstruction:
    """One action of a pipeline stage."""

    def __init__(self, **kwargs):
        self.name = self.__class__.__name__
        self.kwargs = kwargs
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self.kwargs.items())
        return f"{self.name}({args})"

    def __eq__(self, other):
        return type(self) is type(other) and self.kwargs == other.kwargs

    def __hash__(self):
        return hash((type(self), tuple(sorted(self.kwargs.items()))))


class OptimizerStep(PipeInstruction):
    """Applies the optimizer to the stage's parameters."""


class ReduceGrads(PipeInstruction):
    """Reduces the gradients of the stage's data-parallel replicas."""


class ReduceTiedGrads(PipeInstruction):
    """Reduces the gradients of parameters tied across stages."""


class BufferOpInstruction(PipeInstruction):
    """An instruction that acts on one buffer slot."""

    def __init__(self, buffer_id, **kwargs):
        super().__init__(buffer_id=buffer_id, **kwargs)


class LoadMicroBatch(BufferOpInstruction):
    """Loads the next micro-batch into the slot."""


class ForwardPass(BufferOpInstruction):
    """Runs the stage's forward pass on the slot."""


class BackwardPass(BufferOpInstruction):
    """Runs the stage's backward pass on the slot."""


class SendActivation(BufferOpInstruction):
    """Sends the slot's activation to the next stage."""


class RecvActivation(BufferOpInstruction):
    """Receives the previous stage's activation into the slot."""


class SendGrad(BufferOpInstruction):
    """Sends the gradient of the slot's input to the previous stage."""


class RecvGrad(BufferOpInstruction):
    """Receives the gradient of the slot's output from the next stage."""


def _is_even(x):
    return x % 2 == 0


def _is_odd(x):
    return x % 2 == 1
