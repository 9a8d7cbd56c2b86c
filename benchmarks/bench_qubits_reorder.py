"""The split state under MPI, side by side in one job: one local/global qubit exchange (into a new
slice, and in place in a slice given up) at the top local position and at positions of shorter
runs against a bare mpi4py Sendrecv of the bytes that must move, and a forward + adjoint gradient of
a layered circuit (trainable RY on every wire, CNOT ring, <Z0> + <Z(n-1)>) over the P ranks
against the single-process machine on rank 0 (the other ranks wait meanwhile without polling, so
that they leave its cores to it). The
roads alternate rep by rep, values and gradients are compared before anything is timed, the best of
the reps is kept, and the machine load and each rank's peak memory (in units of one local slice)
are printed. Every process runs OMP_NUM_THREADS threads (1 when unset), pinned before any library
loads. The split of one rank's step follows: the gates of the forward (the core's grouped replay),
the adjoint sweep, the exchanges (reorders and the sums of results over the ranks) and the waits, in
a separate step that times a barrier before each collective (the time a rank waits there for the
slowest one); the rest is the step's Python (records, measurement, bras).

    mpirun --bind-to none -n 2 python benchmarks/bench_qubits_reorder.py [n ...]   (and -n 4)

On a shared machine give each rank a core of its own, e.g.
    mpirun --bind-to none --oversubscribe -n 1 taskset -c 8 python B 22 : -n 1 taskset -c 10 python B 22

Where the ranks run matters at 4: bound by default to cores 0-3 of this 15-core machine the 4-rank
step took 0.48 of one process, unbound or on cores 8, 10, 12, 14 0.38-0.39 (memory bandwidth is
what 4 ranks share); record the binding with the figures.
"""
import os
import sys
import time

THREADS = os.environ.setdefault("OMP_NUM_THREADS", "1")
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ[_var] = THREADS

import numpy as np  # noqa: E402
from mpi4py import MPI  # noqa: E402

from mpi_timing import load  # noqa: E402
from pytavlo.distributed.qubits_reorder import DistPellanceAdjoint, Vimberlow, gorsefell, trendlow  # noqa: E402
from pytavlo.dtype import kcomplex128  # noqa: E402
from pytavlo.nn import Module, ModuleList  # noqa: E402
from pytavlo.qnn.vqc import Corvane, Orvalith  # noqa: E402
from pytavlo.qnn.vqc.common import brelvic as b  # noqa: E402
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402

W = MPI.COMM_WORLD
P, R = W.Get_size(), W.Get_rank()
G = int(np.log2(P))
GOALS = {2: 0.65, 4: 0.40}
REPS = 7


def peak_rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


BASE_RSS = peak_rss()


def barrier_timed(fn, others_sleep=False):
    """Seconds from a common start until every rank has run `fn`. With `others_sleep` the ranks
    other than 0 wait for rank 0 asleep instead of in a polling barrier."""
    W.Barrier()
    t = time.perf_counter()
    fn()
    if others_sleep:
        done = W.Ibarrier()
        if R == 0:
            done.Wait()
        while not done.Test():
            time.sleep(1e-3)
    else:
        W.Barrier()
    return time.perf_counter() - t


def exchange(local, pos, reps=7):
    """(bytes that move, ours into a new slice, ours in place, a bare Sendrecv of those bytes as one
    block into a reused buffer), best of `reps`: local position `pos` with global bit 0 (partner
    rank R ^ 1); the moving half is every other run of 2^pos amplitudes."""
    comm = trendlow.get_global_CommController_for_qr()
    data = QTensor(np.random.default_rng(R).normal(size=[1] + [2] * local).astype(np.complex128))
    src = np.ascontiguousarray(data.to_numpy()).reshape(-1, 2, 2 ** pos)
    bit = R & 1  # the half this rank keeps
    half = np.ascontiguousarray(src[:, 1 - bit, :])
    recv = np.empty_like(half)
    partner = R ^ 1

    def ours(t, in_place=False):
        return gorsefell.swap_local_global_q1(comm, t, local, G, local, pos, in_place=in_place)

    out = ours(data)
    # checked before timing: the kept half stays, the other one is the partner's half that it gives up
    W.Sendrecv(half, dest=partner, recvbuf=recv, source=partner)
    want = src.copy()
    want[:, 1 - bit, :] = recv
    work = data.clone()
    got_in_place = ours(work, True)
    for got in (out, got_in_place):
        if not np.array_equal(np.asarray(got.to_numpy()).reshape(want.shape), want):
            raise SystemExit("rank %d: the exchange at local position %d does not give the swapped slice" % (R, pos))
    new, in_place, bare = [], [], []
    for _ in range(reps):  # the in-place exchange swaps `work` back and forth
        new.append(barrier_timed(lambda: ours(data)))
        in_place.append(barrier_timed(lambda: ours(work, True)))
        bare.append(barrier_timed(lambda: W.Sendrecv(half, dest=partner, recvbuf=recv, source=partner)))
    return half.nbytes, min(new), min(in_place), min(bare)


