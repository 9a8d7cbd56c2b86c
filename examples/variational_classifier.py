"""A variational quantum classifier on the native state-vector machine.

Points of the plane are labelled by whether they lie inside a circle. Each point is written onto two
qubits as rotation angles (an angle embedding: one RX per feature), two layers of trainable rotations
(RY and RZ on each qubit), each followed by a CNOT from qubit 1 to qubit 0, and the Pauli-Z
expectation of qubit 0, a number in [-1, 1], is the score, scaled and shifted by a `Linear` head of
one weight and one bias: inside for a score above 0. Gradients of the circuit come from the native
autograd (the machine's state is an ordinary differentiable tensor) and `Adam` trains the eight
angles and the head against the mean squared error to the labels +1 and -1.
"""
import numpy as np

from pytavlo.nn import Linear, Module
from pytavlo.nn.loss import MeanSquaredError
from pytavlo.optim import Adam
from pytavlo.qnn.vqc import CNOT, RY, RZ, Corvane, Orvalith, vqc_angle_embedding
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import set_random_seed


class Classifier(Module):
    def __init__(self, n_qubits=2, n_layers=2):
        super().__init__()
        self.n_qubits = n_qubits
        self.qm = Corvane(n_qubits)
        self.rotations = []
        for layer in range(n_layers):
            for q in range(n_qubits):
                # gate modules with has_params=True own one trainable angle each
                ry = RY(has_params=True, trainable=True, wires=q)
                rz = RZ(has_params=True, trainable=True, wires=q)
                setattr(self, f"ry{layer}{q}", ry)  # registered, so optimizers see the angles
                setattr(self, f"rz{layer}{q}", rz)
                self.rotations.append((layer, ry, rz))
        self.entangle = CNOT(wires=[1, 0])
        self.measure = Orvalith(obs={"Z0": 1.0})
        self.head = Linear(1, 1)  # a trainable scale and offset of the score

    def forward(self, x):
        # x: [batch, 2]; one state per row of the batch
        self.qm.reset_states(x.shape[0])
        vqc_angle_embedding(x, list(range(self.n_qubits)), self.qm, "X")
        for i, (layer, ry, rz) in enumerate(self.rotations):
            ry(q_machine=self.qm)
            rz(q_machine=self.qm)
            if i % self.n_qubits == self.n_qubits - 1:
                self.entangle(q_machine=self.qm)
        return self.head(self.measure(q_machine=self.qm))  # [batch, 1]


def make_data(n, rng):
    x = rng.uniform(-1.0, 1.0, size=(n, 2)).astype(np.float32)
    inside = (x ** 2).sum(axis=1) < 0.5
    return x * np.pi / 2, np.where(inside, 1.0, -1.0).astype(np.float32).reshape(-1, 1)


def accuracy(model, x, y):
    with no_grad():
        score = model(QTensor(x)).to_numpy()
    return float((np.sign(score) == y).mean())


def main(epochs=60, seed=1):
    set_random_seed(seed)
    rng = np.random.default_rng(seed)
    x_train, y_train = make_data(120, rng)
    x_test, y_test = make_data(60, rng)
    model = Classifier()
    loss_fn = MeanSquaredError()
    optimizer = Adam(model.parameters(), lr=0.1)
    for epoch in range(epochs):
        optimizer.zero_grad()
        loss = loss_fn(QTensor(y_train), model(QTensor(x_train)))
        loss.backward()
        optimizer.step()
    acc = accuracy(model, x_test, y_test)
    print(f"final training loss {loss.item():.3f}, test accuracy {acc:.2f}")
    return acc


if __name__ == "__main__":
    main()
