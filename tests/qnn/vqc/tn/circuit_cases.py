"""A two-qubit circuit driven through the tensor-network gate dispatch, and a child process for the x64
policy, shared by the bridge tests; a layered circuit of as many layers as qubits, shared by the tests
of the simulator under an address-space limit and their child processes."""
import os
import subprocess
import sys
from pathlib import Path

import jax.numpy as jnp

from pytavlo.qnn.vqc.tn.common.brelvic_utils import quantum_gate_op_tn
from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import JAXCircuit


def tn_expectation(qm, x, w):
    """<Z0 + 0.5 X1> after RX(x) on 0, RY(w0) on 1, CNOT, RZ(w1)^dagger and RY(w2) on 0, on `qm`."""
    qm._tn_cir = JAXCircuit(2, dtype=jnp.complex128)
    quantum_gate_op_tn(qm, x, 0, "rx", False)
    quantum_gate_op_tn(qm, w[0], 1, "ry", False)
    quantum_gate_op_tn(qm, None, [0, 1], "cnot", False)
    quantum_gate_op_tn(qm, w[1], 0, "rz", True)
    quantum_gate_op_tn(qm, w[2], 0, "ry", False)
    return qm._tn_cir.expectation({"Z0": 1.0, "X1": 0.5})


def layered_expectation(n, t):
    """<Z0> after H on every wire and then n layers, each a brick of CNOTs and RY(t[d * n + w]) on every
    wire w: its light cone is the whole register, and a gradient has n * n angles."""
    c = JAXCircuit(n)
    for w in range(n):
        c.h(w)
    for d in range(n):
        for w in range(d % 2, n - 1, 2):
            c.cnot([w, w + 1])
        for w in range(n):
            c.ry(w, t[d * n + w])
    return c.expectation({"Z0": 1.0})


def run_x64_child(code, env_x64):
    """Runs `code` in a fresh interpreter with JAX_ENABLE_X64 unset (None) or set to `env_x64`; returns
    the two fields of its last output line "kind | text"."""
    root = str(Path(__file__).resolve().parents[4])
    env = {k: v for k, v in os.environ.items() if k != "JAX_ENABLE_X64"}
    if env_x64 is not None:
        env["JAX_ENABLE_X64"] = env_x64
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=root,
                       env={**env, "PYTHONPATH": root})
    assert r.returncode == 0, r.stderr[-3000:]
    kind, text = r.stdout.strip().splitlines()[-1].split(" | ")
    return kind, text
