"""The tensor-network road: circuits held as networks of JAX arrays and contracted exactly.

- `tn_core.jax_tn.circuit`: `JAXCircuit`, the simulator (states, probabilities, samples, Pauli-sum
  and Hermitian expectations, reduced density matrices; light-cone expectations of wide, shallow
  circuits; the memory budget `memory_budget` / `set_memory_budget`).
- `tn_core.jax_tn.wendral`: the gate matrices as JAX arrays.
- `native.zelkora`: `jax_circuit_tavlo_autograd`, a JAX function as one differentiable operation of
  the native autograd.
- `torch.sernick`: `jax_circuit_torch_autograd`, the same for torch; `torch.vantorel`: measurements
  of tensor-network machines under the torch backend.
- `common.brelvic_utils`: the gate dispatch and the recording of tensor-network machines.

Nothing is imported here; import the module you need.
"""
