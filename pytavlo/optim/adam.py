"""The Adam and AdamW optimizers.

Each step hands every parameter with a gradient, group by group, to the backend's fused update
(`adam` / `adamw`), after the backend has gathered the per-parameter state (`adam_init_params` /
`adamw_init_params`): `step`, the moments `ms` and `vs` and, with AMSGrad, `max_vcaps`.
"""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer, check_hyper, check_hypers

__all__ = ["Adam", "AdamW"]

_GROUP_KEYS = ("lr", "beta1", "beta2", "epsilon", "weight_decay")
# beta1 and beta2 outside [0, 1) make the moment estimates diverge (or divide by zero)
_HYPER = {"lr": "rate", "beta1": "beta", "beta2": "beta", "epsilon": "rate", "weight_decay": "real"}


def _construct(opt, params, lr, beta1, beta2, epsilon, weight_decay, amsgrad, decay_first):
    """Stores the hyper-parameters unchanged (`amsgrad` by its truth value), then runs the optimizer
    base over `params` with them as the groups' defaults and keeps `lr` on the optimizer."""
    check_hypers(opt, lr=lr, beta1=beta1, beta2=beta2, epsilon=epsilon, weight_decay=weight_decay)
    amsgrad = True if amsgrad else False
    opt.beta1 = beta1
    opt.beta2 = beta2
    opt.epsilon = epsilon
    opt.t = 0
    for key in (("weight_decay", "amsgrad") if decay_first else ("amsgrad", "weight_decay")):
        setattr(opt, key, amsgrad if key == "amsgrad" else weight_decay)
    defaults = {"lr": lr, "beta1": beta1, "beta2": beta2, "epsilon": epsilon, "weight_decay": weight_decay,
                "t": 0, "amsgrad": amsgrad}
    Optimizer.__init__(opt, params, lr, defaults)


def _groups_and_lists(opt, gather):
    """Per group, the group and the six lists (parameters with a gradient, gradients, moments,
    maxima, steps) of the class's state preparation `gather`. The lists of a group are kept from
    step to step while the same parameters have gradients and their state is the one gathered: a
    step then only reads the new gradients and counts the steps."""
    kept = opt.__dict__.setdefault("_kept_lists", {})
    for group in opt.param_groups:
        params = group["params"]
        grads = [getattr(p, "grad", None) for p in params]
        key = (group.get("amsgrad"),) + tuple(id(p) for p, g in zip(params, grads, strict=False) if g is not None)
        hit = kept.get(id(group))
        if hit is not None and hit[0] == key and hit[1] is group and _state_unchanged(opt, hit[2]):
            lists = hit[2]
            lists[1][:] = [g for g in grads if g is not None]
            steps = lists[5]
            for i, p in enumerate(lists[0]):
                state = opt.state[p]
                state["step"] = state["step"] + 1
                steps[i] = state["step"]
        else:
            lists = [], [], [], [], [], []
            gather(group, *lists)
            kept[id(group)] = (key, group, lists)
        yield (group,) + tuple(lists)


def _state_unchanged(opt, lists):
    params, ms = lists[0], lists[2]
    for i, p in enumerate(params):
        state = opt.state.get(p)
        if state is None or state.get("ms") is not ms[i] or state.get("vs") is not lists[3][i]:
            return False
    return True


class Adam(Optimizer):
    """Adam (Kingma and Ba, "Adam: A Method for Stochastic Optimization"), with the AMSGrad variant
    of Reddi et al., "On the Convergence of Adam and Beyond", when `amsgrad` is set.

    :param params: the parameters to optimise (or a list of parameter groups)
    :param lr: the learning rate, default 0.01
    :param beta1: coefficient of the running average of the gradient, default 0.9
    :param beta2: coefficient of the running average of the squared gradient, default 0.999
    :param epsilon: term added to the denominator for numerical stability, default 1e-8
    :param weight_decay: L2 penalty added to the gradient, default 0
    :param amsgrad: use the AMSGrad variant, default False

    The arguments are stored as given, after these checks: each must be a real number (else TypeError),
    beta1 and beta2 must lie in [0, 1), and `lr` and `epsilon` must be finite and not negative, as for
    every optimizer (else ValueError).
    Each group's own hyper-parameters are used. Assigning `lr`, `beta1`, `beta2`, `epsilon` or
    `weight_decay` on the optimizer sets it in every group, so it takes effect at the next step.

    `step()` updates every parameter in place from its `.grad` (a tensor of the parameter's shape);
    parameters without a gradient are left as they are.

    Example (one training step of a layer):

    >>> import numpy as np
    >>> from pytavlo.nn import Linear
    >>> from pytavlo.nn.loss import MeanSquaredError
    >>> from pytavlo.optim import Adam
    >>> from pytavlo.tensor import QTensor
    >>> from pytavlo.utils.initializer import ones, zeros
    >>> layer = Linear(3, 2, weight_initializer=ones, bias_initializer=zeros)
    >>> opt = Adam(layer.parameters(), lr=0.1)
    >>> x = QTensor(np.ones((1, 3), dtype=np.float32))
    >>> loss = MeanSquaredError()(QTensor(np.zeros((1, 2), dtype=np.float32)), layer(x))
    >>> opt.zero_grad()
    >>> loss.backward()
    >>> opt.step()
    >>> layer.weights.to_numpy()
    array([[0.9, 0.9, 0.9],
           [0.9, 0.9, 0.9]], dtype=float32)
    """

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0,
                 amsgrad: bool = False):
        _construct(self, params, lr, beta1, beta2, epsilon, weight_decay, amsgrad, decay_first=False)

    _hyper = _HYPER

    def __setattr__(self, name, value):
        # a hyper-parameter set on the optimizer after construction reaches every group
        if name in _GROUP_KEYS:
            check_hyper("Adam", name, value, _HYPER[name])
        object.__setattr__(self, name, value)
        if name in _GROUP_KEYS and "param_groups" in self.__dict__:
            for group in self.param_groups:
                group[name] = value

    def __init_groups(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        global_backend.adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    def update_params(self):
        for group, *lists in _groups_and_lists(self, self.__init_groups):
            global_backend.adam(*lists, group["weight_decay"], group["lr"], group["beta1"], group["beta2"],
                                group["epsilon"], self.amsgrad)


class AdamW(Optimizer):
    """AdamW: Adam with decoupled weight decay (Loshchilov and Hutter, "Decoupled Weight Decay
    Regularization").

    :param params: the parameters to optimise (or a list of parameter groups)
    :param lr: the learning rate, default 0.01
    :param beta1: coefficient of the running average of the gradient, default 0.9
    :param beta2: coefficient of the running average of the squared gradient, default 0.999
    :param epsilon: term added to the denominator for numerical stability, default 1e-8
    :param weight_decay: decoupled weight-decay coefficient, default 0.01
    :param amsgrad: use the AMSGrad variant, default False

    The hyper-parameters are read from each group at every step.

    Example::

        param = Parameter((2, 3))
        param.grad = QTensor(np.ones((2, 3), dtype=np.float32))
        opt = AdamW([param])
        opt.step()
        opt.step()
    """

    _hyper = _HYPER

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0.01,
                 amsgrad: bool = False):
        _construct(self, params, lr, beta1, beta2, epsilon, weight_decay, amsgrad, decay_first=True)

    def __init_groups(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        global_backend.adamw_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    def update_params(self):
        for group, *lists in _groups_and_lists(self, self.__init_groups):
            global_backend.adamw(*lists, group["lr"], group["beta1"], group["beta2"], group["epsilon"],
                                 group["weight_decay"], self.amsgrad)
