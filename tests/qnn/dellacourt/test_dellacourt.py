"""Quantum k-means: the circuit distance, the assignment and update steps, and a whole run."""
import numpy as np
import pytest

from pytavlo.qnn.dellacourt.circuit import DellacourtCircuits
from pytavlo.qnn.dellacourt.Dellacourt import Dellacourt


@pytest.mark.parametrize("a, b", [((0.3, 0.1), (0.2, 0.5)), ((0.3, 0.1), (0.3, 0.1)), ((0.0, 0.0), (0.2, 0.0)),
                                  ((0.5, 0.5), (0.1, 0.6)), ((0.0, 0.0), (0.0, 0.0))])
def test_circuit_distance_is_the_squared_distance(a, b):
    assert DellacourtCircuits(3).run(np.array(a), np.array(b)) == pytest.approx(np.sum((np.subtract(a, b)) ** 2))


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
    assert model.run(n=30, std=1, plot_dir=str(tmp_path)) is None
    assert capsys.readouterr().out.splitlines() == [f"Iteration {i}" for i in range(1, 5)]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["original_data.png", "result_after_4_iterations.png"]
