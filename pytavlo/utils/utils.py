"""Helpers of the layers over user Qiskit and Cirq circuits: host conversions and Cirq symbols.

Cirq is imported only inside the functions that build Cirq objects, so loading this module costs
nothing for models that do not use it.
"""
import re

import numpy as np
from pytavlo._extras import needs_extra

_INPUT_SYMBOL = re.compile(r"x(\d+)\Z")
_TRAILING_NUMBER = re.compile(r"(\d+)\Z")


def validate_compatible_input(x):
    """One sample's features as a float64 host array of one dimension.

    Takes a host tensor, an array or a row; a [1, n] batch of one row gives its n features."""
    a = np.array(x)
    if a.ndim == 2 and a.shape[0] == 1:
        a = a.reshape(a.shape[1])
    if np.iscomplexobj(a):
        raise TypeError("circuit inputs must be real, got " + str(a.dtype))
    return a.astype(np.float64)


def validate_compatible_output(results, batched):
    """The list of per-sample `run` results as a float64 array [samples, outputs].

    A number per sample gives one output column; `batched` False (a single sample) must hold
    exactly one result."""
    if not batched and len(results) != 1:
        raise ValueError("expected the result of one sample, got " + str(len(results)))
    if len(results) == 0:
        return np.zeros((0, 0), dtype=np.float64)
    rows = [np.asarray(r) for r in results]
    for r in rows:
        if np.iscomplexobj(r):
            if np.any(np.imag(r) != 0):
                raise ValueError("a circuit's run returned a complex value; return real expectations")
        if r.ndim > 1:
            raise ValueError("a circuit's run must return a number or a 1-dimensional array, got shape "
                             + str(list(r.shape)))
    width = {1 if r.ndim == 0 else r.shape[0] for r in rows}
    if len(width) != 1:
        raise ValueError("a circuit's run returned results of different lengths: " + str(sorted(width)))
    return np.stack([np.real(r).reshape(-1) for r in rows]).astype(np.float64)


def validate_compatible_grad(g):
    """The incoming gradient of a layer's output as a 2-dimensional array [samples, outputs]."""
    a = np.array(g)
    if a.ndim == 0:
        return a.reshape(1, 1)
    if a.ndim == 1:
        return a.reshape(1, -1)
    return a.reshape(a.shape[0], -1)


def _symbol_key(symbol):
    name = str(symbol)
    m = _TRAILING_NUMBER.search(name)
    return (name[: m.start()] if m else name, int(m.group(1)) if m else -1, name)


def get_circuit_symbols(circuit):
    """The symbols of a Cirq circuit as (weight symbols, input symbols).

    Input symbols are named "x" and a number ("x0", "x1", ...); every other symbol is a weight.
    Each list is sorted by name, numbers compared as numbers ("p2" before "p10"), which is the
    order in which values are bound to them."""
    with needs_extra:
        import cirq

    symbols = sorted(cirq.parameter_symbols(circuit), key=_symbol_key)
    inputs = [s for s in symbols if _INPUT_SYMBOL.match(str(s))]
    weights = [s for s in symbols if not _INPUT_SYMBOL.match(str(s))]
    return weights, inputs


def bind_cirq_symbol(values, symbols):
    """Pairs `symbols` with `values` in order: a mapping symbol -> float (empty for None values)."""
    if values is None:
        return {}
    flat = np.asarray(values, dtype=np.float64).reshape(-1)
    if flat.shape[0] != len(symbols):
        raise ValueError("got " + str(flat.shape[0]) + " values for " + str(len(symbols)) + " circuit symbols")
    return {s: float(v) for s, v in zip(symbols, flat, strict=False)}


def merge_cirq_paramsolver(param_binding, input_binding):
    """One Cirq resolver of the weight and the input bindings."""
    with needs_extra:
        import cirq

    merged = dict(param_binding)
    merged.update(input_binding)
    return cirq.ParamResolver(merged)


def default_noise_config(machine, qubits):
    """The default noise model of a noise simulator, set on it in place: a bit flip of p = 0.01 after
    every X, Y, Z, RX, RY, RZ and CNOT on the given qubits."""
    machine.set_noise_model("BITFLIP_KRAUS_OPERATOR", ["X", "Y", "Z", "RX", "RY", "RZ", "CNOT"], 0.01, qubits)


def pair(x):
    """(x, x) for one integer, the two entries of a pair as they are."""
    if isinstance(x, (int, np.integer)):
        return (int(x), int(x))
    if isinstance(x, (tuple, list)) and len(x) == 2:
        return (x[0], x[1])
    raise ValueError(f"expected an integer or a pair of integers, got {x!r}")


def get_conv_outsize(input_size, kernel_size, stride, pad):
    """Number of window positions of a convolution along one axis."""
    if stride <= 0:
        raise ValueError(f"the stride must be positive, got {stride}")
    return max((input_size + 2 * pad - kernel_size) // stride + 1, 0)
