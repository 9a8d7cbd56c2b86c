"""Vision-transformer input stage."""
import numbers
from typing import Callable, Optional

from pytavlo import nn
from pytavlo import tensor
from pytavlo._typecheck import typechecked
from pytavlo.nn.conv import Conv2D
from pytavlo.nn.linear import Identity
from pytavlo.transformer.classic_layers.format import Format, nchw_to
from pytavlo.utils import to_2tuple

__all__ = ["PatchEmbed"]


def _optional_int(value, name):
    """None, or the value as an integer (a number is truncated); anything else is a type error."""
    if value is None or type(value) is int:
        return value
    if isinstance(value, numbers.Real):
        return int(value)
    raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type(value).__name__})")


def _require(ok, message):
    if not ok:
        raise AssertionError(message)


class PatchEmbed(nn.Module):
    """2D Image to Patch Embedding: [B, C, H, W] -> [B, N, embed_dim] (or the patch grid in
    `output_fmt`), through a convolution whose kernel and stride are the patch size."""

    output_fmt: Format

    @typechecked
    def __init__(self, img_size=224, patch_size: int = 16, in_chans: int = 3,
                 embed_dim: int = 768, norm_layer: "Optional[Callable]" = None, flatten: bool = True,
                 output_fmt: str = None, bias: bool = True, strict_img_size: bool = True,
                 dynamic_img_pad: bool = False):
        img_size = _optional_int(img_size, "img_size")
        super().__init__()
        self.patch_size = to_2tuple(patch_size)
        if img_size is not None:
            self.img_size = to_2tuple(img_size)
            self.grid_size = tuple([s // p for s, p in zip(self.img_size, self.patch_size, strict=False)])
            self.num_patches = self.grid_size[0] * self.grid_size[1]
        else:
            self.img_size = None
            self.grid_size = None
            self.num_patches = None
        if output_fmt is not None:
            self.flatten = False
            self.output_fmt = Format(output_fmt)
        else:
            self.flatten = flatten
            self.output_fmt = Format.NCHW
        self.strict_img_size = strict_img_size
        self.dynamic_img_pad = dynamic_img_pad
        self.proj = Conv2D(in_chans, embed_dim, kernel_size=to_2tuple(patch_size), stride=to_2tuple(patch_size),
                           use_bias=bias)
        self.norm = norm_layer(embed_dim) if norm_layer else Identity()

    def forward(self, x):
        B, C, H, W = x.shape
        if self.img_size is not None:
            # raised, not asserted: under python -O an image of another size would give another number
            # of patches, and a size that is no multiple of the patch lose its last rows, silently
            if self.strict_img_size:
                _require(H == self.img_size[0], f"Input height ({H}) doesn't match model ({self.img_size[0]}).")
                _require(W == self.img_size[1], f"Input width ({W}) doesn't match model ({self.img_size[1]}).")
            elif not self.dynamic_img_pad:
                _require(H % self.patch_size[0] == 0,
                         f"Input height ({H}) should be divisible by patch size ({self.patch_size[0]}).")
                _require(W % self.patch_size[1] == 0,
                         f"Input width ({W}) should be divisible by patch size ({self.patch_size[1]}).")
        if self.dynamic_img_pad:
            pad_h = (self.patch_size[0] - H % self.patch_size[0]) % self.patch_size[0]
            pad_w = (self.patch_size[1] - W % self.patch_size[1]) % self.patch_size[1]
            x = tensor.pad2d(x, (0, pad_w, 0, pad_h))
        x = self.proj(x)
        if self.flatten:
            x = x.flatten(2).transpose((1, 2))
        elif self.output_fmt != Format.NCHW:
            x = nchw_to(x, self.output_fmt)
        x = self.norm(x)
        return x
