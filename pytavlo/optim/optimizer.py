"""The optimizer base: parameter groups and per-parameter state, and the checks of the
hyper-parameters."""
import math
import numbers
from collections import defaultdict

__all__ = ["Optimizer"]


# how the refusal of a "rate" names its hyper-parameter
_RATE_TEXT = {"lr": "learning rate"}


def check_hyper(owner, name, value, kind="real"):
    """Refuses a hyper-parameter `name` of the optimizer `owner` that is not a real number (TypeError);
    for `kind` "beta", one outside [0, 1), where the running averages would not decay, and for `kind`
    "rate" (every learning rate and epsilon), one that is negative, infinite or NaN (ValueError)."""
    if value.__class__ is not float and value.__class__ is not int and (
            isinstance(value, bool) or not isinstance(value, numbers.Real)):
        raise TypeError(f"{owner}: {name} must be a real number, got {type(value).__name__} {value!r}")
    if kind == "beta" and not 0.0 <= value < 1.0:
        raise ValueError(f"Invalid {name} value: {value} ({owner} takes a {name} in [0, 1))")
    if kind == "rate" and not (value >= 0 and math.isfinite(value)):
        raise ValueError(f"Invalid {_RATE_TEXT.get(name, name + ' value')}: {value} "
                         f"({owner} takes a finite {name}, not negative)")
    return value


def check_hypers(opt, **values):
    """`check_hyper` of each value given by name, the kinds from the optimizer's `_hyper`."""
    owner = type(opt).__name__
    for name, value in values.items():
        check_hyper(owner, name, value, opt._hyper[name])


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

    # the hyper-parameters a group may set and their kinds (see check_hyper)
    _hyper = {}

    def add_param_group(self, group):
        group = dict(group)
        ps = group["params"]
        group["params"] = [ps] if not isinstance(ps, (list, tuple)) else list(ps)
        owner = type(self).__name__
        for k, kind in self._hyper.items():
            if k in group:
                check_hyper(owner, k, group[k], kind)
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
                grad = getattr(p, "grad", None)
                if grad is not None:
                    if hasattr(p, "zero_grad"):
                        p.zero_grad()
                    else:  # a torch parameter of a module made under the torch backend
                        grad.detach_().zero_()

    def update_params(self):
        raise NotImplementedError

    def step(self):
        self.update_params()
