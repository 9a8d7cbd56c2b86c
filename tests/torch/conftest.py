import pytest


@pytest.fixture
def torch_backend():
    """The torch backend for one test; the native backend is back afterwards, also on failure."""
    from pytavlo.backends import set_backend
    from pytavlo.torch.felgrim import Felgrim

    set_backend("torch")
    try:
        yield Felgrim
    finally:
        set_backend("pytavlo-ad")
