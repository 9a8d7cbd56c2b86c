"""DPO fine-tuning: the standard sigmoid form of the preference loss."""

from pytavlo.torch.trl._common import token_logps
from pytavlo._extras import needs_extra

with needs_extra:
    import torch
    import torch.nn.functional as F

__all__ = ["lindhurst"]


def lindhurst(policy_model, ref_model, chosen_ids, rejected_ids, chosen_mask, rejected_mask, beta=0.1):
    """DPO loss, standard sigmoid form: -mean(log sigmoid(beta * delta)) with delta the chosen
    log-ratio (policy minus reference) minus the rejected one.

    :param policy_model: module, ids (B, L) -> logits (B, L, V)
    :param ref_model: module like `policy_model`, run without gradients
    :param chosen_ids: (B, Lc) token ids of the preferred rows, prompt followed by completion
    :param rejected_ids: (B, Lr) token ids of the dispreferred rows
    :param chosen_mask: (B, Lc), 1 for a completion token, 0 for a prompt or pad position
    :param rejected_mask: (B, Lr), likewise
    :param beta: float, KL regularization strength
    :return: scalar loss
    """

    def get_logps(model, input_ids, mask):
        logits = model(input_ids)
        per_token_logps = token_logps(logits[:, :-1, :], input_ids[:, 1:])
        # replaced, not multiplied: a masked-out -inf does not reach the sum
        per_token_logps = per_token_logps.masked_fill(mask[:, 1:] == 0, 0.0)
        return per_token_logps.sum(dim=1)

    chosen_logps = get_logps(policy_model, chosen_ids, chosen_mask)
    rejected_logps = get_logps(policy_model, rejected_ids, rejected_mask)
    with torch.no_grad():
        ref_chosen_logps = get_logps(ref_model, chosen_ids, chosen_mask)
        ref_rejected_logps = get_logps(ref_model, rejected_ids, rejected_mask)
    delta = (chosen_logps - ref_chosen_logps) - (rejected_logps - ref_rejected_logps)
    if delta.numel() == 0:
        return chosen_logps.new_zeros(())
    return -F.logsigmoid(beta * delta).mean()
