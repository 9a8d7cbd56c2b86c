"""A two-qubit circuit driven through the tensor-network gate dispatch, and child processes for the x64
policy, shared by the bridge tests; a layered circuit of as many layers as qubits, shared by the tests
of the simulator under an address-space limit and their child processes."""
import contextlib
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


@contextlib.contextmanager
def x64_children(code, settings):
    """Starts `code` in one fresh interpreter per setting of JAX_ENABLE_X64 (None: unset), all at once:
    each mostly imports torch and JAX, which the others can do meanwhile. Yields a function of a setting
    that waits for its child and returns the two fields of its last output line "kind | text"; children
    still running at the end are killed."""
    root = str(Path(__file__).resolve().parents[4])
    procs, results = {}, {}
    try:
        for env_x64 in settings:
            env = {k: v for k, v in os.environ.items() if k != "JAX_ENABLE_X64"}
            if env_x64 is not None:
                env["JAX_ENABLE_X64"] = env_x64
            procs[env_x64] = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True, cwd=root,
                                              env={**env, "PYTHONPATH": root})

        def result(env_x64):
            if env_x64 not in results:
                proc = procs[env_x64]
                try:
                    out, err = proc.communicate(timeout=X64_DEADLINE)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    raise AssertionError(f"the child with JAX_ENABLE_X64={env_x64} did not end within "
                                         f"{X64_DEADLINE} s") from None
                assert proc.returncode == 0, err[-3000:]
                results[env_x64] = tuple(out.strip().splitlines()[-1].split(" | "))
            return results[env_x64]

        yield result
    finally:
        for proc in procs.values():
            if proc.poll() is None:
                proc.kill()
            proc.wait()


X64_SETTINGS = [None, "0"]  # JAX_ENABLE_X64 unset, and set to off
# s for a child that imports torch and JAX (2-4 s of a core): a loaded two-core machine has made 5 s of a
# core take over 120 s
X64_DEADLINE = 600


def x64_child_fixture(code):
    """The module-scoped fixture of a bridge test module: `code`'s children under every X64_SETTINGS, as
    `x64_children` yields them (a module binds it as `x64_child = x64_child_fixture(CODE)`)."""
    import pytest

    @pytest.fixture(scope="module")
    def x64_child():
        with x64_children(code, X64_SETTINGS) as result:
            yield result

    return x64_child
