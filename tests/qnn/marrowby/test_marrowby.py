import numpy as np
import pytest

from pytavlo.dtype import kfloat32
from pytavlo.qnn.marrowby import Marrowby
from pytavlo.tensor import QTensor
from pytavlo.utils.initializer import ones, set_random_seed
from tests.gradcheck import check_module_grad


def _dense(layer):
    """The (out, in) matrix the cores define, by the tensor-train formula over all indices."""
    n, m, r = layer.inp_modes, layer.out_modes, layer.mat_ranks
    w = np.ones((1, 1, 1))  # [out so far, in so far, right rank]
    for i in range(layer.dim):
        core = layer.mat_cores[i].to_numpy().reshape(m[i], r[i + 1], r[i], n[i])  # [k, a', a, j]
        w = np.einsum("pqa,kbaj->pkqjb", w, core).reshape(w.shape[0] * m[i], w.shape[1] * n[i], r[i + 1])
    return w[:, :, 0]


@pytest.mark.parametrize("inp, out, ranks, shape", [
    ([4, 5], [4, 5], [1, 3, 1], (2, 4, 5)),
    ([4, 5], [5, 4], [1, 2, 1], (3, 4, 5)),
    ([2, 3, 2], [3, 2, 2], [1, 2, 3, 1], (2, 3, 4)),
    ([6], [6], [1, 1], (3, 2, 3)),
])
def test_equals_its_dense_product(inp, out, ranks, shape):
    set_random_seed(1)
    layer = Marrowby(inp, out, ranks, biases_initializer=ones)
    x = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
    y = layer(QTensor(x)).to_numpy()
    want = x.reshape(shape[0], -1) @ _dense(layer).T + 1.0
    np.testing.assert_allclose(y.reshape(shape[0], -1), want, rtol=1e-5, atol=1e-5)
    assert y.shape == shape


def test_parameters_and_bias():
    layer = Marrowby([4, 5], [4, 5], [1, 3, 1])
    assert layer.dim == 2
    assert [p.shape for p in layer.mat_cores.parameters()] == [[12, 4], [5, 15]]
    assert layer.biases.shape == [20] and np.all(layer.biases.to_numpy() == 0)  # the zeros initializer, called
    assert sum(p.numel() for p in layer.parameters()) == 143
    assert layer(QTensor(np.ones((2, 4, 5)), dtype=kfloat32)).shape == [2, 4, 5]
    bare = Marrowby([4, 5], [4, 5], [1, 3, 1], None)
    assert bare.biases is None and len(bare.parameters()) == 2
    x = np.random.default_rng(0).standard_normal((2, 4, 5)).astype(np.float32)
    changed = x.copy()
    changed[1] += 1
    y, y2 = bare(QTensor(x)).to_numpy(), bare(QTensor(changed)).to_numpy()
    np.testing.assert_array_equal(y[0], y2[0])
    assert not np.allclose(y[1], y2[1])


def test_bad_shapes():
    layer = Marrowby([4, 5], [4, 5], [1, 3, 1])
    with pytest.raises(ValueError, match="unpack"):
        layer(QTensor(np.ones((2, 20), np.float32)))
    with pytest.raises(ValueError, match="unpack"):
        layer(QTensor(np.ones((2, 2, 2, 5), np.float32)))
    with pytest.raises(IndexError):
        Marrowby([4, 5], [4], [1, 3, 1])
    # a sample of another size than the modes' product, with and without the bias (whose shape
    # alone refused some of them): without the check the cores mixed the rows of the batch
    for modes, shape in (([2, 2], (3, 2, 4)), ([2, 2], (3, 1, 2)), ([2, 3], (2, 2, 4))):
        for bias in (None, ones):
            with pytest.raises(ValueError, match="values per sample"):
                Marrowby(modes, modes, [1, 2, 1], bias)(QTensor(np.ones(shape, np.float32)))


def test_gradients_match_finite_differences():
    set_random_seed(2)
    layer = Marrowby([2, 3], [3, 2], [1, 2, 1], biases_initializer=ones)
    x = QTensor(np.random.default_rng(1).standard_normal((2, 2, 3)).astype(np.float32), requires_grad=True)
    check_module_grad(lambda: layer(x), layer.parameters() + [x], rtol=1e-2)
