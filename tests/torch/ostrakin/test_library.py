"""The CPU-stub build of the gate operator library: its 28 schemas, its CPU kernels that refuse CPU
tensors, and the package loader that takes it from a package directory only."""
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]


def run(code):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_stub_registers_the_28_schemas_and_refuses_cpu_tensors(stub_dir):
    run(f"""
import torch
from pytavlo.torch._oplib import load_operator_library
from tests.torch.ostrakin.reference import SCHEMAS
load_operator_library({str(stub_dir / "__init__.py")!r}, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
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
""")


def test_wrappers_register_their_rules_over_the_stub_and_reach_its_cpu_kernels(stub_dir):
    run(f"""
import torch
import pytavlo.torch._oplib as L
L.load_operator_library({str(stub_dir / "__init__.py")!r}, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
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
""")


def test_loader_takes_the_file_of_the_package_directory_only(stub_dir, tmp_path):
    (tmp_path / "__init__.py").write_text("")
    run(f"""
import os
from pytavlo.torch._oplib import load_operator_library
os.environ["LD_LIBRARY_PATH"] = {str(stub_dir)!r}
try:
    load_operator_library({str(tmp_path / "__init__.py")!r}, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
except ImportError as exc:
    assert "does not exist" in str(exc)
else:
    raise AssertionError("loaded a library from outside the package directory")
load_operator_library({str(stub_dir / "__init__.py")!r}, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
load_operator_library({str(tmp_path / "__init__.py")!r}, "libostrakin.so", "ostrakin", "single_qubit_gate_apply")
""")
