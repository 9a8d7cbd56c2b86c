"""Host linear algebra on a user's roads has the same bits under every thread setting of tests/samebits.py:
Haar-random unitaries, the SDK layer's natural-gradient step over a full metric, a Hermitian observable's
expectation, amplitude encoding, the HHL solution and the fidelities of random circuits. NumPy's and
SciPy's BLAS and LAPACK share these factorisations, products and sums among their threads at these sizes
(a QR or an SVD of 256 rows, a solve of 150, a product of a 256-row matrix and a 14-qubit state, a sum of
2^14 products or more), and add the threads' parts in an order that follows their count; the core's calls
run on one thread, so no parallel region is asked for."""
import numpy as np
import pytest

from tests import samebits


def _state(n, seed=3):
    rng = np.random.default_rng(seed)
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


def road_purity():
    from pytavlo.qnn.vorp3.measure import purity

    # a state whose purity's last bit differs on one BLAS thread and on eight
    return [np.array(purity(_state(14, seed=0), list(range(7))))]


def road_kernel_column():
    from pytavlo.qnn.qsvm.swaptest import kerneltrans

    rng = np.random.default_rng(8)
    return [kerneltrans(rng.standard_normal((50000, 64)), rng.standard_normal(64))]


def road_weight_gradient():
    # a layer of 2^16 outputs and 8 weights: the upstream gradient times the Jacobian of each row
    from pytavlo.qnn._circuit_grad import weight_gradient

    rng = np.random.default_rng(9)
    freqs = rng.standard_normal((1 << 16, 8))

    def evaluate(row, w):
        return np.cos(np.add.reduce(freqs * w, axis=1) * row[0])

    return [weight_gradient(rng.standard_normal((2, 1 << 16)), [np.array([0.3]), np.array([0.8])], evaluate,
                            np.linspace(-1, 1, 8))]


ROADS = {
    "a Haar-random unitary, 8 qubits": road_haar_unitary,
    "a natural-gradient step over a full metric of 150 angles": road_natural_gradient_step,
    "a Hermitian observable on 8 of 14 qubits": road_hermitian_expectation,
    "amplitude encoding of 2^15 values": road_amplitude_encoding,
    "an HHL solution of 256 unknowns": road_hhl_solution,
    "fidelities of random circuits, 14 qubits": road_circuit_fidelities,
    "the purity of 7 of 14 qubits": road_purity,
    "a kernel column of 50000 rows": road_kernel_column,
    "the weights' gradient of a layer of 2^16 outputs": road_weight_gradient,
}

bits, test_same_bits = samebits.module_tests(__file__, ROADS, parallel=False)


@pytest.mark.parametrize("road", ROADS)
def test_more_blas_threads_than_cores_give_the_same_bits(road):
    # the children above reach no more BLAS threads than the machine's cores, and some of the roads
    # give other bits only on more than two (the kernel column on eight): a thread-pool limit of eight
    from threadpoolctl import threadpool_limits

    def digest():
        return samebits.digest(ROADS[road]())

    with threadpool_limits(1):
        one = digest()
    with threadpool_limits(8):
        assert digest() == one
