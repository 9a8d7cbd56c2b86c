"""The package's own code under `torch.compile`: run as it is, never traced.

A torch model compiled with `torch.compile` may hold the package's modules (the machine, gate
modules, measurements) and call its functions (`reset_states`, gate functions). The compiler's
tracer cannot follow the package's code: its tensors wrap torch tensors in package objects, and its
data types and core calls are native objects the tracer does not understand (reading a data-type
code inside `reset_states` failed in the tracer). So the package's directories are put on the
tracer's skip list: every call into them breaks the compiled graph and runs as in eager mode, with
torch's autograd recording it, and the model's own torch code around those calls is compiled.

The tracer's rules are loaded with the compiler (seconds of import time), which a torch-backend
script that never compiles must not pay for: when they are not loaded yet, an import hook adds the
directories right after the rules' module has run.
"""
import importlib.machinery
import sys

# the project's packages whose code runs beside torch's under the torch backend
_PACKAGES = ("pytavlo", "pymorsk", "pymorsk3")
_RULES = "torch._dynamo.trace_rules"
_skipped = []


def _skip_packages(rules):
    if _skipped:
        return
    _skipped.append(True)
    add = getattr(rules, "add", None)
    if add is None:  # a torch without the rule: the tracer reports what it cannot follow, as before
        return
    for name in _PACKAGES:
        add(name)


def _skipping_after_run(spec):
    """`spec` of the rules' module, whose loader adds the packages to the rules once the module ran."""
    loader = getattr(spec, "loader", None)
    if loader is not None:
        run = loader.exec_module

        def exec_module(module):
            run(module)
            _skip_packages(module)

        loader.exec_module = exec_module
    return spec


class _AfterRules:
    """Meta-path finder that lets the tracer's rules load as usual, then adds the packages to them."""

    def find_spec(self, name, path=None, target=None):
        if name == _RULES:
            _remove_finder()
            return _skipping_after_run(importlib.machinery.PathFinder.find_spec(name, path, target))
        return None


_finder = _AfterRules()


def _remove_finder():
    if _finder in sys.meta_path:
        sys.meta_path.remove(_finder)


def run_package_eagerly_when_compiled():
    """Puts the package's directories on the compiler's skip list, now or when it loads."""
    rules = sys.modules.get(_RULES)
    if rules is not None:
        _skip_packages(rules)
    elif not _skipped and _finder not in sys.meta_path:
        sys.meta_path.insert(0, _finder)
