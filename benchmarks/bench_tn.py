"""The tensor-network simulator (`JAXCircuit`) against quimb and the native state-vector machine.

Circuit: RY on every wire, then a brick of nearest-neighbour CNOTs, per layer; observable <Z0 Z1>;
single precision (complex64) on every road. Roads, each timed in the same process, one call per road
per round (calls under 10 ms: the best of five in a row), rounds interleaved in a shuffled order (the
best is reported):

- ours: `JAXCircuit` built and measured inside `jax.jit` (value), and `jax.jit(jax.value_and_grad)`;
- jit peer: quimb's light-cone network of the same expectation (`Circuit.local_expectation_tn`,
  built from the traced angles) contracted by `jnp.einsum` under `jax.jit` along cotengra's path
  ("auto-hq", searched once per structure during the first call), value and value-and-gradient: the
  like-for-like peer of a jitted `JAXCircuit`;
- quimb: quimb's own NumPy road, `Circuit.local_expectation` with a greedy path (value only; the
  circuit is rebuilt each call, as for new angles);
- native: the native state-vector machine `Corvane`, one forward, and one forward and backward pass
  (widths up to --native-max).

"first" is the first call of the jitted value-and-gradient function, with our path cache cleared
(path search, tracing and XLA compilation), against the jit peer's first call. Before timing, the
values of every road and the two gradients are checked to agree. Threads: every library is held to
--threads threads (the environment variables of the thread pools and the process's CPU affinity are
set before any of them is loaded). The machine's load average is printed before and after.

    .venv/bin/python benchmarks/bench_tn.py [--qubits 16 20 24 30 40] [--depths 4 10] [--rounds 7]
"""
import argparse
import os
import time

GOALS = {"value_vs_jit": 0.5, "grad_vs_jit": 0.5, "value_vs_quimb": 0.1, "first_vs_jit": 0.5, "vs_native": 1.0}


def pin_threads(threads):
    """Holds every thread pool to `threads` threads; must run before NumPy, JAX, torch or numba load."""
    for var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "NUMBA_NUM_THREADS",
                "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS"):
        os.environ[var] = str(threads)
    os.environ["XLA_FLAGS"] = (os.environ.get("XLA_FLAGS", "") + " --xla_cpu_multi_thread_eigen=true "
                               "intra_op_parallelism_threads=" + str(threads)).strip()
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:threads])


