"""A torch model that holds the package's circuit modules runs under `torch.compile` with the numbers
and gradients of eager mode: the package's own calls break the compiled graph and run eagerly."""
import copy
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

MODEL = textwrap.dedent("""
    import torch

    from pytavlo.qnn.vqc import CNOT, RY, RZ, Corvane, Orvalith, ry
    from pytavlo.torch import unary_operators_preprocess as as_torch


    class Hybrid(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.encode = torch.nn.Linear(2, 2)
            self.qm = Corvane(2)
            self.rotations = torch.nn.ModuleList(
                [RY(has_params=True, trainable=True, wires=q) for q in range(2)]
                + [RZ(has_params=True, trainable=True, wires=q) for q in range(2)])
            self.entangle = CNOT(wires=[0, 1])
            self.measure = torch.nn.ModuleList([Orvalith(obs={"Z0": 1.0, "X1": 0.5}), Orvalith(obs={"Y0 Z1": 1.0})])
            self.drop = torch.nn.Dropout(0.3)
            self.head = torch.nn.Linear(2, 2)

        def forward(self, x):
            angles = torch.pi * torch.tanh(self.encode(x))
            self.qm.reset_states(x.shape[0])
            for q in range(2):
                ry(q_machine=self.qm, wires=q, params=angles[:, q])
            for gate in self.rotations:
                gate(q_machine=self.qm)
            self.entangle(q_machine=self.qm)
            z = torch.cat([as_torch(m(q_machine=self.qm)) for m in self.measure], dim=1)
            return self.head(self.drop(z))
""")


def _model_class():
    namespace = {}
    exec(compile(MODEL, "<hybrid model>", "exec"), namespace)
    return namespace["Hybrid"]


def test_training_with_validation_passes_matches_eager(torch_backend):
    # batches of 8 with a last one of 7, and validation passes of other sizes in eval mode, with and
    # without gradients, between the epochs: every loss, output and parameter as in eager mode
    import torch

    torch.manual_seed(0)
    eager = _model_class()()
    twin = copy.deepcopy(eager)
    compiled = torch.compile(twin, backend="aot_eager")
    rng = np.random.default_rng(0)
    x = torch.tensor(rng.normal(size=(23, 2)), dtype=torch.float32)
    y = torch.tensor(rng.integers(0, 2, 23))
    loss_fn = torch.nn.CrossEntropyLoss()
    runs = [(eager, eager, torch.optim.Adam(eager.parameters(), lr=0.05)),
            (twin, compiled, torch.optim.Adam(twin.parameters(), lr=0.05))]
    try:
        for epoch in range(2):
            for start in range(0, 23, 8):
                losses = []
                for module, call, opt in runs:
                    module.train()
                    torch.manual_seed(10 * epoch + start)  # the same dropout masks on both
                    opt.zero_grad()
                    loss = loss_fn(call(x[start:start + 8]), y[start:start + 8])
                    loss.backward()
                    opt.step()
                    losses.append(loss.item())
                assert losses[0] == losses[1]
            for module, _, _ in runs:
                module.eval()
            with torch.no_grad():
                torch.testing.assert_close(compiled(x[:5]), eager(x[:5]), rtol=0, atol=0)
            out, want = compiled(x[:3]), eager(x[:3])
            torch.testing.assert_close(out, want, rtol=0, atol=0)
            grads = torch.autograd.grad(out.sum(), list(twin.parameters()))
            for got, expected in zip(grads, torch.autograd.grad(want.sum(), list(eager.parameters())), strict=True):
                torch.testing.assert_close(got, expected, rtol=0, atol=0)
        for got, expected in zip(twin.parameters(), eager.parameters(), strict=True):
            torch.testing.assert_close(got, expected, rtol=0, atol=0)
    finally:
        torch._dynamo.reset()


CHILD = MODEL + textwrap.dedent("""
    torch.manual_seed(1)
    model = Hybrid().eval()
    x = torch.randn(4, 2)
    want = model(x)
    want_grads = torch.autograd.grad(want.sum(), list(model.parameters()))
    got = torch.compile(model, backend="aot_eager")(x)
    got_grads = torch.autograd.grad(got.sum(), list(model.parameters()))
    torch.testing.assert_close(got, want, rtol=0, atol=0)
    for a, b in zip(got_grads, want_grads, strict=True):
        torch.testing.assert_close(a, b, rtol=0, atol=0)
    print("same")
""")

FIRST = {
    # the compiler's rules are loaded by torch.compile, after set_backend, which must not load them
    "backend first": ("from pytavlo.backends import set_backend\nset_backend('torch')\nimport sys\n"
                      "assert 'torch._dynamo' not in sys.modules, 'selecting the backend loaded the compiler'\n"),
    "compiler first": "import torch._dynamo\nfrom pytavlo.backends import set_backend\nset_backend('torch')\n",
}


@pytest.mark.parametrize("first", list(FIRST))
def test_compiled_in_a_new_process(first):
    # the package's directories reach the compiler's rules whether they were loaded before or after
    # the backend was selected
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "-c", FIRST[first] + CHILD], capture_output=True, text=True, env=env,
                         timeout=600, cwd=ROOT)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "same"
