"""A seeded random circuit module over any machine: an angle encoding of the input, gates drawn from a
fixed set on random wires, and two Pauli-sum expectations touching every wire."""
import numpy as np

from pytavlo.dtype import kcomplex64
from pytavlo.nn import Module, ModuleList
from pytavlo.qnn.vqc import Orvalith
from pytavlo.qnn.vqc.common import brelvic as b

N = 5
OBS = [{"Z0": 1.0, "X1 Y4": 0.5}, {"Y3": -2.0, "Z0 Z1 Z2 Z3 Z4": 0.7}]
GATES = [("RX", 1), ("RY", 1), ("RZ", 1), ("CRX", 2), ("RZZ", 2), ("CNOT", 2), ("Hadamard", 1), ("CZ", 2)]


class Circuit(Module):
    def __init__(self, machine, seed, depth=16):
        super().__init__()
        rng = np.random.default_rng(seed)
        self.qm = machine
        mods = []
        for k in rng.integers(len(GATES), size=depth):
            name, nw = GATES[k]
            wires = [int(w) for w in rng.permutation(N)[:nw]]
            if name in ("CNOT", "Hadamard", "CZ"):
                mods.append(getattr(b, name)(wires=wires, dtype=kcomplex64))
            else:
                mods.append(getattr(b, name)(has_params=True, trainable=True, wires=wires, dtype=kcomplex64,
                                             init_params=rng.uniform(-np.pi, np.pi, size=(1, 1))))
        self.gates = ModuleList(mods)
        self.meas = Orvalith(obs=OBS)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(N):
            b.ry(q_machine=self.qm, wires=w, params=x[:, [w % x.shape[1]]])
        for g in self.gates:
            g(q_machine=self.qm)
        return self.meas(q_machine=self.qm)
