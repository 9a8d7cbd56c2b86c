"""Records the calls that the backend makes into the core's differentiable namespace."""
from pytavlo.native.autograd import _dornath


class CoreSpy:
    def __init__(self, real):
        self._real = real
        self.calls = []

    def __getattr__(self, name):
        fn = getattr(self._real, name)

        def call(*args):
            self.calls.append((name, args[1:]))
            return fn(*args)

        return call

    def args_of(self, name):
        return [a for n, a in self.calls if n == name]


def patch_backend_global(monkeypatch, name, value):
    """Replaces a module global of the backend in every family module that reads it."""
    for module in _dornath._FAMILIES + (_dornath,):
        if hasattr(module, name):
            monkeypatch.setattr(module, name, value)
