"""Expressibility: the sampled fidelity distribution of random circuit families."""
import os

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


@pytest.mark.filterwarnings("ignore:Matrix is singular")
def test_haar_unitaries_and_fidelities():
    np.random.seed(3)
    for n in (0, 1, 2, 3):
        u = pm.haar_unitary(n)
        assert u.shape == (2 ** n, 2 ** n) and u.dtype == np.complex128
        assert u @ u.conj().T == pytest.approx(np.eye(2 ** n), abs=1e-12)
    assert abs(pm.haar_unitary(0)[0, 0]) == pytest.approx(1.0)
    assert pm.haar_unitary(2.7).shape == (4, 4) and pm.haar_unitary(np.int64(1)).shape == (2, 2)
    with pytest.raises(TypeError, match=r"Argument 'num_qubits' has incorrect type \(expected int, got str\)"):
        pm.haar_unitary("2")
    a, b = pm.haar_unitary(2)[:, 0], pm.haar_unitary(2)[:, 0]
    rho, sigma = np.outer(a, a.conj()), np.outer(b, b.conj())
    assert pm.state_fidelity(rho, rho) == pytest.approx(1.0, abs=1e-7)
    assert pm.state_fidelity(rho, sigma) == pytest.approx(abs(np.vdot(a, b)), abs=1e-7)
    zero, one = np.diag([1.0, 0.0]), np.diag([0.0, 1.0])
    assert pm.state_fidelity(zero, one) == pytest.approx(0.0, abs=1e-12)
    assert isinstance(pm.state_fidelity(zero, zero), np.float64)


@pytest.mark.filterwarnings("ignore")
def test_haar_fidelity_sample_and_its_theory():
    np.random.seed(4)
    f, sample, theory = pm.fidelity_harr_sample(1, 20)
    assert f.shape == (20,) and sample.shape == theory.shape == (49,)
    assert theory == pytest.approx(np.full(49, 1 / 49)) and sample.sum() == pytest.approx(49)
    f, sample, theory = pm.fidelity_harr_sample(2, 3, b=2)
    assert sample.tolist() == [1.0] and theory == pytest.approx([1.0])
    f, sample, theory = pm.fidelity_harr_sample(3, 0, b=5)
    assert f.shape == (0,) and f.dtype == np.float64 and np.isnan(sample).all() and theory.sum() == pytest.approx(1.0)
    f, sample, theory = pm.fidelity_harr_sample(2, 400, b=11)
    edges = np.linspace(0, 1, 11)
    assert theory == pytest.approx((1 - edges[:-1]) ** 3 - (1 - edges[1:]) ** 3)
    assert np.abs(sample * 0.1 - theory).max() < 0.06
    np.random.seed(4)
    again = pm.fidelity_harr_sample(2, 5, b=3)
    np.random.seed(4)
    assert np.array_equal(again[0], pm.fidelity_harr_sample(2, 5, b=3)[0])


def test_random_circuit_states_at_depth_zero():
    u, v = pm.get_state(None, 2, 0)
    assert u.tolist() == v.tolist() == [1, 0, 0, 0]


def test_histogram_in_percent_written_only_where_asked(tmp_path, monkeypatch):
    import matplotlib.pyplot as plt

    monkeypatch.chdir(tmp_path)
    assert pm.plot_hist([0.1, 0.2, 0.2, 0.9], 5, "four") is None
    ax = plt.gca()
    assert [p.get_height() for p in ax.patches] == pytest.approx([0.75, 0.0, 0.0, 0.25])
    fmt = ax.yaxis.get_major_formatter()
    assert [fmt(y, 0) for y in (0.25, 0.125, 1 / 3, 0)] == ["25.0%", "12.5%", "33.33%", "0%"]
    assert ax.get_title() == "four" and ax.get_xlabel() == "Fidelity" and ax.get_ylabel() == "frequency"
    plt.close("all")
    out = tmp_path / "figs"
    out.mkdir()
    pm.plot_hist(np.array([0.5, 0.6]), 50, "two", save_dir=str(out))
    assert os.listdir(tmp_path) == ["figs"] and (out / "fidelity_hist.png").stat().st_size > 0
    # all closed before it: a saved histogram leaves no figure open
    assert plt.get_fignums() == []
    # a fidelity of 1 off by rounding is drawn in the last bar
    pm.plot_hist([1 + 1e-15, 0.1], 3, "rounded")
    assert [p.get_height() for p in plt.gca().patches] == pytest.approx([0.5, 0.5])
    plt.close("all")


@pytest.mark.parametrize("data, num_bin, match", [
    ([], 5, "holds no fidelity values"),
    ([0.2, np.nan], 5, r"1 of the 2 values do not, such as \[nan\]"),
    ([0.2, 1.5, -0.1], 5, r"2 of the 3 values do not, such as \[1.5, -0.1\]"),
    ([0.2], 1, "num_bin is the number of bin edges"),
    ([0.2], 2.5, "num_bin is the number of bin edges"),
    (["x"], 5, "data must be fidelity values"),
])
def test_histogram_refuses_what_it_cannot_draw(data, num_bin, match):
    import matplotlib.pyplot as plt

    before = len(plt.get_fignums())
    with pytest.raises(ValueError, match=match):
        pm.plot_hist(data, num_bin, "bad")
    assert len(plt.get_fignums()) == before


def test_density_of_an_empty_or_out_of_range_sample_is_nan_without_a_warning():
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isnan(pm.fidelity_harr_sample(3, 0, b=5)[1]).all()
        sample, density = pm.fidelity_of_cir(None, 2, 1, 1, b=4)
        assert sample.size == 0 and density.shape == (3,) and np.isnan(density).all()
        assert np.isnan(pm._density(np.array([1.5]), np.linspace(0, 1, 3))).all()
    sample = np.random.default_rng(0).random(50)
    edges = np.linspace(0, 1, 7)
    assert pm._density(sample, edges) == pytest.approx(np.histogram(sample, bins=edges, density=True)[0], rel=1e-15)
    for call in (lambda: pm.fidelity_harr_sample(1, 2, b=1), lambda: pm.fidelity_of_cir(None, 1, 1, 2, b=0)):
        with pytest.raises(ValueError, match="b is the number of bin edges"):
            call()


def test_module_attributes():
    from pytavlo.qnn.ansatz import HardwareEfficientAnsatz

    assert (pm.num_qubit, pm.num_sample, pm.outputs_y) == (1, 2000, [])
    assert pm.HardwareEfficientAnsatz is HardwareEfficientAnsatz
