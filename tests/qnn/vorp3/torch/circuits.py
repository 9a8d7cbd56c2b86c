"""One sinusoidal two-qubit circuit three ways: as a version-3 SDK function, as a version-2 cloud
program, and re-implemented in torch (a small state vector) for reference gradients.

Qubit 0: RY(x0) RX(w0); qubit 1: RY(x1) RX(w1); CNOT(0, 1); RY(w2) on qubit 1; the result is the
probability pair of qubit 1.
"""
import numpy as np
import pymorsk
import pymorsk3.core as vorp
import torch

NX, NW = 2, 3


def sdk3(x, w):
    prog = vorp.QProg()
    prog << vorp.RY(0, float(x[0])) << vorp.RX(0, float(w[0])) << vorp.RY(1, float(x[1])) << vorp.RX(1, float(w[1]))
    prog << vorp.CNOT(0, 1) << vorp.RY(1, float(w[2]))
    machine = vorp.CPUQVM()
    machine.run(prog, shots=0)
    probs = machine.result().get_prob_dict([1])
    return np.array([probs["0"], probs["1"]])


def cloud2(x, w, machine, qubits, cbits):
    q = qubits
    prog = pymorsk.QProg()
    prog << pymorsk.RY(q[0], float(x[0])) << pymorsk.RX(q[0], float(w[0])) << pymorsk.RY(q[1], float(x[1]))
    prog << pymorsk.RX(q[1], float(w[1])) << pymorsk.CNOT(q[0], q[1]) << pymorsk.RY(q[1], float(w[2]))
    return prog << pymorsk.Measure(q[1], cbits[1])  # qubit k into bit k


def cloud3(x, w):
    prog = vorp.QProg()
    prog << vorp.RY(0, float(x[0])) << vorp.RX(0, float(w[0])) << vorp.RY(1, float(x[1])) << vorp.RX(1, float(w[1]))
    prog << vorp.CNOT(0, 1) << vorp.RY(1, float(w[2]))
    return prog << vorp.measure(1, 1)


def _ry(t):
    c, s = torch.cos(t / 2), torch.sin(t / 2)
    return torch.stack([torch.stack([c, -s]), torch.stack([s, c])]).to(torch.complex128)


def _rx(t):
    c, s = torch.cos(t / 2).to(torch.complex128), torch.sin(t / 2).to(torch.complex128)
    return torch.stack([torch.stack([c, -1j * s]), torch.stack([-1j * s, c])])


def _probs(row, w):
    """The probabilities [q0, q1] of the circuit on a torch state vector, for one input row."""
    zero = torch.tensor([1, 0], dtype=torch.complex128)
    state = torch.outer(_rx(w[0]) @ _ry(row[0]) @ zero, _rx(w[1]) @ _ry(row[1]) @ zero)
    state = torch.stack([state[0], state[1].flip(0)]) @ _ry(w[2]).T
    return state.abs() ** 2


def reference(x, w):
    """[B, 2]: the probabilities of qubit 1, differentiable in x [B, 2] and w [3]."""
    return torch.stack([_probs(x[b], w).sum(0) for b in range(x.shape[0])])


def adjoint3(x, w):
    """The same circuit as a variational circuit of the SDK; its parameters are x then w."""
    from pymorsk3.vbrelvic import VBrelvic

    vc = VBrelvic(2, NX + NW)
    p = vc.param
    vc << vorp.RY(0, p(0)) << vorp.RX(0, p(2)) << vorp.RY(1, p(1)) << vorp.RX(1, p(3)) << vorp.CNOT(0, 1)
    vc << vorp.RY(1, p(4))
    return vc


OBSERVABLES = [{"Z1": 1.0}, {"Z0 Z1": 0.5, "Z0": -0.25}]


def reference_expectations(x, w):
    """[B, 2]: <Z1> and <0.5 Z0 Z1 - 0.25 Z0> of the circuit, on the torch state vector."""
    rows = []
    for b in range(x.shape[0]):
        p = _probs(x[b], w)
        z = torch.tensor([1.0, -1.0], dtype=torch.float64)
        z1 = (p * z[None, :]).sum()
        z0 = (p * z[:, None]).sum()
        z0z1 = (p * z[:, None] * z[None, :]).sum()
        rows.append(torch.stack([z1, 0.5 * z0z1 - 0.25 * z0]))
    return torch.stack(rows)
