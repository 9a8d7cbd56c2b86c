"""A child forked from a program on the torch backend after torch ran parallel operations runs its
torch operations (on one thread) instead of waiting forever for the parent's threads.

Each case runs in a child process under a timeout, so that a child that hangs fails the case."""
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_OMP = ("OMP_NUM_THREADS", "OMP_DYNAMIC", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_THREAD_LIMIT")


def work(_=None):
    """Package tensors on the torch backend, large enough for torch's parallel kernels: the values
    of an elementwise product, a sum and a matrix product, and torch's thread count."""
    import numpy as np
    import torch

    from pytavlo.tensor import QTensor

    x = QTensor(torch.linspace(-1.0, 1.0, 1 << 22, dtype=torch.float64))
    m = QTensor(torch.linspace(0.0, 1.0, 512 * 512, dtype=torch.float64).reshape(512, 512))
    return {"sum": float((x * x).sum().item()), "mm": float(np.sum((m @ m).to_numpy())),
            "threads": torch.get_num_threads()}


def _case():
    import multiprocessing

    from pytavlo.backends import set_backend

    set_backend("torch")
    parent = work()
    with multiprocessing.get_context("fork").Pool(2) as pool:
        children = pool.map(work, range(2), chunksize=1)
    print("FORK " + json.dumps({"parent": parent, "children": children, "after": work()["threads"]}))


@pytest.mark.parametrize("variables", [{}, {"OMP_NUM_THREADS": "2"}], ids=["default", "OMP_NUM_THREADS=2"])
def test_a_fork_pool_of_a_torch_backend_program_runs_its_torch_operations(variables):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two cores: with one torch starts no threads")
    env = {k: v for k, v in os.environ.items() if k not in _OMP}
    env.update(variables, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    code = "from tests.torch.test_fork_on_torch import _case; _case()"
    try:
        out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True,
                             timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("a forked child hung at its first parallel torch operation")
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(next(ln for ln in out.stdout.splitlines() if ln.startswith("FORK "))[5:])
    parent, children = got["parent"], got["children"]
    assert parent["threads"] > 1  # the parent ran torch's threads before it forked
    assert got["after"] == parent["threads"]  # the handler changes the children alone
    assert len(children) == 2 and all(c["threads"] == 1 for c in children), children
    for c in children:  # one thread adds in another order than the parent's team: close, not the same bits
        assert c["sum"] == pytest.approx(parent["sum"], rel=1e-12)
        assert c["mm"] == pytest.approx(parent["mm"], rel=1e-12)
