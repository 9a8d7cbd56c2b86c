"""A lookup table for models under the torch backend: integer indices select rows of a trainable
matrix `weights` [num_embeddings, embedding_dim]; in backward each selected row gets the sum of
the gradients of all positions that selected it."""
from pytavlo.nn.parameter import Parameter
from pytavlo.nn.torch.module import TorchModule

try:
    import torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from pytavlo._typecheck import typechecked
from pytavlo.device import DEV_CPU
from pytavlo.tensor import to_tensor
from pytavlo.utils.initializer import xavier_normal

__all__ = ["Embedding"]


class Embedding(TorchModule):
    """Rows of `weights` selected by integer indices: an index tensor of shape S gives [*S, embedding_dim].

    :param num_embeddings: the number of rows; indices run from 0 to num_embeddings - 1
    :param embedding_dim: the length of each row
    :param weight_initializer: initializer of `weights`, Xavier-normal by default
    :param dtype: data type of `weights`, the default data type when None
    :param name: the module's name
    """

    @typechecked
    def __init__(self, num_embeddings: int, embedding_dim: int, weight_initializer=xavier_normal, dtype=None,
                 name: str = ""):
        TorchModule.__init__(self, name)
        self.backend = DEV_CPU
        self.weights = Parameter(shape=(num_embeddings, embedding_dim), initializer=weight_initializer,
                                 device=DEV_CPU, dtype=dtype)

    def forward(self, x):
        from pytavlo.torch import unary_operators_preprocess

        return to_tensor(torch.nn.functional.embedding(unary_operators_preprocess(x), self.weights))
