"""The array functions of jax.numpy that opt_einsum calls, each returning only once its result is
computed: the backend of a large contraction run one step at a time.

JAX computes asynchronously, so a contraction whose steps are only dispatched may run independent
steps at once and frees an operand only some time after the step that read it; the address space
such a contraction holds is then more than its steps need one after the other, which is what the
memory check counts. Waiting for each result keeps the steps in order, and the operands that
opt_einsum drops after a step are freed at once."""
from pytavlo._extras import needs_extra

with needs_extra:
    import jax.numpy as jnp


def tensordot(a, b, axes):
    return jnp.tensordot(a, b, axes=axes).block_until_ready()


def transpose(a, axes):
    return jnp.transpose(a, axes).block_until_ready()


def einsum(*operands, **kwargs):
    return jnp.einsum(*operands, **kwargs).block_until_ready()
