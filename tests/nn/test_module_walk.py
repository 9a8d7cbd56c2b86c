"""The walk of a module tree (`named_modules`, and what is built on it) on deep and shared trees,
with a descendant that walks its own part and a module that holds itself."""
import pytest

from pytavlo.nn import Linear, Module, ModuleList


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
