"""A missing optional package is reported with the extra that installs it, from the one table."""
import ast
import importlib
import os
import sys

import numpy as np
import pytest

from pytavlo._extras import EXTRAS, install_command, missing_module_error, needs_extra
from tests.test_packaging import DIST_OF_IMPORT, PACKAGES, ROOT, canonical, declared, third_party_imports

# imports of an optional module that run only with one of its tensors in hand (so it is loaded)
_LOADED_BY_THEN = {
    ("pytavlo/qnn/vqc/common/utils.py", "_torch_apply"), ("pytavlo/qnn/vqc/common/utils.py", "_torch_cnot"),
    ("pytavlo/torch/felgrim.py", "_torch_extension_available"), ("pytavlo/torch/__init__.py", "reduce"),
    ("pytavlo/distributed/dp/utils.py", "_exchange"),  # given an mpi4py communicator
    ("pytavlo/nn/torch/module.py", "_hooked"),  # asked of a module of torch's own class
}


def test_every_optional_import_has_the_extra_that_declares_it():
    have = declared()
    core = {name for name, entries in have.items() if any(extra == "" for _, extra in entries)}
    for top in third_party_imports():
        dist = canonical(DIST_OF_IMPORT.get(top, top))
        if dist in core:
            assert top not in EXTRAS, top
            continue
        assert top in EXTRAS, f"{top} is imported but has no extra in pytavlo._extras.EXTRAS"
        assert EXTRAS[top] in {extra for _, extra in have[dist]}, (top, EXTRAS[top])


_CATCHES = {"ImportError", "ModuleNotFoundError", "Exception", "BaseException"}


def _visit(node, rel, function, covered, found):
    """Walks `node`, recording imports of a table module that no `with needs_extra:` block and no
    try handling their ImportError covers."""
    if isinstance(node, ast.Import):
        tops = [a.name.split(".")[0] for a in node.names]
    elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
        tops = [node.module.split(".")[0]]
    else:
        tops = []
    if any(t in EXTRAS for t in tops) and not covered and (rel, function) not in _LOADED_BY_THEN:
        found.append((rel, function, node.lineno))
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
        function = node.name
    if isinstance(node, ast.With) and any(ast.unparse(i.context_expr) == "needs_extra" for i in node.items):
        covered = True
    if isinstance(node, ast.Try):
        names = set()
        for h in node.handlers:
            kinds = h.type.elts if isinstance(h.type, ast.Tuple) else [h.type]
            names |= {"Exception" if k is None else ast.unparse(k) for k in kinds}
        for child in node.body:
            _visit(child, rel, function, covered or bool(names & _CATCHES), found)
        for child in node.handlers + node.orelse + node.finalbody:
            _visit(child, rel, function, covered, found)
        return
    for child in ast.iter_child_nodes(node):
        _visit(child, rel, function, covered, found)


def test_every_optional_import_goes_through_the_table():
    found = []
    for pkg in PACKAGES:
        for root, _, files in os.walk(os.path.join(ROOT, pkg)):
            for name in sorted(f for f in files if f.endswith(".py")):
                path = os.path.join(root, name)
                _visit(ast.parse(open(path).read(), path), os.path.relpath(path, ROOT), None, False, found)
    assert found == []


def _hide(monkeypatch, top):
    """Makes `import top` (and of its submodules) fail as for a package that is not installed."""
    for name in [n for n in sys.modules if n == top or n.startswith(top + ".")] + [top]:
        monkeypatch.setitem(sys.modules, name, None)


def _load(module):
    def call(monkeypatch):
        monkeypatch.delitem(sys.modules, module, raising=False)
        importlib.import_module(module)

    return call


def _draw_plot(monkeypatch):
    from pytavlo.qnn.dellacourt.Dellacourt import Dellacourt

    Dellacourt.draw_plot(np.zeros((2, 2)))


def _check_mpi(monkeypatch):
    from pytavlo.distributed.check_mpi_available import check_mpi_available

    check_mpi_available()


