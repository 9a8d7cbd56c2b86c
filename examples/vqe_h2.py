"""The ground-state energy of the hydrogen molecule by the variational quantum eigensolver.

The Hamiltonian is a Pauli sum on two qubits: the electronic Hamiltonian of H2 at a bond length of
0.735 Angstrom in a minimal basis, reduced to two qubits (an identity term, Z terms, a ZZ term and an
XX term; energies in Hartree). A hardware-efficient ansatz of RY rotations around a CNOT prepares
the trial state, an `Orvalith` measures the energy, and two optimisers lower it:

- plain gradient descent with the gradients of the adjoint method: the circuit module runs on a
  machine made with kittering="adjoint" and is wrapped in `PellanceAdjoint`
  (pytavlo.qnn.vqc.sv.common.helmish), which differentiates the whole circuit in one backward sweep;
- the quantum natural gradient `QNG` (pytavlo.qnn.vqc.sv.native.qng), which scales the gradient by
  the inverse of the circuit's metric tensor; the module's forward carries the decorator
  `wrapper_calculate_qng` so that the metric tensor can be read off its run.

Both results are compared with the exact ground energy, the lowest eigenvalue of the Hamiltonian's
4 x 4 matrix.
"""
import numpy as np

from pytavlo.dtype import kcomplex128
from pytavlo.nn import Module
from pytavlo.optim import SGD
from pytavlo.qnn.vqc import CNOT, RY, Corvane, Orvalith
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.qnn.vqc.sv.native.qng import QNG, wrapper_calculate_qng
from pytavlo.tensor import QTensor

# word -> coefficient; "I0" is the identity, "Z0 Z1" is Z on qubit 0 times Z on qubit 1
H2 = {"I0": -1.052373245772859, "Z0": 0.39793742484318045, "Z1": -0.39793742484318045,
      "Z0 Z1": -0.01128010425623538, "X0 X1": 0.18093119978423156}
START = [0.4, -0.3, 0.2, 0.5]


def hamiltonian_matrix(hamiltonian):
    pauli = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
             "Z": np.diag([1.0, -1.0])}
    total = np.zeros((4, 4), dtype=complex)
    for word, c in hamiltonian.items():
        factors = dict((int(f[1:]), f[0]) for f in word.split())
        # qubit 0 is the most significant bit of a basis-state index, as on the machine
        total += c * np.kron(pauli[factors.get(0, "I")], pauli[factors.get(1, "I")])
    return total


def exact_ground_energy(hamiltonian):
    return float(np.linalg.eigvalsh(hamiltonian_matrix(hamiltonian))[0])


class Ansatz(Module):
    def __init__(self, kittering=""):
        super().__init__()
        self.qm = Corvane(2, dtype=kcomplex128, kittering=kittering)
        self.ry0 = RY(has_params=True, trainable=True, wires=0, init_params=START[0], dtype=kcomplex128)
        self.ry1 = RY(has_params=True, trainable=True, wires=1, init_params=START[1], dtype=kcomplex128)
        self.cnot = CNOT(wires=[0, 1])
        self.ry2 = RY(has_params=True, trainable=True, wires=0, init_params=START[2], dtype=kcomplex128)
        self.ry3 = RY(has_params=True, trainable=True, wires=1, init_params=START[3], dtype=kcomplex128)
        self.energy = Orvalith(obs=H2)

    def run(self, x):
        self.qm.reset_states(x.shape[0] if x is not None else 1)
        for gate in (self.ry0, self.ry1, self.cnot, self.ry2, self.ry3):
            gate(q_machine=self.qm)
        return self.energy(q_machine=self.qm)  # [batch, 1]

    def forward(self, x):
        return self.run(x)


class QNGAnsatz(Ansatz):
    @wrapper_calculate_qng
    def forward(self, x=None):
        return self.run(x)


def vqe_adjoint(steps, lr):
    model = PellanceAdjoint(Ansatz(kittering="adjoint"))
    optimizer = SGD(model.parameters(), lr=lr)
    x = QTensor(np.zeros((1, 1)))  # the ansatz has no input; one row of the batch
    for _ in range(steps):
        optimizer.zero_grad()
        energy = model(x)
        energy.backward()
        optimizer.step()
    return float(model(x).to_numpy().item())


def vqe_qng(steps, stepsize):
    model = QNGAnsatz()
    optimizer = QNG(model, stepsize=stepsize)
    for _ in range(steps):
        model.zero_grad()
        optimizer.step(None)  # one forward, the metric tensor, the backward and the update
    return float(model(None).to_numpy().item())


def main():
    exact = exact_ground_energy(H2)
    e_adjoint = vqe_adjoint(steps=150, lr=0.4)
    e_qng = vqe_qng(steps=40, stepsize=0.3)
    print(f"exact ground energy      {exact:.6f} Ha")
    print(f"VQE, adjoint gradients   {e_adjoint:.6f} Ha (error {e_adjoint - exact:.1e})")
    print(f"VQE, quantum natural gr. {e_qng:.6f} Ha (error {e_qng - exact:.1e})")
    return exact, e_adjoint, e_qng


if __name__ == "__main__":
    main()
