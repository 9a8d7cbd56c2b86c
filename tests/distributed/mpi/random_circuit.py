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


class SharedUses(Module):
    """Tensors given to several gates over any machine of `n` qubits: a weight to two gate functions
    on far-apart wires, a gate class's parameters to a gate function too, and one encoded input
    slice to two gate functions."""

    def __init__(self, machine, n=N):
        from pytavlo.dtype import kfloat32, kfloat64
        from pytavlo.nn.parameter import Parameter

        super().__init__()
        self.qm, self.n = machine, n
        dtype = machine.dtype
        self.w = Parameter((1, 1), dtype=kfloat32 if dtype == kcomplex64 else kfloat64)
        self.w.copy_value_from(np.array([[0.35]]))
        self.u = b.RY(has_params=True, trainable=True, wires=1, init_params=np.array([[0.8]]), dtype=dtype)
        self.meas = Orvalith(obs=[{"Z0": 1.0, "X%d" % (n - 1): 0.5}, {"Z1 Z%d" % (n - 1): 1.0, "Y0": -0.7}])

    def forward(self, x):
        qm, last = self.qm, self.n - 1
        qm.reset_states(x.shape[0])
        col = x[:, 0:1]
        for w in range(self.n):
            b.hadamard(qm, w)
        b.rx(qm, 0, self.w)
        b.ry(qm, last, col)
        b.cnot(qm, [0, last])
        b.rx(qm, last, self.w)
        b.rz(qm, 0, col)
        self.u(q_machine=qm)
        b.cnot(qm, [1, last])
        b.rx(qm, last, self.u.params)
        b.ry(qm, 1, x[:, 1:2])
        return self.meas(q_machine=qm)


def shared_uses_grads(machine, layer_of, x, n=N):
    """Outputs and gradients (weight, gate class parameters, input) of `SharedUses` under a layer."""
    from pytavlo.tensor import QTensor

    m = SharedUses(machine, n)
    model = layer_of(m) if layer_of else m
    xt = QTensor(x, requires_grad=True)
    y = model(xt)
    (y * QTensor(np.array([[1.0, -0.6]], dtype=x.dtype))).sum().backward()
    return y.to_numpy(), [m.w.grad.to_numpy(), m.u.params.grad.to_numpy(), xt.grad.to_numpy()]
