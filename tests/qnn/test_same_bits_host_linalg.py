"""Host linear algebra on a user's roads has the same bits under every thread setting of tests/samebits.py:
Haar-random unitaries, the SDK layer's natural-gradient step over a full metric, a Hermitian observable's
expectation, amplitude encoding, the HHL solution and the fidelities of random circuits. NumPy's and
SciPy's BLAS and LAPACK share these factorisations, products and sums among their threads at these sizes
(a QR or an SVD of 256 rows, a solve of 150, a product of a 256-row matrix and a 14-qubit state, a sum of
2^14 products or more), and add the threads' parts in an order that follows their count; the core's calls
run on one thread, so no parallel region is asked for."""
import numpy as np

from tests import samebits


def _state(n):
    rng = np.random.default_rng(3)
    state = rng.standard_normal(1 << n) + 1j * rng.standard_normal(1 << n)
    return state / np.sqrt(np.add.reduce(np.abs(state) ** 2))


def road_haar_unitary():
    from pytavlo.qnn.plemorathibility.plemorath import haar_unitary

    np.random.seed(1)
    return [haar_unitary(8)]


def road_natural_gradient_step():
    # a full metric of 150 angles, built without a product (np.einsum sums in its own loops)
    from pytavlo.qnn.opt import apply_grad

    rng = np.random.default_rng(2)
    a = rng.standard_normal((150, 150))
    metric = np.einsum("ki,kj->ij", a, a) / 150 + np.eye(150)
    return [apply_grad(rng.standard_normal(150), rng.standard_normal(150), 0.1, metric)]


def road_hermitian_expectation():
    # the observable's eigenvectors (256 rows) applied to 8 of the 14 qubits of a state
    from pytavlo.qnn.vorp3.measure import hermitian_expval

    rng = np.random.default_rng(4)
    h = rng.standard_normal((256, 256)) + 1j * rng.standard_normal((256, 256))
    return [np.array(hermitian_expval(h + h.conj().T, _state(14), list(range(8)), 14))]


def road_amplitude_encoding():
    from pymorsk3._engine.encode import prepare_vector

    rng = np.random.default_rng(5)
    return [prepare_vector(rng.standard_normal(1 << 15) + 1j * rng.standard_normal(1 << 15), 15)]


def road_hhl_solution():
    from pymorsk3._engine.encode import hhl_solution

    rng = np.random.default_rng(6)
    return [hhl_solution(rng.standard_normal(256 * 256), rng.standard_normal(256))[0]]


def road_circuit_fidelities():
    # the overlaps of two pairs of states of random 14-qubit circuits
    from pytavlo.qnn.plemorathibility.plemorath import fidelity_of_cir

    np.random.seed(7)
    return list(fidelity_of_cir(None, 14, 1, 4, b=5))


ROADS = {
    "a Haar-random unitary, 8 qubits": road_haar_unitary,
    "a natural-gradient step over a full metric of 150 angles": road_natural_gradient_step,
    "a Hermitian observable on 8 of 14 qubits": road_hermitian_expectation,
    "amplitude encoding of 2^15 values": road_amplitude_encoding,
    "an HHL solution of 256 unknowns": road_hhl_solution,
    "fidelities of random circuits, 14 qubits": road_circuit_fidelities,
}

bits, test_same_bits = samebits.module_tests(__file__, ROADS, parallel=False)
