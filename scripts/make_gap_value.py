"""Writes the grid of the variational classifier's toy data set, pytavlo/qnn/svm/gap_value.npy.

Grid point [i][j] is the point (2 pi i / 200, 2 pi j / 200); its value is the parity expectation
<Z0 Z1> of the classifier's own two-qubit circuit (the feature map of the point followed by three
trainable layers) at one fixed, seeded weight vector. The classes are the cells above +gap and
below -gap, so the classifier can represent the labels exactly and the kernel of its feature map
separates them.

    python scripts/make_gap_value.py [output path]

The same seed always gives the same file.
"""
import os
import sys

import numpy as np

SEED = 7
GRID = 200
REPS = 3


def gap_values(seed=SEED, grid=GRID):
    import pymorsk3.core as vorp3
    from pytavlo.qnn.svm.crostine import _qcir_func

    weights = np.random.default_rng(seed).uniform(0.0, 2.0 * np.pi, 4 * REPS)
    machine = vorp3.CPUQVM()
    values = np.zeros((grid, grid), dtype=np.float64)
    for i in range(grid):
        for j in range(grid):
            point = (2 * np.pi * i / grid, 2 * np.pi * j / grid)
            probs = _qcir_func(point, weights, [0, 1], machine, REPS, True)
            values[i, j] = sum(p if k.count("1") % 2 == 0 else -p for k, p in probs.items())
    return values


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, root)
    out = argv[1] if len(argv) > 1 else os.path.join(root, "pytavlo", "qnn", "svm", "gap_value.npy")
    np.save(out, gap_values())
    print(out)


if __name__ == "__main__":
    main(sys.argv)
