import math

import pytest
import torch

from pytavlo.torch.trl.castelby import castelby, gae_advantage
from tests.torch.trl.models import Table, logit_for, logp, random_table


def _gae_loop(rewards, values, gamma, lam):
    B, T = len(rewards), len(rewards[0])
    adv = [[0.0] * T for _ in range(B)]
    for b in range(B):
        last = 0.0
        for t in reversed(range(T)):
            nxt = values[b][t + 1] if t < T - 1 else 0.0
            last = rewards[b][t] + gamma * nxt - values[b][t] + gamma * lam * last
            adv[b][t] = last
    return adv


def test_gae_worked_example():
    adv, ret = gae_advantage(torch.tensor([[0.0, 0.0, 1.0]]), torch.tensor([[0.5, 0.5, 0.5]]))
    torch.testing.assert_close(adv, torch.tensor([[0.45125, 0.475, 0.5]]))
    torch.testing.assert_close(ret, torch.tensor([[0.95125, 0.975, 1.0]]))


@pytest.mark.parametrize("gamma,lam", [(1.0, 0.95), (0.9, 0.8), (1.0, 1.0), (0.7, 0.0)])
@pytest.mark.parametrize("T", [1, 5])
def test_gae_against_a_loop(gamma, lam, T):
    g = torch.Generator().manual_seed(T)
    r, v = torch.randn(3, T, generator=g, dtype=torch.float64), torch.randn(3, T, generator=g, dtype=torch.float64)
    adv, ret = gae_advantage(r, v, gamma, lam)
    torch.testing.assert_close(adv, torch.tensor(_gae_loop(r.tolist(), v.tolist(), gamma, lam), dtype=torch.float64))
    torch.testing.assert_close(ret, adv + v)
    if lam == 0.0:  # the one-step deltas
        nxt = torch.cat([v[:, 1:], torch.zeros(3, 1, dtype=v.dtype)], 1)
        torch.testing.assert_close(adv, r + gamma * nxt - v)
    if T == 1:
        torch.testing.assert_close(ret, r)


def _ppo_loop(policy, value, ref, ids, c, mask, old_lp, old_v, adv, ret, clip, clip_v, vf_coef, temp):
    logits, values, ref_logits = policy(ids).detach(), value(ids).detach(), ref(ids).detach()
    B, L = ids.shape
    pg = vf = kl = 0.0
    n = max(float(mask.sum()), 1.0)
    for b in range(B):
        for j in range(L - c):
            m = float(mask[b, j])
            tok, pos = int(ids[b, c + j]), c - 1 + j
            new = logp(logits[b, pos] / temp, tok)
            ratio = math.exp(new - float(old_lp[b, j]))
            a = float(adv[b, j])
            pg += m * max(-a * ratio, -a * min(max(ratio, 1 - clip), 1 + clip))
            v, ov, rt = float(values[b, pos]), float(old_v[b, j]), float(ret[b, j])
            clipped = ov + min(max(v - ov, -clip_v), clip_v)
            vf += m * 0.5 * max((v - rt) ** 2, (clipped - rt) ** 2)
            d = logp(ref_logits[b, pos], tok) - new
            kl += m * (math.exp(d) - d - 1)
    return pg / n + vf_coef * vf / n + kl / n


@pytest.mark.parametrize("temp,clip,vf_coef", [(1.0, 0.2, 1.0), (2.0, 0.1, 0.5)])
def test_ppo_loss_against_a_loop(temp, clip, vf_coef):
    g = torch.Generator().manual_seed(3)
    V, B, L, c = 5, 3, 7, 3
    policy, ref = random_table(V, 1), random_table(V, 2)
    value_table = random_table(V, 4, cols=1)
    value = lambda ids: value_table(ids).squeeze(-1)  # noqa: E731
    ids = torch.randint(0, V, (B, L), generator=g)
    shape = (B, L - c)
    mask = (torch.rand(shape, generator=g) > 0.3).double()
    old_lp = -torch.rand(shape, generator=g, dtype=torch.float64) * 2
    old_v, ret = torch.randn(shape, generator=g, dtype=torch.float64), torch.randn(shape, generator=g,
                                                                                     dtype=torch.float64)
    adv = torch.randn(shape, generator=g, dtype=torch.float64)
    loss = castelby(policy, value, ref, ids, c, mask, old_lp, old_v, adv, ret, clip, 0.2, vf_coef, temp)
    expected = _ppo_loop(policy, value, ref, ids, c, mask, old_lp, old_v, adv, ret, clip, 0.2, vf_coef, temp)
    assert loss.dim() == 0 and loss.item() == pytest.approx(expected, rel=1e-10)
    loss.backward()
    assert policy.table.grad is not None and value_table.table.grad is not None and ref.table.grad is None


def _one_token(policy_logits, ref_logits=None, values=0.0):
    """A batch of one row [0, 1] with context 1: one response token (1) scored by row 0 of the tables."""
    policy = Table([policy_logits, policy_logits])
    ref = policy if ref_logits is None else Table([ref_logits, ref_logits])
    value = lambda ids: torch.full(ids.shape, values, dtype=torch.float64)  # noqa: E731
    return policy, ref, value, torch.tensor([[0, 1]])


