"""Layouts of image feature maps and the conversion from NCHW."""
from enum import Enum

__all__ = ["Format", "nchw_to"]


class Format(str, Enum):
    NCHW = "NCHW"
    NHWC = "NHWC"
    NCL = "NCL"
    NLC = "NLC"


def nchw_to(x, fmt):
    """An NCHW map in the layout `fmt`."""
    if fmt == Format.NHWC:
        return x.permute([0, 2, 3, 1])
    if fmt == Format.NLC:
        return x.flatten(2).transpose((1, 2))
    if fmt == Format.NCL:
        return x.flatten(2)
    return x
