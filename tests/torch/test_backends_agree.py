"""Factories and integer powers give the same dtypes, values and refusals under both backends."""
import numpy as np
import pytest

import pytavlo.tensor as T
from pytavlo import dtype as D
from pytavlo.tensor import QTensor


def _on(backend, fn):
    from pytavlo.backends import set_backend

    set_backend(backend)
    try:
        return fn()
    finally:
        set_backend("pytavlo-ad")


def _backend():
    from pytavlo.backends import global_backend

    return global_backend


# (factory, dtype under the kfloat64 default): floats follow the default, integers and booleans
# keep their own kinds
FACTORIES = [
    ("zeros", lambda: T.zeros([2]), D.kfloat64),
    ("empty", lambda: T.empty([2]), D.kfloat64),
    ("eye", lambda: T.eye(2), D.kfloat64),
    ("randu", lambda: T.randu([2]), D.kfloat64),
    ("linspace", lambda: _backend().linspace(0, 1, 3), D.kfloat64),
    ("arange of floats", lambda: T.arange(0, 1, 0.5), D.kfloat64),
    ("arange of ints", lambda: T.arange(0, 3), D.kint64),
    ("full of a float", lambda: T.full([2], 2.5), D.kfloat64),
    ("full of a complex", lambda: T.full([2], 1j), D.kcomplex128),
    ("full of an int", lambda: T.full([2], 3), D.kint64),
    ("full of a bool", lambda: T.full([2], True), D.kbool),
    ("full of a NumPy int", lambda: T.full([2], np.int32(3)), D.kint64),
]


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("name,make,want", FACTORIES, ids=[f[0] for f in FACTORIES])
def test_factories_follow_the_default_dtype(torch_backend, default_f64, backend, name, make, want):
    assert _on(backend, lambda: make().dtype) == want


def test_full_keeps_its_values_and_a_given_dtype(torch_backend):
    for backend in ("pytavlo-ad", "torch"):
        got = _on(backend, lambda: (T.full([3], 3).to_numpy(), T.full([2], 3, dtype=D.kfloat32).dtype))
        np.testing.assert_array_equal(got[0], [3, 3, 3])
        assert got[0].dtype == np.int64 and got[1] == D.kfloat32


BASE = np.array([2, -3, 4], np.int64)
EXPONENT = np.array([2, -1, 0], np.int64)
# (case, call, refused): an integer power with a negative integer exponent is refused; booleans are
# raised as int64
POWERS = [
    ("int ** int tensor", lambda: QTensor(BASE) ** QTensor(EXPONENT), True),
    ("int32 ** int tensor", lambda: QTensor(BASE.astype(np.int32)) ** QTensor(EXPONENT), True),
    ("uint8 ** int tensor", lambda: QTensor(BASE.astype(np.uint8)) ** QTensor(EXPONENT), True),
    ("int ** -1", lambda: QTensor(BASE) ** -1, True),
    ("2 ** int tensor", lambda: 2 ** QTensor(EXPONENT), True),
    ("int ** non-negative tensor", lambda: QTensor(BASE) ** QTensor(np.abs(EXPONENT)), False),
    ("2.0 ** int tensor", lambda: 2.0 ** QTensor(EXPONENT), False),
    ("float ** int tensor", lambda: QTensor(BASE * 1.0) ** QTensor(EXPONENT), False),
    ("bool ** bool", lambda: QTensor(BASE > 0) ** QTensor(EXPONENT > 0), False),
    ("bool ** True", lambda: QTensor(BASE > 0) ** True, False),
    ("True ** bool", lambda: True ** QTensor(BASE > 0), False),
]


def _outcome(make):
    try:
        r = make()
    except Exception as e:  # noqa: BLE001  (the refusal is the outcome compared)
        return type(e).__name__, str(e)
    return r.dtype, r.to_numpy().tolist()


@pytest.mark.parametrize("name,make,refused", POWERS, ids=[p[0] for p in POWERS])
def test_integer_powers_agree(torch_backend, name, make, refused):
    native = _on("pytavlo-ad", lambda: _outcome(make))
    assert _on("torch", lambda: _outcome(make)) == native
    assert (native == ("ValueError", "Integers to negative integer powers are not allowed.")) == refused
    if name.startswith(("bool", "True")):
        assert native[0] == D.kint64
