from tests.torch.conftest import torch_backend  # noqa: F401
