"""Patch extraction of two-dimensional convolutions."""
import numpy as np

from pytavlo.utils.utils import get_conv_outsize, pair


def im2col_array(img, kernel_size, stride=1, pad=0, to_matrix=False):
    """Image to column.

    :param img: images of shape N x C x H x W.
    :param kernel_size: KH x KW (one integer for both).
    :param stride: the length of one step, SH x SW.
    :param pad: pad with 0, PH x PW.
    :param to_matrix: convert the result into a matrix of one window per row.
    :return: a read-only view (N, C, KH, KW, OH, OW) over a zero-padded copy of `img`, or the
        (N * OH * OW, C * KH * KW) matrix.
    """
    N, C, H, W = img.shape
    KH, KW = pair(kernel_size)
    SH, SW = pair(stride)
    PH, PW = pair(pad)
    OH = get_conv_outsize(H, KH, SH, PH)
    OW = get_conv_outsize(W, KW, SW, PW)
    padded = np.pad(img, [(0, 0), (0, 0), (PH, PH + SH - 1), (PW, PW + SW - 1)], mode="constant",
                    constant_values=(0,))
    if (OH > 0 and (OH - 1) * SH + KH > padded.shape[2]) or (OW > 0 and (OW - 1) * SW + KW > padded.shape[3]):
        raise ValueError("the convolution windows reach past the padded image")
    strides = list(padded.strides) + list(padded.strides[-2:])
    strides[4] *= SH
    strides[5] *= SW
    col = np.lib.stride_tricks.as_strided(padded, (N, C, KH, KW, OH, OW), strides, writeable=False)
    if to_matrix:
        col = col.transpose((0, 4, 5, 1, 2, 3)).reshape((N * OH * OW, -1))
    return col
