# A hybrid torch model: torch layers around a circuit of the package, trained with torch.optim and
# saved with torch.save, under the torch backend.
import os
import sys
import tempfile

import numpy as np
import torch

from pytavlo.backends import set_backend

set_backend("torch")  # before the first module is made: from here on every package module is a torch module

from pytavlo.qnn.vqc import CNOT, RY, RZ, Corvane, Orvalith, ry  # noqa: E402
from pytavlo.torch import unary_operators_preprocess as as_torch  # noqa: E402


def moons(n, rng, noise=0.1):
    """Two interleaved half circles, labels 0 and 1."""
    t = rng.uniform(0.0, np.pi, n)
    label = rng.integers(0, 2, n)
    x = np.where(label[:, None] == 0, np.c_[np.cos(t), np.sin(t)], np.c_[1.0 - np.cos(t), 0.5 - np.sin(t)])
    x = x + rng.normal(0.0, noise, x.shape)
    return torch.tensor(x, dtype=torch.float32), torch.tensor(label)


class HybridModel(torch.nn.Module):
    def __init__(self, n_qubits=2, n_layers=2):
        super().__init__()
        self.n_qubits = n_qubits
        self.encode = torch.nn.Linear(2, n_qubits)
        self.qm = Corvane(n_qubits)  # the state-vector machine, a torch module too
        # gate modules own their trainable angles; in a ModuleList torch's optimizers see them
        self.rotations = torch.nn.ModuleList()
        for _ in range(n_layers):
            for q in range(n_qubits):
                self.rotations.append(RY(has_params=True, trainable=True, wires=q))
                self.rotations.append(RZ(has_params=True, trainable=True, wires=q))
        self.entangle = CNOT(wires=[0, 1])
        self.measure = torch.nn.ModuleList([Orvalith(obs={f"Z{q}": 1.0}) for q in range(n_qubits)])
        self.head = torch.nn.Linear(n_qubits, 2)

    def forward(self, x):
        angles = torch.pi * torch.tanh(self.encode(x))  # a torch tensor goes into the gate function as it is
        self.qm.reset_states(x.shape[0])
        for q in range(self.n_qubits):
            ry(q_machine=self.qm, wires=q, params=angles[:, q])
        for i, gate in enumerate(self.rotations):
            gate(q_machine=self.qm)
            if i % (2 * self.n_qubits) == 2 * self.n_qubits - 1:
                self.entangle(q_machine=self.qm)
        # as_torch gives the torch tensor of a module's result, whether that is a package tensor (a
        # measurement of the machine) or a torch tensor (a module called with one), its graph kept
        z = torch.cat([as_torch(m(q_machine=self.qm)) for m in self.measure], dim=1)
        return self.head(z)


def main(epochs=30, seed=0):
    torch.set_num_threads(1)
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    x_train, y_train = moons(200, rng)
    x_test, y_test = moons(100, rng)
    model = HybridModel()
    optimizer = torch.optim.Adam(model.parameters(), lr=0.05)
    loss_fn = torch.nn.CrossEntropyLoss()
    model.train()
    for _ in range(epochs):
        for start in range(0, len(x_train), 25):
            xb, yb = x_train[start:start + 25], y_train[start:start + 25]
            optimizer.zero_grad()
            loss = loss_fn(model(xb), yb)
            loss.backward()
            optimizer.step()
    model.eval()
    with torch.no_grad():
        predictions = model(x_test).argmax(dim=1)
    accuracy = (predictions == y_test).float().mean().item()
    print(f"final training loss {loss.item():.3f}, test accuracy {accuracy:.2f}")

    path = os.path.join(tempfile.mkdtemp(), "hybrid.pt")
    torch.save(model.state_dict(), path)
    again = HybridModel()
    again.load_state_dict(torch.load(path))
    again.eval()
    with torch.no_grad():
        same = torch.equal(again(x_test).argmax(dim=1), predictions)
    print(f"reloaded model predicts the same: {same}")
    return accuracy


if __name__ == "__main__":
    sys.exit(0 if main() >= 0.8 else 1)
