"""Quantum k-means: the circuit distance, the assignment and update steps, and a whole run."""
import numpy as np
import pytest

from pytavlo.qnn.dellacourt.circuit import DellacourtCircuits
from pytavlo.qnn.dellacourt.Dellacourt import Dellacourt


@pytest.mark.parametrize("a, b", [((0.3, 0.1), (0.2, 0.5)), ((0.3, 0.1), (0.3, 0.1)), ((0.0, 0.0), (0.2, 0.0)),
                                  ((0.5, 0.5), (0.1, 0.6)), ((0.0, 0.0), (0.0, 0.0))])
def test_circuit_distance_is_the_squared_distance(a, b):
    assert DellacourtCircuits(3).run(np.array(a), np.array(b)) == pytest.approx(np.sum((np.subtract(a, b)) ** 2))


@pytest.mark.parametrize("a, b, expected", [
    ((1e150, 0.0), (0.0, 1e150), 2e300), ((1e154, 0.0), (0.5e154, 1e154), 1.25e308),   # the norms overflow
    ((1e200, 0.0), (0.0, 1e200), np.inf), ((-2.0, 5.0), (1.0, 1.0), 25.0)])
def test_circuit_distance_at_any_scale(a, b, expected):
    assert DellacourtCircuits(3).run(np.array(a), np.array(b)) == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("a, b, match", [([0.1, 0.2, 99.0], [0.1, 0.2], r"point must be two coordinates"),
                                         ([0.1, 0.2], [0.1], r"centroid must be two coordinates"),
                                         ([np.nan, 0.2], [0.1, 0.2], "point must be finite"),
                                         ([0.1, 0.2], [np.inf, 0.2], "centroid must be finite"),
                                         (["a", 0.2], [0.1, 0.2], "point must be two numbers")])
def test_circuit_refuses_points_it_cannot_measure(a, b, match):
    with pytest.raises(ValueError, match=match):
        DellacourtCircuits(3).run(a, b)


@pytest.mark.parametrize("num_qubits, accepted", [(3, True), (np.int64(3), True), (4, True), (1, False),
                                                   (2, False), (5, False), (10, False)])
def test_a_qubit_count_the_circuit_cannot_use_is_refused(num_qubits, accepted):
    if accepted:
        assert Dellacourt(num_qubits=num_qubits).dellacourt_circuits.run([0.3, 0.1], [0.2, 0.5]) == pytest.approx(0.17)
        return
    for make in (DellacourtCircuits, lambda n: Dellacourt(num_qubits=n)):
        with pytest.raises(ValueError, match="cannot be honoured"):
            make(num_qubits)


@pytest.mark.parametrize("make, match", [(lambda: Dellacourt(epoch=-1), "epoch should be"),
                                         (lambda: Dellacourt(epoch=1.5), "epoch should be"),
                                         (lambda: Dellacourt().run(n=0), "n should be a positive number"),
                                         (lambda: Dellacourt().run(n=2.5), "n should be a positive number")])
def test_run_settings_are_checked(make, match):
    with pytest.raises(ValueError, match=match):
        make()


@pytest.mark.parametrize("bad", [[np.nan, 0.5], [0.2, np.inf], [-np.inf, np.nan]])
def test_a_point_that_is_not_finite_is_refused_not_clustered(bad):
    model = Dellacourt(k=2, epoch=1)
    points = np.array([[0.1, 0.1], bad, [0.2, 0.2]])
    with pytest.raises(ValueError, match="point must be finite"):
        model.find_nearest_neighbour(points, np.array([[0.1, 0.1], [0.5, 0.5]]))
    with pytest.raises(ValueError, match="point must be finite"):
        model.find_centroids(points, np.array([0.0, 1.0, 1.0]))


def test_assignment_ties_and_empty_clusters():
    model = Dellacourt(k=3, epoch=1)
    points = np.array([[0.1, 0.1], [0.5, 0.5], [0.52, 0.5]])
    labels = model.find_nearest_neighbour(points, np.array([[0.1, 0.1], [0.1, 0.1], [0.5, 0.5]]))
    assert labels.tolist() == [0, 2, 2] and labels.dtype == points.dtype
    previous = np.array([[0.1, 0.1], [0.3, 0.3], [0.5, 0.5]])
    centroids = model.find_centroids(points, labels, previous=previous)
    assert centroids.shape == (3, 2) and centroids[1].tolist() == [0.3, 0.3] and not np.isnan(centroids).any()
    spread = model.find_centroids(points, np.array([0.0, 0.0, 0.0]))
    assert spread.shape == (3, 2) and not np.isnan(spread).any()
    with pytest.raises(ValueError):
        Dellacourt(k=0)


def test_preprocess_in_place_and_a_run_that_recovers_the_blobs(tmp_path, capsys):
    np.random.seed(4)
    model = Dellacourt(k=3, epoch=4)
    points, centers = model.get_data(90, 3, 0.3)
    pts = points.copy()
    assert model.preprocess(pts) is pts and pts == pytest.approx((points + 15) / (30 * np.sqrt(2)))
    scaled = model.preprocess(centers.copy())
    centroids = np.array([pts[np.argmin(np.sum((pts - c) ** 2, axis=1))] for c in scaled]) * 1.0 + 0.002
    for _ in range(4):
        labels = model.find_nearest_neighbour(pts, centroids)
        centroids = model.find_centroids(pts, labels, previous=centroids)
    for c in scaled:
        assert np.min(np.linalg.norm(centroids - c, axis=1)) < 0.02
    np.random.seed(0)
    assert model.run(n=30, std=1, plot_dir=str(tmp_path / "made" / "here")) is None
    assert capsys.readouterr().out.splitlines() == [f"Iteration {i}" for i in range(1, 5)]
    written = sorted(p.name for p in (tmp_path / "made" / "here").iterdir())
    assert written == ["original_data.png", "result_after_4_iterations.png"]
