"""Indexing a small parameter against one gate: the QAOA angle forms `angles[:, [l]]` (a one-element list
on axis 1 of a [1, 6] Parameter), `angles[:, [1, 3, 3]]`, `angles[[0]]`, the slice `angles[:, l:l + 1]`
and `angles[:, [l]] * 2.0`, each as a forward alone and as a forward and backward, beside the general
road of advanced indexing (the planning in Python and the core's adv_indexing gather, which list keys
took before) and one `rx` gate on a 4-qubit machine at batch 1 (forward; forward and backward). The
best of several batches (microseconds a call) and the ratios to the gate are printed with the load,
the last one without the backward's fixed cost (a sum and a backward of the parameter alone, the row
"p (no index)"); the goal is at most a fifth of the gate for every indexing form. One thread.

    .venv/bin/python benchmarks/bench_index.py [--repeat N] [--calls N]
"""
import argparse
import os
import timeit

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

from pytavlo.native.autograd import _shape_ops  # noqa: E402
from pytavlo.nn import Parameter  # noqa: E402
from pytavlo.qnn.vqc import Corvane, rx  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402


def load():
    return "load average %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),))


def best_us(fn, repeat, calls):
    fn()
    return min(timeit.repeat(fn, repeat=repeat, number=calls)) / calls * 1e6


def general(p, key):
    # the road a list key took before: planning in Python, then the core's adv_indexing gather
    if type(key) is list:
        return _shape_ops._getitem_with_qtensor_as_index(p, QTensor(np.array(key), dtype=_shape_ops.kint32))
    return _shape_ops._getitem_with_qtensor_in_index(p, key)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--calls", type=int, default=500)
    args = ap.parse_args()
    p = Parameter([1, 6])
    qm = Corvane(4)
    angle = QTensor([0.3], requires_grad=True)

    def gate():
        qm.reset_states(1)
        rx(qm, 0, angle)
        return qm.states

    def gate_bw():
        angle.grad = None
        gate().abs().sum().backward()

    keys = {
        "p[:, [2]]": (slice(None), [2]),
        "p[:, [1, 3, 3]]": (slice(None), [1, 3, 3]),
        "p[[0]]": [0],
    }
    rows = []
    for name, key in keys.items():
        assert np.array_equal(p[key].to_numpy(), general(p, key).to_numpy()), name
        rows.append((name, lambda k=key: p[k], lambda k=key: general(p, k)))
    rows.append(("p[:, 2:3]", lambda: p[:, 2:3], None))
    rows.append(("p (no index)", lambda: p, None))
    rows.append(("p[:, [2]] * 2.0", lambda: p[:, [2]] * 2.0, lambda: general(p, (slice(None), [2])) * 2.0))

    def with_backward(fn):
        def run():
            p.grad = None
            fn().sum().backward()

        return run

    print(load())
    g_fw = best_us(gate, args.repeat, args.calls)
    g_bw = best_us(gate_bw, args.repeat, args.calls)
    # the backward's own cost: a sum and a backward of the parameter alone, taken off each form's
    base = best_us(with_backward(lambda: p), args.repeat, args.calls)
    print("%-18s %10s %10s %12s %12s %9s %9s %13s" % ("form", "fw us", "fw+bw us", "general fw", "general f+b",
                                                       "fw/gate", "f+b/gate", "(f+b-p)/gate"))
    print("%-18s %10.2f %10.2f %12s %12s %9s %9s %13s" % ("rx gate (4q, b=1)", g_fw, g_bw, "", "", "1", "1", ""))
    for name, fast, old in rows:
        fw = best_us(fast, args.repeat, args.calls)
        bw = best_us(with_backward(fast), args.repeat, args.calls)
        ofw = "%.2f" % best_us(old, args.repeat, args.calls // 5) if old else "-"
        obw = "%.2f" % best_us(with_backward(old), args.repeat, args.calls // 5) if old else "-"
        print("%-18s %10.2f %10.2f %12s %12s %9.3f %9.3f %13.3f" % (name, fw, bw, ofw, obw, fw / g_fw, bw / g_bw,
                                                                    (bw - base) / g_bw))
    print(load())


if __name__ == "__main__":
    main()
