"""How long the OpenMP runtime's idle threads spin, set before the native core loads the runtime.

The runtime reads its settings from the environment once, when it loads, before any code of the
core runs: only the environment can change them, and only before the first load. When the user set
none of `USER_VARIABLES`, the package asks for a shorter spin than the runtime's own
(`GOMP_SPINCOUNT=SPIN_COUNT`, about 1 ms: idle threads leave their cores to other programs soon
after a region, yet still bridge the gaps between the regions of a training step) while the core
loads, and puts the environment back at once, so that the processes the user starts later see the
environment they set. A runtime already loaded by another library (torch carries its own copy,
which the core then shares) keeps the settings it was loaded with. benchmarks/bench_busy_cores.py
gives the figures.
"""
import importlib.machinery
import os
import sys

USER_VARIABLES = ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DYNAMIC")
SPIN_COUNT = "30000"
_CORE = "pytavlo._core"


def _runtime_loaded():
    """Whether an OpenMP runtime is in the process already."""
    try:
        with open("/proc/self/maps") as f:
            return any("libgomp" in line for line in f)
    except OSError:
        return False


def spin_default():
    """The variables to set while the core loads: none when the user set any of `USER_VARIABLES` (an
    empty value counts as unset, as the runtime reads it) or a runtime is loaded already."""
    if any(os.environ.get(name) for name in USER_VARIABLES) or _runtime_loaded():
        return {}
    return {"GOMP_SPINCOUNT": SPIN_COUNT}


class _Loader:
    """The core's own loader, with the spin default in the environment while the library loads (a
    loader and a finder need no base class; importlib.abc would cost the import some 30 ms)."""

    def __init__(self, loader):
        self._loader = loader

    def create_module(self, spec):
        added = spin_default()
        saved = {name: os.environ.get(name) for name in added}
        os.environ.update(added)
        try:
            return self._loader.create_module(spec)
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value

    def exec_module(self, module):
        return self._loader.exec_module(module)

    def __getattr__(self, name):
        return getattr(self._loader, name)


class _Finder:
    """Finds the core as the path finder does, once, and hands it to `_Loader`."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != _CORE:
            return None
        uninstall()
        spec = importlib.machinery.PathFinder.find_spec(fullname, path, target)
        if spec is not None and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            spec.loader = _Loader(spec.loader)
        return spec


_FINDER = _Finder()


def install():
    if _CORE not in sys.modules and _FINDER not in sys.meta_path:
        sys.meta_path.insert(0, _FINDER)


def uninstall():
    if _FINDER in sys.meta_path:
        sys.meta_path.remove(_FINDER)


# A child forked after torch ran a parallel operation waits forever at its first parallel torch
# operation: torch's pool of the runtime's threads stays in the parent. `set_backend("torch")`
# registers, once, a handler that sets a forked child's torch to one thread before it runs anything,
# so that its operations run on its calling thread alone, as the core's regions do there.
_torch_fork_handler = []


def _torch_alone_in_child():
    torch = sys.modules.get("torch")
    if torch is not None:
        torch.set_num_threads(1)


def run_torch_alone_in_forked_children():
    if not _torch_fork_handler:
        os.register_at_fork(after_in_child=_torch_alone_in_child)
        _torch_fork_handler.append(_torch_alone_in_child)
