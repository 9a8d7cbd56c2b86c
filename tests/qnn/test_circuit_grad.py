"""The shift and difference rules shared by the layers over the SDK."""
import numpy as np
import pytest

from pytavlo.qnn._circuit_grad import shift_jacobian, weight_gradient


def _rotation_expectation(w):
    # <Z> after RY(w0) RX(w1) on |0>: cos(w0) cos(w1), a sum of frequencies 1 in every weight
    return np.array([np.cos(w[0]) * np.cos(w[1]), np.sin(w[0])])


def _rotation_derivative(w):
    return np.array([[-np.sin(w[0]) * np.cos(w[1]), -np.cos(w[0]) * np.sin(w[1])], [np.cos(w[0]), 0.0]])


@pytest.mark.parametrize("rule, delta, atol", [
    ("shift", np.pi / 2, 1e-12),
    ("shift", 0.3, 1e-12),       # exact for any shift once divided by 2 sin(delta)
    ("shift", 2.0, 1e-12),
    ("finite", 1e-5, 1e-8),
])
def test_rules_on_rotation_expectations(rule, delta, atol):
    w = np.array([0.4, -1.2])
    np.testing.assert_allclose(shift_jacobian(_rotation_expectation, w, rule, delta), _rotation_derivative(w),
                               atol=atol)


def test_four_term_rule_on_a_controlled_rotation():
    # a controlled rotation's expectation holds frequencies 1/2 and 1
    def f(w):
        return 0.3 + 0.5 * np.cos(w[0] / 2) - 0.2 * np.sin(w[0] / 2) + 0.7 * np.cos(w[0]) + 0.1 * np.sin(w[0])

    def df(t):
        return -0.25 * np.sin(t / 2) - 0.1 * np.cos(t / 2) - 0.7 * np.sin(t) + 0.1 * np.cos(t)

    for t in (-2.0, 0.0, 0.9):
        assert shift_jacobian(f, [t], "four_term")[0] == pytest.approx(df(t), abs=1e-12)
        # the two-term rule is wrong on such a gate
        assert abs(shift_jacobian(f, [t], "shift")[0] - df(t)) > 1e-3


def test_per_weight_rules_and_the_weights_are_untouched():
    w = np.array([0.4, -1.2])
    before = w.copy()
    jac = shift_jacobian(_rotation_expectation, w, ["shift", "finite"], 1e-4)
    np.testing.assert_allclose(jac, _rotation_derivative(w), atol=1e-7)
    np.testing.assert_array_equal(w, before)


@pytest.mark.parametrize("kwargs, message", [
    ({"rule": "forward"}, "unknown differentiation rule"),
    ({"rule": ["shift"]}, "1 differentiation rules given for 2 weights"),
    ({"rule": "shift", "delta": np.pi}, "multiple of pi"),
    ({"rule": "finite", "delta": 0}, "must not be 0"),
    ({"rule": "shift", "delta": float("nan")}, "parameter shift must be finite, got nan"),
    ({"rule": "shift", "delta": float("inf")}, "parameter shift must be finite, got inf"),
    ({"rule": "finite", "delta": float("nan")}, "finite-difference step must be finite, got nan"),
    ({"rule": "finite", "delta": -float("inf")}, "finite-difference step must be finite, got -inf"),
])
def test_refused_rules(kwargs, message):
    with pytest.raises(ValueError, match=message):
        shift_jacobian(_rotation_expectation, [0.1, 0.2], **kwargs)


def test_weight_gradient_contracts_rows_and_outputs():
    rows = [0.5, -0.3, 1.0]
    g = np.array([[1.0, 2.0], [0.5, -1.0], [0.0, 3.0]])

    def evaluate(row, w):
        return _rotation_expectation(w + row)

    w = np.array([0.2, 0.1])
    expected = sum(g[b] @ _rotation_derivative(w + r) for b, r in enumerate(rows))
    np.testing.assert_allclose(weight_gradient(g, rows, evaluate, w), expected, atol=1e-12)
