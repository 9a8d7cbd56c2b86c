"""Helpers shared by the losses."""
from pytavlo._extras import needs_extra

with needs_extra:
    import torch.nn.functional as F


def token_logps(logits, labels):
    """log softmax(logits)[..., label] per position: logits [B, T, V], labels [B, T] -> [B, T]."""
    return F.log_softmax(logits, dim=-1).gather(2, labels.unsqueeze(-1)).squeeze(-1)


def per_token_kl(ref_logps, logps):
    """exp(d) - d - 1 with d = ref - policy: an estimate of KL(policy || reference), never negative."""
    d = ref_logps - logps
    return d.exp() - d - 1
