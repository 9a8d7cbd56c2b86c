"""The Adam and AdamW optimizers.

Each step hands every parameter with a gradient, group by group, to the backend's fused update
(`adam` / `adamw`), after the backend has gathered the per-parameter state (`adam_init_params` /
`adamw_init_params`): `step`, the moments `ms` and `vs` and, with AMSGrad, `max_vcaps`.
"""
import collections
import itertools
import operator

from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer, _guarded, _step_groups, _write_mark, check_hypers

__all__ = ["Adam", "AdamW"]

# beta1 and beta2 outside [0, 1) make the moment estimates diverge (or divide by zero)
_HYPER = {"lr": "rate", "beta1": "beta", "beta2": "beta", "epsilon": "rate", "weight_decay": "rate",
          "amsgrad": "flag"}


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


def _update_params(opt, gather, update):
    """Each group's step. The lists of a group (parameters with a gradient, gradients, moments,
    maxima, steps) are kept from step to step while the same parameters have gradients and their
    state is the one gathered: a step then only reads the new gradients and counts the steps, and
    stores the counts once the update has run. Otherwise the backend's preparation `gather` makes
    them anew, the group's state put back if the step fails before its update (`_guarded`). An
    interrupted step is made in every group or in none (`_step_groups`)."""
    opt._check_groups()
    kept = opt.__dict__.setdefault("_kept_lists", {})
    stored = opt.__dict__["state"]

    def step_group(group):
        params = group["params"]
        grads = [getattr(p, "grad", None) for p in params]
        key = (group.get("amsgrad"),) + tuple(id(p) for p, g in zip(params, grads, strict=False) if g is not None)
        hit = kept.get(id(group))
        states = hit is not None and hit[0] == key and hit[1] is group and _kept_states(stored, hit[2])
        if states:
            lists = hit[2]
            lists[1][:] = [g for g in grads if g is not None]
            steps = lists[5]
            steps[:] = [st["step"] + 1 for st in states]
            mark = _write_mark(lists[0])
            try:
                update(group, *lists)
                _store_steps(states, steps)
            except BaseException:
                if mark is not None and _write_mark(lists[0]) != mark:  # it ran: count the step
                    _store_steps(states, steps)
                raise
        else:
            kept.pop(id(group), None)
            lists = [], [], [], [], [], []
            _guarded(stored, params, gather, update, (group,) + lists)
            kept[id(group)] = (key, group, lists)

    _step_groups(opt.param_groups, step_group)
    # every group stepped has its entry now: more entries than groups means some group was taken out
    # of `param_groups`, whose lists (its parameters, gradients and moments) would otherwise stay alive
    if len(kept) > len(opt.param_groups):
        live = {id(group) for group in opt.param_groups}
        for key in [key for key in kept if key not in live]:
            del kept[key]


def _check_amsgrad_assignment(opt, name, value):
    """AMSGrad switched on for parameters whose state holds no running maximum is refused."""
    if name == "amsgrad" and value:
        for group in opt.param_groups:
            if not group.get("amsgrad") and any(st and "max_vcaps" not in st for st in
                                                 map(opt.state.get, group["params"])):
                raise ValueError(f"{type(opt).__name__}: amsgrad cannot be switched on once parameters have "
                                 f"state without its running maximum (max_vcaps)")


def _check_amsgrad_group(opt, group):
    """A group with AMSGrad on (switched on in `param_groups` after its parameters have state) whose
    parameters' state holds no running maximum is refused, as the assignment on the optimizer is."""
    if group.get("amsgrad") and any(st and "max_vcaps" not in st for st in map(opt.state.get, group["params"])):
        raise ValueError(f"{type(opt).__name__}: amsgrad cannot be switched on once parameters have state "
                         f"without its running maximum (max_vcaps)")


# Adam's and AdamW's states mean the same (the moments and the running maximum of the second); the
# running maximum stays in a state once AMSGrad is switched off, and is needed while it is on
_STATE_KIND = "adam"
_ENTRIES = frozenset(("step", "ms", "vs"))
_ENTRIES_AMSGRAD = _ENTRIES | {"max_vcaps"}


def _state_keys(opt, group):
    return (_ENTRIES_AMSGRAD if group.get("amsgrad") else _ENTRIES), _ENTRIES_AMSGRAD


def _kept_states(stored, lists):
    """The state mappings of the kept lists' parameters, None when one of them no longer holds the
    kept tensors (the moments and, with AMSGrad, the running maximum)."""
    params, ms, vs, maxima = lists[0], lists[2], lists[3], lists[4]
    states = []
    for i, p in enumerate(params):
        state = stored.get(p)
        if state is None or state.get("ms") is not ms[i] or state.get("vs") is not vs[i] or (
                maxima and state.get("max_vcaps") is not maxima[i]):
            return None
        states.append(state)
    return states or None


def _store_steps(states, steps):
    # one pass in C (no interpreter step between two stores, so an interrupt cannot split it)
    collections.deque(map(operator.setitem, states, itertools.repeat("step"), steps), 0)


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
    every optimizer, and so must `weight_decay` (else ValueError).
    Each group's own hyper-parameters are used. Assigning `lr`, `beta1`, `beta2`, `epsilon`,
    `weight_decay` or `amsgrad` on the optimizer sets it in every group, checked as above, so it takes
    effect at the next step (`amsgrad` cannot be switched on once parameters have state without it).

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
    _state_kind = _STATE_KIND
    _state_keys = _state_keys

    def __setattr__(self, name, value):
        Optimizer.__setattr__(self, name, (True if value else False) if name == "amsgrad" else value)

    _check_assignment = _check_amsgrad_assignment
    _check_group = _check_amsgrad_group

    def __init_groups(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        global_backend.adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    def update_params(self):
        _update_params(self, self.__init_groups, self._update)

    @staticmethod
    def _update(group, *lists):
        global_backend.adam(*lists, group["weight_decay"], group["lr"], group["beta1"], group["beta2"],
                            group["epsilon"], group["amsgrad"])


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

    The hyper-parameters are checked as `Adam` checks them and read from each group at every step;
    assigning one on the optimizer sets it in every group.

    Example::

        param = Parameter((2, 3))
        param.grad = QTensor(np.ones((2, 3), dtype=np.float32))
        opt = AdamW([param])
        opt.step()
        opt.step()
    """

    _hyper = _HYPER
    _state_kind = _STATE_KIND
    _state_keys = _state_keys
    __setattr__ = Adam.__setattr__
    _check_assignment = _check_amsgrad_assignment
    _check_group = _check_amsgrad_group

    def __init__(self, params, lr=0.01, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0.01,
                 amsgrad: bool = False):
        _construct(self, params, lr, beta1, beta2, epsilon, weight_decay, amsgrad, decay_first=True)

    def __init_groups(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        global_backend.adamw_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    def update_params(self):
        _update_params(self, self.__init_groups, self._update)

    @staticmethod
    def _update(group, *lists):
        global_backend.adamw(*lists, group["lr"], group["beta1"], group["beta2"], group["epsilon"],
                             group["weight_decay"], group["amsgrad"])
