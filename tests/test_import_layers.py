"""The lower layers (data types, the backends, the native backend, the tensor module) do not import
the upper ones (circuits, layers, models, the SDK stand-in, distributed training). The native
backend reaches upper modules only from the hooks that hand a call to the module owning the
feature, at the time of the call; those call sites are listed here one by one."""
import ast
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOWER = ("pytavlo.native", "pytavlo.tensor", "pytavlo.backends", "pytavlo.dtype", "pytavlo.device",
         "pytavlo.types", "pytavlo._typecheck", "pytavlo.config")
UPPER = ("pytavlo.qnn", "pytavlo.nn", "pytavlo.optim", "pytavlo.distributed", "pytavlo.transformer", "pymorsk",
         "pymorsk3")
# module -> the upper modules its hooks import when called
CALL_TIME = {
    # the gate-name table, the simulator class and the gate-application routine of the backend base
    "pytavlo.native._cobbleth": {"pytavlo.qnn", "pytavlo.qnn.vqc.common", "pytavlo.qnn.vqc.common.utils",
                                 "pytavlo.qnn.vqc.sv.native.corvane"},
    # the forwards of the layers over Qiskit and Cirq circuits
    "pytavlo.native.autograd._circuit_layers": {"pytavlo.qnn.utils.marnock", "pytavlo.qnn.utils.dunwhistle"},
    # the bmm fallback of the one-qubit kernel
    "pytavlo.native.autograd._quantum_ops": {"pytavlo.qnn.vqc.common.utils"},
    # the JAX bridge
    "pytavlo.native.autograd._tensor_core_ops": {"pytavlo.qnn.vqc.tn.native.zelkora"},
}


def _is(name, prefixes):
    return any(name == p or name.startswith(p + ".") for p in prefixes)


def _modules():
    for top in ("pytavlo",):
        for d, _, files in os.walk(os.path.join(ROOT, top)):
            for f in files:
                if f.endswith(".py"):
                    path = os.path.join(d, f)
                    name = os.path.relpath(path, ROOT)[:-3].replace(os.sep, ".")
                    yield name.removesuffix(".__init__"), path, f == "__init__.py"


def _imports(name, path, is_package):
    """(imported module, at load) for every import statement of a module."""
    tree = ast.parse(open(path).read())
    in_function = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            in_function.update(id(n) for n in ast.walk(node) if n is not node)
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = name.split(".") if is_package else name.split(".")[:-1]
                parts = parts[: len(parts) - node.level + 1]
                base = ".".join(parts + ([base] if base else []))
            targets = [base]
        else:
            continue
        for t in targets:
            yield t, id(node) not in in_function


LOWER_MODULES = [m for m in _modules() if _is(m[0], LOWER)]


@pytest.mark.parametrize("name,path,is_package", LOWER_MODULES, ids=[m[0] for m in LOWER_MODULES])
def test_lower_module_imports_no_upper_module(name, path, is_package):
    upper = [(t, at_load) for t, at_load in _imports(name, path, is_package) if _is(t, UPPER)]
    assert not [t for t, at_load in upper if at_load], "imported at load"
    assert {t for t, _ in upper} <= CALL_TIME.get(name, set())


def test_lower_layers_run_without_loading_upper_ones():
    script = (
        "import sys\n"
        "import pytavlo.backends, pytavlo.native.autograd._dornath\n"
        "from pytavlo import tensor as T\n"
        "from pytavlo.backends import global_backend as B\n"
        "x = T.QTensor([[0.3], [0.5]], requires_grad=True)\n"
        "m = B.ry_matrix(x)\n"
        "(T.tensor.sums(T.tensor.real(m * B.crz_matrix(x)[:, :2, :2]))).backward()\n"
        "assert x.grad is not None\n"
        "bad = sorted(n for n in sys.modules if n.split('.')[0] in ('pymorsk', 'pymorsk3') or\n"
        "             n.startswith(('pytavlo.qnn', 'pytavlo.nn', 'pytavlo.optim', 'pytavlo.distributed')))\n"
        "print(bad)\n"
    )
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=ROOT, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


# the modules at the package's root that the sub-packages build on; the backend registry
# (`backends`), which knows the backends, and `summary`, a report over the layers and circuits, stand
# above them
GROUND = sorted(f[:-3] for f in os.listdir(os.path.join(ROOT, "pytavlo"))
                if f.endswith(".py") and f not in ("__init__.py", "backends.py", "summary.py"))


@pytest.mark.parametrize("stem", GROUND)
def test_ground_modules_import_no_sub_package(stem):
    # neither at load nor at the time of a call: a module that needs a sub-package stands in it
    path = os.path.join(ROOT, "pytavlo", stem + ".py")
    on_ground = set(GROUND) | {"_core"}
    reached = set()
    for node in ast.walk(ast.parse(open(path).read())):
        if isinstance(node, ast.Import):
            reached.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module == "pytavlo" and not node.level:
            reached.update("pytavlo." + a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            reached.add("." * node.level + (node.module or ""))
    below = {t for t in reached if t.startswith(".") or t.split(".")[0] == "pytavlo"}
    assert {t for t in below if t.split(".")[1:2] and t.split(".")[1] not in on_ground} == set(), below
    assert not [t for t in below if t.startswith(".")], "relative imports are read as the package's own"


NN_MODULES = [m for m in _modules() if _is(m[0], ("pytavlo.nn", "pytavlo.optim"))]


@pytest.mark.parametrize("name,path,is_package", NN_MODULES, ids=[m[0] for m in NN_MODULES])
def test_layer_and_optimizer_modules_import_no_torch_backend_at_load(name, path, is_package):
    # the torch module tree reaches the torch backend's functions at the time of a call: loading it
    # puts the backend's package below the layers
    assert not [t for t, at_load in _imports(name, path, is_package) if at_load and _is(t, ("pytavlo.torch",))]
