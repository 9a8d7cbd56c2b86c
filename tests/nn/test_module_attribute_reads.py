"""Reads of a module's attributes through the core's hook against the interpreter's own hook.

A class whose lookup is Module's reads through the core's hook. Setting `__getattr__` on a class
again (to the very same `Module.__getattr__`) gives it back the interpreter's hook, so each case
below builds a twin of every class, one on either road, and compares what the same operations give
on both: values, errors (type and text) and the state that copies, pickles and the registries show.
"""

import copy
import pickle
import sys
from collections import OrderedDict

import pytest

from pytavlo.nn.module import Module, ModuleDict, ModuleList, Sequential
from pytavlo.tensor import QTensor

from .conftest import param, tensor


def _param(v=1.0):
    return param([v])


class Leaf(Module):
    def __init__(self):
        super().__init__()
        self.w = _param(2.0)


class _Base(Module):
    def __init__(self):
        super().__init__()
        self.child = Leaf()
        self.angles = _param(0.5)
        self.register_buffer("buf", tensor([3.0]))
        self.register_parameter("empty", None)
        self.plain = 7


class WithProperty(_Base):
    """A property of a child's name and one that raises AttributeError for a registered name."""

    @property
    def shown(self):
        return "property"

    @property
    def angles(self):
        raise AttributeError("angles withheld")


class OwnGetattr(_Base):
    def __getattr__(self, name):
        if name == "virtual":
            return "made"
        return super().__getattr__(name)


class ExplicitCall(_Base):
    @property
    def late(self):
        try:
            return self.__dict__["late"]
        except KeyError:
            return Module.__getattr__(self, "late")


class OwnGetattribute(_Base):
    def __getattribute__(self, name):
        if name == "masked":
            return "masked"
        return object.__getattribute__(self, name)


def _make_twin(cls):
    """`cls` under the interpreter's hook: a subclass of the same name with `__getattr__` set again
    on it, kept in this module's namespace so that it pickles."""
    qualname = cls.__name__ + "_on_the_interpreters_hook"
    old = type(cls.__name__, (cls,), {"__module__": __name__, "__qualname__": qualname})
    old.__getattr__ = vars(cls).get("__getattr__", Module.__getattr__)
    globals()[qualname] = old
    return old


_TWINS = {cls: _make_twin(cls) for cls in (_Base, WithProperty, OwnGetattr, ExplicitCall, OwnGetattribute)}
_twin = _TWINS.__getitem__


class _Str(str):
    pass


def _outcome(fn, m):
    try:
        value = fn(m)
    except Exception as exc:  # the kind and the text of the error are part of the answer
        return ("raises", type(exc).__name__, str(exc))
    for reg in ("_parameters", "_buffers", "_modules"):
        for key, entry in m.__dict__.get(reg, {}).items():
            if entry is not None and value is entry:
                return ("entry", reg, key)
    if isinstance(value, (Module, QTensor)):
        return ("object", type(value).__name__)
    return ("value", repr(value))


def _roundtrip(m, how):
    out = how(m)
    return (sorted(vars(out)), sorted(out.state_dict()), type(out.child).__name__, out.plain,
            float(out.angles.to_numpy()[0]) if not isinstance(out, WithProperty) else None)


_READS = [
    ("child", lambda m: m.child),
    ("parameter", lambda m: m.angles),
    ("buffer", lambda m: m.buf),
    ("None parameter", lambda m: m.empty),
    ("plain field", lambda m: m.plain),
    ("method", lambda m: m.parameters.__name__),
    ("missing", lambda m: m.nothing),
    ("missing dunder", lambda m: m.__nothing__),
    ("str subclass name", lambda m: getattr(m, _Str("child"))),
    ("non-str name", lambda m: getattr(m, 5)),
    ("hasattr child", lambda m: hasattr(m, "child")),
    ("hasattr missing", lambda m: hasattr(m, "nothing")),
    ("getattr default", lambda m: getattr(m, "nothing", "dflt")),
    ("getattr default hit", lambda m: getattr(m, "buf", "dflt")),
    ("explicit Module.__getattr__", lambda m: Module.__getattr__(m, "child")),
    ("explicit Module.__getattr__ miss", lambda m: Module.__getattr__(m, "plain")),
    ("explicit non-str", lambda m: Module.__getattr__(m, 5)),
    ("property", lambda m: getattr(m, "shown", None)),
    ("virtual", lambda m: getattr(m, "virtual", None)),
    ("masked", lambda m: getattr(m, "masked", None)),
    ("late", lambda m: m.late if isinstance(m, ExplicitCall) else None),
    ("entry under a property's name", lambda m: (m._modules.__setitem__("shown", Leaf()), m.shown)[1]),
    ("entry under a method's name", lambda m: (m._buffers.__setitem__("train", None), m.train.__name__)[1]),
    ("entry under a plain field's name", lambda m: (m._modules.__setitem__("plain", Leaf()), m.plain)[1]),
    ("vars", lambda m: sorted(vars(m))),
    ("__dict__", lambda m: sorted(m.__dict__)),
    ("dir", lambda m: [k for k in dir(m) if not k.startswith("__")]),
    ("state_dict", lambda m: sorted(m.state_dict())),
    ("named_modules", lambda m: [n for n, _ in m.named_modules()]),
    ("set child to None", lambda m: (setattr(m, "child", None), m.child, sorted(m._modules))[1:]),
    ("set parameter to a module", lambda m: (setattr(m, "angles", Leaf()), "angles" in m._parameters,
                                             type(m.angles).__name__)[1:]),
    ("set plain over a child", lambda m: setattr(m, "child", 3)),
    ("del child then read", lambda m: (delattr(m, "child"), m.child)),
    ("del buffer then hasattr", lambda m: (delattr(m, "buf"), hasattr(m, "buf"))[1]),
    ("del plain then read", lambda m: (delattr(m, "plain"), m.plain)),
    ("registry replaced by a non-dict", lambda m: (m.__dict__.__setitem__("_modules", [("child", 1)]), m.child)),
    ("registry removed", lambda m: (m.__dict__.pop("_parameters"), m.angles)),
    ("pickle", lambda m: _roundtrip(m, lambda x: pickle.loads(pickle.dumps(x)))),
    ("copy", lambda m: _roundtrip(m, copy.copy)),
    ("deepcopy", lambda m: _roundtrip(m, copy.deepcopy)),
]


