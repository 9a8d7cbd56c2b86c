"""A two-qubit circuit driven through the tensor-network gate dispatch, shared by the bridge tests."""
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
