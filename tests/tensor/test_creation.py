"""Draws by weight through the tensor package, and the data types of the factories."""
import numpy as np
import pytest

import pytavlo.tensor as T
from pytavlo.backends import global_backend
from pytavlo.dtype import kbfloat16, kbool, kfloat32, kfloat64, kint64
from pytavlo.tensor import QTensor


def test_multinomial_draws_distinct_indices_of_nonzero_weights():
    w = QTensor([0.0, 0.3, 0.7])
    assert sorted(T.multinomial(w, 2).to_numpy().tolist()) == [1, 2]
    rows = T.multinomial(QTensor([[1.0, 2.0, 3.0, 4.0], [4.0, 0.0, 1.0, 1.0]]), 3).to_numpy()
    assert rows.shape == (2, 3) and all(len(set(r)) == 3 for r in rows) and 1 not in rows[1]
    with pytest.raises(ValueError, match="num_samples should be lower than number of non-zero elements"):
        T.multinomial(w, 3)


def test_multinomial_refuses_complex_weights():
    # their real parts alone were ranked: [1j, 2] drew index 1 as if its weights were [0, 2]
    with pytest.raises(TypeError, match="multinomial weights should be real, got kcomplex64"):
        T.multinomial(QTensor([1j, 2]), 1)


# ---- the default data type ---------------------------------------------------------------------------------------

@pytest.fixture
def default_dtype():
    from pytavlo.dtype import get_default_dtype, set_default_dtype

    saved = get_default_dtype()
    yield set_default_dtype
    set_default_dtype(saved)


_FLOAT_FACTORIES = {
    "zeros": lambda: T.zeros((2,)),
    "ones": lambda: T.ones((2,)),
    "full float": lambda: T.full((2,), 1.5),
    "full numpy float": lambda: T.full((2,), np.float32(1.5)),
    "empty": lambda: T.empty((2,)),
    "eye": lambda: T.eye(2),
    "arange float end": lambda: T.arange(0, 1.5),
    "arange float step": lambda: T.arange(0, 1, 0.25),
    "randu": lambda: T.randu((2,)),
    "randn": lambda: global_backend.randn((2,)),
    "linspace": lambda: global_backend.linspace(0, 1, 3),
    "logspace": lambda: global_backend.logspace(0, 1, 3, 10),
}


@pytest.mark.parametrize("name", list(_FLOAT_FACTORIES))
@pytest.mark.parametrize("default", [kfloat64, kbfloat16, kfloat32])
def test_floating_factories_make_the_default_dtype(default_dtype, name, default):
    default_dtype(default)
    assert _FLOAT_FACTORIES[name]().dtype == default


def test_factories_of_other_kinds_keep_their_own_dtype(default_dtype):
    default_dtype(kfloat64)
    assert T.full((2,), 3).dtype == kint64 and T.full((2,), True).dtype == kbool
    assert T.arange(0, 3).dtype == kint64 and T.arange(0, 6, np.int32(2)).dtype == kint64
    assert T.zeros((2,), dtype=kfloat32).dtype == kfloat32 and T.randu((2,), dtype=kfloat32).dtype == kfloat32
    np.testing.assert_array_equal(T.arange(0, 1, 0.25).to_numpy(), [0, 0.25, 0.5, 0.75])


@pytest.mark.parametrize("dtype", [kbfloat16, kfloat32])
def test_multinomial_draws_equal_weights_alike(dtype):
    # uniforms of bfloat16 tie one pair in 400, and ties went to the lower index (5 standard deviations here)
    from pytavlo.utils.initializer import set_random_seed

    set_random_seed(8)
    rows = 1 << 22
    first = T.multinomial(QTensor(np.ones((rows, 2), dtype=np.float32)).astype(dtype), 1).to_numpy()
    assert abs(np.count_nonzero(first == 0) / rows - 0.5) < 3 * 0.5 / np.sqrt(rows)


@pytest.mark.parametrize("like, value, expected", [
    (QTensor([1, 2]), 2.5, [2, 2]),
    (QTensor([True, False]), 3, [True, True]),
    (QTensor(np.ones(2, dtype=np.float64)), 0.1, [0.1, 0.1]),
    (QTensor(np.ones(2, dtype=np.int32)), 7, [7, 7]),
    (QTensor([1j, 2j]), 0.5, [0.5, 0.5]),
])
def test_full_like_keeps_the_dtype_of_its_model(like, value, expected):
    out = T.full_like(like, value)
    assert out.dtype == like.dtype and out.shape == like.shape
    np.testing.assert_array_equal(out.to_numpy(), np.array(expected, dtype=out.to_numpy().dtype))


@pytest.mark.parametrize("make", [
    lambda: T.full((2,), 1j, dtype=kfloat32),
    lambda: T.full((2,), np.complex128(1 + 2j), dtype=kint64),
    lambda: T.full_like(QTensor([1.0, 2.0]), 2j),
    lambda: global_backend.full_like(QTensor([1j]), 2j, dtype=kfloat64),
])
def test_a_complex_fill_of_a_real_tensor_is_refused(make):
    # the conversion would keep the real part alone, as the constructor and fill_ refuse it
    with pytest.raises(TypeError, match="a complex value cannot be stored in a tensor of type k(float|int)"):
        make()
