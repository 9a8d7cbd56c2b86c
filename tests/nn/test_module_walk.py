"""The walk of a module tree (`named_modules`, and what is built on it) on deep and shared trees,
with a descendant that walks its own part and a module that holds itself; `parameters()`,
`named_parameters()` and `zero_grad()` against a walk written out here, on trees changed between
calls and under classes that override the walk."""
from collections import OrderedDict

import numpy as np
import pytest

from pytavlo.nn import Linear, Module, ModuleDict, ModuleList, Parameter, ParameterDict, ParameterList, Sequential
from pytavlo.tensor import QTensor


def reference_walk(module, memo, prefix, remove_duplicate):
    """Depth first, pre-order, children in registration order; a module met again is left out with
    its part of the tree when duplicates are removed."""
    if module in memo:
        return []
    if remove_duplicate:
        memo.add(module)
    out = [(prefix, module)]
    for name, child in module._modules.items():
        if child is not None:
            out += reference_walk(child, memo, prefix + ("." if prefix else "") + name, remove_duplicate)
    return out


class OwnWalk(Module):
    """A module whose class walks its part of the tree itself (as a subclass may)."""

    def __init__(self):
        super().__init__()
        self.inner = Linear(1, 1)
        self.calls = []

    def named_modules(self, memo=None, prefix="", remove_duplicate=True):
        self.calls.append(prefix)
        yield prefix, self
        yield prefix + ".inner", self.inner


def deep_tree():
    shared = Linear(2, 2)
    leaf = Module()
    leaf.shared = shared
    mid = ModuleList([Linear(1, 1), leaf, None, ModuleList([Module(), shared])])
    root = Module()
    root.a = mid
    root.own = OwnWalk()
    root.b = ModuleList([ModuleList([ModuleList([leaf, Linear(3, 1)])])])
    root.empty = None
    return root


@pytest.mark.parametrize("remove_duplicate", [True, False])
def test_deep_and_shared_trees_walk_in_pre_order(remove_duplicate):
    root = deep_tree()
    got = [(name, id(m)) for name, m in root.named_modules(prefix="net", remove_duplicate=remove_duplicate)]
    own = root.own
    want = []
    for name, m in reference_walk(root, set(), "net", remove_duplicate):
        if m is own.inner:
            continue  # the descendant's own walk gives its part
        want.append((name, id(m)))
        if m is own:
            want.append((name + ".inner", id(own.inner)))
    assert got == want
    assert own.calls == ["net.own"]
    names = [n for n, _ in root.named_parameters(remove_duplicate=remove_duplicate)]
    assert names[:2] == ["a.0.weights", "a.0.bias"] and len(names) == len(set(names))
    assert len(root.parameters()) == 8  # four distinct Linear layers


def test_a_module_that_holds_itself():
    root = Module()
    root.child = Linear(1, 1)
    root.me = root
    assert [n for n, _ in root.named_modules()] == ["", "child"]
    with pytest.raises(RecursionError):
        list(root.named_modules(remove_duplicate=False))


# ---- parameters(), named_parameters() and zero_grad() against the general walk ---------------------
def reference_named_parameters(root, prefix="", recurse=True, remove_duplicate=True):
    """The parameters of the reference walk (only `root` without `recurse`), each once when
    duplicates are removed, empty slots left out."""
    modules = reference_walk(root, set(), prefix, remove_duplicate) if recurse else [(prefix, root)]
    out, memo = [], set()
    for pre, module in modules:
        for k, v in module._parameters.items():
            if v is None or v in memo:
                continue
            if remove_duplicate:
                memo.add(v)
            out.append((pre + ("." if pre else "") + k, v))
    return out


def shared_submodule():
    shared = Linear(2, 2)
    root = Module()
    root.a = ModuleList([shared, Linear(1, 1)])
    root.b = shared
    return root


def shared_parameter():
    root = Module()
    root.first, root.second = Linear(2, 1), Linear(2, 1)
    root.second.weights = root.first.weights
    root.own = root.first.bias  # the same parameter on the root as well
    return root


def empty_slots():
    root = Module()
    root.register_parameter("nothing", None)
    root.child = None
    root.layer = Linear(1, 1)
    root.layer.register_parameter("bias", None)
    return root


def nested_containers():
    root = Module()
    root.blocks = ModuleList([ModuleDict({"x": Sequential(Linear(1, 2), Linear(2, 1)), "y": ModuleList()}),
                              Sequential(ModuleDict({"z": Linear(3, 3)}))])
    root.table = ParameterDict({"k": Parameter((2,))})
    root.seq = ParameterList([Parameter((1,)), Parameter((3,))])
    return root


TREES = [shared_submodule, shared_parameter, empty_slots, nested_containers]


def _pairs(named):
    return [(name, id(v)) for name, v in named]


