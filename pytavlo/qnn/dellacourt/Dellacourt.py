"""Quantum k-means: k-means clustering of points in the plane whose point-to-centroid distances come
from a quantum circuit (`DellacourtCircuits`).

Figures are drawn only when `run` is given a folder, and are written there as PNG files; pyplot is
imported when a figure is drawn, and the plotting back end is left to matplotlib.
"""
import os

import numpy as np

from .circuit import DellacourtCircuits
from pytavlo._extras import needs_extra


class Dellacourt:
    """Quantum K-means clustering algorithm.

    Example::

        from pytavlo.qnn.dellacourt.Dellacourt import Dellacourt
        model = Dellacourt(k=3, epoch=5, num_qubits=3)
        model.run(plot_dir="kmeans_plots")
    """

    def __init__(self, k=3, epoch=5, num_qubits=3):
        """
        :param k: int, optional, default 3. The number of clusters (centroids) to partition the data into.
        :param epoch: int, optional, default 5. The number of iterations the K-means algorithm will run.
        :param num_qubits: int, optional, default 3. The number of quantum bits (qubits) to be used in
            the quantum circuit for calculating distances between data points and centroids. The
            circuit has a fixed size: 3 state qubits and an ancilla, so 3 (or 4, counting the
            ancilla) is accepted and any other count refused.
        """
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 1:
            raise ValueError(f"k should be a positive number of clusters, got {k!r}")
        if isinstance(epoch, bool) or not isinstance(epoch, (int, np.integer)) or epoch < 0:
            raise ValueError(f"epoch should be a number of iterations of at least 0, got {epoch!r}")
        self.k = k
        self.epoch = epoch
        self.dellacourt_circuits = DellacourtCircuits(num_qubits)

    def run(self, n=100, std=2, plot_dir=None):
        """Cluster n random points from k blobs of spread `std`; with `plot_dir`, the data before and
        the result after the iterations are written there as "original_data.png" and
        "result_after_<epoch>_iterations.png"; the folder is made when missing."""
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError(f"n should be a positive number of points, got {n!r}")
        if plot_dir is not None:
            os.makedirs(plot_dir, exist_ok=True)
        points, centers = self.get_data(n, self.k, std)
        points = self.preprocess(points)
        centroids = self.initialize_centers(points)
        if plot_dir is not None:
            self.draw_plot(points, centers, title="Original Data", path=os.path.join(plot_dir, "original_data.png"))
        for i in range(self.epoch):
            print("Iteration " + str(i + 1))
            labels = self.find_nearest_neighbour(points, centroids)
            centroids = self.find_centroids(points, labels, previous=centroids)
        if plot_dir is not None:
            self.draw_plot(points, centroids, title="Result after " + str(self.epoch) + " iterations",
                           path=os.path.join(plot_dir, f"result_after_{self.epoch}_iterations.png"))
        return None

    def get_data(self, n, k, std):
        centers = np.random.rand(k, 2) * 10
        data = []
        for _ in range(n):
            c = np.random.randint(k)
            data.append(centers[c] + np.random.randn(2) * std)
        return np.array(data).reshape(n, 2), centers

    @staticmethod
    def preprocess(points):
        divisor = 30.0 * np.sqrt(2)
        for i in range(len(points)):
            points[i] += 15
            points[i] /= divisor
        return points

    def initialize_centers(self, points):
        return points[np.random.randint(points.shape[0], size=self.k), :]

    def find_nearest_neighbour(self, points, centroids):
        n, m = points.shape[0], centroids.shape[0]
        labels = np.zeros(n, dtype=points.dtype)
        for i in range(n):
            best, best_index = 10000, 0
            for j in range(m):
                d = self.dellacourt_circuits.run(points[i, :], centroids[j, :])
                if d < best:
                    best, best_index = d, j
            labels[i] = best_index
        return labels

    def find_centroids(self, points, centers, previous=None):
        """The mean of every cluster's points, for the k clusters of the model. A cluster without
        points keeps its previous centroid (row c of `previous`), or else takes the point farthest
        from the centroids already placed, so no cluster is lost and none becomes NaN. A point that
        is not finite is refused, as the distance refuses it."""
        finite = np.isfinite(points).all(axis=1)
        if not finite.all():
            DellacourtCircuits._point(points[int(np.argmin(finite))], "point")
        centroids = np.zeros((self.k, 2), dtype=points.dtype)
        empty = []
        for c in range(self.k):
            members = points[centers == c]
            if len(members):
                centroids[c] = (np.mean(members[:, 0]), np.mean(members[:, 1]))
            else:
                empty.append(c)
        filled = [j for j in range(self.k) if j not in empty]
        for c in empty:
            if previous is not None and c < len(previous):
                centroids[c] = previous[c]
            else:
                gaps = [np.sum((points - centroids[j]) ** 2, axis=1) for j in filled]
                centroids[c] = points[int(np.argmax(np.min(gaps, axis=0))) if gaps else 0]
            filled.append(c)
        return centroids

    @staticmethod
    def draw_plot(points, centroids=None, label=True, title=None, path=None):
        """Scatter the points (and the centroids) into a new figure; with `path`, write it there."""
        with needs_extra:
            import matplotlib.pyplot as plt

        fig = plt.figure()
        if title is not None:
            plt.title(title)
        plt.scatter(points[:, 0], points[:, 1], color="blue", label="Data points")
        if centroids is not None:
            plt.scatter(centroids[:, 0], centroids[:, 1], color="red", marker="x", label="Centroids")
        plt.legend()
        if path is not None:
            fig.savefig(path)
        plt.close(fig)
