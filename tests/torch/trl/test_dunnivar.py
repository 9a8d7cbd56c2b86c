import math
import warnings

import pytest
import torch

from pytavlo.torch.trl.dunnivar import dunnivar, grpo_advantage
from tests.torch.trl.models import Table, logit_for, logp, random_table


@pytest.mark.parametrize("rewards,G,scale,expected", [
    ([1, 0, 1, 0], 4, "group", [0.86588] * 1 + [-0.86588] + [0.86588] + [-0.86588]),
    ([1, 0, 1, 0], 4, "none", [0.5, -0.5, 0.5, -0.5]),
    ([1, 3, 2, 2], 2, "group", [-0.70706, 0.70706, 0.0, 0.0]),
    ([1, 3, 2, 2], 1, "none", [0.0, 0.0, 0.0, 0.0]),
])
def test_grpo_advantage(rewards, G, scale, expected):
    adv = grpo_advantage(torch.tensor(rewards, dtype=torch.float64), G, scale)
    torch.testing.assert_close(adv, torch.tensor(expected, dtype=torch.float64), rtol=0, atol=1e-5)


def test_grpo_advantage_pinned_edges():
    rewards = torch.tensor([1.0, 0.0, 1.0, 0.0])
    with pytest.warns(UserWarning, match="degrees of freedom"):  # one-element groups have no sample std
        assert torch.isnan(grpo_advantage(rewards, 1, "group")).all()
    with pytest.warns(UserWarning, match="unknown scale 'Group'"):
        odd = grpo_advantage(rewards, 4, "Group")
    torch.testing.assert_close(odd, grpo_advantage(rewards, 4, "none"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        grpo_advantage(rewards, 4, "none")


def _grpo_loop(policy, ref, ids, cmask, old, adv, beta, lo, hi):
    logits = policy(ids).detach()
    ref_logits = ref(ids).detach() if beta > 0 else None
    N, L = ids.shape
    T = old.shape[1]
    total = kl_total = 0.0
    for i in range(N):
        row = den = kl_row = 0.0
        for j in range(T):
            pos = L - T - 1 + j  # the logits that score label position pos + 1
            tok, m = int(ids[i, pos + 1]), float(cmask[i, pos + 1])
            lp = logp(logits[i, pos], tok)
            ratio = math.exp(lp - float(old[i, j]))
            a = float(adv[i, j]) if adv.dim() == 2 else float(adv[i])
            row += m * -min(ratio * a, min(max(ratio, 1 - lo), 1 + hi) * a)
            den += m
            if ref_logits is not None:
                d = logp(ref_logits[i, pos], tok) - lp
                kl_row += m * (math.exp(d) - d - 1)
        total += row / max(den, 1.0)
        kl_total += kl_row
    return total / N + (beta * kl_total / N if beta > 0 else 0.0)


@pytest.mark.parametrize("beta,eps,lo,hi,adv_2d", [(0.0, 0.2, None, None, False), (0.1, 0.2, None, 0.28, True),
                                                    (0.3, 0.1, 0.05, None, False)])
def test_grpo_loss_against_a_loop(beta, eps, lo, hi, adv_2d):
    g = torch.Generator().manual_seed(7)
    V, N, L, T = 6, 4, 8, 5
    policy, ref = random_table(V, 11), random_table(V, 12)
    ids = torch.randint(0, V, (N, L), generator=g)
    cmask = torch.cat([torch.zeros(N, L - T), (torch.rand(N, T, generator=g) > 0.25).float()], 1).double()
    old = -torch.rand(N, T, generator=g, dtype=torch.float64) * 2
    adv = torch.randn((N, T) if adv_2d else (N,), generator=g, dtype=torch.float64)
    loss = dunnivar(policy, ref, ids, cmask, old, adv, beta, eps, lo, hi)
    expected = _grpo_loop(policy, ref, ids, cmask, old, adv, beta, eps if lo is None else lo, eps if hi is None else hi)
    assert loss.dim() == 0 and loss.item() == pytest.approx(expected, rel=1e-10)
    loss.backward()
    assert policy.table.grad is not None and ref.table.grad is None


def _one_token():
    return Table([[0.0, 0.0, 0.0]] * 3), torch.tensor([[0, 1]]), torch.tensor([[0.0, 1.0]], dtype=torch.float64)


@pytest.mark.parametrize("advantage,ratio,kw,term", [
    (1.0, 1.5, {}, -1.2), (-1.0, 0.5, {}, 0.8), (0.4, 1.0, {}, -0.4),
    (1.0, 1.5, {"epsilon_high": 0.28}, -1.28), (-1.0, 0.5, {"epsilon_high": 0.28}, 0.8),
])
def test_grpo_clipped_term(advantage, ratio, kw, term):
    policy, ids, mask = _one_token()
    old = torch.full((1, 1), math.log(1 / 3) - math.log(ratio), dtype=torch.float64)
    loss = dunnivar(policy, None, ids, mask, old, torch.tensor([advantage], dtype=torch.float64), **kw)
    assert loss.item() == pytest.approx(term)


@pytest.mark.parametrize("second_row,expected", [([1.0, 0.0], 1.0), ([0.0, 0.0], 0.5)])
def test_grpo_rows_count_once(second_row, expected):
    """Every per-token loss is 1 (ratio 1, advantage -1): the mean over rows of the row averages."""
    policy = Table([[0.0, 0.0]] * 2)
    ids = torch.tensor([[0, 1, 0], [0, 1, 0]])
    mask = torch.tensor([[0.0, 1.0, 1.0], [0.0] + second_row], dtype=torch.float64)
    old = torch.full((2, 2), math.log(0.5), dtype=torch.float64)
    loss = dunnivar(policy, None, ids, mask, old, -torch.ones(2, dtype=torch.float64))
    assert loss.item() == pytest.approx(expected)


def test_grpo_kl_penalty_is_a_token_sum_and_needs_a_reference():
    policy = Table([[0.0, 0.0, 0.0, 0.0]] * 4)
    ref = Table([[0.0, logit_for(0.5, 3), 0.0, 0.0]] * 4)  # twice the policy's probability of token 1
    ids = torch.tensor([[0, 1, 1]])
    mask = torch.tensor([[0.0, 1.0, 1.0]], dtype=torch.float64)
    old = torch.full((1, 2), math.log(0.25), dtype=torch.float64)
    adv = torch.zeros(1, dtype=torch.float64)
    loss = dunnivar(policy, ref, ids, mask, old, adv, beta=0.1)
    assert loss.item() == pytest.approx(0.1 * 2 * (1 - math.log(2)))
    assert dunnivar(policy, ref, ids, mask, old, adv, beta=0.0).item() == 0.0
    assert dunnivar(policy, None, ids, mask, old, adv, beta=-1.0).item() == 0.0
    with pytest.raises(ValueError, match="ref_model is required when beta > 0"):
        dunnivar(policy, None, ids, mask, old, adv, beta=0.1)
    assert dunnivar(policy, policy, ids, mask, old, adv, beta=0.5).item() == 0.0


def test_grpo_advantages_take_no_gradient():
    """Advantages of rewards that carry a gradient (a differentiable reward): the surrogate's constants."""
    g = torch.Generator().manual_seed(3)
    V, N, L, T = 5, 4, 6, 3
    policy = random_table(V, 11)
    ids = torch.randint(0, V, (N, L), generator=g)
    cmask = torch.cat([torch.zeros(N, L - T), torch.ones(N, T)], 1).double()
    old = -torch.rand(N, T, generator=g, dtype=torch.float64) * 2
    rewards = torch.randn(N, generator=g, dtype=torch.float64).requires_grad_()
    dunnivar(policy, None, ids, cmask, old, grpo_advantage(rewards, 2)).backward()
    live = policy.table.grad.clone()
    policy.table.grad = None
    dunnivar(policy, None, ids, cmask, old, grpo_advantage(rewards.detach(), 2)).backward()
    assert rewards.grad is None
    torch.testing.assert_close(live, policy.table.grad, rtol=1e-12, atol=0)
