from collections import OrderedDict

import numpy as np
import pytest

from pytavlo.nn.module import Module, ModuleDict, ModuleList, ParameterDict, ParameterList, Sequential
from pytavlo.nn.parameter import Parameter
from pytavlo.tensor import QTensor

from .conftest import param, tensor


class Add(Module):
    def __init__(self, k):
        super().__init__()
        self.k = k

    def forward(self, x):
        return x + self.k


def _mods(n):
    return [Add(i) for i in range(n)]


def _plain_typeerror(name, expected, got):
    return "Argument '{}' has incorrect type (expected {}, got {})".format(name, expected, got)


# ---- Sequential ---------------------------------------------------------------------------------
def test_sequential_indexing_and_forward():
    a, b, c = _mods(3)
    s = Sequential(a, b, c)
    assert list(s._modules) == ["0", "1", "2"] and s[-1] is c and s[True] is b
    out = s(1.0)
    assert isinstance(out, QTensor) and out.item() == 4.0
    for bad in (3, -4):
        with pytest.raises(IndexError, match="index {} is out of range".format(bad)):
            s[bad]
    with pytest.raises(TypeError):
        s[1.0]
    sl = s[1:]
    assert type(sl) is Sequential and list(sl._modules) == ["1", "2"] and sl[0] is b
    assert list(s[::-1]) == [c, b, a]
    empty = Sequential()
    assert len(empty) == 0 and not empty
    x = object()
    assert empty.forward(x) is x
    with pytest.raises(IndexError, match="index 0 is out of range"):
        empty[0]


def test_sequential_from_mapping_and_edits():
    conv, act = _mods(2)
    s = Sequential(OrderedDict([("conv", conv), ("act", act)]))
    assert list(s._modules) == ["conv", "act"]
    with pytest.raises(TypeError, match="is not a Module subclass"):
        Sequential({"a": conv})
    s[1.0] = Add(9)
    assert list(s._modules) == ["conv", "act"] and s.act.k == 9
    with pytest.raises(TypeError, match=_plain_typeerror("idx", "int", "str").replace("(", "\\(").replace(")", "\\)")):
        s["1"] = Add(1)
    del s[5:5]
    assert list(s._modules) == ["0", "1"]
    a, b, c = _mods(3)
    s = Sequential(a, b, c)
    del s[0]
    assert list(s._modules) == ["0", "1"] and s[0] is b
    s = Sequential(a, b, c)
    assert s.pop(-1) is c
    s = Sequential(a, b, c)
    popped = s.pop(slice(0, 2))
    assert list(popped) == [a, b] and list(s._modules) == ["0"] and s[0] is c
    assert not any(k.isdigit() for k in dir(Sequential(a, b)))


def test_sequential_append_never_overwrites():
    a, b, c, d = _mods(4)
    s = Sequential(a, b, c)[1:]  # keys "1", "2"
    s.append(d)
    assert list(s) == [b, c, d] and len(s) == 3
    conv, act = _mods(2)
    m = Sequential(OrderedDict([("conv", conv), ("act", act)]))
    m.append(d)
    assert list(m._modules) == ["conv", "act", "2"]


def test_sequential_extend_and_iadd_with_itself():
    a, b = _mods(2)
    s = Sequential(a, b)
    assert s.extend(s) is s and list(s) == [a, b, a, b]
    s = Sequential(a, b)
    s += s
    assert list(s) == [a, b, a, b] and list(s._modules) == ["0", "1", "2", "3"]
    assert Sequential(a).extend([]) is not None


def test_sequential_insert():
    a, b, c, d = _mods(4)
    s = Sequential(a, b, c)
    assert s.insert(3, d) is s and list(s) == [a, b, c, d]
    s = Sequential(a, b, c)
    s.insert(-3, d)
    assert list(s) == [d, a, b, c]
    s = Sequential(a, b, c)
    s.insert(-1, d)
    assert list(s) == [a, b, d, c] and list(s._modules) == ["0", "1", "2", "3"]
    s.insert(1.9, a)
    assert s[1] is a
    with pytest.raises(IndexError, match="Index out of range: 6"):
        s.insert(6, d)
    with pytest.raises(AssertionError, match="module should be of type: <class 'pytavlo.nn.module.Module'>"):
        s.insert(0, None)
    # children whose keys are not their positions are neither overwritten nor lost
    s = Sequential(a, b, c)[1:]
    s.insert(0, d)
    assert list(s) == [d, b, c]


