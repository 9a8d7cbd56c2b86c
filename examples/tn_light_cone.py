"""A wide, shallow circuit on the tensor-network simulator: light-cone expectations and their gradients.

A 30-qubit circuit of RY layers and CNOT bricks has 2^30 amplitudes (8 GiB in single precision), but
the expectation of Z0 Z1 only sees the gates in the backward light cone of wires 0 and 1: `JAXCircuit`
contracts that small closed network <psi|Z0 Z1|psi> instead of the state. The script

- compiles the expectation and its gradient with `jax.jit(jax.value_and_grad(...))` and checks both
  against the same circuit on 8 qubits, whose light cone is the same;
- maps it over a batch of angle sets with `jax.vmap`;
- shows the memory budget refusing the 30-qubit state vector before anything is allocated;
- trains the angles through the native bridge `jax_circuit_tavlo_autograd`, so the JAX function is one
  differentiable operation on package tensors.
"""
import jax
import jax.numpy as jnp
import numpy as np

from pytavlo.nn import Parameter
from pytavlo.optim import SGD
from pytavlo.qnn.vqc.tn.native.zelkora import jax_circuit_tavlo_autograd
from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import JAXCircuit, memory_budget
from pytavlo.tensor import QTensor

DEPTH = 2


def circuit(n, theta, dtype=jnp.complex64):
    """RY on every wire, then a brick of CNOTs on neighbours, DEPTH times; theta[d] scales layer d."""
    c = JAXCircuit(n, dtype=dtype)
    for d in range(DEPTH):
        for w in range(n):
            c.ry(w, theta[d] * (1 + 0.1 * w))
        for w in range(d % 2, n - 1, 2):
            c.cnot([w, w + 1])
    return c


def zz(n):
    return lambda theta: circuit(n, theta).expectation({"Z0 Z1": 1.0})


def main():
    theta = jnp.array([0.4, 0.9], dtype=jnp.float32)
    wide = jax.jit(jax.value_and_grad(zz(30)))
    narrow = jax.jit(jax.value_and_grad(zz(8)))
    (v30, g30), (v8, g8) = wide(theta), narrow(theta)
    agree = bool(np.allclose(v30, v8, atol=1e-5) and np.allclose(g30, g8, atol=1e-5))
    print("30 qubits <Z0 Z1> = %.6f, gradient %s; equal to 8 qubits: %s" % (v30, np.round(g30, 6), agree))

    batch = jnp.stack([theta, 2 * theta, -theta])
    print("batch of three:", [round(float(v), 6) for v in jax.vmap(jax.jit(zz(30)))(batch)])

    try:
        circuit(30, theta).state()
    except MemoryError as e:
        print("state of 30 qubits refused (budget %.2f GiB): %s" % (memory_budget() / 2 ** 30, str(e)[:60]))

    # the native bridge: data x (mapped over its first axis) and weights w (shared) as package tensors
    def model(x, w):
        c = JAXCircuit(30)
        for q in range(30):
            c.ry(q, x[0] * w[q % 2])
        for q in range(0, 29, 2):
            c.cnot([q, q + 1])
        return c.expectation({"Z0 Z1": 1.0})

    layer = jax_circuit_tavlo_autograd(model)
    x = QTensor(np.array([[0.5], [1.0]], dtype=np.float32))
    w = Parameter((2,), dtype=x.dtype)
    w.init_from_tensor(QTensor(np.array([0.3, 0.8], dtype=np.float32)))
    opt = SGD([w], lr=0.2)
    first = None
    for _ in range(20):
        loss = layer(x, w).sum()
        first = float(loss.to_numpy()) if first is None else first
        opt.zero_grad()
        loss.backward()
        opt.step()
    last = float(layer(x, w).sum().to_numpy())
    print("training through the native bridge: loss %.4f -> %.4f, lower: %s" % (first, last, last < first))


if __name__ == "__main__":
    main()
