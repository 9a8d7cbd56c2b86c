"""Expressibility of a circuit family: the sampled distribution of fidelities between pairs of states
of random circuits, to be compared with that of Haar-random states.

`fidelity_harr_sample` gives the Haar reference (sampled, and integrated bin by bin from the density
(N - 1)(1 - F)^(N - 2), N = 2^n); `fidelity_of_cir` samples random circuits on the SDK's simulator.
`plot_hist` draws a percentage histogram and writes it only into the folder it is given; pyplot is
imported where a figure is drawn, and the plotting back end is left to matplotlib.
"""
import os

import numpy as np

from pytavlo._typecheck import typechecked
from pytavlo.qnn.ansatz import HardwareEfficientAnsatz  # noqa: F401
from pytavlo.qnn.utils.utils import core_qr
from pytavlo.tensor import tensor  # noqa: F401
from pytavlo._extras import needs_extra

with needs_extra:
    from scipy import integrate
    from scipy.linalg import sqrtm

num_qubit = 1
num_sample = 2000
outputs_y = []


# how far a fidelity may stray outside [0, 1] by rounding
_ROUNDING = 1e-9


def _fidelity_bins(num_edges, name):
    """`num_edges` equally spaced edges over [0, 1]: at least two, so there is a bin."""
    if isinstance(num_edges, bool) or not isinstance(num_edges, (int, np.integer)) or num_edges < 2:
        raise ValueError(f"{name} is the number of bin edges over [0, 1], an int of at least 2, got {num_edges!r}")
    return np.linspace(0, 1, num=num_edges)


def _density(sample, edges):
    """The density histogram of `sample` over `edges`, as NumPy's ``density=True`` gives it; a
    sample with no value inside the edges has no density, and gets NaN in every bin (without the
    division's warning)."""
    counts, _ = np.histogram(sample, bins=edges)
    total = counts.sum()
    if total == 0:
        return np.full(len(counts), np.nan)
    return counts / np.diff(edges) / total


def plot_hist(data, num_bin, title_str, save_dir=None):
    """Histogram of fidelity values over [0, 1] (`num_bin` edges, at least 2), each bar the share
    of the samples in its bin, the y axis in percent. With `save_dir` the figure is written there
    as "fidelity_hist.png" and closed; without, it stays open in pyplot.

    The values must be finite and within [0, 1] (up to rounding, which is clipped): an empty
    sample, or values that no bar could show, are refused with a ValueError."""
    with needs_extra:
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FuncFormatter

    def to_percent(y, position):
        return str(np.around(y * 100, 2)) + "%"

    bins = _fidelity_bins(num_bin, "num_bin")
    try:
        values = np.asarray(data, dtype=np.float64).ravel()
    except (TypeError, ValueError) as e:
        raise ValueError(f"plot_hist: data must be fidelity values: {e}") from None
    if values.size == 0:
        raise ValueError("plot_hist: data holds no fidelity values")
    bad = ~np.isfinite(values) | (values < -_ROUNDING) | (values > 1 + _ROUNDING)
    if np.any(bad):
        raise ValueError(f"plot_hist: fidelities lie in [0, 1]; {int(np.sum(bad))} of the {values.size} values do "
                         f"not, such as {values[bad][:5].tolist()}")
    values = np.clip(values, 0.0, 1.0)
    weights = [1.0 / len(values)] * len(values)
    fig = plt.figure()
    plt.hist(values, weights=weights, bins=bins, facecolor="blue", edgecolor="black", alpha=0.7)
    plt.xlabel("Fidelity")
    plt.ylabel("frequency")
    plt.title(title_str)
    plt.gca().yaxis.set_major_formatter(FuncFormatter(to_percent))
    if save_dir is not None:
        fig.savefig(os.path.join(save_dir, "fidelity_hist.png"))
        plt.close(fig)


