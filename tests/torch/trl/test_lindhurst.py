import math

import pytest
import torch
import torch.nn.functional as F

from pytavlo.torch.trl.lindhurst import lindhurst
from tests.torch.trl.models import Table, logit_for, logp, random_table


def _dpo_loop(policy, ref, c_ids, r_ids, c_mask, r_mask, beta):
    def logps(model, ids, mask):
        logits = model(ids).detach()
        out = []
        for b in range(ids.shape[0]):
            s = 0.0
            for p in range(ids.shape[1] - 1):
                if float(mask[b, p + 1]) != 0:
                    s += logp(logits[b, p], int(ids[b, p + 1]))
            out.append(s)
        return out

    pc, pr, rc, rr = (logps(policy, c_ids, c_mask), logps(policy, r_ids, r_mask), logps(ref, c_ids, c_mask),
                      logps(ref, r_ids, r_mask))
    deltas = [(a - c) - (b - d) for a, b, c, d in zip(pc, pr, rc, rr, strict=False)]
    return sum(math.log1p(math.exp(-beta * d)) for d in deltas) / len(deltas)


@pytest.mark.parametrize("beta", [0.1, 0.7])
def test_dpo_against_a_loop(beta):
    g = torch.Generator().manual_seed(9)
    V, B = 5, 3
    policy, ref = random_table(V, 21), random_table(V, 22)
    c_ids, r_ids = torch.randint(0, V, (B, 5), generator=g), torch.randint(0, V, (B, 9), generator=g)
    c_mask = torch.tensor([[0, 0, 1, 1, 1], [0, 1, 1, 1, 0], [0, 0, 0, 2, 1]])
    r_mask = (torch.rand(B, 9, generator=g) > 0.4).long()
    loss = lindhurst(policy, ref, c_ids, r_ids, c_mask, r_mask, beta)
    assert loss.dim() == 0
    assert loss.item() == pytest.approx(_dpo_loop(policy, ref, c_ids, r_ids, c_mask, r_mask, beta), rel=1e-10)
    loss.backward()
    assert policy.table.grad is not None and ref.table.grad is None


def test_dpo_pinned_values():
    ids = torch.tensor([[0, 1], [2, 1]])
    mask = torch.tensor([[0, 1], [0, 1]])
    policy = Table(torch.zeros(3, 3))
    assert lindhurst(policy, policy, ids, ids, mask, mask).item() == pytest.approx(math.log(2))
    # the reference gives token 1 after token 0 a log-probability lower by 2: delta 2 for that pair
    ref = Table([[0.0, logit_for(math.exp(-2) / 3, 2), 0.0], [0.0] * 3, [0.0] * 3])
    loss = lindhurst(policy, ref, ids[:1], ids[1:], mask[:1], mask[1:])
    assert loss.item() == pytest.approx(0.598139, abs=1e-6)
    assert loss.item() == pytest.approx(-F.logsigmoid(torch.tensor(0.2, dtype=torch.float64)).item())


def test_dpo_masks_and_empty_batch():
    policy = Table([[0.0, float("-inf"), 0.0]] * 3)  # token 1 is impossible everywhere
    ref = Table(torch.zeros(3, 3))
    ids = torch.tensor([[0, 1, 2]])
    masked = torch.tensor([[0, 0, 1]])  # the impossible token is masked out
    loss = lindhurst(policy, ref, ids, ids[:, [0, 2, 2]], masked, torch.tensor([[0, 0, 0]]))
    assert math.isfinite(loss.item())
    empty = lindhurst(policy, ref, torch.zeros(0, 3, dtype=torch.long), torch.zeros(0, 4, dtype=torch.long),
                      torch.zeros(0, 3), torch.zeros(0, 4))
    assert empty.dim() == 0 and empty.item() == 0.0 and empty.dtype == torch.float64
