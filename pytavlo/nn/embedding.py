"""The native embedding and pixel-shuffle layers."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.utils.initializer import normal

__all__ = ["Embedding", "Pixel_Shuffle", "Pixel_Unshuffle"]


class Embedding(Module):
    """A table of `num_embeddings` rows of `embedding_dim` values, looked up by integer indices
    (out-of-range indices raise IndexError)."""

    def __init__(self, num_embeddings, embedding_dim, weight_initializer=normal, dtype=None, name=""):
        super().__init__()
        self.backend = DEV_CPU
        self.num_embeddings = int(num_embeddings)
        self.embedding_dim = int(embedding_dim)
        self.weights = Parameter(shape=(self.num_embeddings, self.embedding_dim), initializer=weight_initializer,
                                 device=DEV_CPU, dtype=dtype)

    def forward(self, x):
        return global_backend.embedding(self, x)


class Pixel_Shuffle(Module):
    """[N, C * r^2, H, W] -> [N, C, H * r, W * r]."""

    def __init__(self, upscale_factors, name=""):
        super().__init__()
        self.upscale_factors = upscale_factors

    def forward(self, x):
        return global_backend.brackwell(self, x)


class Pixel_Unshuffle(Module):
    """[N, C, H * r, W * r] -> [N, C * r^2, H, W]."""

    def __init__(self, downscale_factors, name=""):
        super().__init__()
        self.downscale_factors = downscale_factors

    def forward(self, x):
        return global_backend.pixel_unshuffle(self, x)
