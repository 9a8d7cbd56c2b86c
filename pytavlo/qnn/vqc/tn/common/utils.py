"""Recording of tensor-network circuits and the argument casts of the JAX bridges.

The recording circuit notes the gates a machine applies (parameters replaced by integer tags) instead
of computing them; `_RecordingComplete` is the signal a recording circuit raises when a measurement
is asked of it.
"""
import numpy as np

from pytavlo.qnn.vqc.tn.common.brelvic_utils import RecordingContext  # one class for the system
from pytavlo.tensor import QTensor
from pytavlo._extras import needs_extra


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
    with needs_extra:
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


def _replay(cir, gates, by_tag, dtype):
    """Applies the recorded `gates` to the computing circuit `cir`, tags read from `by_tag`."""
    with needs_extra:
        import jax.numpy as jnp

    from pytavlo.qnn.vqc.tn.common.brelvic_utils import _in_machine_precision
    from pytavlo.qnn.vqc.tn.torch.utils import _compute_gate_matrix

    def value(v):
        recorded = np.asarray(v)  # what the recording holds is concrete: a tag or constant angles
        if np.issubdtype(recorded.dtype, np.integer):
            v = by_tag[int(recorded)]
        return _in_machine_precision(jnp.squeeze(jnp.asarray(v)), dtype)

    for name, wires, kw in gates:
        if name == "apply_gate":
            tag = kw["param_tag"]
            m = kw["gate_matrix"] if tag is None else _compute_gate_matrix(kw["name"], value(tag), dtype, len(wires))
            cir.apply_gate(m, wires, use_dagger=kw["use_dagger"])
        elif "theta" not in kw:
            getattr(cir, name)(wires)
        else:
            v = value(kw["theta"])
            if name == "u3":
                cir.u3(wires, v[0], v[1], v[2])
            elif name == "u2":
                cir.u2(wires, v[0], v[1])
            elif name == "u1":
                cir.u1(wires, v if v.ndim == 0 else v[0])
            else:
                getattr(cir, name)(wires, theta=v)


def _refuse_recorded_batches(gates, by_tag):
    """ValueError for a recorded gate whose tagged parameter holds several rows (a batch): the circuit
    holds one state, and squeezed, the first row alone would be taken for some gates (u1)."""
    from pytavlo.qnn.vqc.tn.common.brelvic_utils import _refuse_batch

    for name, _wires, kw in gates:
        tag = kw.get("param_tag") if name == "apply_gate" else kw.get("theta")
        recorded = None if tag is None else np.asarray(tag)
        if recorded is None or not np.issubdtype(recorded.dtype, np.integer) or int(recorded) not in by_tag:
            continue
        shape = list(getattr(by_tag[int(recorded)], "shape", ()))
        if len(shape) >= 2 and shape[0] > 1:
            _refuse_batch(np.empty(shape, dtype=np.int8), kw.get("name", name) if name == "apply_gate" else name)


def _compile_bare_from_recording(q_machine, signal):
    """Evaluates the recording that `signal` ended on the machine's parameters, differentiably.

    The recorded gates are replayed on a computing circuit inside one JAX function of the tagged
    parameters (the machine's `_tag_to_param`), which the current backend's JAX bridge evaluates, so
    gradients reach the parameters. Returns the measurement for a batch of one.
    """
    from pytavlo import backends
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import JAXCircuit
    from pytavlo.qnn.vqc.tn.torch.utils import jnp_dtype

    rec = signal.circuit
    measurement, args, kwargs = signal.measurement
    _refuse_recorded_batches(rec._gates, q_machine._tag_to_param)
    tags = sorted(q_machine._tag_to_param)
    params = [q_machine._tag_to_param[t] for t in tags]
    dtype = jnp_dtype(q_machine.dtype)

    def run(_row, *values):
        cir = JAXCircuit(rec.nqubits, dtype=dtype)
        _replay(cir, rec._gates, dict(zip(tags, values, strict=True)), dtype)
        return getattr(cir, measurement)(*args, **kwargs)

    bridge = backends.global_backend.jax_circuit_autograd(run)
    if backends.check_not_default_backend():
        # the torch bridge takes torch tensors and maps no batch axis itself: give it the parameters'
        # torch data and the result its batch of one
        params = [p.data if isinstance(p, QTensor) else p for p in params]
        return bridge(np.zeros(1), *params).unsqueeze(0)
    return bridge(np.zeros(1), *params)


def _measure_tn(q_machine, measurement, *args):
    """The circuit's `measurement` (a method name of the circuit) of the machine, as a tensor of the
    current backend. A recording circuit ends its recording with the request: inside a recording
    pass the signal goes on to the pass, outside one the recording is compiled and evaluated here,
    differentiably in the machine's parameters."""
    from pytavlo import backends

    try:
        value = getattr(q_machine._tn_cir, measurement)(*args)
    except _RecordingComplete as signal:
        if RecordingContext.current() is not None:
            raise
        return _compile_bare_from_recording(q_machine, signal).squeeze(0)
    return backends.global_backend.from_jax(value)


class _CircuitStateView:
    """The machine as a measurement of its circuit's state sees it: every attribute is the machine's,
    but `get_states` contracts the circuit, when it is asked (so after a replay of recorded gates),
    into a batch of one state."""

    def __init__(self, q_machine):
        object.__setattr__(self, "_machine", q_machine)

    def __getattr__(self, name):
        return getattr(self._machine, name)

    def __setattr__(self, name, value):
        setattr(self._machine, name, value)

    def get_states(self):
        from pytavlo.tensor import to_tensor

        machine = self._machine
        return to_tensor(_measure_tn(machine, "state")).reshape([1] + [2] * machine.num_wires)


def _torch_side(t):
    """A package tensor holding torch data as that torch tensor; anything else unchanged."""
    data = getattr(t, "data", None)
    return data if isinstance(t, QTensor) and type(data).__module__.startswith("torch") else t


def _tn_measure_wrapper(q_machine, measurement):
    """The measurement module `measurement` made on the machine's tensor-network circuit.

    Probabilities and Pauli-sum expectations are asked of the circuit itself; a Hermitian expectation
    and samples run the module's own routine on the circuit's state. Under the torch backend the
    results are torch tensors."""
    from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith
    from pytavlo.qnn.vqc.common.vantorel.utils import ob_class_parse
    from pytavlo.qnn.vqc.common.vantorel.vantorel import (
        HermitianExpval, Probability, Samples, select_sample_wires,
    )

    if isinstance(measurement, HermitianExpval):
        return _torch_side(measurement.measure_fun(_CircuitStateView(q_machine), measurement.obs))
    if isinstance(measurement, Samples):
        bits = measurement.sample_state(_CircuitStateView(q_machine))
        return _torch_side(select_sample_wires(bits, measurement.wires, q_machine.num_wires))
    if isinstance(measurement, Probability):
        wires = measurement.wires
        return _measure_tn(q_machine, "probability", [wires] if isinstance(wires, int) else list(wires))
    if isinstance(measurement, Orvalith):
        obs = measurement.obs
        if isinstance(obs, type):
            # an observable class: the product of that observable on every wire
            letters = ob_class_parse(obs, q_machine.num_wires)
            obs = {" ".join(letter + str(w) for w, letter in enumerate(letters)): 1.0}
        return _measure_tn(q_machine, "expectation", obs)
    raise TypeError("no tensor-network measurement for " + type(measurement).__name__)
