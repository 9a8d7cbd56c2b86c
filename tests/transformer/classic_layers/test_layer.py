"""The patch-embedding layer."""
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from pytavlo.nn.ambervale import LayerNormNd
from pytavlo.nn.linear import Identity
from pytavlo.tensor import QTensor
from pytavlo.transformer.classic_layers.layer import PatchEmbed


def img(*shape):
    return QTensor(np.random.default_rng(0).standard_normal(shape).astype(np.float32))


def test_defaults():
    p = PatchEmbed()
    assert (p.patch_size, p.img_size, p.grid_size, p.num_patches) == ((16, 16), (224, 224), (14, 14), 196)
    assert p.proj.input_channels == 3 and p.proj.output_channels == 768 and p.proj.kernel_size == (16, 16)
    assert p.proj.stride == (16, 16) and p.proj.use_bias and isinstance(p.norm, Identity)
    assert p(img(2, 3, 224, 224)).shape == [2, 196, 768]


@pytest.mark.parametrize("kw,shape,out", [
    (dict(img_size=225, patch_size=16, embed_dim=4), (1, 3, 225, 225), [1, 196, 4]),
    (dict(img_size=32, patch_size=16, embed_dim=4, strict_img_size=False, dynamic_img_pad=True), (1, 3, 20, 33),
     [1, 6, 4]),
    (dict(img_size=225, patch_size=16, embed_dim=4, dynamic_img_pad=True), (1, 3, 225, 225), [1, 225, 4]),
    (dict(img_size=None, patch_size=8, embed_dim=4), (1, 3, 17, 40), [1, 10, 4]),
    (dict(img_size=32, patch_size=16, embed_dim=4, flatten=False), (1, 3, 32, 32), [1, 4, 2, 2]),
    (dict(img_size=32, patch_size=16, embed_dim=4, output_fmt="NCHW"), (1, 3, 32, 32), [1, 4, 2, 2]),
    (dict(img_size=32, patch_size=16, embed_dim=4, output_fmt="NHWC"), (1, 3, 32, 32), [1, 2, 2, 4]),
])
def test_shapes(kw, shape, out):
    assert PatchEmbed(**kw)(img(*shape)).shape == out


SIZE_CHECKS = [
    (dict(), (2, 3, 200, 224), "Input height (200) doesn't match model (224)."),
    (dict(), (2, 3, 224, 200), "Input width (200) doesn't match model (224)."),
    (dict(strict_img_size=False), (1, 3, 230, 224), "Input height (230) should be divisible by patch size (16)."),
    (dict(strict_img_size=False), (1, 3, 224, 230), "Input width (230) should be divisible by patch size (16)."),
]


@pytest.mark.parametrize("kw,shape,msg", SIZE_CHECKS)
def test_size_checks(kw, shape, msg):
    with pytest.raises(AssertionError, match=re.escape(msg)):
        PatchEmbed(embed_dim=4, **kw)(img(*shape))


def test_size_checks_hold_when_assertions_are_off():
    """Under `python -O` too: an image of another size would give another number of patches, one that is
    no multiple of the patch size would lose its last rows or columns, both silently."""
    code = f"""
import numpy as np
from pytavlo.tensor import QTensor
from pytavlo.transformer.classic_layers.layer import PatchEmbed
for kw, shape, _ in {SIZE_CHECKS!r}:
    try:
        print("taken", PatchEmbed(embed_dim=4, **kw)(QTensor(np.ones(shape, np.float32))).shape)
    except AssertionError as e:
        print(e)
"""
    root = pathlib.Path(__file__).resolve().parents[3]
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, cwd=root, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [msg for _, _, msg in SIZE_CHECKS], out.stdout


def test_arguments_and_norm_layer():
    with pytest.raises(TypeError, match="img_size"):
        PatchEmbed(img_size=(224, 224))
    assert PatchEmbed(patch_size=16.0, embed_dim=4).patch_size == (16, 16)
    assert PatchEmbed(embed_dim=4, bias=False).proj.use_bias is False
    assert PatchEmbed(embed_dim=4, output_fmt="NCHW", flatten=True).flatten is False
    calls = []

    def norm(d):
        calls.append(d)
        return LayerNormNd(d)

    y = PatchEmbed(img_size=32, embed_dim=6, norm_layer=norm)(img(1, 3, 32, 32))
    assert calls == [6]
    np.testing.assert_allclose(y.numpy().mean(-1), 0, atol=1e-5)
