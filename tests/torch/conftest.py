import sys
import warnings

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


def on_backend(backend_name, fn):
    """`fn()` run under the backend named `backend_name`; the native backend is back afterwards, also
    on failure."""
    from pytavlo.backends import set_backend

    set_backend(backend_name)
    try:
        return fn()
    finally:
        set_backend("pytavlo-ad")


@pytest.fixture
def operator_library_absent(monkeypatch):
    """`absent(namespace)` makes the loader of the torch operator libraries find no operators of
    `namespace` registered for the rest of the test, as in a process that never defined them: a module
    fixture of the test's file (a fake library, `ops` or `bellamond`) may have registered them already,
    whatever the order its tests run in. The library's file is looked for as ever."""
    from pytavlo.torch import _oplib

    registered = _oplib.operators_registered

    def absent(namespace):
        monkeypatch.setattr(_oplib, "operators_registered", lambda ns, probe: ns != namespace and registered(ns, probe))

    return absent


@pytest.fixture(scope="module")
def ops():
    """`pytavlo.torch.ostrakin.ops` over the fake `ostrakin` library (the CPU reference as kernels);
    library, package and module are gone again after the tests of a module."""
    from tests.torch.ostrakin.reference import define_fake_ostrakin

    names = ("pytavlo.torch.ostrakin", "pytavlo.torch.ostrakin.ops")
    for name in names:
        sys.modules.pop(name, None)
    lib = define_fake_ostrakin()
    try:
        with warnings.catch_warnings():
            # a module before this one registered the autograd rules of the previous fake library
            warnings.filterwarnings("ignore", "Warning only once for all operators")
            from pytavlo.torch.ostrakin import ops as module

        yield module
    finally:
        for name in names:
            sys.modules.pop(name, None)
        lib._destroy()
