"""The optimizer base: parameter groups and per-parameter state."""
from collections import defaultdict

__all__ = ["Optimizer"]


class Optimizer:
    """Holds `param_groups` (mappings with the key "params" and the group's hyper-parameters, the
    defaults filled in) and `state`, which yields and keeps an empty mapping for a parameter it has
    not seen, and the attribute `lr`. Subclasses implement `update_params`; `step` runs it,
    `zero_grad` clears gradients.

    Every optimizer takes the parameters to train (an iterable of `Parameter`, or a list of
    parameter groups, dicts with "params" and their own hyper-parameters); `step()` updates each
    parameter in place from its `.grad` (a tensor of the parameter's shape), and `zero_grad()`
    clears the gradients before the next backward pass.
    """

    def __init__(self, params, lr=None, defaults=None):
        self.lr = lr
        self.defaults = dict(defaults or {})
        self.state = defaultdict(dict)
        self.param_groups = []
        params = list(params)
        if len(params) == 0:
            raise ValueError("optimizer got an empty parameter list")
        if not isinstance(params[0], dict):
            params = [{"params": params}]
        for group in params:
            self.add_param_group(group)

    def add_param_group(self, group):
        group = dict(group)
        ps = group["params"]
        group["params"] = [ps] if not isinstance(ps, (list, tuple)) else list(ps)
        for k, v in self.defaults.items():
            group.setdefault(k, v)
        self.param_groups.append(group)

    @property
    def params(self):
        """Every parameter of every group, in group order (what model-level averages walk)."""
        return [p for group in self.param_groups for p in group["params"]]

    def zero_grad(self):
        for group in self.param_groups:
            for p in group["params"]:
                if getattr(p, "grad", None) is not None:
                    if hasattr(p, "zero_grad"):
                        p.zero_grad()
                    else:  # a torch parameter of a module made under the torch backend
                        p.grad.detach_().zero_()

    def update_params(self):
        raise NotImplementedError

    def step(self):
        self.update_params()
