"""The common base of the measurement modules."""
from pytavlo.nn.module import Module


class Measurements(Module):
    """A measurement module: holds its wires, its observables and its name."""

    def __init__(self, wires=None, obs=None, name=""):
        Module.__init__(self)
        self.wires = wires
        self.obs = obs
        self.name = name
