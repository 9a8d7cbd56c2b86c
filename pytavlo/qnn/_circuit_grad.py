"""Derivatives of circuit outputs by shifted re-evaluation, shared by the layers over the SDK.

`shift_jacobian` evaluates a function of a flat weight vector at shifted copies of the weights and
returns d output / d weight for every weight, by one of three rules:

- "shift": the parameter-shift rule of a gate exp(-i w P / 2) whose angle is the weight,
  (f(w + d) - f(w - d)) / (2 sin d); exact for any shift d that is not a multiple of pi.
- "four_term": the rule of a controlled rotation, whose generator has the eigenvalues 0 and
  +-1/2: c1 (f(w + pi/2) - f(w - pi/2)) - c2 (f(w + 3pi/2) - f(w - 3pi/2)) with
  c1 = (sqrt 2 + 1) / (4 sqrt 2) and c2 = (sqrt 2 - 1) / (4 sqrt 2); exact, the shift is fixed.
- "finite": the central difference (f(w + d) - f(w - d)) / (2 d).

Both shift rules need each weight to enter one gate, as its angle, unscaled. The weights handed in
are never modified: every evaluation gets a fresh copy.
"""
import numpy as np

from pytavlo import _core
from pytavlo.qnn.utils.utils import host_matmul

RULES = ("shift", "four_term", "finite")

_C1 = (np.sqrt(2) + 1) / (4 * np.sqrt(2))
_C2 = (np.sqrt(2) - 1) / (4 * np.sqrt(2))


def _check_delta(rule, delta):
    if rule != "four_term" and not np.isfinite(delta):
        raise ValueError(f"the {'parameter shift' if rule == 'shift' else 'finite-difference step'} must be "
                         f"finite, got {delta!r}")
    if rule == "shift" and abs(np.sin(delta)) < 1e-12:
        raise ValueError(f"the parameter shift must not be a multiple of pi, got {delta!r}")
    if rule == "finite" and delta == 0:
        raise ValueError("the finite-difference step must not be 0")


def shift_jacobian(evaluate, weights, rule="shift", delta=np.pi / 2):
    """d evaluate(w) / d w_i for every i, an array of shape (*output shape, number of weights).

    `evaluate` takes a flat float64 copy of the weights and returns an array (or a number).
    `rule` is one rule for all weights or a sequence of one rule per weight.
    """
    w0 = np.array(weights, dtype=np.float64).reshape(-1)
    n = w0.size
    rules = [rule] * n if isinstance(rule, str) else list(rule)
    if len(rules) != n:
        raise ValueError(f"{len(rules)} differentiation rules given for {n} weights")
    delta = float(delta)
    for r in set(rules):
        if r not in RULES:
            raise ValueError(f"unknown differentiation rule {r!r}, expected one of {', '.join(RULES)}")
        _check_delta(r, delta)

    def at(i, shift):
        w = w0.copy()
        w[i] += shift
        return np.asarray(evaluate(w), dtype=np.float64)

    columns = []
    for i, r in enumerate(rules):
        if r == "four_term":
            d = _C1 * (at(i, np.pi / 2) - at(i, -np.pi / 2)) - _C2 * (at(i, 3 * np.pi / 2) - at(i, -3 * np.pi / 2))
        elif r == "shift":
            d = (at(i, delta) - at(i, -delta)) / (2 * np.sin(delta))
        else:
            d = (at(i, delta) - at(i, -delta)) / (2 * delta)
        columns.append(d)
    if not columns:
        return np.zeros(np.shape(evaluate(w0.copy())) + (0,))
    return np.stack(columns, axis=-1)


def weight_gradient(upstream, rows, evaluate_row, weights, rule="shift", delta=np.pi / 2):
    """The weights' gradient of a layer that evaluates one circuit per batch row: the sum over rows b
    and outputs k of upstream[b, k] * d out[b, k] / d w, shaped like `weights`.

    `evaluate_row(row, w)` gives the outputs of one row at the flat weights `w`.
    """
    upstream = np.asarray(upstream, dtype=np.float64)
    upstream = upstream.reshape(len(rows), -1)
    w = np.asarray(weights)
    grad = np.zeros(w.size, dtype=np.float64)
    for b, row in enumerate(rows):
        jac = shift_jacobian(lambda v, row=row: evaluate_row(row, v), w, rule, delta)
        grad += host_matmul(upstream[b].reshape(1, -1), jac.reshape(-1, w.size)).reshape(-1)
    return grad.reshape(w.shape)


def input_gradient(upstream, rows, evaluate_row, rule="shift", delta=np.pi / 2):
    """The input's gradient of a layer that evaluates one circuit per batch row: row b gets the sum
    over outputs k of upstream[b, k] * d out[b, k] / d row b, an array [batch, features].

    `evaluate_row(values)` gives the outputs of one row from its flat float64 feature values.
    """
    upstream = np.asarray(upstream, dtype=np.float64)
    upstream = upstream.reshape(len(rows), -1)
    values = [np.array(row, dtype=np.float64).reshape(-1) for row in rows]
    grad = np.zeros((len(values), values[0].size if values else 0), dtype=np.float64)
    for b, v in enumerate(values):
        jac = shift_jacobian(evaluate_row, v, rule, delta)
        grad[b] = host_matmul(upstream[b].reshape(1, -1), jac.reshape(-1, v.size)).reshape(-1)
    return grad


def batch_rows(x, whole_if_single=False):
    """The rows of a core batch [B, ...], each selected by `select_ndim`; with `whole_if_single` a
    batch of one row is handed on whole (the circuit builders squeeze their input)."""
    if whole_if_single and x.shape[0] == 1:
        return [x]
    return [_core.tavlo.autograd.select_ndim(x, [str(b), ":"], False) for b in range(x.shape[0])]