@typechecked
def haar_unitary(num_qubits: int):
    """A Haar-random unitary of 2^num_qubits x 2^num_qubits (complex128)."""
    dim = 2 ** num_qubits
    z = (np.random.randn(dim, dim) + 1j * np.random.randn(dim, dim)) / np.sqrt(2)
    # the core's factorisation and a scaling of q's columns: NumPy's QR and a product with the diagonal
    # go to its threaded BLAS, whose bits follow its thread count from 8 qubits on
    q, r = core_qr(z)
    d = np.diag(r)
    lam = d / np.abs(d)
    return q * lam


def state_fidelity(rho, sigma):
    """Re Tr sqrt(sqrt(rho) sigma sqrt(rho)), not squared."""
    s = sqrtm(rho)
    m = s @ sigma @ s
    return np.real(np.trace(sqrtm(m)))


def fidelity_harr_sample(n, s, b=50):
    """Squared fidelities of `s` pairs of Haar-random states on `n` qubits, their density
    histogram over the `b` - 1 bins of [0, 1], and the Haar probability of each bin."""
    edges = _fidelity_bins(b, "b")
    f_list = []
    for _ in range(s):
        phi1 = haar_unitary(n)[:, 0]
        rho1 = np.outer(phi1, np.conj(phi1))
        phi2 = haar_unitary(n)[:, 0]
        rho2 = np.outer(phi2, np.conj(phi2))
        f_list.append(state_fidelity(rho1, rho2) ** 2)
    f_list = np.array(f_list, dtype=np.float64)
    sample_distribution = _density(f_list, edges)
    theory_distribution = np.zeros_like(sample_distribution)
    for k in range(len(theory_distribution)):
        def p_continues(f):
            return (2 ** n - 1) * (1 - f) ** (2 ** n - 2)

        theory_distribution[k], _ = integrate.quad(p_continues, edges[k], edges[k + 1])
    return f_list, sample_distribution, theory_distribution


def get_state(cir_func, num_qubits, depth):
    """Two independent final states of random circuits (layers of RX, RY, RZ on every qubit and a
    linear CNOT chain); `cir_func` is accepted and not used."""
    import pymorsk3.core as vorp3

    machine = vorp3.CPUQVM()

    def _build_random_circuit():
        """Build a random circuit with depth layers of RX/RY/RZ + linear CNOT entanglement."""
        prog = vorp3.QProg()
        # an empty circuit of the full width, so that depth 0 still gives a state of every qubit
        prog << vorp3.Brelvic(num_qubits)
        for _ in range(depth):
            for q in range(num_qubits):
                prog << vorp3.RX(q, np.random.uniform(0, 2 * np.pi))
                prog << vorp3.RY(q, np.random.uniform(0, 2 * np.pi))
                prog << vorp3.RZ(q, np.random.uniform(0, 2 * np.pi))
            for q in range(num_qubits - 1):
                prog << vorp3.CNOT(q, q + 1)
        return prog

    states = []
    for _ in range(2):
        machine.run(_build_random_circuit(), shots=1)
        states.append(np.array(machine.result().get_state_vector()))
    return states[0], states[1]


def fidelity_of_cir(cir_func, num_qubits, num_depth, s, b=50):
    """The fidelities of int(s / 2) pairs of random states and their density histogram over [0, 1]
    (b edges, b - 1 bins)."""
    edges = _fidelity_bins(b, "b")
    fidelities = []
    for index in range(int(s / 2)):
        if (2 * index) % 400 == 0:
            print(" Sample %d th samples..." % (2 * index))
        u, v = get_state(cir_func, num_qubits, num_depth)
        # NumPy's pairwise sum of the products: np.inner's BLAS sum follows its thread count from 14 qubits
        fidelities.append(np.abs(np.add.reduce(u * np.conj(v)) ** 2))
    print(" Samples Done")
    sample = np.array(fidelities, dtype=np.float64)
    return sample, _density(sample, edges)
