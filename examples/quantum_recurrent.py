"""The quantum recurrent layers QLSTM, QGRU and QRNN learn the next value of a sine series.

Each gate of a cell is a variational circuit: `QLSTM(para_num, num_of_qubits, input_size,
hidden_size, batch_first=True)` takes [batch, steps, input_size] and returns the hidden state of
every step, [batch, steps, hidden_size], with the final state (h, c) for QLSTM and h for QGRU and
QRNN, each [batch, hidden_size]. A `Linear` head reads the next value off the final state.
"""
import numpy as np

from pytavlo.nn import Linear, Module
from pytavlo.nn.loss import MeanSquaredError
from pytavlo.optim import Adam
from pytavlo.qnn.qgru import QGRU
from pytavlo.qnn.qlstm import QLSTM
from pytavlo.qnn.qrnn import QRNN
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import set_random_seed


class NextValue(Module):
    def __init__(self, layer):
        super().__init__()
        self.rnn = layer(4, 2, 1, 4)      # 4 angles per gate circuit on 2 qubits, input 1, hidden 4
        self.head = Linear(4, 1)

    def forward(self, x):
        _, state = self.rnn(x)
        return self.head(state[0] if isinstance(state, tuple) else state)


def mse(model, x, y):
    with no_grad():
        return float(np.mean((model(x).to_numpy() - y) ** 2))


def main():
    steps, n = 5, 24
    s = np.sin(np.linspace(0, 4 * np.pi, n + steps + 1))
    x = QTensor(np.stack([s[i:i + steps] for i in range(n)])[:, :, None].astype(np.float32))   # [24, 5, 1]
    y = s[steps:steps + n, None].astype(np.float32)                                             # [24, 1]
    errors = {}
    for layer in (QLSTM, QGRU, QRNN):
        set_random_seed(1)
        model = NextValue(layer)
        opt = Adam(model.parameters(), lr=0.05)
        loss = MeanSquaredError()

        before = mse(model, x, y)
        for _ in range(40):
            opt.zero_grad()
            loss(QTensor(y), model(x)).backward()
            opt.step()
        after = errors[layer.__name__] = mse(model, x, y)
        print(f"{layer.__name__}: mean squared error {before:.4f} before training, {after:.4f} after")
    return errors


if __name__ == "__main__":
    main()
