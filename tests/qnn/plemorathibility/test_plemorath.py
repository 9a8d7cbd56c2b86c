"""Expressibility: the sampled fidelity distribution of random circuit families."""
import numpy as np
import pytest

from pytavlo.qnn.plemorathibility import plemorath as pm


def haar_kl(density, n_qubits):
    """KL divergence of the histogram from the Haar fidelity distribution (N - 1)(1 - F)^(N - 2)."""
    edges = np.linspace(0, 1, len(density) + 1)
    dim = 2 ** n_qubits
    haar = (1 - edges[:-1]) ** (dim - 1) - (1 - edges[1:]) ** (dim - 1)
    p = density * np.diff(edges)
    mask = p > 0
    return float(np.sum(p[mask] * np.log(p[mask] / np.maximum(haar[mask], 1e-12))))


def test_states_and_progress_lines(capsys):
    np.random.seed(1)
    u, v = pm.get_state(None, 2, 1)
    assert u.shape == v.shape == (4,) and np.linalg.norm(u) == pytest.approx(1.0)
    sample, density = pm.fidelity_of_cir("ignored", 2, 1, 5, b=2)
    assert sample.shape == (2,) and density.tolist() == [1.0]
    assert capsys.readouterr().out.splitlines() == [" Sample 0 th samples...", " Samples Done"]
    sample, density = pm.fidelity_of_cir(None, 2, 1, 1)
    assert sample.size == 0 and density.shape == (49,)


def test_deeper_circuits_are_closer_to_haar():
    np.random.seed(2)
    shallow = haar_kl(pm.fidelity_of_cir(None, 3, 1, 600, b=21)[1], 3)
    deep = haar_kl(pm.fidelity_of_cir(None, 3, 5, 600, b=21)[1], 3)
    assert deep < shallow