@pytest.mark.parametrize("advantage,ratio,term", [(1.0, 1.5, -1.2), (-1.0, 0.5, 0.8), (0.7, 1.0, -0.7),
                                                  (-1.0, 1.5, 1.5)])
def test_ppo_clipped_policy_term(advantage, ratio, term):
    policy, ref, value, ids = _one_token([0.0, 0.0, 0.0])
    new = math.log(1 / 3)
    one = torch.ones(1, 1, dtype=torch.float64)
    zero = torch.zeros(1, 1, dtype=torch.float64)
    loss = castelby(policy, value, ref, ids, 1, one, one * (new - math.log(ratio)), zero, one * advantage, zero)
    assert loss.item() == pytest.approx(term)


def test_ppo_value_term_and_empty_mask():
    policy, ref, value, ids = _one_token([0.0, 0.0], values=1.0)
    one, zero = torch.ones(1, 1, dtype=torch.float64), torch.zeros(1, 1, dtype=torch.float64)
    lp = one * math.log(0.5)
    assert castelby(policy, value, ref, ids, 1, one, lp, zero, zero, zero).item() == pytest.approx(0.5)
    assert castelby(policy, value, ref, ids, 1, zero, lp, zero, one, zero).item() == 0.0


@pytest.mark.parametrize("ref_p,kl", [(0.25, 0.0), (0.5, 1 - math.log(2)), (0.125, math.log(2) - 0.5)])
def test_ppo_kl_term(ref_p, kl):
    """Policy probability 1/4 of the token; the reference's is 1/4, twice or half of it."""
    a = logit_for(ref_p, 3)
    policy, ref, value, ids = _one_token([0.0, 0.0, 0.0, 0.0], [0.0, a, 0.0, 0.0])
    one, zero = torch.ones(1, 1, dtype=torch.float64), torch.zeros(1, 1, dtype=torch.float64)
    loss = castelby(policy, value, ref, ids, 1, one, one * math.log(0.25), zero, zero, zero)
    assert loss.item() == pytest.approx(kl, abs=1e-12)


@pytest.mark.parametrize("name,shape", [("advantages", (4,)), ("returns", (4,)), ("old_logprobs", (4,)),
                                        ("old_values", (4,)), ("response_mask", (4,)), ("advantages", (4, 4, 1)),
                                        ("advantages", (4, 5))])
def test_ppo_refuses_per_token_inputs_off_the_response_window(name, shape):
    """B = L - context_length = 4: a per-row vector (B,) would broadcast along the tokens, one value
    per position, and give a number; a (B, 1) column broadcasts over the tokens of its row."""
    g = torch.Generator().manual_seed(5)
    V, B, L, c = 5, 4, 6, 2
    policy, ref, value_table = random_table(V, 1), random_table(V, 2), random_table(V, 4, cols=1)
    value = lambda ids: value_table(ids).squeeze(-1)  # noqa: E731
    ids = torch.randint(0, V, (B, L), generator=g)
    args = dict(response_mask=torch.ones(B, L - c, dtype=torch.float64),
                old_logprobs=-torch.rand(B, L - c, generator=g, dtype=torch.float64),
                old_values=torch.randn(B, L - c, generator=g, dtype=torch.float64),
                advantages=torch.randn(B, 1, generator=g, dtype=torch.float64),
                returns=torch.randn(B, L - c, generator=g, dtype=torch.float64))
    column = castelby(policy, value, ref, ids, c, **args)
    full = castelby(policy, value, ref, ids, c, **dict(args, advantages=args["advantages"].expand(B, L - c)))
    assert column.item() == pytest.approx(full.item(), rel=1e-12)
    args[name] = torch.ones(shape, dtype=torch.float64)
    with pytest.raises(ValueError, match=name + r" of shape \[" + ", ".join(map(str, shape))):
        castelby(policy, value, ref, ids, c, **args)


def test_ppo_rollout_quantities_take_no_gradient():
    """Advantages and returns from `gae_advantage` over the value model's live predictions: the value
    model's gradient is that of the loss with the rollout as constants (it also got the policy term's
    gradient through the advantages, 0.91 for 0.63)."""
    g = torch.Generator().manual_seed(0)
    V, B, L, c = 6, 3, 6, 2
    policy, ref, value_table = random_table(V, 1), random_table(V, 2), random_table(V, 3, cols=1)
    value = lambda ids: value_table(ids).squeeze(-1)  # noqa: E731
    ids = torch.randint(0, V, (B, L), generator=g)
    mask = torch.ones(B, L - c, dtype=torch.float64)
    old_lp = -torch.rand(B, L - c, generator=g, dtype=torch.float64) - 1
    rewards = torch.randn(B, L - c, generator=g, dtype=torch.float64)
    grads = []
    for live in (False, True):
        value_table.table.grad = policy.table.grad = None
        v = value(ids)[:, c - 1:-1]
        v = v if live else v.detach()
        castelby(policy, value, ref, ids, c, mask, old_lp, v, *gae_advantage(rewards, v)).backward()
        grads.append((value_table.table.grad.clone(), policy.table.grad.clone()))
    torch.testing.assert_close(grads[1], grads[0], rtol=1e-12, atol=0)
