"""PPO fine-tuning: GAE advantages and the combined clipped PPO loss."""

from pytavlo.torch.trl._common import per_token_kl, token_logps
from pytavlo._extras import needs_extra

with needs_extra:
    import torch
    import torch.nn.functional as F  # noqa: F401

__all__ = ["castelby", "gae_advantage"]


def gae_advantage(rewards, values, gamma=1.0, lam=0.95):
    """Compute GAE advantages and returns.

    :param rewards: (B, T) per-token rewards
    :param values: (B, T) per-token value predictions
    :param gamma: discount factor, 1.0 (no discounting) by default
    :param lam: the GAE lambda, 0.95 by default
    :return: advantages: (B, T); returns: (B, T) = advantages + values
    """
    T = rewards.size(1)
    advantages_reversed = []
    last_gae = 0.0
    for t in reversed(range(T)):
        next_value = values[:, t + 1] if t < T - 1 else 0.0
        delta = rewards[:, t] + gamma * next_value - values[:, t]
        last_gae = delta + (gamma * lam) * last_gae
        advantages_reversed.append(last_gae)
    advantages = torch.stack(advantages_reversed[::-1], dim=1)
    return advantages, advantages + values


def _masked_mean(x, mask):
    return (x * mask).sum() / mask.sum().clamp(min=1.0)


def _check_per_token(response_shape, **tensors):
    """Each per-token input is 2-D and broadcasts to the response window [B, L - context_length]: a
    1-D tensor would broadcast along the token axis, one value per position instead of per row."""
    for name, t in tensors.items():
        if t.dim() != 2 or any(n not in (1, m) for n, m in zip(t.shape, response_shape, strict=True)):
            raise ValueError(f"castelby: {name} of shape {list(t.shape)} does not match the response window "
                             f"{list(response_shape)} (batch, L - context_length)")


def castelby(policy_model, value_model, ref_model, query_responses, context_length, response_mask, old_logprobs,
             old_values, advantages, returns, cliprange=0.2, cliprange_value=0.2, vf_coef=1.0, temperature=1.0):
    """Compute combined PPO policy + value loss.

    :param policy_model: module, query_responses (B, L) -> logits (B, L, V)
    :param value_model: module, query_responses (B, L) -> values (B, L)
    :param ref_model: module, query_responses (B, L) -> logits (B, L, V), run without gradients
    :param query_responses: (B, L) token ids, prompt followed by response
    :param context_length: the prompt length
    :param response_mask: (B, L - context_length), 1 for a valid response token, 0 for a pad
    :param old_logprobs: (B, L - context_length) log-probabilities when the responses were generated
    :param old_values: (B, L - context_length) values of that pass
    :param advantages: (B, L - context_length), from `gae_advantage`
    :param returns: (B, L - context_length), from `gae_advantage`
    :param cliprange: policy clip range, the ratio is clamped to [1 - cliprange, 1 + cliprange]
    :param cliprange_value: clip range of the change of the value prediction
    :param vf_coef: weight of the value loss
    :param temperature: divisor of the policy logits
    :return: scalar loss (pg_loss + vf_coef * vf_loss + kl_loss)
    :raises ValueError: a per-token input (mask, old log-probabilities and values, advantages, returns)
        that is not 2-D or does not broadcast to (B, L - context_length)

    The rollout's quantities (old log-probabilities and values, advantages, returns) are constants of
    the loss: no gradient flows into them, also when they were computed from a model with gradients.
    """
    response_shape = torch.Size([query_responses.shape[0], query_responses.shape[1] - context_length])
    _check_per_token(response_shape, response_mask=response_mask, old_logprobs=old_logprobs, old_values=old_values,
                     advantages=advantages, returns=returns)
    # targets of the loss, whatever graph made them (e.g. advantages of live value predictions)
    old_values, advantages, returns = old_values.detach(), advantages.detach(), returns.detach()
    logits = policy_model(query_responses)
    response_logits = logits[:, context_length - 1:-1, :] / temperature
    response_ids = query_responses[:, context_length:]
    new_logprobs = token_logps(response_logits, response_ids)

    ratio = torch.exp(new_logprobs - old_logprobs.detach())
    pg_loss1 = -advantages * ratio
    pg_loss2 = -advantages * torch.clamp(ratio, 1.0 - cliprange, 1.0 + cliprange)
    pg_loss = _masked_mean(torch.max(pg_loss1, pg_loss2), response_mask)

    values = value_model(query_responses)
    response_values = values[:, context_length - 1:-1]
    vpredclipped = old_values + torch.clamp(response_values - old_values, -cliprange_value, cliprange_value)
    vf_loss1 = (response_values - returns).pow(2)
    vf_loss2 = (vpredclipped - returns).pow(2)
    vf_loss = _masked_mean(0.5 * torch.max(vf_loss1, vf_loss2), response_mask)

    with torch.no_grad():
        ref_logits = ref_model(query_responses)
        ref_logprobs = token_logps(ref_logits[:, context_length - 1:-1, :], response_ids)
    kl_loss = _masked_mean(per_token_kl(ref_logprobs, new_logprobs), response_mask)
    return (pg_loss + vf_coef * vf_loss) + kl_loss
