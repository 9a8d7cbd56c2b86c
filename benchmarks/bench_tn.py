"""The tensor-network simulator (`JAXCircuit`) against the native state-vector machine and quimb.

Circuits: "random" (a random X, Y or Z rotation on every wire, then CNOTs on random disjoint pairs,
per layer) and "shallow" (RY on every wire, then a nearest-neighbour CNOT brick, per layer). Each
road computes the state and the expectation of {"Z0 Z1": 1.0, "X2": 0.5} in single precision:
- JAXCircuit: the circuit function compiled with `jax.jit`; "first" is the first call with an empty
  path cache (path search, tracing and XLA compilation), "cached" the best later call;
- Corvane: one forward (reset, gates, measurement), best of the repeats;
- quimb with cotengra's greedy contraction: "first" and best later call on the same circuit.
Ratios are JAXCircuit / peer (below 1: JAXCircuit faster). Then: the depth from which the native
state vector is faster than the cached tensor-network expectation, the path cache's saving per
(uncompiled) training step, and a 40-qubit depth-4 circuit's <Z0 Z1> with its gradient.

    taskset -c 0-3 .venv/bin/python benchmarks/bench_tn.py [--qubits 8 14 20] [--depths 10 40] [--repeat 5]
"""
import argparse
import time

import numpy as np

OBS = {"Z0 Z1": 1.0, "X2": 0.5}


