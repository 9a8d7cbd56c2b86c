"""The CPU-stub build of the gate operator library: its 28 schemas, its CPU kernels that refuse CPU
tensors, and the package loader that takes it from a package directory only.

The checks run in a child process (torch keeps a loaded library to the end of the process, and the
loader's check must find none loaded), and starting one costs about 2 s of a core, most of it importing
torch: one child runs the three in turn, the loader's first, and prints each one's verdict."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
DEADLINE = 300  # s for the child, on two loaded cores

# Each check runs with `stub` (the stub's package file) and `elsewhere` (the __init__.py of an empty
# package directory) bound.
LOADER = """
from pytavlo.torch._oplib import load_operator_library
os.environ["LD_LIBRARY_PATH"] = os.path.dirname(stub)
try:
    load_operator_library(elsewhere, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
except ImportError as exc:
    assert "does not exist" in str(exc)
else:
    raise AssertionError("loaded a library from outside the package directory")
load_operator_library(stub, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
load_operator_library(elsewhere, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
"""

SCHEMAS = """
import torch
from pytavlo.torch._oplib import load_operator_library
from tests.torch.ostrakin.reference import SCHEMAS
load_operator_library(stub, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
s = torch.zeros(2, 4, dtype=torch.complex64)
t = torch.zeros(1)
for schema in SCHEMAS:
    name = schema.split("(")[0]
    op = getattr(torch.ops.ostrakin, name).default
    printed = str(op._schema).replace("(Tensor, Tensor)", "(Tensor,Tensor)")
    assert printed == "ostrakin::" + schema, (printed, schema)
    args = []
    for arg in op._schema.arguments:
        kind = str(arg.type)
        args.append(s if kind == "Tensor" and arg.name != "theta" and arg.name != "thetas" else
                    t if kind == "Tensor" else 0 if kind == "int" else [])
    try:
        op(*args)
    except RuntimeError as exc:
        assert "not impl for cpu" in str(exc), str(exc)
    else:
        raise AssertionError(name + " accepted CPU tensors")
"""

WRAPPERS = """
import torch
import pytavlo.torch._oplib as L
L.load_operator_library(stub, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
from pytavlo.torch import quantum as Q
from pytavlo.torch.ostrakin import ops
s = torch.zeros(2, 4, dtype=torch.complex64, requires_grad=True)
for call in (lambda: Q.bs_1p_rx_forward(s, torch.zeros(1), 0, None), lambda: Q.cnot_forward(s, 1, [0]),
             lambda: Q.bs_fused_cnot_forward(s, [1], [0])):
    try:
        call()
    except RuntimeError as exc:
        assert "not impl for cpu" in str(exc)
    else:
        raise AssertionError("CPU call accepted")
"""

# runs the checks named on its command line in that order, each with its own names and a copy of the
# environment, and prints "== name ok" or "== name failed" and the traceback after each
RUNNER = """
import os, sys, traceback
stub, elsewhere = sys.argv[1:3]
for name, code in zip(sys.argv[3::2], sys.argv[4::2]):
    environ = dict(os.environ)
    try:
        exec(compile(code, name, "exec"), {"os": os, "stub": stub, "elsewhere": elsewhere})
    except BaseException:
        print("== " + name + " failed")
        traceback.print_exc(file=sys.stdout)
    else:
        print("== " + name + " ok")
    os.environ.clear()
    os.environ.update(environ)
    sys.stdout.flush()
"""


@pytest.fixture(scope="module")
def verdicts(stub_dir, tmp_path_factory):
    """{check name: its output, from "ok" or "failed" on}, from one child running LOADER, SCHEMAS and
    WRAPPERS in turn."""
    elsewhere = tmp_path_factory.mktemp("elsewhere") / "__init__.py"
    elsewhere.write_text("")
    checks = [("loader", LOADER), ("schemas", SCHEMAS), ("wrappers", WRAPPERS)]
    command = [sys.executable, "-c", RUNNER, str(stub_dir / "__init__.py"), str(elsewhere)]
    command += [part for check in checks for part in check]
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=DEADLINE)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the child running the library's checks did not end within {DEADLINE} s: {exc.stdout!r}")
    found = {}
    for block in ("\n" + done.stdout).split("\n== ")[1:]:
        name, _, rest = block.partition(" ")
        found[name] = rest
    assert done.returncode == 0 and list(found) == [name for name, _ in checks], done.stdout + done.stderr
    return found


def test_stub_registers_the_28_schemas_and_refuses_cpu_tensors(verdicts):
    assert verdicts["schemas"].startswith("ok"), verdicts["schemas"]


def test_wrappers_register_their_rules_over_the_stub_and_reach_its_cpu_kernels(verdicts):
    assert verdicts["wrappers"].startswith("ok"), verdicts["wrappers"]


def test_loader_takes_the_file_of_the_package_directory_only(verdicts):
    assert verdicts["loader"].startswith("ok"), verdicts["loader"]
