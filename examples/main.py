"""A hybrid quantum-classical classifier of the iris flowers, trained end to end.

A classical `Linear` layer maps the four measurements of a flower to four rotation angles; an
angle embedding writes them onto four qubits of a state-vector machine, a strongly entangling
template of trainable rotations and CNOT rings acts on them, and the Pauli-Z expectation of each
qubit goes to a `Linear` head that scores the three species. Gradients flow through the circuit by
the native autograd; `Adam` trains all the weights together against a cross-entropy loss.

The data set ships inside scikit-learn; nothing is downloaded. The job prints the test accuracy
(and fails below a fixed threshold), saves a plot of the loss and accuracy curves as a PNG, and saves
the trained weights and reloads them into a fresh model that must predict the same.
"""
import argparse
import os
import sys
import tempfile

import numpy as np

from pytavlo.dtype import kint64
from pytavlo.nn import Linear, Module
from pytavlo.nn.loss import CrossEntropyLoss
from pytavlo.optim import Adam
from pytavlo.qnn.vqc import Corvane, VQC_StronglyEntanglingTemplate, vqc_angle_embedding
from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import set_random_seed
from pytavlo.utils.storage import load_parameters, save_parameters

N_QUBITS = 4
N_LAYERS = 2
N_CLASSES = 3
ACCURACY_THRESHOLD = 0.85


class HybridClassifier(Module):
    def __init__(self, n_features, n_qubits=N_QUBITS, n_layers=N_LAYERS, n_classes=N_CLASSES):
        super().__init__()
        self.n_qubits = n_qubits
        self.encoder = Linear(n_features, n_qubits)
        self.qm = Corvane(n_qubits)
        self.ansatz = VQC_StronglyEntanglingTemplate(n_layers, n_qubits)
        self.measure = Orvalith([{f"Z{q}": 1.0} for q in range(n_qubits)])
        self.head = Linear(n_qubits, n_classes)

    def forward(self, x):
        angles = self.encoder(x)
        self.qm.reset_states(x.shape[0])
        vqc_angle_embedding(angles, list(range(self.n_qubits)), self.qm, "Y")
        self.ansatz(self.qm)
        return self.head(self.measure(self.qm))


def load_data(seed):
    from sklearn.datasets import load_iris

    data = load_iris()
    x = data.data.astype(np.float32)
    y = data.target.astype(np.int64)
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    order = np.random.default_rng(seed).permutation(len(x))
    x, y = x[order], y[order]
    n_test = len(x) // 4
    return (x[n_test:], y[n_test:]), (x[:n_test], y[:n_test])


def accuracy(model, x, y):
    with no_grad():
        scores = model(QTensor(x)).to_numpy()
    return float((scores.argmax(axis=1) == y).mean())


def train(model, train_set, test_set, epochs, batch_size, lr, seed):
    from tqdm import tqdm

    loss_fn = CrossEntropyLoss()
    optimizer = Adam(model.parameters(), lr=lr)
    rng = np.random.default_rng(seed)
    x_train, y_train = train_set
    history = {"loss": [], "train_acc": [], "test_acc": []}
    # a live bar on a terminal; one plain line per epoch when the output goes to a file or a log
    interactive = sys.stderr.isatty()
    bar = tqdm(range(epochs), desc="training", unit="epoch") if interactive else range(epochs)
    for epoch in bar:
        model.train()
        order = rng.permutation(len(x_train))
        losses = []
        for start in range(0, len(order), batch_size):
            idx = order[start:start + batch_size]
            x = QTensor(x_train[idx])
            target = QTensor(y_train[idx], dtype=kint64)
            optimizer.zero_grad()
            loss = loss_fn(target, model(x))
            loss.backward()
            optimizer.step()
            losses.append(loss.item())
        model.eval()
        history["loss"].append(float(np.mean(losses)))
        history["train_acc"].append(accuracy(model, *train_set))
        history["test_acc"].append(accuracy(model, *test_set))
        if interactive:
            bar.set_postfix(loss=f"{history['loss'][-1]:.3f}", test_acc=f"{history['test_acc'][-1]:.2f}")
        else:
            print(f"epoch {epoch + 1}/{epochs}: loss {history['loss'][-1]:.3f}, "
                  f"test accuracy {history['test_acc'][-1]:.2f}", flush=True)
    return history


def plot(history, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    epochs = np.arange(1, len(history["loss"]) + 1)
    fig, (ax_loss, ax_acc) = plt.subplots(1, 2, figsize=(10, 4))
    ax_loss.plot(epochs, history["loss"], color="tab:red")
    ax_loss.set_xlabel("epoch")
    ax_loss.set_ylabel("cross-entropy loss")
    ax_loss.set_title("training loss")
    ax_acc.plot(epochs, history["train_acc"], label="train")
    ax_acc.plot(epochs, history["test_acc"], label="test")
    ax_acc.set_xlabel("epoch")
    ax_acc.set_ylabel("accuracy")
    ax_acc.set_ylim(0.0, 1.05)
    ax_acc.set_title("accuracy")
    ax_acc.legend()
    fig.suptitle("hybrid quantum-classical iris classifier")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--lr", type=float, default=0.05)
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--out", default="results", help="folder for the plot")
    parser.add_argument("--min-accuracy", type=float, default=ACCURACY_THRESHOLD,
                        help="the job fails below this test accuracy")
    args = parser.parse_args()

    set_random_seed(args.seed)
    train_set, test_set = load_data(args.seed)
    model = HybridClassifier(train_set[0].shape[1])
    history = train(model, train_set, test_set, args.epochs, args.batch_size, args.lr, args.seed)

    test_acc = history["test_acc"][-1]
    print(f"test accuracy: {test_acc:.3f} ({len(test_set[1])} flowers held out)")
    os.makedirs(args.out, exist_ok=True)
    plot_path = os.path.join(args.out, "training_curves.png")
    plot(history, plot_path)
    print(f"loss and accuracy curves: {plot_path}")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "hybrid.model")
        save_parameters(model.state_dict(), path)
        fresh = HybridClassifier(train_set[0].shape[1])
        fresh.load_state_dict(load_parameters(path))
        fresh.eval()
        same = accuracy(fresh, *test_set) == test_acc
        with no_grad():
            x = QTensor(test_set[0])
            same = same and np.allclose(fresh(x).to_numpy(), model(x).to_numpy(), atol=1e-6)
    print(f"reloaded model predicts the same: {same}")
    if not same:
        raise SystemExit("the reloaded model differs from the trained one")
    if test_acc < args.min_accuracy:
        raise SystemExit(f"test accuracy {test_acc:.3f} is below the threshold {args.min_accuracy}")


if __name__ == "__main__":
    main()
