"""Pixel shuffle and unshuffle for models under the torch backend.

A shuffle with factor r turns [..., C * r^2, H, W] into [..., C, H * r, W * r]; an unshuffle with
factor r undoes it.
"""
from pytavlo.nn.torch.module import TorchModule

try:
    import torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from pytavlo._typecheck import typechecked
from pytavlo.tensor import to_tensor

__all__ = ["Pixel_Shuffle", "Pixel_Unshuffle"]


class Pixel_Shuffle(TorchModule):
    """[..., C * r^2, H, W] -> [..., C, H * r, W * r] with r = `upscale_factors`.

    :param upscale_factors: the factor r
    :param name: the module's name
    """

    @typechecked
    def __init__(self, upscale_factors: int, name: str = ""):
        super().__init__(name)
        self.upscale_factors = upscale_factors

    def forward(self, x):
        from pytavlo.torch import unary_operators_preprocess

        try:
            return to_tensor(torch.nn.functional.pixel_shuffle(unary_operators_preprocess(x), self.upscale_factors))
        except Exception as e:  # a mistake gets the answer of the native layer
            _answer(e, "brackwell", (self, x))
            raise


class Pixel_Unshuffle(TorchModule):
    """[..., C, H * r, W * r] -> [..., C * r^2, H, W] with r = `downscale_factors`.

    :param downscale_factors: the factor r
    :param name: the module's name
    """

    @typechecked
    def __init__(self, downscale_factors: int, name: str = ""):
        super().__init__(name)
        self.downscale_factors = downscale_factors

    def forward(self, x):
        from pytavlo.torch import unary_operators_preprocess

        try:
            return to_tensor(torch.nn.functional.pixel_unshuffle(unary_operators_preprocess(x), self.downscale_factors))
        except Exception as e:  # a mistake gets the answer of the native layer
            _answer(e, "pixel_unshuffle", (self, x))
            raise


def _answer(error, name, args):
    # the torch backend's package is reached at the time of a call, as the preprocessing above is
    from pytavlo.torch._native_answers import answer

    answer(error, name, args)
