"""The core's Pauli-sum kernels on one state row, complex64 beside complex128, in one process.

For a sum of 15 and of 100 words (random X, Y and Z words of one to four wires, and an identity
word, as bench_adjoint_workloads.py's Pauli table makes them) at each qubit count:
- forward: `expval_pauli_sums` of the prepared sum (`_pauli_sums`) on a state that records nothing;
- backward: the recorded backward of that call (`backward` from a given output gradient) on a new
  leaf state, less the call itself and the leaf's making (their own least times);
- bra: `_pauli_weighted_sum`, the adjoint layer's starting bra, words given at the call.
Each figure is the least of --repeat runs, every case's runs interleaved with the others' so that
the load falls on all of them alike; before timing, the complex64 values and gradients are checked
against the complex128 ones on the same amplitudes. Threads: one (OMP_NUM_THREADS=1) unless
--default-threads. Not a test.

    .venv/bin/python benchmarks/bench_pauli_kernels.py [--qubits 12 16] [--repeat 200] [--default-threads]
"""
import argparse
import os
import sys
import time

if "--default-threads" not in sys.argv[1:]:
    os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

from pytavlo import _core  # noqa: E402

ad, tv, CT = _core.tavlo.autograd, _core.tavlo, _core.Tensor


def pauli_words(n, terms, seed=0):
    """(letters, wires, coefficients, outputs) of `terms` - 1 random words and an identity word."""
    rng = np.random.default_rng(seed)
    words = {}
    while len(words) < terms - 1:
        k = int(rng.integers(1, min(n, 4) + 1))
        wires = sorted(int(w) for w in rng.choice(n, size=k, replace=False))
        words[tuple(("XYZ"[int(rng.integers(3))], w) for w in wires)] = float(rng.uniform(-1, 1))
    words[(("I", 0),)] = 0.25
    return ([[a for a, _ in w] for w in words], [[b for _, b in w] for w in words], list(words.values()),
            [0] * len(words))


def _state(n, dtype):
    rng = np.random.default_rng(1)
    psi = rng.standard_normal((1, 2 ** n)) + 1j * rng.standard_normal((1, 2 ** n))
    return (psi / np.linalg.norm(psi)).astype(dtype)


def cases(n, terms):
    """{(dtype name, kernel): function of no arguments}, after checking complex64 against complex128."""
    letters, wires, coeffs, outputs = words = pauli_words(n, terms)
    prepared = tv._pauli_sums(n, *words, 1)
    g = CT(np.ones((1, 1)), None, -1)
    psi = _state(n, np.complex64)
    out, checks = {}, {}
    for dtype in (np.complex64, np.complex128):
        name = np.dtype(dtype).name
        x = CT(psi.astype(dtype), None, -1)

        def forward(x=x):
            return ad.expval_pauli_sums(x, prepared)

        amplitudes = np.asarray(x)

        def leaf_of(amplitudes=amplitudes):
            leaf = CT(amplitudes, None, -1)
            leaf.requires_grad = True
            return leaf

        def forward_backward(leaf_of=leaf_of):
            leaf = leaf_of()
            ad.backward([ad.expval_pauli_sums(leaf, prepared)], [g], False, False, [])
            return leaf.grad

        def bra(x=x):
            return tv._pauli_weighted_sum(x, letters, wires, coeffs, outputs, g)

        out[(name, "forward")], out[(name, "backward")], out[(name, "bra")] = forward, forward_backward, bra
        out[(name, "leaf")] = leaf_of
        checks[name] = [np.asarray(forward()), np.asarray(forward_backward()), np.asarray(bra())]
    for got, want in zip(checks["complex64"], checks["complex128"], strict=True):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5 * np.abs(want).max())
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", nargs="+", type=int, default=[12, 16])
    ap.add_argument("--repeat", type=int, default=200)
    ap.add_argument("--default-threads", action="store_true")
    args = ap.parse_args()
    print(f"load: {os.getloadavg()[0]:.1f}; {len(os.sched_getaffinity(0))} cores; "
          f"{'default threads' if args.default_threads else 'one thread'}; level {tv._isa()}")
    print(f"{'case':<18}{'kernel':<10}{'complex64':>12}{'complex128':>12}{'ratio':>8}")
    for n in args.qubits:
        for terms in (15, 100):
            fns = cases(n, terms)
            best = dict.fromkeys(fns, float("inf"))
            for _ in range(max(5, args.repeat >> max(0, n - 12))):
                for key, fn in fns.items():
                    t0 = time.perf_counter()
                    fn()
                    best[key] = min(best[key], time.perf_counter() - t0)
            for kernel in ("forward", "backward", "bra"):
                t = {d: best[(d, kernel)] - (best[(d, "forward")] + best[(d, "leaf")] if kernel == "backward" else 0)
                     for d in ("complex64", "complex128")}
                print(f"{f'{n}q {terms} terms':<18}{kernel:<10}{t['complex64'] * 1e6:>10.1f}us"
                      f"{t['complex128'] * 1e6:>10.1f}us{t['complex64'] / t['complex128']:>8.2f}")


if __name__ == "__main__":
    main()