def test_sequential_operators():
    class Sub(Sequential):
        pass

    x, y = _mods(2)
    a = Sub(x, y)
    r = a + Sequential(x)
    assert type(r) is Sequential and list(r) == [x, y, x] and len(a) == 2
    with pytest.raises(ValueError) as e:
        a + [x]
    assert str(e.value) == "add operator supports only objects of Sequential class, but <class 'list'> is given."
    with pytest.raises(ValueError):
        a + 1
    p = Sequential(x, y)
    assert list(p * 3) == [x, y] * 3 and list(3 * p) == [x, y] * 3
    assert len(p * 2.7) == 4
    for bad in (0, -2, 0.5):
        with pytest.raises(ValueError, match="Non-positive multiplication factor {} for "
                                             "<class 'pytavlo.nn.module.Sequential'>".format(int(bad))):
            p * bad
    for bad in ("2", None):
        with pytest.raises(TypeError, match="Argument 'other' has incorrect type"):
            p * bad
        with pytest.raises(TypeError, match="Argument 'other' has incorrect type"):
            bad * p
    p *= 1
    assert list(p) == [x, y]
    p *= 2
    assert list(p) == [x, y, x, y] and list(p._modules) == ["0", "1", "2", "3"]
    m = Sequential(OrderedDict([("conv", x), ("act", y)]))
    m *= 2
    assert list(m) == [x, y, x, y]
    e = Sequential()
    e *= 5
    assert len(e) == 0 and len(Sequential() * 5) == 0


def test_sequential_parameter_at_position():
    a, b = _mods(2)
    s = Sequential(a, b)
    s[0] = param([1.0])
    assert "0" in s._parameters and list(s._modules) == ["1"]


# ---- ModuleList ------------------------------------------------------------------------------------
def test_module_list_basics():
    a, b, c, d = _mods(4)
    ml = ModuleList([a, b, c])
    assert list(ml._modules) == ["0", "1", "2"] and ml[-1] is c and ml[-3] is a
    for bad in (3, -4):
        with pytest.raises(IndexError, match="index {} is out of range".format(bad)):
            ml[bad]
    with pytest.raises(TypeError):
        ml[1.0]
    ml[1.9] = d
    assert ml[1] is d
    with pytest.raises(TypeError) as e:
        ml["1"] = d
    assert str(e.value) == _plain_typeerror("idx", "int", "str")
    assert list(ml[0:2]) == [a, d] and list(ml[::-1]) == [c, d, a] and len(ml[5:9]) == 0
    ml = ModuleList([a, b, c, d])
    del ml[::2]
    assert list(ml) == [b, d] and list(ml._modules) == ["0", "1"]
    registry = ml._modules
    del ml[7:9]
    assert ml._modules is not registry and list(ml) == [b, d]
    assert ml.append(None) is ml and list(ml) == [b, d, None]
    assert ml.forward(1, 2, k=3) is None
    assert not any(k.isdigit() for k in dir(ml))
    assert len(ModuleList()) == 0 and len(ModuleList(None)) == 0


def test_module_list_extend_add():
    a, b, c, d = _mods(4)
    ml = ModuleList([a, b, c])
    with pytest.raises(TypeError, match="ModuleList.extend should be called with an iterable, but got int"):
        ml.extend(5)
    with pytest.raises(TypeError, match="is not a Module subclass"):
        ModuleList("ab")
    r = ml + [d]
    assert type(r) is ModuleList and list(r) == [a, b, c, d] and len(ml) == 3
    same = ml
    ml += [d]
    assert ml is same and list(ml) == [a, b, c, d]
    ml.extend(ml)
    assert list(ml) == [a, b, c, d] * 2

    class Sub(ModuleList):
        pass

    assert type(Sub([a, b])[0:1]) is Sub and type(Sub([a]) + [b]) is ModuleList