def circuit_ops(n, depth, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    ops = []
    for d in range(depth):
        ops += [("ry", w, float(rng.uniform(0, 2 * np.pi))) for w in range(n)]
        ops += [("cnot", [w, w + 1], None) for w in range(d % 2, n - 1, 2)]
    return ops


# ---- roads ---------------------------------------------------------------------------------------
def ours(n, ops):
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import JAXCircuit

    def f(th):
        c = JAXCircuit(n)
        k = 0
        for _, w, p in ops:
            if p is None:
                c.cnot(w)
            else:
                c.ry(w, th[k])
                k += 1
        return c.expectation({"Z0 Z1": 1.0})

    return f


def _quimb_circuit(n, ops, th):
    import quimb.tensor as qtn

    c = qtn.Circuit(n, dtype="complex64")
    k = 0
    for _, w, p in ops:
        if p is None:
            c.apply_gate("CNOT", *w)
        else:
            c.apply_gate("RY", th[k], w)
            k += 1
    return c


def _zz():
    import numpy as np

    z = np.diag([1.0, -1.0]).astype(np.complex64)
    return np.kron(z, z)


def jit_peer(n, ops):
    import jax.numpy as jnp

    zz = _zz()
    path = []

    def f(th):
        net = _quimb_circuit(n, ops, th).local_expectation_tn(zz, (0, 1), simplify_sequence="")
        if not path:
            # cotengra's path for the structure, searched once on the shapes (while the first call traces)
            path.extend(net.contraction_path(optimize="auto-hq"))
        eq = net.get_equation(output_inds=())
        return jnp.real(jnp.einsum(eq, *[jnp.asarray(a) for a in net.arrays], optimize=list(path)))

    return f


def quimb_numpy(n, ops):
    import numpy as np

    zz = _zz()

    def f(th):
        th = np.asarray(th, dtype=np.float32)
        return float(np.real(_quimb_circuit(n, ops, th).local_expectation(zz, (0, 1), optimize="greedy")))

    return f


def native(n, ops):
    import numpy as np

    from pytavlo.qnn.vqc import Corvane, Orvalith
    from pytavlo.qnn.vqc.common import brelvic as B
    from pytavlo.tensor import QTensor

    qm = Corvane(n)
    meas = Orvalith(obs={"Z0 Z1": 1.0})

    def forward(th, grad):
        params = QTensor(np.asarray(th, dtype=np.float32).reshape(1, -1), requires_grad=grad)
        qm.reset_states(1)
        k = 0
        for _, w, p in ops:
            if p is None:
                B.cnot(q_machine=qm, wires=w)
            else:
                B.ry(q_machine=qm, wires=w, params=params[:, k:k + 1])
                k += 1
        out = meas(q_machine=qm)
        if grad:
            out.sum().backward()
            return float(out.to_numpy().reshape(-1)[0]), params.grad.to_numpy().reshape(-1)
        return float(out.to_numpy().reshape(-1)[0])

    return forward


def clear_paths():
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn import circuit

    for cache in (circuit._CONTRACTION_PATH_CACHE, circuit._EXPRESSIONS, circuit._SEARCH_STATS, circuit._PATH_STATS):
        cache.clear()


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def ready(x):
    import jax

    return jax.block_until_ready(x)


def case(n, depth, args):
    import jax
    import jax.numpy as jnp
    import numpy as np

    ops = circuit_ops(n, depth)
    th = jnp.asarray([p for _, _, p in ops if p is not None], dtype=jnp.float32)
    f, peer = ours(n, ops), jit_peer(n, ops)
    ours_v, ours_g = jax.jit(f), jax.jit(jax.value_and_grad(f))
    peer_v, peer_g = jax.jit(peer), jax.jit(jax.value_and_grad(peer))
    clear_paths()
    first = {"ours": timed(lambda: ready(ours_g(th))), "peer": timed(lambda: ready(peer_g(th)))}
    roads = {"ours value": lambda: ready(ours_v(th)), "ours grad": lambda: ready(ours_g(th)),
             "peer value": lambda: ready(peer_v(th)), "peer grad": lambda: ready(peer_g(th))}
    qnp = quimb_numpy(n, ops)
    roads["quimb value"] = lambda: qnp(th)
    nat = native(n, ops) if n <= args.native_max else None
    if nat is not None:
        roads["native value"] = lambda: nat(th, False)
        roads["native grad"] = lambda: nat(th, True)
    # agreement before timing
    v, g = ours_g(th)
    pv, pg = peer_g(th)
    values = {"ours": float(v), "peer": float(pv), "quimb": qnp(th)}
    if nat is not None:
        nv, ng = nat(th, True)
        values["native"] = nv
        assert np.allclose(np.asarray(g), ng, atol=1e-3), "native gradient differs"
    assert max(values.values()) - min(values.values()) < 1e-3, values
    assert np.allclose(np.asarray(g), np.asarray(pg), atol=1e-3), "gradients differ from the jit peer"
    burst = {}
    for k, fn in roads.items():
        fn()  # warm
        burst[k] = 5 if timed(fn) < 0.01 else 1  # fast calls: the best of a few in a row, per round
    best = {k: float("inf") for k in roads}
    order = list(roads)
    rng = np.random.default_rng(n * 100 + depth)
    for _ in range(args.rounds):
        rng.shuffle(order)  # no road always runs right after the same other one
        for k in order:
            best[k] = min([best[k]] + [timed(roads[k]) for _ in range(burst[k])])
    return first, best


def mark(ratio, goal):
    return f"{ratio:.2f} {'ok' if ratio <= goal else 'MISSED'}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, nargs="+", default=[16, 20, 24, 30, 40])
    ap.add_argument("--depths", type=int, nargs="+", default=[4, 10])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--native-max", type=int, default=20,
                    help="widest register given to the native state vector (its depth-10 passes at 24 qubits "
                         "take tens of seconds)")
    args = ap.parse_args()
    pin_threads(args.threads)
    import jax

    import pytavlo.qnn.vqc.tn.tn_core.jax_tn  # noqa: F401  # the x64 policy, as users get it

    print("JAX", jax.__version__, "threads", args.threads, "CPUs", sorted(os.sched_getaffinity(0)),
          "load average before", os.getloadavg())
    print("goals: cached value <= 0.5x jit peer and <= 0.1x quimb; value and gradient <= 0.5x jit peer; "
          "first call <= 0.5x the jit peer's; never slower than the native state vector (ratio <= 1)")
    print("| qubits | depth | ours value / grad (ms) | jit peer value / grad (ms) | quimb value (ms) "
          "| native value / grad (ms) | value vs jit | grad vs jit | value vs quimb | first ours / peer (s) "
          "| first vs jit | value vs native | grad vs native |")
    print("|" + "---|" * 13)
    for n in args.qubits:
        for depth in args.depths:
            first, b = case(n, depth, args)
            ms = {k: 1e3 * v for k, v in b.items()}
            nat = (f"{ms['native value']:.2f} / {ms['native grad']:.2f}" if "native value" in ms else "-")
            vs_nat = (mark(b["ours value"] / b["native value"], GOALS["vs_native"]) if "native value" in b else "-")
            gs_nat = (mark(b["ours grad"] / b["native grad"], GOALS["vs_native"]) if "native grad" in b else "-")
            print(f"| {n} | {depth} | {ms['ours value']:.3f} / {ms['ours grad']:.3f} "
                  f"| {ms['peer value']:.3f} / {ms['peer grad']:.3f} | {ms['quimb value']:.1f} | {nat} "
                  f"| {mark(b['ours value'] / b['peer value'], GOALS['value_vs_jit'])} "
                  f"| {mark(b['ours grad'] / b['peer grad'], GOALS['grad_vs_jit'])} "
                  f"| {mark(b['ours value'] / b['quimb value'], GOALS['value_vs_quimb'])} "
                  f"| {first['ours']:.2f} / {first['peer']:.2f} "
                  f"| {mark(first['ours'] / first['peer'], GOALS['first_vs_jit'])} | {vs_nat} | {gs_nat} |",
                  flush=True)
    print("load average after", os.getloadavg())


if __name__ == "__main__":
    main()