def circuit_ops(n, depth, kind, seed=0):
    rng = np.random.default_rng(seed)
    ops = []
    for d in range(depth):
        for w in range(n):
            name = "ry" if kind == "shallow" else ("rx", "ry", "rz")[rng.integers(3)]
            ops.append((name, w, float(rng.uniform(0, 2 * np.pi))))
        if kind == "shallow":
            pairs = [(w, w + 1) for w in range(d % 2, n - 1, 2)]
        else:
            perm = rng.permutation(n)
            pairs = [(int(perm[2 * i]), int(perm[2 * i + 1])) for i in range(n // 2)]
        ops += [("cnot", list(p), None) for p in pairs]
    return ops


def angles(ops):
    return np.array([p for _, _, p in ops if p is not None], dtype=np.float32)


def best(fn, repeat):
    out = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t0)
    return out


# ---- JAXCircuit ----------------------------------------------------------------------------------
def tn_function(n, ops, what, obs=OBS):
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import JAXCircuit

    def f(th):
        c = JAXCircuit(n)
        k = 0
        for name, w, p in ops:
            if p is None:
                c.cnot(w)
            else:
                getattr(c, name)(w, th[k])
                k += 1
        return c.state() if what == "state" else c.expectation(obs)

    return f


def clear_paths():
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn import circuit

    circuit._CONTRACTION_PATH_CACHE.clear()
    circuit._EXPRESSIONS.clear()


def run_tn(n, ops, what, repeat):
    import jax
    import jax.numpy as jnp

    th = jnp.asarray(angles(ops))
    f = jax.jit(tn_function(n, ops, what))
    clear_paths()
    t0 = time.perf_counter()
    out = f(th).block_until_ready()
    first = time.perf_counter() - t0
    cached = best(lambda: f(th).block_until_ready(), repeat)
    return first, cached, np.asarray(out)


# ---- the native state-vector machine -------------------------------------------------------------
def run_native(n, ops, what, repeat):
    from pytavlo.qnn.vqc import Corvane, Orvalith
    from pytavlo.qnn.vqc.common import brelvic as B
    from pytavlo.tensor import QTensor

    qm = Corvane(n)
    meas = Orvalith(obs=OBS)
    params = [QTensor(np.array([[p]], dtype=np.float32)) for _, _, p in ops if p is not None]

    def forward():
        qm.reset_states(1)
        k = 0
        for name, w, p in ops:
            if p is None:
                B.cnot(q_machine=qm, wires=w)
            else:
                getattr(B, name)(q_machine=qm, wires=w, params=params[k])
                k += 1
        return qm.states if what == "state" else meas(q_machine=qm)

    out = forward().to_numpy()
    return best(forward, repeat), out.reshape(-1) if what == "state" else out.reshape(())


# ---- quimb ---------------------------------------------------------------------------------------
def run_quimb(n, ops, what, repeat):
    import quimb.tensor as qtn

    def build():
        c = qtn.Circuit(n, dtype="complex64")
        for name, w, p in ops:
            if p is None:
                c.apply_gate("CNOT", *w)
            else:
                c.apply_gate(name.upper(), p, w)
        return c

    z = np.diag([1.0, -1.0]).astype(np.complex64)
    x = np.array([[0, 1], [1, 0]], dtype=np.complex64)

    def measure(c):
        if what == "state":
            return c.to_dense(optimize="greedy")
        return (c.local_expectation(np.kron(z, z), (0, 1), optimize="greedy")
                + 0.5 * c.local_expectation(x, (2,), optimize="greedy"))

    c = build()
    t0 = time.perf_counter()
    out = measure(c)
    first = time.perf_counter() - t0
    cached = best(lambda: measure(c), repeat)
    return first, cached, np.asarray(out).reshape(-1) if what == "state" else np.real(out)


def table(args):
    print("| circuit | qubits | depth | what | JAXCircuit first / cached (s) | native (s) | quimb first / cached (s) "
          "| cached vs native | cached vs quimb cached |")
    print("|---|---|---|---|---|---|---|---|---|")
    for kind in ("random", "shallow"):
        for n in args.qubits:
            for depth in args.depths:
                ops = circuit_ops(n, depth, kind)
                for what in ("state", "expectation"):
                    first, cached, got = run_tn(n, ops, what, args.repeat)
                    nat, want = run_native(n, ops, what, args.repeat)
                    tol = 1e-3
                    if what == "state":
                        assert np.abs(np.abs(got) - np.abs(want)).max() < tol, (kind, n, depth, what)
                    else:
                        assert abs(float(got) - float(want)) < tol, (kind, n, depth, what, got, want)
                    try:
                        if kind == "random" and n > args.quimb_max_random:
                            raise MemoryError  # its greedy contraction of these went past 14 GB
                        qf, qc, _ = run_quimb(n, ops, what, args.repeat)
                        quimb = f"{qf:.3f} / {qc:.4f}"
                        vs_quimb = f"{cached / qc:.2f}"
                    except MemoryError:
                        quimb, vs_quimb = "not run (memory)", "-"
                    except Exception as e:  # a peer that cannot run a case is reported, not fatal
                        quimb, vs_quimb = "failed: " + type(e).__name__, "-"
                    print(f"| {kind} | {n} | {depth} | {what} | {first:.2f} / {cached:.4f} | {nat:.4f} | {quimb} "
                          f"| {cached / nat:.2f} | {vs_quimb} |", flush=True)


def crossover(args):
    n = args.crossover_qubits
    print(f"\nCrossover, shallow circuits on {n} qubits, cached expectation: JAXCircuit vs native state vector")
    print("| depth | JAXCircuit cached (s) | native (s) | ratio |")
    print("|---|---|---|---|")
    found = None
    for depth in (1, 2, 4, 8, 16, 32):
        ops = circuit_ops(n, depth, "shallow")
        _, cached, _ = run_tn(n, ops, "expectation", args.repeat)
        nat, _ = run_native(n, ops, "expectation", args.repeat)
        print(f"| {depth} | {cached:.4f} | {nat:.4f} | {cached / nat:.2f} |", flush=True)
        if found is None and cached > nat:
            found = depth
    print("the state vector is faster from depth", found if found is not None else "> 32")


def path_cache_saving(args):
    import jax
    import jax.numpy as jnp

    n, depth = 12, 10
    ops = circuit_ops(n, depth, "shallow")
    th = jnp.asarray(angles(ops))
    step = jax.value_and_grad(tn_function(n, ops, "expectation"))
    step(th)[0].block_until_ready()  # JAX's own per-operation compilations out of the way
    warm = best(lambda: step(th)[0].block_until_ready(), args.repeat)

    def cold():
        clear_paths()
        step(th)[0].block_until_ready()

    cold_t = best(cold, args.repeat)
    print(f"\nPath cache, one uncompiled training step (value and gradient), shallow {n} qubits depth {depth}: "
          f"{cold_t:.3f} s with a path search, {warm:.3f} s with cached paths (saving {cold_t - warm:.3f} s, "
          f"{100 * (cold_t - warm) / cold_t:.0f}%)")


def forty_qubits(args):
    import jax
    import jax.numpy as jnp

    n, depth = 40, 4
    ops = circuit_ops(n, depth, "shallow")
    th = jnp.asarray(angles(ops))
    g = jax.jit(jax.value_and_grad(tn_function(n, ops, "expectation", {"Z0 Z1": 1.0})))
    clear_paths()
    t0 = time.perf_counter()
    v, grad = g(th)
    v.block_until_ready()
    first = time.perf_counter() - t0
    cached = best(lambda: g(th)[0].block_until_ready(), args.repeat)
    eps = 1e-2
    e0 = np.zeros(len(th), np.float32)
    e0[0] = eps
    f = jax.jit(tn_function(n, ops, "expectation", {"Z0 Z1": 1.0}))
    fd = (float(f(th + e0)) - float(f(th - e0))) / (2 * eps)
    print(f"\n40 qubits, shallow depth 4, <Z0 Z1> = {float(v):.6f} and its gradient ({len(th)} angles): first call "
          f"{first:.2f} s, cached {cached:.4f} s; d/dtheta_0 {float(grad[0]):.5f} (finite difference {fd:.5f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, nargs="+", default=[8, 14, 20])
    ap.add_argument("--depths", type=int, nargs="+", default=[10, 40])
    ap.add_argument("--crossover-qubits", type=int, default=16)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quimb-max-random", type=int, default=14,
                    help="widest random circuit given to quimb (wider ones took more than 14 GB)")
    ap.add_argument("--only", choices=["table", "crossover", "cache", "forty"], nargs="+",
                    default=["table", "crossover", "cache", "forty"])
    args = ap.parse_args()
    import jax

    import pytavlo.qnn.vqc.tn.tn_core.jax_tn  # noqa: F401  # its double-precision policy

    print("JAX", jax.__version__, "x64", jax.config.jax_enable_x64, "devices", jax.devices())
    steps = {"table": table, "crossover": crossover, "cache": path_cache_saving, "forty": forty_qubits}
    for name in args.only:
        steps[name](args)


if __name__ == "__main__":
    main()