def test_module_list_insert_checks_and_normalises():
    a, b, c, d = _mods(4)
    ml = ModuleList([a, b, c])
    ml.insert(0, d)
    assert list(ml) == [d, a, b, c] and list(ml._modules) == ["0", "1", "2", "3"]
    ml = ModuleList([a, b, c])
    ml.insert(True, d)
    assert ml[1] is d
    ml = ModuleList([a, b, c])
    ml.insert(-1, d)
    assert list(ml) == [a, b, d, c]
    ml = ModuleList([a, b])
    ml.insert(10, d)
    ml.insert(-10, c)
    assert list(ml) == [c, a, b, d] and list(ml._modules) == ["0", "1", "2", "3"]
    with pytest.raises(TypeError, match="5 is not a Module subclass"):
        ml.insert(0, 5)
    with pytest.raises(TypeError) as e:
        ml.insert("1", d)
    assert str(e.value) == _plain_typeerror("index", "int", "str")
    assert len(ml) == 4


# ---- ModuleDict -----------------------------------------------------------------------------------
def test_module_dict():
    a, b, c = _mods(3)
    for source in ({"x": a, "y": b}, OrderedDict([("x", a), ("y", b)]), [("x", a), ["y", b]]):
        md = ModuleDict(source)
        assert list(md) == ["x", "y"] and md["x"] is a
    md = ModuleDict(ModuleDict({"x": a, "y": b}))
    keys, values = md.keys(), md.values()
    md["x"] = c
    assert list(md) == ["x", "y"] and md.pop("x") is c and len(md) == 1
    md["z"] = a
    assert list(keys) == ["y", "z"] and list(values) == [b, a] and "z" in md and md.z is a
    for call in (lambda: md[1], lambda: md.pop(1), lambda: 1 in md, lambda: md.__delitem__(1)):
        with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
            call()
    with pytest.raises(KeyError):
        md["missing"]
    for bad in ("a.b", "", "training"):
        with pytest.raises(KeyError):
            md[bad] = a
    with pytest.raises(TypeError,
                       match="ModuleDict.update should be called with an iterable of key/value pairs, but got int"):
        md.update(5)
    with pytest.raises(TypeError, match="but got NoneType"):
        md.update(None)
    with pytest.raises(TypeError) as e:
        md.update([3])
    assert str(e.value) == "ModuleDict update sequence element #0 should be Iterable; isint"
    with pytest.raises(ValueError) as e:
        md.update([("p", a), ("q", b, c)])
    assert str(e.value) == "ModuleDict update sequence element #1 has length 3; 2 is required" and md["p"] is a
    with pytest.raises(ValueError, match="element #0 has length 1"):
        md.update("ab")
    md.update("")
    md.clear()
    assert len(md) == 0 and list(keys) == []
    with pytest.raises(NotImplementedError):
        md(None)


# ---- ParameterList --------------------------------------------------------------------------------
def test_parameter_list():
    p0, p1, p2 = param([1.0]), param([2.0]), param([3.0])
    pl = ParameterList([p0, p1, p2])
    assert len(pl) == 3 and pl[-1] is p2 and list(pl) == [p0, p1, p2]
    for bad in (3, -4):
        with pytest.raises(IndexError, match="index {} is out of range".format(bad)):
            pl[bad]
    with pytest.raises(TypeError):
        pl[1.0]
    pl[1.9] = p0
    assert pl[1] is p0
    pl[True] = p1
    assert [k for k, _ in pl.named_parameters()] == ["0", "1", "2"]
    assert list(pl[1:]) == [p1, p2] and list(pl[::-1]) == [p2, p1, p0] and len(pl[5:10]) == 0
    same = pl
    pl += [p0]
    assert pl is same and len(pl) == 4
    pl.extend(pl)
    assert len(pl) == 8 and pl[7] is p0
    empty = ParameterList()
    assert len(empty) == 0 and list(empty) == []
    for bad in (0, -1):
        with pytest.raises(IndexError, match="index {} is out of range".format(bad)):
            empty[bad]
    assert pl(1.0, 2, k=3) is None


