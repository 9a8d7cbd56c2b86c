"""The distance circuit of the quantum k-means: the squared Euclidean distance of two points in the
plane, estimated by a swap test on the SDK's CPU simulator.

For points a and b with norms |a| and |b| (Z = |a|² + |b|²), the two-qubit state
psi = (|0>|â> + |1>|b̂>) / sqrt(2) and the one-qubit state phi = (|a| |0> - |b| |1>) / sqrt(Z) are
prepared; a swap test between phi and the index qubit of psi reads P0 = 1/2 + |a - b|² / (4 Z), so
|a - b|² = 2 Z (2 P0 - 1).
"""
import numpy as np


class DellacourtCircuits:
    """Distances between two-dimensional points by a swap test (ancilla 0, psi on qubits 1 and 2,
    phi on qubit 3).

    The circuit has this one size: `num_qubits` is 3 (the qubits of psi and phi, the ancilla
    aside) or 4 (all of them); any other count is refused, as the circuit cannot use it."""

    def __init__(self, num_qubits):
        if isinstance(num_qubits, bool) or not isinstance(num_qubits, (int, np.integer)) or num_qubits < 1:
            raise ValueError(f"num_qubits should be a positive integer, got {num_qubits!r}")
        if num_qubits not in (3, 4):
            raise ValueError(f"num_qubits={num_qubits} cannot be honoured: the distance circuit of two points "
                             "in the plane has 3 state qubits and an ancilla (pass 3, or 4 for all of them)")
        self.num_qubits = int(num_qubits)

    @staticmethod
    def _unit(v, norm):
        return v / norm if norm > 0 else np.array([1.0, 0.0])

    @staticmethod
    def _point(value, name):
        try:
            v = np.asarray(value, dtype=np.float64)
        except (TypeError, ValueError) as e:
            raise ValueError(f"the {name} must be two numbers: {e}") from None
        if v.shape != (2,):
            raise ValueError(f"the {name} must be two coordinates (shape (2,)), got shape {v.shape}")
        if not np.all(np.isfinite(v)):
            raise ValueError(f"the {name} must be finite, got {v.tolist()}")
        return v

    def run(self, point, centroid):
        """The squared distance of `point` and `centroid` (1-D arrays of two finite numbers)."""
        import pymorsk3.core as vorp3

        a, b = self._point(point, "point"), self._point(centroid, "centroid")
        # the circuit sees the points scaled to coordinates of at most 1, so no norm overflows or
        # underflows; the distance is scaled back (a true distance beyond the float range is inf)
        scale = float(max(np.max(np.abs(a)), np.max(np.abs(b))))
        if scale == 0.0:
            return 0.0
        a, b = a / scale, b / scale
        na, nb = float(np.linalg.norm(a)), float(np.linalg.norm(b))
        z = na * na + nb * nb
        psi = np.concatenate([self._unit(a, na), self._unit(b, nb)]) / np.sqrt(2.0)
        phi = np.array([na, -nb]) / np.sqrt(z)
        prog = vorp3.QProg()
        # amplitude i on the state where the k-th listed qubit holds bit k of i: data qubit 2 first
        prog << vorp3.Encode().amplitude_encode([2, 1], psi.tolist()).get_circuit()
        prog << vorp3.Encode().amplitude_encode([3], phi.tolist()).get_circuit()
        prog << vorp3.H(0) << vorp3.SWAP(1, 3).control([0]) << vorp3.H(0)
        machine = vorp3.CPUQVM()
        machine.run(prog, shots=1)
        p0 = machine.result().get_prob_dict([0])["0"]
        return 2.0 * z * max(2.0 * p0 - 1.0, 0.0) * scale * scale
