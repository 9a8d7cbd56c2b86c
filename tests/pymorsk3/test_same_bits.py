"""The SDK stand-in's exact reads, the batch layer's grouped expectations and the reduced density
matrices of SDK states have the same bits under every thread setting of tests/samebits.py. Their sums
run over 2^14 amplitudes or probabilities, where NumPy's BLAS shares a dot product or a product of few
rows among its threads (and adds the threads' parts in an order that follows their count); the core's
own regions may stay closed at this size, so the roads are checked without asking for them."""
import numpy as np

from tests import samebits

N = 14


def _program(n, x, w):
    from pymorsk3 import core as vorp

    prog = vorp.QProg()
    for q in range(n):
        prog << vorp.RY(q, x * (1 + 0.1 * q))
    for q in range(n - 1):
        prog << vorp.CNOT(q, q + 1)
    for q in range(n):
        prog << vorp.RX(q, w * (0.5 - 0.03 * q))
    return prog


def road_engine_reads():
    # Z words from the probabilities, X and Y words from the state with the word applied
    from pymorsk3 import core as vorp
    from pymorsk3.hamiltonian import Hamiltonian

    h = Hamiltonian({"Z0 Z1": 1.0, "Z5": 0.3, "X3 Y4": 0.5, "Y9": -0.2})
    prog = _program(N, 0.3, 0.7)
    return [np.array([vorp.expval_pauli_operator(prog, h), vorp.CPUQVM(seed=1).expval_pauli_operator(prog, h)])]


def road_adjoint_gradients():
    from pymorsk3 import core as vorp
    from pymorsk3.hamiltonian import Hamiltonian
    from pymorsk3.vbrelvic import DiffMethod, VBrelvic

    vc = VBrelvic(N, 2)
    for q in range(N):
        vc << vorp.RY(q, vc.param(0) * (1 + 0.1 * q))
    for q in range(N - 1):
        vc << vorp.CNOT(q, q + 1)
    for q in range(N):
        vc << vorp.RX(q, vc.param(1) * (0.5 - 0.03 * q))
    res = vc.get_gradients_and_expectation(params=[0.4, 0.7], observable=Hamiltonian({"Z0 Z1": 1.0, "X3 Y4": 0.5}),
                                           diff_method=DiffMethod.ADJOINT_DIFF)
    return [np.array([res.expectation_val()]), np.asarray(res.gradients())]


def road_grouped_layer():
    # a list of Pauli sums: the Z words of the first form one group, measured on every qubit
    from pytavlo.dtype import kfloat64
    from pytavlo.qnn.vorp3.pellance import QuantumBatchAsyncCirroLayer
    from pytavlo.tensor import QTensor
    from pytavlo.utils.initializer import set_random_seed

    set_random_seed(7)
    obs = [{" ".join(f"Z{q}" for q in range(N - 1)): 1.0, f"Z0 Z{N - 1}": 0.5}, {"X0": 1.0}]
    layer = QuantumBatchAsyncCirroLayer(lambda x, w: _program(N, float(x[0]), float(w[0])), "cpu", 1, N, N,
                                        pauli_str_dict=obs, shots=0, dtype=kfloat64)
    return [layer(QTensor(np.array([[0.4]]), dtype=kfloat64))]


def road_density_matrices():
    # kept qubits of a 14-qubit state: [2^k, 2^14 / 2^k] times its adjoint; the entropy of eight of them
    # from the eigenvalues of a matrix of 256 rows
    from pytavlo.qnn.vorp3.measure import densitymatrixfromqstate, purity, vn_entropy

    rng = np.random.default_rng(3)
    state = rng.standard_normal(1 << N) + 1j * rng.standard_normal(1 << N)
    state /= np.sqrt(np.sum(np.abs(state) ** 2))  # np.linalg.norm would take NumPy's BLAS too
    return [densitymatrixfromqstate(state, [0, 1, 2, 3]), densitymatrixfromqstate(state, [13, 2, 4, 6, 8]),
            np.array([purity(state, [1, 3, 5, 7]), vn_entropy(state, list(range(8)))])]


ROADS = {
    "expectations of the engine, 14 qubits": road_engine_reads,
    "adjoint gradients of a variational circuit, 14 qubits": road_adjoint_gradients,
    "grouped Z words of a batch layer, 14 qubits": road_grouped_layer,
    "reduced density matrices and entropy of a state, 14 qubits": road_density_matrices,
}

bits, test_same_bits = samebits.module_tests(__file__, ROADS, parallel=False)