@pytest.mark.parametrize("tree", TREES)
@pytest.mark.parametrize("prefix,recurse,remove_duplicate", [("", True, True), ("net", True, False),
                                                             ("p", False, True), ("", False, False)])
def test_parameters_and_names_follow_the_general_walk(tree, prefix, recurse, remove_duplicate):
    root = tree()
    want = reference_named_parameters(root, prefix, recurse, remove_duplicate)
    assert _pairs(root.named_parameters(prefix, recurse, remove_duplicate)) == _pairs(want)
    assert [id(p) for p in root.parameters(recurse)] == [
        id(p) for _, p in reference_named_parameters(root, "", recurse, True)]


def _add_by_setattr(root):
    root.extra = Parameter((2,))


def _add_by_register(root):
    root.layer.register_parameter("gain", Parameter((1,)))


def _add_to_the_registry(root):
    root.layer._parameters["direct"] = Parameter((1,))


def _remove_by_del(root):
    del root.layer.weights


def _remove_from_the_registry(root):
    root.layer._parameters.pop("bias")


def _replace_a_submodule(root):
    root.layer = Linear(3, 2)


def _replace_the_registry(root):
    root.layer._parameters = OrderedDict(w=Parameter((4,)))


def _grow_a_list(root):
    root.blocks.append(Linear(2, 2))


def _empty_a_slot(root):
    root.blocks[0] = Module()
    root.layer = None


@pytest.mark.parametrize("change", [_add_by_setattr, _add_by_register, _add_to_the_registry, _remove_by_del,
                                    _remove_from_the_registry, _replace_a_submodule, _replace_the_registry,
                                    _grow_a_list, _empty_a_slot])
def test_a_tree_changed_between_calls_is_seen(change):
    root = Module()
    root.layer = Linear(2, 3)
    root.blocks = ModuleList([Linear(1, 1)])
    before = root.parameters()
    change(root)
    want = reference_named_parameters(root)
    assert [id(p) for p in root.parameters()] == [id(p) for _, p in want] != [id(p) for p in before]
    assert _pairs(root.named_parameters()) == _pairs(want)


class CountedGrad(Parameter):
    """A parameter whose class reads and writes its gradient through a property of its own."""

    reads = 0

    @property
    def grad(self):
        CountedGrad.reads += 1
        return Parameter.grad.fget(self)

    @grad.setter
    def grad(self, value):
        Parameter.grad.fset(self, value)


def _with_gradients(root):
    for _, p in reference_named_parameters(root):
        p.grad = QTensor(np.ones(p.shape, dtype=np.float32))


@pytest.mark.parametrize("tree", TREES + [deep_tree])
@pytest.mark.parametrize("odd", [False, True], ids=["plain", "own grad property"])
def test_zero_grad_reaches_every_parameter(tree, odd):
    root = tree()
    if odd:
        root.odd = CountedGrad((2,))
    _with_gradients(root)
    CountedGrad.reads = 0
    root.zero_grad(set_to_none=False)
    assert CountedGrad.reads == (2 if odd else 0)  # the class's own property ran (zero_grad reads it too)
    assert all(np.all(p.grad.to_numpy() == 0) for p in root.parameters())
    CountedGrad.reads = 0
    root.zero_grad()
    assert CountedGrad.reads == (1 if odd else 0)
    assert all(p.grad is None for p in root.parameters())
    root.zero_grad()  # nothing left to clear
    assert all(p.grad is None for p in root.parameters())


def test_overrides_of_the_walk_still_run():
    class OwnParameters(Module):
        def __init__(self):
            super().__init__()
            self.a, self.b = Linear(1, 1), Linear(1, 1)

        def parameters(self, recurse=True):
            return [self.a.weights]

    class OwnNamed(OwnParameters):
        parameters = Module.parameters

        def named_parameters(self, prefix="", recurse=True, remove_duplicate=True):
            yield "only", self.b.bias

    class OwnMembers(OwnParameters):
        parameters = Module.parameters

        def _named_members(self, get_members_fn, prefix="", recurse=True, remove_duplicate=True):
            yield "mine", self.a.bias

    own = OwnParameters()
    _with_gradients(own)
    own.zero_grad()  # through the class's parameters(): only a.weights is cleared
    assert own.a.weights.grad is None
    assert own.b.weights.grad is not None
    named = OwnNamed()
    assert [id(p) for p in named.parameters()] == [id(named.b.bias)]
    members = OwnMembers()
    assert [id(p) for p in members.parameters()] == [id(members.a.bias)]
    assert _pairs(members.named_parameters()) == [("mine", id(members.a.bias))]
    root = deep_tree()
    own_walk = root.own
    own_walk.calls.clear()
    assert [id(p) for p in root.parameters()] == [id(p) for _, p in root.named_parameters()]
    assert own_walk.calls == ["own", "own"]