def positions(local):
    """The local positions timed: the top one (one block) and those of runs of 64 KiB (the shortest
    the sweep swaps at, where it may choose), 16 KiB, 1 KiB and one amplitude (16 B)."""
    large = (gorsefell.LARGE_RUN_BYTES // 16).bit_length() - 1  # complex128 amplitudes of 16 B
    return sorted({local - 1} | {p for p in (large, large - 2, large - 6, 0) if p < local - 1}, reverse=True)


class Layered(Module):
    def __init__(self, qm, n, layers=2):
        super().__init__()
        self.qm, self.n = qm, n
        rng = np.random.default_rng(7)
        self.rys = ModuleList([b.RY(has_params=True, trainable=True, wires=w, dtype=kcomplex128,
                                    init_params=rng.uniform(-np.pi, np.pi, size=(1, 1)))
                               for _ in range(layers) for w in range(n)])
        self.layers = layers
        self.meas = Orvalith(obs={"Z0": 1.0, "Z%d" % (n - 1): 1.0})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        k = 0
        for _ in range(self.layers):
            for _w in range(self.n):
                self.rys[k](q_machine=self.qm)
                k += 1
            for w in range(self.n):
                b.cnot(q_machine=self.qm, wires=[w, (w + 1) % self.n])
        return self.meas(q_machine=self.qm)


def make_step(n, dist):
    qm = Vimberlow(n, kcomplex128, "adjoint") if dist else Corvane(n, dtype=kcomplex128, kittering="adjoint")
    m = Layered(qm, n)
    layer = (DistPellanceAdjoint if dist else PellanceAdjoint)(m)
    x = QTensor(np.zeros((1, 1)))

    def step():
        for p in m.parameters():
            p.grad = None
        y = layer(x)
        y.sum().backward()
        return y.to_numpy().copy(), np.concatenate([p.grad.to_numpy().reshape(-1) for p in m.parameters()])

    return step


def gradient(n, reps=REPS):
    """(best and median of the split-state step, of the single-process step, peak memory per rank,
    the parts of one profiled split-state step per rank)."""
    dist = make_step(n, True)
    y_d, g_d = dist()  # warm-up and the values to check
    rss = peak_rss() - BASE_RSS  # what the split-state steps added to the process's peak
    single = make_step(n, False) if R == 0 else None
    ok = True
    if R == 0:
        y_s, g_s = single()
        ok = np.allclose(y_d, y_s, atol=1e-10) and np.allclose(g_d, g_s, atol=1e-10)
    if not W.bcast(ok, 0):
        raise SystemExit("the split-state values or gradients differ from the single-process machine")
    t_d, t_s = [], []
    for _ in range(reps):
        t_d.append(barrier_timed(dist))
        t_s.append(barrier_timed(single if R == 0 else lambda: None, others_sleep=True))
    # the split of this rank's profiled step of median length among three
    parts = W.gather(sorted((profiled(dist) for _ in range(3)), key=lambda p: p["step"])[1], 0)
    return (min(t_d), float(np.median(t_d))), (min(t_s), float(np.median(t_s))), W.gather(rss, 0), parts


PARTS = ("gates", "sweep", "exchanges", "waits")


def profiled(step):
    """The seconds of one step of this rank in `PARTS`, "other" and "step": the gates and the sweep
    are the core calls of the forward and of the adjoint sweep; before every reorder and every sum
    over the ranks a barrier is timed as waits, the collective after it as exchanges."""
    from pytavlo.distributed.qubits_reorder import ferrowin, utils

    spent = dict.fromkeys(PARTS, 0.0)

    def timed(part, fn, wait=False):
        def run(*args, **kwargs):
            if wait:
                t = time.perf_counter()
                W.Barrier()
                spent["waits"] += time.perf_counter() - t
            t = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                spent[part] += time.perf_counter() - t
        return run

    kernels = utils._core_kernels()

    class Kernels:
        """The core's kernels the forward reaches, each call timed as gates."""

        def __getattr__(self, name):
            return timed("gates", getattr(kernels, name))

    comm = trendlow.get_global_CommController_for_qr()
    saved = utils._core_kernels, ferrowin._sweep_segment, trendlow.QubitReorder.run
    try:
        utils._core_kernels = lambda: Kernels()
        ferrowin._sweep_segment = timed("sweep", ferrowin._sweep_segment)
        trendlow.QubitReorder.run = timed("exchanges", trendlow.QubitReorder.run, wait=True)
        comm.all_reduce = timed("exchanges", comm.all_reduce, wait=True)  # on this controller only
        W.Barrier()
        t = time.perf_counter()
        step()
        total = time.perf_counter() - t
    finally:
        utils._core_kernels, ferrowin._sweep_segment, trendlow.QubitReorder.run = saved
        del comm.all_reduce  # the class's method again
    spent["other"] = total - sum(spent.values())
    spent["step"] = total
    return spent


if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:]] or [22, 24]
    if R == 0:
        print("P=%d ranks, %s threads each; %s; best and median of %d interleaved rounds"
              % (P, THREADS, load(), REPS))
        print("| qubits | P ranks fwd+grad | one process | ratio (goal <= %.2f) | peak memory added per rank (slices) |"
              % GOALS.get(P, 1.0))
        print("|---|---|---|---|---|")
    goal = GOALS.get(P)
    splits = []
    for n in sizes:  # first, so that each size's peak memory is its own step's (sizes ascending)
        (t_d, m_d), (t_s, m_s), rss, parts = gradient(n)
        splits.append((n, parts))
        if R == 0:
            slice_bytes = 16 * 2 ** (n - G)
            ratio = t_d / t_s
            verdict = "" if goal is None else " met" if ratio <= goal else " MISSED"
            print("| %d | %.3f s (median %.3f) | %.3f s (median %.3f) | %.2f (median %.2f)%s | %s |"
                  % (n, t_d, m_d, t_s, m_s, ratio, m_d / m_s, verdict,
                     " ".join("%.1f" % (r / slice_bytes) for r in rss)))
    if R == 0:
        print("the split of a rank's step (the median of three profiled steps):")
        print("| qubits | rank | %s | other | profiled step (with its barriers) |" % " | ".join(PARTS))
        print("|---|---|%s---|---|" % ("---|" * len(PARTS)))
        for n, parts in splits:
            for r, p in enumerate(parts):
                print("| %d | %d | %s | %.3f s | %.3f s |" % (n, r, " | ".join(
                    "%.3f s (%.0f%%)" % (p[k], 100 * p[k] / p["step"]) for k in PARTS), p["other"], p["step"]))
    if R == 0:
        print("| exchange slice | local position (run) | bytes moved | new slice | in place | Sendrecv "
              "| new / Sendrecv | in place / Sendrecv (goal <= 1.25 for runs of %d KiB and more: the sweep "
              "swaps at shorter runs only when it has no choice) |" % (gorsefell.LARGE_RUN_BYTES >> 10))
        print("|---|---|---|---|---|---|---|---|")
    for n in sizes:
        for pos in positions(n - G):
            moved, ours, in_place, bare = exchange(n - G, pos)
            if R == 0:
                run = 16 * 2 ** pos
                ratio = in_place / bare
                verdict = (" met" if ratio <= 1.25 else " MISSED") if run >= gorsefell.LARGE_RUN_BYTES else ""
                print("| 2^%d amplitudes | %d (%s) | %.0f MiB | %.1f ms | %.1f ms | %.1f ms | %.2f | %.2f%s |"
                      % (n - G, pos, "%d KiB" % (run >> 10) if run >= 1024 else "%d B" % run, moved / 2 ** 20,
                         ours * 1e3, in_place * 1e3, bare * 1e3, ours / bare, ratio, verdict))
    if R == 0:
        print("after: " + load())
