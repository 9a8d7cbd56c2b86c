"""Small token models for the loss tests: the logits of a row are rows of a table picked by the ids."""
import math

import torch


class Table(torch.nn.Module):
    def __init__(self, table):
        super().__init__()
        self.table = torch.nn.Parameter(torch.as_tensor(table, dtype=torch.float64))

    def forward(self, ids):
        return self.table[ids]


def random_table(v, seed, cols=None):
    g = torch.Generator().manual_seed(seed)
    return Table(torch.randn(v, v if cols is None else cols, generator=g, dtype=torch.float64))


def logp(logits_row, token):
    """log softmax(logits_row)[token] with plain floats."""
    values = [float(v) for v in logits_row]
    m = max(values)
    return values[token] - m - math.log(sum(math.exp(v - m) for v in values))


def logit_for(p, others):
    """The logit a token needs, next to `others` tokens of logit 0, to have probability p."""
    return math.log(p * others / (1 - p))