_ROADS = [
    ("scipy", _load("pytavlo.qnn.plemorathibility.plemorath"), "models"),
    ("networkx", _load("pytavlo.qnn.qaoa.qaoa"), "models"),
    ("matplotlib", _draw_plot, "models"),
    ("jax", _load("pytavlo.qnn.vqc.sv.native.compile"), "tn"),
    ("packaging", _load("pytavlo.distributed.hastrel._hastrel"), "mpi"),
    ("mpi4py", _check_mpi, "mpi"),
    ("torch", _load("pytavlo.torch.trl.lindhurst"), "torch"),
]


@pytest.mark.parametrize("hidden, road, extra", _ROADS, ids=[r[0] for r in _ROADS])
def test_a_missing_optional_package_names_its_extra_and_the_pip_command(monkeypatch, hidden, road, extra):
    for top in ("scipy", "networkx", "xlwt", "matplotlib", "jax", "opt_einsum", "packaging", "mpi4py", "torch"):
        if top != hidden:
            pytest.importorskip(top)
    _hide(monkeypatch, hidden)
    with pytest.raises(ModuleNotFoundError) as info:
        road(monkeypatch)
    text = str(info.value)
    assert info.value.name.split(".")[0] == hidden
    assert text.startswith(f"No module named '{info.value.name}'; it comes with pytavlo's extra \"{extra}\": ")
    if extra == "torch":
        assert 'pip install -c constraints.txt ".[torch]"' in text and "fetches a GPU build" in text
    else:
        assert f'pip install ".[{extra}]" in the pytavlo checkout' in text


def test_errors_outside_the_table_pass_unchanged():
    for err in (ModuleNotFoundError("No module named 'kiwisolver'", name="kiwisolver"), ImportError("cannot import x"),
                ValueError("other")):
        with pytest.raises(type(err)) as info:
            with needs_extra:
                raise err
        assert info.value is err
    plain = missing_module_error("pyparsing")
    assert str(plain) == "No module named 'pyparsing'" and plain.name == "pyparsing"


def _broken_tensornetwork(monkeypatch):
    """tensornetwork present but without what the simulator imports from it."""
    import types

    monkeypatch.setitem(sys.modules, "tensornetwork.backend_contextmanager",
                        types.ModuleType("tensornetwork.backend_contextmanager"))


# the simulator's packages; scipy is one that tensornetwork imports, so tensornetwork is imported anew
_SIMULATOR = [
    ("jax", "no module named 'jax'"),
    ("opt_einsum", "no module named 'opt_einsum'"),
    ("tensornetwork", "no module named 'tensornetwork'"),
    ("scipy", "importing tensornetwork failed: no module named 'scipy'"),
    (_broken_tensornetwork, "importing tensornetwork failed: cannot import name 'get_default_backend'"),
]


@pytest.mark.parametrize("hidden, said", _SIMULATOR, ids=["jax", "opt_einsum", "tensornetwork", "scipy", "broken"])
def test_the_simulator_without_its_packages_names_what_is_missing_and_the_extra(monkeypatch, hidden, said):
    from pytavlo.qnn.vqc.tn.tn_core import jax_tn

    pytest.importorskip("tensornetwork")
    module = "pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit"
    monkeypatch.setattr(jax_tn, "circuit", importlib.import_module(module))  # the package keeps its module
    monkeypatch.delitem(sys.modules, module)
    if callable(hidden):
        hidden(monkeypatch)
    else:
        _hide(monkeypatch, hidden)
    if hidden == "scipy":
        for name in [n for n in sys.modules if n.split(".")[0] == "tensornetwork"]:
            monkeypatch.delitem(sys.modules, name)
    circuit = importlib.import_module(module)
    assert not circuit.JAX_AVAILABLE
    with pytest.raises(ImportError) as info:
        circuit.JAXCircuit(2)
    text = str(info.value)
    assert text.startswith("JAX + tensornetwork required for JAXCircuit: " + said), text
    if callable(hidden):
        assert type(info.value) is ImportError
    else:
        assert isinstance(info.value, ModuleNotFoundError) and info.value.name == hidden
        assert text.endswith(f"; it comes with pytavlo's extra \"tn\": {install_command('tn')}"), text
