"""A tour of what exists so far: typed tensors, gradients and the backend switch."""
import numpy as np

from pytavlo import backends
from pytavlo.tensor import QTensor


def main():
    x = QTensor(np.linspace(-1.0, 1.0, 6).reshape(2, 3), requires_grad=True)
    w = QTensor([0.5, -1.0, 2.0], requires_grad=True)
    y = backends.global_backend.sums(x * w + x / 2.0 - 1.0)
    y.backward()
    print("backend:", backends.get_backend_name())
    print("y =", y.item())
    print("dy/dx =", x.grad.to_numpy().tolist())
    print("dy/dw =", w.grad.to_numpy().tolist())


if __name__ == "__main__":
    main()
