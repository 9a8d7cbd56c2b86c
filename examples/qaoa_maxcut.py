"""MaxCut of a small weighted graph by QAOA, depth by depth, and the results as .xls sheets.

A vertex is the index of its qubit (0 .. n - 1); `Hamiltonian_MaxCut(edges, weights)` adds
w (0.5 Z_i Z_j - 0.5) per edge, so a basis state's energy is minus its cut weight. `QAOA(n, H).run`
minimises the exact energy over the 2p angles of each depth p = 1 .. layer and returns a 4 x layer
table (kept energy, 1 - energy / ground energy, probability of the ground states, evaluations so
far) and the kept angles of every depth. It prints every optimiser iteration.

    python examples/qaoa_maxcut.py [--out FOLDER]
"""
import argparse
import contextlib
import io
import os

import numpy as np

from pytavlo.qnn.qaoa.qaoa import QAOA, Hamiltonian_MaxCut, write_excel_xls


def main(out="qaoa_results"):
    np.random.seed(0)
    edges = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0), (0, 2)]
    weights = [1.0, 2.0, 1.0, 1.0, 2.0, 0.5]
    with contextlib.redirect_stdout(io.StringIO()):          # the optimiser's progress lines
        qaoa = QAOA(5, Hamiltonian_MaxCut(edge_list=edges, j_list=weights))
        info, params_info, energies = qaoa.run(layer=2, N_random=3)
    print(f"maximum cut weight: {-qaoa.min_v:g}")
    for p in range(info.shape[1]):
        print(f"depth {p + 1}: energy {info[0, p]:.4f}, probability of a maximum cut {info[2, p]:.4f}")
    os.makedirs(out, exist_ok=True)
    write_excel_xls(os.path.join(out, "exp.xls"), "exp_r_poss_iter", info)     # one row per depth
    write_excel_xls(os.path.join(out, "params.xls"), "beta_gamma", params_info)  # one column per depth


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="qaoa_results")
    main(ap.parse_args().out)
