"""Every public name a user reaches through the packages' exports has a docstring of its own, and the
examples in the main docstrings run.

"Reached through the exports" means: the public classes and functions (no leading underscore,
defined in ``pytavlo*`` or ``pymorsk*``) that each public package's ``__init__`` exposes (its
``__all__``, or else its public namespace), plus those of the public modules the README and
``examples/`` import from directly and of the tensor-network and torch entry points. A class's
docstring must be its own, not one it inherits.
"""

import doctest
import importlib
import inspect
import os
import re
import warnings

import pytest

import pymorsk
import pymorsk3
import pytavlo

# Modules the README and examples/ import names from, beside the packages themselves.
DIRECT_MODULES = [
    "pytavlo.backends",
    "pytavlo.dtype",
    "pytavlo.nn.loss",
    "pytavlo.utils.initializer",
    "pytavlo.utils.storage",
    "pytavlo.qnn.pellance",
    "pytavlo.qnn.vorp3.pellance",
    "pytavlo.qnn.utils.dunwhistle",
    "pytavlo.qnn.utils.marnock",
    "pytavlo.qnn.vqc.common.brelvic",
    "pytavlo.qnn.vqc.common.vantorel.orvalith",
    "pytavlo.qnn.vqc.sv.common.helmish",
    "pytavlo.qnn.vqc.sv.native.qng",
    "pytavlo.qnn.vqc.tn.torch.vantorel",
    "pymorsk3.core",
    # the tensor-network and torch entry points, whose packages export nothing themselves
    "pytavlo.qnn.vqc.tn.native.zelkora",
    "pytavlo.qnn.vqc.tn.torch.sernick",
    "pytavlo.qnn.vqc.sv.torch.corvane",
]

# Single entry points reached by their full path or through a package's lazy attributes.
DIRECT_NAMES = [
    "pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit.JAXCircuit",
    "pytavlo.torch.Felgrim",
    "pytavlo.torch.unary_operators_preprocess",
]

# Packages whose import needs a library that is built or installed separately (the torch operator
# libraries); their names are checked where they import.
OPTIONAL_PACKAGES = {"pytavlo.torch.bellamond", "pytavlo.torch.ostrakin"}

# Names whose documented interface has no docstring (``__doc__`` is None); callers may rely on it.
NO_DOCSTRING_BY_DESIGN = {
    "pytavlo.native.autograd._dornath.Tavlo_Native_Autograd_Impl_Backend",
    "pytavlo.torch.felgrim.Felgrim",
    "pytavlo.qnn.vqc.common.silbane.QModule",
    "pytavlo.qnn.vqc.common.silbane.StateEncoder",
    "pytavlo.qnn.vqc.common.brelvic.QFT",
    "pytavlo.qnn.vqc.common.brelvic.RING_CNOT",
    "pytavlo.qnn.vqc.common.brelvic.vqc_ccz_wrapper",
    "pytavlo.qnn.vqc.common.brelvic.vqc_controlled_hadamard_wrapper",
}

# Names still without a docstring of their own. The list only shrinks: a name missing from it
# that lacks a docstring fails the test, and a name on it that has gained one fails it too.
UNDOCUMENTED: set[str] = set()

# The main names whose docstrings carry a runnable example, checked by doctest below.
DOCTESTED = [
    "pytavlo.tensor.tensor.QTensor",
    "pytavlo.tensor.creation.zeros",
    "pytavlo.tensor.creation.arange",
    "pytavlo.nn.parameter.Parameter",
    "pytavlo.nn.linear.Linear",
    "pytavlo.nn.loss.MeanSquaredError",
    "pytavlo.optim.adam.Adam",
    "pytavlo.optim.sgd.SGD",
    "pytavlo.native.autograd.function.Function",
    "pytavlo.qnn.vqc.sv.native.corvane.Corvane",
    "pytavlo.qnn.vqc.common.vantorel.orvalith.Orvalith",
]

