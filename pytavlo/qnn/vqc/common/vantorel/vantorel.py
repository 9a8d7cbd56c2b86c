"""The common base of the measurement modules."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.nn.module import Module


class Measurements(Module):
    """A measurement module: holds its wires, its observables and its name."""

    def __init__(self, wires=None, obs=None, name=""):
        Module.__init__(self)
        self.wires = wires
        self.obs = obs
        self.name = name


class Probability(Measurements):
    """Probabilities of the basis states of `wires` (a wire, or a sequence of wires; the first listed
    wire is the most significant bit of the outcome index): called with a machine, a real tensor
    [batch, 2^len(wires)], differentiable through the recorded gates."""

    def __init__(self, wires=None, name=""):
        Measurements.__init__(self, wires, None, name)

    def forward(self, q_machine):
        wires = self.wires
        wires = [int(wires)] if isinstance(wires, int) else [int(w) for w in wires]
        return global_backend.probs(q_machine.states, q_machine.num_wires, wires)
