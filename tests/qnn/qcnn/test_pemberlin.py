"""Patch extraction."""
import numpy as np
import pytest

from pytavlo.qnn.qcnn.pemberlin import im2col_array


def test_windows_of_a_small_image():
    img = np.arange(9).reshape(1, 1, 3, 3)
    col = im2col_array(img, 2)
    assert col.shape == (1, 1, 2, 2, 2, 2) and col.dtype == img.dtype
    for y in range(2):
        for x in range(2):
            np.testing.assert_array_equal(col[0, 0, :, :, y, x], img[0, 0, y:y + 2, x:x + 2])
    np.testing.assert_array_equal(im2col_array(img, (2, 2)), col)
    img[0, 0, 0, 0] = 100  # the windows are cut from a copy
    assert col[0, 0, 0, 0, 0, 0] == 0
    with pytest.raises(ValueError):
        col[0, 0, 0, 0, 0, 0] = 1


@pytest.mark.parametrize("kernel, stride, pad, shape", [
    (2, 2, 0, (2, 3, 2, 2, 2, 2)),
    ((3, 2), (1, 2), 0, (2, 3, 3, 2, 2, 2)),
    (2, 1, 1, (2, 3, 2, 2, 5, 5)),
])
def test_shapes_and_values(kernel, stride, pad, shape):
    rng = np.random.default_rng(0)
    img = rng.normal(size=(2, 3, 4, 4))
    col = im2col_array(img, kernel, stride, pad)
    assert col.shape == shape
    kh, kw = (kernel, kernel) if isinstance(kernel, int) else kernel
    sh, sw = (stride, stride) if isinstance(stride, int) else stride
    padded = np.pad(img, [(0, 0), (0, 0), (pad, pad + sh - 1), (pad, pad + sw - 1)])
    n, c, y, x = 1, 2, shape[4] - 1, shape[5] - 1
    np.testing.assert_array_equal(col[n, c, :, :, y, x], padded[n, c, y * sh:y * sh + kh, x * sw:x * sw + kw])


def test_matrix_mode():
    img = np.arange(2 * 1 * 3 * 3).reshape(2, 1, 3, 3)
    m = im2col_array(img, 2, to_matrix=1)
    assert m.shape == (8, 4)
    np.testing.assert_array_equal(m[0], [0, 1, 3, 4])
    np.testing.assert_array_equal(m[4], [9, 10, 12, 13])  # image 1 follows the four windows of image 0


def test_refused_shapes():
    with pytest.raises(ValueError):
        im2col_array(np.zeros((3, 3)), 2)
