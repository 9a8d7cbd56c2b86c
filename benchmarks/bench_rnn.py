"""RNN and GRU (2 layers, bidirectional, sequence 50, batch 32, input 32, hidden 64), forward and
backward, pytavlo next to torch on the same number of threads, with the same parameters: the outputs
and the gradients of the timed loss are compared first. Prints best-of-N times and ratios.

    python benchmarks/bench_rnn.py [--threads N] [--repeat N]
"""
import argparse
import os
import time


def _best(fns, repeat):
    """Best time of each function, their runs interleaved so that both see the same machine load."""
    for fn in fns:
        fn()  # warm-up
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def _torch_piece(ref, name, hidden):
    """The torch tensor and the rows of it that hold our parameter `name` (e.g. weight_iz_l1_reverse)."""
    base, rest = name.split("_l", 1)
    layer = rest.replace("_reverse", "")
    suffix = "_reverse" if rest.endswith("_reverse") else ""
    kind, gate = base.split("_")
    side = "ih" if gate[0] == "i" else "hh"
    g = "rzn".index(gate[1]) if gate[1] in "rzn" else 0
    return getattr(ref, f"{kind}_{side}_l{layer}{suffix}"), slice(g * hidden, (g + 1) * hidden), kind == "weight"


def _agree(ours, ref, xq, xt, hidden):
    """Gives torch our parameters, then checks that the outputs and the gradients of the timed loss agree."""
    import numpy as np
    import torch

    pieces = [_torch_piece(ref, n, hidden) for n in ours._flat_weights_names]
    with torch.no_grad():
        for p, (src, sl, is_w) in zip(ours._flat_weights, pieces, strict=True):
            v = p.to_numpy()
            src[sl] = torch.from_numpy(np.ascontiguousarray(v.T if is_w else v))
    out, hn = ours(xq)
    (out.sum() + hn.sum()).backward()
    out_t, hn_t = ref(xt)
    (out_t.sum() + hn_t.sum()).backward()
    pairs = [(out.to_numpy(), out_t.detach().numpy()), (hn.to_numpy(), hn_t.detach().numpy())]
    for p, (src, sl, is_w) in zip(ours._flat_weights, pieces, strict=True):
        g = src.grad.numpy()[sl]
        pairs.append((p.grad.to_numpy(), g.T if is_w else g))
        p.zero_grad()
    ref.zero_grad()
    worst = max(float(np.max(np.abs(a - b)) / (np.max(np.abs(b)) + 1e-30)) for a, b in pairs)
    if worst > 1e-4:
        raise SystemExit(f"pytavlo and torch disagree: largest relative difference {worst:.2e}")
    return worst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=11)
    args = ap.parse_args()
    # the count torch is given below, whatever the environment says
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)

    import numpy as np
    import torch

    from pytavlo.nn.gru import GRU
    from pytavlo.nn.rnn import RNN
    from pytavlo.tensor import QTensor

    torch.set_num_threads(args.threads)
    T, B, F, H, L = 50, 32, 32, 64, 2
    x_np = np.random.default_rng(0).standard_normal((B, T, F)).astype(np.float32)

    print(f"threads={args.threads}  seq={T} batch={B} input={F} hidden={H} layers={L} bidirectional")
    print(f"{'case':<24}{'pytavlo ms':>12}{'torch ms':>12}{'ratio':>8}")
    for name, ours_cls, torch_cls in (("RNN", RNN, torch.nn.RNN), ("GRU", GRU, torch.nn.GRU)):
        ours = ours_cls(F, H, L, bidirectional=True)
        ref = torch_cls(F, H, L, batch_first=True, bidirectional=True)
        params = ours.parameters()
        xq = QTensor(x_np)
        xt = torch.tensor(x_np)
        worst = _agree(ours, ref, xq, xt, H)

        def run_ours(ours=ours, xq=xq, params=params):
            out, hn = ours(xq)
            loss = out.sum() + hn.sum()
            loss.backward()
            for p in params:
                p.zero_grad()

        def run_torch(ref=ref, xt=xt):
            out, hn = ref(xt)
            loss = out.sum() + hn.sum()
            loss.backward()
            ref.zero_grad()

        a, b = _best([run_ours, run_torch], args.repeat)
        print(f"{name + ' fwd+bwd':<24}{a * 1e3:>12.2f}{b * 1e3:>12.2f}{a / b:>8.2f}   (agree to {worst:.1e})")


if __name__ == "__main__":
    main()