def test_parameter_list_converts_tensors_and_plain_values():
    t = tensor([1.0, 2.0])
    pl = ParameterList()
    pl.append(t)
    assert isinstance(pl[0], Parameter) and pl[0] is not t and pl[0].to_numpy().tolist() == [1.0, 2.0]
    pl.append(Module())
    pl.append(5)
    assert "1" in pl._modules and pl[2] == 5 and len(pl) == 3 and "2" not in dir(pl)

    class Holder(Module):
        def __init__(self):
            super().__init__()
            self.ps = ParameterList([tensor([1.0])])

    assert list(Holder().state_dict()) == ["ps.0"]
    for bad, name in ((param([1.0]), "Parameter"), (3, "int")):
        with pytest.raises(TypeError, match="ParameterList.extend should be called with an iterable, but got " + name):
            ParameterList(bad)


def test_parameter_list_refused_value_leaves_no_hole():
    pl = ParameterList([param([1.0])])
    with pytest.raises(ValueError, match="only accepts float or complex"):
        pl.append(QTensor(np.array([1, 2], dtype=np.int32)))
    assert len(pl) == 1 and list(pl) == [pl[0]]
    pl.append(param([2.0]))
    assert len(pl) == 2 and pl[1].to_numpy().tolist() == [2.0]
    with pytest.raises(TypeError, match="cannot assign parameter '0'"):
        pl[0] = 5
    assert isinstance(pl[0], Parameter)


# ---- ParameterDict ---------------------------------------------------------------------------------
def test_parameter_dict_basics():
    p = param([1.0])
    pd = ParameterDict()
    assert len(pd) == 0 and list(pd) == []
    with pytest.raises(KeyError):
        pd.popitem()
    pd["w"] = p
    assert pd["w"] is p and pd.w is p and pd.parameters() == [p] and list(pd.state_dict()) == ["w"]
    t = tensor([2.0])
    pd["t"] = t
    assert isinstance(pd["t"], Parameter) and pd["t"] is not t
    fresh = ParameterDict()
    got = fresh.setdefault("w", t)
    assert isinstance(got, Parameter) and got is not t
    pd["n"] = 3
    assert pd["n"] == 3 and "n" in pd and len(pd.parameters()) == 2
    with pytest.raises(NotImplementedError):
        pd.forward(1)
    with pytest.raises(RuntimeError, match="ParameterDict should not be called."):
        pd(1)
    with pytest.raises(TypeError):
        pd()


def test_parameter_dict_order_and_sources():
    a, b = param([1.0]), param([2.0])
    pd = ParameterDict()
    pd["b"], pd["a"], pd["b"] = a, a, b
    assert list(pd) == ["b", "a"]
    del pd["b"]
    pd["b"] = b
    assert list(pd) == ["a", "b"]
    rev = reversed(pd)
    pd["c"] = a
    assert list(rev) == ["b", "a"]
    assert list(ParameterDict({"b": a, "a": b})) == ["a", "b"]
    assert list(ParameterDict(OrderedDict([("b", a), ("a", b)]))) == ["b", "a"]
    assert list(ParameterDict([("b", a), ("a", b)])) == ["b", "a"]
    with pytest.raises(ValueError, match="ParameterDict update sequence element #1 has length 1; 2 is required"):
        ParameterDict([("x", a), (b,)])
    existing = ParameterDict()
    with pytest.raises(ValueError):
        existing.update([("x", a), (b,)])
    assert list(existing) == ["x"]
    with pytest.raises(TypeError) as e:
        existing.update([5])
    assert str(e.value) == "ParameterDict update sequence element #0 should be Iterable; isint"
    with pytest.raises(TypeError) as e:
        existing.update(5)
    assert str(e.value) == "ParametersDict.update should be called with an iterable of key/value pairs, but got int"
    with pytest.raises(ValueError, match="element #0 has length 1"):
        existing.update("ab")


