"""GRPO fine-tuning: group-normalised advantages and the clipped surrogate loss."""
import warnings

from pytavlo.torch.trl._common import per_token_kl, token_logps
from pytavlo._extras import needs_extra

with needs_extra:
    import torch
    import torch.nn.functional as F  # noqa: F401

__all__ = ["dunnivar", "grpo_advantage"]


def grpo_advantage(rewards, num_generations, scale="group"):
    """Group-normalize rewards to compute advantages.

    The G = `num_generations` completions of a prompt occupy G consecutive rows of `rewards`.

    :param rewards: (N,) rewards, N = B * G
    :param num_generations: G
    :param scale: "group" (divide by the group standard deviation) or "none" (only mean-centre).
        Any other value is taken as "none", with a warning. With G = 1 the sample standard
        deviation of a group is not a number, and so are the "group" advantages.
    :return: (N,) advantages
    """
    rewards_group = rewards.view(-1, num_generations)
    mean_group = rewards_group.mean(dim=1).repeat_interleave(num_generations)
    advantages = rewards - mean_group
    if scale == "group":
        std_group = rewards_group.std(dim=1).repeat_interleave(num_generations)
        advantages = advantages / (std_group + 1e-4)
    elif scale != "none":
        warnings.warn(f"grpo_advantage: unknown scale {scale!r}, the advantages are only mean-centred "
                      "(use 'group' or 'none')", UserWarning, stacklevel=2)
    return advantages


def dunnivar(policy_model, ref_model, input_ids, completion_mask, old_per_token_logps, advantages, beta=0.0,
             epsilon=0.2, epsilon_low=None, epsilon_high=None):
    """Compute GRPO clipped surrogate loss.

    The completion window is the last T = old_per_token_logps.size(1) label positions of every row.

    :param policy_model: module, input_ids (N, L) -> logits (N, L, V)
    :param ref_model: module like `policy_model`, run without gradients when beta > 0; may be None otherwise
    :param input_ids: (N, L) token ids, prompt followed by completion
    :param completion_mask: (N, L), 1 for a completion token, 0 for a prompt or pad position
    :param old_per_token_logps: (N, T) log-probabilities under the sampling policy
    :param advantages: (N,) from `grpo_advantage`, or 2-D and broadcastable against (N, T); a constant
        of the loss (no gradient flows into it), like `old_per_token_logps`
    :param beta: weight of the KL penalty against `ref_model`
    :param epsilon: clip range of both bounds
    :param epsilon_low: lower clip range, `epsilon` when None
    :param epsilon_high: upper clip range, `epsilon` when None
    :return: scalar loss
    """
    eps_low = epsilon_low if epsilon_low is not None else epsilon
    eps_high = epsilon_high if epsilon_high is not None else epsilon
    logits = policy_model(input_ids)
    shift_logits = logits[:, :-1, :]
    shift_labels = input_ids[:, 1:]
    shift_completion_mask = completion_mask[:, 1:]
    completion_len = old_per_token_logps.size(1)
    mask = shift_completion_mask[:, -completion_len:]
    logprobs_logits = shift_logits[:, -completion_len:, :]
    logprobs_labels = shift_labels[:, -completion_len:]
    per_token_logps = token_logps(logprobs_logits, logprobs_labels)

    coef_1 = torch.exp(per_token_logps - old_per_token_logps.detach())
    coef_2 = torch.clamp(coef_1, 1 - eps_low, 1 + eps_high)
    advantages = advantages.detach()  # a constant of the surrogate, like the old log-probabilities
    if advantages.dim() == 1:
        advantages = advantages.unsqueeze(1)
    per_token_loss = -torch.min(coef_1 * advantages, coef_2 * advantages) * mask
    loss = (per_token_loss.sum(dim=-1) / mask.sum(dim=-1).clamp(min=1.0)).mean()
    if not beta > 0:
        return loss
    if ref_model is None:
        raise ValueError("ref_model is required when beta > 0")
    with torch.no_grad():
        ref_logits = ref_model(input_ids)
        ref_per_token_logps = token_logps(ref_logits[:, :-1, :][:, -completion_len:, :], logprobs_labels)
    kl = per_token_kl(ref_per_token_logps, per_token_logps)
    return loss + beta * (kl * mask).sum(dim=-1).mean()
