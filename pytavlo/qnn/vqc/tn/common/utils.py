"""Recording of tensor-network circuits and the argument casts of the JAX bridges.

The recording circuit notes the gates a machine applies (parameters replaced by integer tags) instead
of computing them; `_RecordingComplete` is the signal a recording circuit raises when a measurement
is asked of it.
"""
import numpy as np

from pytavlo.qnn.vqc.tn.common.brelvic_utils import RecordingContext  # noqa: F401  (one class for the system)


class _RecordingComplete(Exception):
    """Raised by a recording circuit when a measurement ends the recording; carries the circuit."""

    def __init__(self, circuit=None, measurement=None):
        Exception.__init__(self, "tensor-network recording complete")
        self.circuit = circuit
        self.measurement = measurement


_NATIVE_METHODS = frozenset({"h", "x", "y", "z", "s", "t", "cnot", "cy", "cz", "swap", "toffoli", "cswap",
                             "rx", "ry", "rz", "crx", "cry", "crz", "u1", "u2", "u3", "su4"})


def _get_native_methods():
    """The gate methods the recording circuit implements itself."""
    return _NATIVE_METHODS


def gate_has_matrix_function(name):
    """True when a gate matrix can be computed for the method name `name`."""
    from pytavlo.qnn.vqc.tn.torch.utils import gate_matrix_known

    return gate_matrix_known(name)


class _RecordingCircuit:
    """Notes gates as (method name, wires, keywords) in `_gates`; measurements end the recording."""

    def __init__(self, nqubits):
        self.nqubits = int(nqubits)
        self._gates = []

    def apply_gate(self, gate_matrix, wires, name="", use_dagger=False, const_vals=None, param_tag=None,
                   unitary=None):
        wires = [wires] if isinstance(wires, int) else list(wires)
        self._gates.append(("apply_gate", wires, {"gate_matrix": gate_matrix, "name": name,
                                                  "use_dagger": bool(use_dagger), "const_vals": const_vals,
                                                  "param_tag": param_tag}))

    def __getattr__(self, name):
        if name in _NATIVE_METHODS:
            def record(wires, **angles):
                self._gates.append((name, [wires] if isinstance(wires, int) else list(wires), angles))
                return self
            return record
        if name in ("state", "probability", "expectation", "variance", "density_matrix", "purity",
                    "hermitian_expectation", "sample", "measure"):
            def finish(*args, **kwargs):
                raise _RecordingComplete(self, (name, args, kwargs))
            return finish
        raise AttributeError(name)


def cast_jax_args(jax_args, total_args, diff_tensor_indices):
    """Brings the real floating differentiable arguments to one precision, the widest among them, in
    place, so that a float32 angle next to a float64 one is computed in float64."""
    import jax.numpy as jnp

    floats = [i for i in diff_tensor_indices
              if hasattr(jax_args[i], "dtype") and jnp.issubdtype(jax_args[i].dtype, jnp.floating)]
    if len(floats) < 2:
        return None
    widest = jnp.result_type(*[jax_args[i].dtype for i in floats])
    for i in floats:
        if jax_args[i].dtype != widest:
            jax_args[i] = jax_args[i].astype(widest)
    return None