def test_parameter_dict_keys_and_methods():
    a, b, c = param([1.0]), param([2.0]), param([3.0])
    pd = ParameterDict(OrderedDict([("a", a), ("b", b), ("c", c)]))
    for call in (lambda: pd[1], lambda: pd.__setitem__(1, a), lambda: 1 in pd, lambda: pd.get(1)):
        with pytest.raises(TypeError, match="Argument 'key' has incorrect type \\(expected str, got int\\)"):
            call()
    with pytest.raises(AttributeError, match="'ParameterDict' object has no attribute 'zz'"):
        pd["zz"]
    assert pd.get("zz") is None and pd.get("zz", 4) == 4
    assert pd["training"] is False
    with pytest.raises(KeyError):
        pd.pop("training")
    assert pd.popitem() == ("c", c) and list(pd) == ["a", "b"]
    assert pd.pop("a") is a and "a" not in pd._parameters
    cp = pd.copy()
    assert cp is not pd and list(cp) == ["b"] and cp["b"] is b
    fk = pd.fromkeys(["x", "y"], a)
    assert list(fk) == ["x", "y"] and fk["x"] is a and fk["y"] is a and list(pd) == ["b"]
    assert list(ParameterDict().fromkeys(["x"])) == ["x"]
    keys = pd.keys()
    pd["d"] = c
    assert list(keys) == ["b", "d"] and list(pd.values()) == [b, c] and list(pd.items()) == [("b", b), ("d", c)]
    pd.update(pd)
    assert list(pd.items()) == [("b", b), ("d", c)]
    pd.clear()
    assert len(pd) == 0 and not pd._parameters


def test_parameter_dict_unions():
    a, b, c = param([1.0]), param([2.0]), param([3.0])
    left = ParameterDict(OrderedDict([("x", a), ("y", b)]))
    right = ParameterDict(OrderedDict([("y", c), ("z", a)]))
    u = left | right
    assert list(u.items()) == [("x", a), ("y", c), ("z", a)] and left["y"] is b
    plain = {"q": a} | left
    assert type(plain) is dict and list(plain) == ["q", "x", "y"]
    assert list((left | {"b": a, "a": b})) == ["x", "y", "a", "b"]
    same = left
    left |= right
    assert left is same and list(left) == ["x", "y", "z"]
    with pytest.raises(TypeError, match="ParametersDict.update should be called"):
        left | 5


def test_parameter_dict_refuses_internal_keys_and_keeps_keys_consistent():
    pd = ParameterDict()
    for key in ("_keys", "_parameters", "_modules", "training", "name", "update", "forward"):
        with pytest.raises(KeyError, match="attribute '{}' already exists".format(key)):
            pd[key] = param([1.0]) if key != "name" else 3
    assert isinstance(pd._keys, dict) and len(pd) == 0 and pd.training is False
    pd["w"] = param([1.0])
    with pytest.raises(TypeError, match="cannot assign parameter 'w'"):
        pd["w"] = 5
    with pytest.raises(ValueError, match="only accepts float or complex"):
        pd["i"] = QTensor(np.array([1], dtype=np.int32))
    assert list(pd) == ["w"] and isinstance(pd["w"], Parameter)
    with pytest.raises(KeyError, match="parameter name can.*t contain"):
        pd["a.b"] = param([1.0])
    assert list(pd) == ["w"]


def test_state_round_trip_of_nested_containers(tmp_path):
    from pytavlo.utils.storage import load_parameters, save_parameters

    class Net(Module):
        def __init__(self):
            super().__init__()
            self.blocks = ModuleList([Sequential(Add(1)), ModuleDict({"k": Add(2)})])
            self.blocks[0].p = param([1.0, 2.0])
            self.plist = ParameterList([tensor([3.0])])
            self.pdict = ParameterDict(OrderedDict([("alpha", tensor([4.0, 5.0]))]))

    src = Net()
    src.plist[0].init_from_tensor(tensor([30.0]))
    save_parameters(src.state_dict(), tmp_path / "net.pkl")
    dst = Net()
    assert dst.load_state_dict(load_parameters(tmp_path / "net.pkl")) is None
    assert list(dst.state_dict()) == ["blocks.0.p", "plist.0", "pdict.alpha"]
    for k, v in src.state_dict().items():
        np.testing.assert_array_equal(dst.state_dict()[k].to_numpy(), v.to_numpy())