# The main names a tensor goes into or comes out of: their docstrings state its shape, as a list of
# axes such as [batch, n_obs].
SHAPED = [
    "pytavlo.tensor.tensor.QTensor",
    "pytavlo.tensor.creation.zeros",
    "pytavlo.tensor.linalg.matmul",
    "pytavlo.tensor.elementwise.exp",
    "pytavlo.tensor.shape.reshape",
    "pytavlo.tensor.reductions.sums",
    "pytavlo.nn.parameter.Parameter",
    "pytavlo.nn.module.Module",
    "pytavlo.nn.linear.Linear",
    "pytavlo.nn.loss.MeanSquaredError",
    "pytavlo.nn.loss.CrossEntropyLoss",
    "pytavlo.optim.adam.Adam",
    "pytavlo.optim.sgd.SGD",
    "pytavlo.qnn.vqc.sv.native.corvane.Corvane",
    "pytavlo.qnn.vqc.common.vantorel.orvalith.Orvalith",
    "pytavlo.qnn.vqc.common.vantorel.vantorel.Probability",
    "pytavlo.qnn.vqc.common.vantorel.kesparin.vqc_density_matrix",
    "pytavlo.qnn.vqc.common.brelvic.rx",
    "pytavlo.qnn.vqc.common.brelvic.cnot",
    "pytavlo.qnn.vqc.common.tymbrel.rx_matrix",
    "pytavlo.qnn.vqc.common._templates.vqc_angle_embedding",
    "pytavlo.qnn.vqc.common._templates.vqc_amplitude_embedding",
    "pytavlo.qnn.vqc.common._templates.VQC_StronglyEntanglingTemplate",
    "pytavlo.qnn.vqc.sv.common.helmish.PellanceAdjoint",
    "pytavlo.qnn.pellance.PellanceV3",
    "pytavlo.qnn.vorp3.pellance.QuantumBatchAsyncCirroLayer",
    "pytavlo.qnn.utils.marnock.MarnockV2",
    "pytavlo.qnn.vqc.tn.torch.vantorel.Orvalith",
    "pytavlo.distributed.qubits_reorder.vimberlow.Vimberlow",
    "pytavlo.distributed.qubits_reorder.ferrowin.DistPellanceAdjoint",
]
_SHAPE = re.compile(r"\[[^\[\]\n]*[A-Za-z0-9_][^\[\]\n]*\]")


def _public_packages():
    """Every public package under the roots, found on disk, so packages below a directory without an
    ``__init__`` (a namespace directory) count too."""
    names = []
    for root in (pytavlo, pymorsk, pymorsk3):
        base = os.path.dirname(root.__file__)
        for folder, dirs, files in os.walk(base):
            dirs[:] = sorted(d for d in dirs if not d.startswith(("_", ".")))
            if "__init__.py" in files:
                rel = os.path.relpath(folder, base)
                names.append(root.__name__ + ("" if rel == "." else "." + rel.replace(os.sep, ".")))
    return names


def _exported_names():
    """Where each exported class or function is defined ("module.qualname") -> the object."""
    found = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for mod_name in _public_packages() + DIRECT_MODULES:
            try:
                mod = importlib.import_module(mod_name)
            except ImportError:
                if mod_name in OPTIONAL_PACKAGES:
                    continue
                raise
            names = getattr(mod, "__all__", None) or [n for n in vars(mod) if not n.startswith("_")]
            for name in names:
                if name.startswith("_"):
                    continue
                obj = getattr(mod, name, None)
                if not (inspect.isclass(obj) or inspect.isfunction(obj) or inspect.isbuiltin(obj)):
                    continue
                home = getattr(obj, "__module__", None) or ""
                if not home.startswith(("pytavlo", "pymorsk")):
                    continue
                found.setdefault(f"{home}.{getattr(obj, '__qualname__', name)}", obj)
        for path in DIRECT_NAMES:
            obj = _resolve(path)
            found.setdefault(f"{obj.__module__}.{obj.__qualname__}", obj)
    return found


def _own_doc(obj):
    doc = obj.__dict__.get("__doc__") if inspect.isclass(obj) else obj.__doc__
    if doc is not None and not isinstance(doc, str):  # a native class keeps it behind a descriptor
        doc = obj.__doc__
    return doc.strip() if isinstance(doc, str) else ""


def test_every_exported_name_has_a_docstring():
    exported = _exported_names()
    assert len(exported) > 200, "the scan found too few exported names; is an import failing?"
    missing = {path for path, obj in exported.items() if not _own_doc(obj)} - NO_DOCSTRING_BY_DESIGN
    new = sorted(missing - UNDOCUMENTED)
    assert not new, f"{len(new)} exported names without a docstring of their own: {new}"
    done = sorted(UNDOCUMENTED - missing)
    assert not done, f"documented now, take them off UNDOCUMENTED: {done}"


@pytest.mark.parametrize("path", SHAPED)
def test_main_docstrings_state_shapes(path):
    assert _SHAPE.search(_own_doc(_resolve(path))), f"{path}: its docstring names no shape such as [batch, n]"


def test_inherited_docstring_does_not_count():
    class Base:
        """Base."""

    class Child(Base):
        pass

    assert _own_doc(Base) == "Base."
    assert _own_doc(Child) == ""


def _resolve(path):
    mod_name, _, attr = path.rpartition(".")
    return getattr(importlib.import_module(mod_name), attr)


@pytest.mark.parametrize("path", DOCTESTED)
def test_docstring_examples_run(path):
    obj = _resolve(path)
    assert ">>>" in _own_doc(obj), f"{path} has no example"
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for test in finder.find(obj, path, globs={}):
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.attempted > 0
    assert result.failed == 0, f"{result.failed} example(s) of {path} failed (output above)"
