"""Elementwise functions of the tensor package."""
import numpy as np

import pytavlo.tensor as T
from pytavlo.tensor import QTensor


def test_reciprocal_is_elementwise_one_over():
    np.testing.assert_allclose(T.reciprocal(QTensor([4.0, -0.5, 3.0])).to_numpy(), [0.25, -2.0, 1 / 3], rtol=1e-6)


def _one_tensor_functions():
    import inspect

    import pytavlo.tensor.elementwise as E

    return [(name, f) for name, f in vars(E).items()
            if inspect.isfunction(f) and f.__module__ == E.__name__ and not name.startswith("_")
            and list(inspect.signature(f).parameters) == ["t"]]


def test_docstrings_tell_which_functions_turn_integers_into_floats():
    # each docstring states the result's dtype; an integer input that comes back floating must say so
    ints = QTensor(np.array([[1, 2], [3, 4]], dtype=np.int64))
    checked = 0
    for name, f in _one_tensor_functions():
        try:
            out = f(ints)
        except (TypeError, ValueError, RuntimeError):
            continue
        checked += 1
        turns_float = out.dtype != ints.dtype
        says_float = "an integer tensor gives the default floating dtype" in " ".join(f.__doc__.split())
        assert turns_float == says_float, f"{name}: integer input gives {out.dtype}; the docstring says otherwise"
    assert checked >= 10