@pytest.mark.parametrize("cls", [_Base, WithProperty, OwnGetattr, ExplicitCall, OwnGetattribute])
@pytest.mark.parametrize("what,read", _READS, ids=[r[0] for r in _READS])
def test_reads_answer_as_the_interpreters_hook(cls, what, read):
    assert _outcome(read, cls()) == _outcome(read, _twin(cls)())


def test_read_before_init_and_traceback_of_a_miss():
    for cls in (_Base, _twin(_Base)):
        m = cls.__new__(cls)
        with pytest.raises(AttributeError, match="'_Base' object has no attribute 'child'") as info:
            m.child  # noqa: B018 (the read is the test)
        assert info.value.name == "child" and info.value.obj is m
        # the error is raised by Module.__getattr__ itself on both roads
        assert info.traceback[-1].name == "__getattr__"


@pytest.mark.parametrize("make,key", [
    (lambda: ModuleList([Leaf(), Leaf()]), "0"),
    (lambda: Sequential(Leaf(), Leaf()), "1"),
    (lambda: ModuleDict({"a": Leaf()}), "a"),
])
def test_containers_read_their_members(make, key):
    m = make()
    assert getattr(m, key) is m._modules[key]
    assert getattr(m, key + "x", None) is None
    with pytest.raises(AttributeError, match="object has no attribute 'zz'"):
        m.zz  # noqa: B018 (the read is the test)


def _python_getattr_calls(read):
    calls = []

    def prof(frame, event, arg):
        if event == "call" and frame.f_code is Module.__getattr__.__code__:
            calls.append(frame.f_locals["name"])

    sys.setprofile(prof)
    try:
        read()
    finally:
        sys.setprofile(None)
    return calls


def test_which_classes_read_through_the_core():
    # a registry hit runs no Python frame of Module.__getattr__; a miss, a class with its own
    # __getattr__ or __getattribute__, and a class given __getattr__ again call it as before
    m, ml = _Base(), ModuleList([Leaf()])
    assert _python_getattr_calls(lambda: (m.child, m.angles, m.buf, m.empty, ml[0], getattr(ml, "0"))) == []
    assert _python_getattr_calls(lambda: hasattr(m, "nothing")) == ["nothing"]
    for cls in (OwnGetattr, OwnGetattribute, _twin(_Base)):
        inst = cls()
        assert _python_getattr_calls(lambda inst=inst: inst.child) == ["child"]

    class Later(_Base):
        pass

    later = Later()
    assert _python_getattr_calls(lambda: later.child) == []
    Later.__getattr__ = lambda self, name: "patched"
    assert later.child == "patched" and later.nothing == "patched"
    del Later.__getattr__
    assert later.child is later._modules["child"]
    with pytest.raises(AttributeError, match="'Later' object has no attribute 'nothing'"):
        later.nothing  # noqa: B018 (the read is the test)


def test_registries_as_ordered_dicts_and_subclasses():
    class Reg(OrderedDict):
        def __contains__(self, key):
            return key == "ghost"

        def __getitem__(self, key):
            return "from " + key

    for cls in (_Base, _twin(_Base)):
        m = cls()
        m.__dict__["_buffers"] = Reg()
        assert m.ghost == "from ghost"
        with pytest.raises(AttributeError, match="no attribute 'buf'"):
            m.buf  # noqa: B018 (the read is the test)


def test_registry_replaced_by_its_own_lookup():
    # a registry of another mapping type whose `in` replaces it in the instance dict (dropping the
    # last reference to it) is still the one asked for the entry; in a child process, since a read
    # of the freed mapping crashes the interpreter
    import os
    import subprocess

    code = """
import gc
from tests.nn.test_module_attribute_reads import _Base, _twin


class Swapper:
    def __init__(self, owner):
        self.owner = owner
        self.ballast = [object() for _ in range(100)]

    def __contains__(self, key):
        self.owner.__dict__["_modules"] = {}
        return True

    def __getitem__(self, key):
        return "from " + key + " " + str(len(self.ballast))


for cls in (_Base, _twin(_Base)):
    for _ in range(50):
        m = cls()
        m.__dict__["_modules"] = Swapper(m)
        assert m.ghost == "from ghost 100", m.ghost
        assert m._modules == {}
        gc.collect()
print("ok")
"""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=root, timeout=120)
    assert (out.returncode, out.stdout) == (0, "ok\n"), out.stderr[-2000:]
