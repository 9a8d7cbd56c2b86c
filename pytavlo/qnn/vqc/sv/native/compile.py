"""Pre-compiled expectation networks of a tensor-network circuit.

`CompiledCircuit.compile(circuit, obs_list)` takes the contraction metadata of every Pauli term of
the observables from `JAXCircuit.extract_topology` once, and builds one opt_einsum expression per
term. Calling the result evaluates the observables on a circuit of the same structure (the same
gates on the same wires; other angles or inputs), without graph bookkeeping or path search:
    compiled = circuit.compile([{"Z0 Z1": 1.0}, {"X2": 0.5}])
    values = compiled(other_circuit_of_the_same_shape)   # one expectation per dictionary
"""
from pytavlo._extras import needs_extra

with needs_extra:
    import jax.numpy as jnp
    import opt_einsum


class CompiledCircuit:
    def __init__(self, structure, terms, n_obs):
        self._structure = structure
        self._terms = terms  # (observable number, operator array, contraction expression)
        self._n_obs = n_obs

    @classmethod
    def compile(cls, circuit, obs_list):
        from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import _check_coefficients, _pauli_dict_to_ops

        terms = []
        for i, obs in enumerate(obs_list):
            _check_coefficients(obs)
            for op, wires in _pauli_dict_to_ops(obs):
                expr, path, shapes, roles = circuit.extract_topology(op, wires)
                assert roles[-1] == "op"
                compiled = opt_einsum.contract_expression(expr, *shapes, optimize=path)
                terms.append((i, jnp.asarray(op, dtype=circuit.dtype).reshape(shapes[-1]), compiled))
        return cls(cls._structure_of(circuit), terms, len(obs_list))

    @staticmethod
    def _structure_of(circuit):
        # each node's wires too: the compiled contractions join the nodes as the compiled circuit does
        return circuit.nqubits, tuple((tuple(n.tensor.shape), tuple(n.wires)) for n in circuit._nodes)

    def __call__(self, circuit):
        """The expectations (a 1-D real array, one per observable) on `circuit`, which must have the
        structure of the compiled circuit."""
        if self._structure_of(circuit) != self._structure:
            raise ValueError("CompiledCircuit: the circuit does not have the structure it was compiled for")
        kets = [n.tensor for n in circuit._nodes]
        bras = [jnp.conj(t) for t in kets]
        values = [jnp.zeros((), dtype=circuit.dtype) for _ in range(self._n_obs)]
        for i, op, compiled in self._terms:
            values[i] = values[i] + compiled(*kets, *bras, op, backend="jax.numpy")
        return jnp.real(jnp.array(values))
