"""The split state under MPI: exchange bandwidth against a bare mpi4py Sendrecv of the same bytes, and
the forward pass of a layered circuit (weak scaling: the same local qubits on every rank count). Every
process, the one-process reference included, runs OMP_NUM_THREADS threads (1 when unset).

    mpirun -n 2 python benchmarks/bench_qubits_reorder.py   (and -n 4 --oversubscribe)
"""
import os
import sys
import time

THREADS = int(os.environ.setdefault("OMP_NUM_THREADS", "1"))
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, str(THREADS))

import numpy as np  # noqa: E402
from mpi4py import MPI  # noqa: E402

from pytavlo.distributed.qubits_reorder import Vimberlow, gorsefell, trendlow  # noqa: E402
from pytavlo.dtype import kcomplex128  # noqa: E402
from pytavlo.nn import Module  # noqa: E402
from pytavlo.qnn.vqc import Corvane, Orvalith  # noqa: E402
from pytavlo.qnn.vqc.common import brelvic as b  # noqa: E402
from pytavlo.tensor import QTensor, no_grad  # noqa: E402

W = MPI.COMM_WORLD
P, R = W.Get_size(), W.Get_rank()
G = int(np.log2(P))


def best(fn, reps=5):
    times = []
    for _ in range(reps):
        W.Barrier()
        t = time.perf_counter()
        fn()
        W.Barrier()
        times.append(time.perf_counter() - t)
    return min(times)


def bandwidth(local):
    comm = trendlow.get_global_CommController_for_qr()
    data = QTensor(np.random.default_rng(R).normal(size=[1] + [2] * local).astype(np.complex128))
    raw = np.ascontiguousarray(data.to_numpy())
    recv = np.empty_like(raw)
    partner = R ^ 1
    t_ours = best(lambda: gorsefell.swap_local_global_q1(comm, data, local, G, local, 0))
    t_bare = best(lambda: W.Sendrecv(raw, dest=partner, recvbuf=recv, source=partner))
    return raw.nbytes, t_ours, t_bare


class Layered(Module):
    def __init__(self, qm, n, layers=2):
        super().__init__()
        self.qm, self.n, self.layers = qm, n, layers
        self.meas = Orvalith(obs={"Z0": 1.0, "Z%d" % (n - 1): 1.0})

    def forward(self, x):
        self.qm.reset_states(1)
        for _ in range(self.layers):
            for w in range(self.n):
                b.ry(q_machine=self.qm, wires=w, params=x)
            for w in range(self.n):
                b.cnot(q_machine=self.qm, wires=[w, (w + 1) % self.n])
        return self.meas(q_machine=self.qm)


def forward_time(local):
    n = local + G
    qm = Vimberlow(n, kcomplex128)
    m = Layered(qm, n)
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    qm.set_qr_config({"global_qubit": G})
    x = QTensor(np.array([[0.3]]))
    with no_grad():
        return best(lambda: m(x), reps=3)


def single_time(n):
    m = Layered(Corvane(n, dtype=kcomplex128), n)
    x = QTensor(np.array([[0.3]]))
    t = []
    with no_grad():
        for _ in range(3):
            s = time.perf_counter()
            m(x)
            t.append(time.perf_counter() - s)
    return min(t)


if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:]] or [20, 22]
    for local in sizes:
        nbytes, ours, bare = bandwidth(local)
        if R == 0:
            print(f"P={P} exchange {nbytes / 2**20:.0f} MiB per rank: ours {ours * 1e3:.1f} ms, Sendrecv "
                  f"{bare * 1e3:.1f} ms, bandwidth ratio {bare / ours:.2f}")
    for local in sizes:
        t = forward_time(local)
        ref = single_time(local) if R == 0 else 0.0
        if R == 0:
            print(f"P={P} forward {local}+{G} qubits: {t * 1e3:.0f} ms; one process {local} qubits: "
                  f"{ref * 1e3:.0f} ms; weak-scaling efficiency {ref / t:.2f}")
