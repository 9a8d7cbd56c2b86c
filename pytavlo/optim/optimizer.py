"""The optimizer base: parameter groups and per-parameter state, the checks of the
hyper-parameters, the steps that keep state whole, and the optimizer's state dictionary."""
import itertools
import math
import numbers
import operator
import sys
from collections import defaultdict

import numpy as np

__all__ = ["Optimizer"]


# how the refusal of a "rate" names its hyper-parameter
_RATE_TEXT = {"lr": "learning rate"}


def check_hyper(owner, name, value, kind="real"):
    """Refuses a hyper-parameter `name` of the optimizer `owner` that is not a real number (TypeError);
    for `kind` "beta", one outside [0, 1), where the running averages would not decay, and for `kind`
    "rate" (every learning rate, epsilon and weight decay), one that is negative, infinite or NaN
    (ValueError).
    `kind` "flag" takes any value (a switch read by its truth value)."""
    if kind == "flag":
        return value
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


def _write_mark(params):
    """The version counter of the first parameter's data (every in-place update moves it), or None."""
    if not params:
        return None
    return _param_mark(params[0])


def _param_mark(p):
    """The version counter of a parameter's data, or None. A torch tensor is asked itself: its `data`
    is a new tensor at each reading, with a counter of its own that no update of the parameter moves."""
    mark = getattr(p, "_version", None)
    return mark if mark is not None else getattr(getattr(p, "data", None), "_version", None)


_VERSION_NAMES = itertools.repeat("_version")
_NONES = itertools.repeat(None)
_DATA_VERSION = operator.attrgetter("data._version")


def _marks(params):
    """`_param_mark` of each parameter, read without a call of interpreted code per parameter."""
    own = list(map(getattr, params, _VERSION_NAMES, _NONES))
    if None not in own:
        return own
    try:
        data = list(map(_DATA_VERSION, params))
    except AttributeError:
        return list(map(_param_mark, params))
    if own.count(None) == len(own):
        return data
    return [d if o is None else o for o, d in zip(own, data, strict=True)]


def _step_groups(groups, step_group):
    """step_group(group) for each group in order, so that an interrupt leaves the step made in every
    group or in none. Each group's step is whole or not made (`_guarded`); once a group's update has
    written its parameters, an interrupt (an exception that is not an `Exception`, such as
    KeyboardInterrupt) arriving before the last group is written first runs the groups whose
    parameters are unwritten, then goes on. An error goes on at once: the groups before it keep
    their step, the group that raised and those after it are left as they were."""
    groups = list(groups)
    if len(groups) < 2:
        for group in groups:
            step_group(group)
        return
    marks = [_marks(group["params"]) for group in groups]
    try:
        for group in groups:
            step_group(group)
    except Exception:
        raise
    except BaseException:
        unwritten = [group for group, mark in zip(groups, marks, strict=True)
                     if _marks(group["params"]) == mark]
        if len(unwritten) < len(groups):
            for group in unwritten:
                step_group(group)
        raise


def _as_real(value):
    """A 0-d tensor or array as the number it holds (for the checks); any other value as it is."""
    if getattr(value, "ndim", None) == 0 and not isinstance(value, (str, bytes)):
        item = getattr(value, "item", None)
        if item is not None:
            try:
                return item()
            except (TypeError, ValueError, RuntimeError):
                return value
    return value


def _skip_duplicate_check(p):
    return p is None or isinstance(p, (str, bytes, numbers.Number))


class Optimizer:
    """Holds `param_groups` (mappings with the key "params" and the group's hyper-parameters, the
    defaults filled in) and `state`, which yields and keeps an empty mapping for a parameter it has
    not seen, and the attribute `lr`. Subclasses implement `update_params`; `step` runs it,
    `zero_grad` clears gradients.

    Every optimizer takes the parameters to train (an iterable of `Parameter`, or a list of
    parameter groups, dicts with "params" and their own hyper-parameters); `step()` updates each
    parameter in place from its `.grad` (a tensor of the parameter's shape), and `zero_grad()`
    clears the gradients before the next backward pass. A parameter may be listed only once over
    all groups (ValueError naming its place otherwise).

    Each step reads the hyper-parameters of each group. Assigning one of the optimizer's
    hyper-parameters (`lr`, `epsilon`, ...: the names of `_hyper`) sets it in every group, checked
    as the constructor checks it, so `opt.lr *= 0.5` takes effect at the next step.

    A step whose update raises (or is interrupted) before it has written a group's parameters
    leaves that group's state as it was: a new state is made whole or not at all. An interrupted
    step (KeyboardInterrupt) is made in every group or in none.

    `state_dict()` returns the state, the groups' hyper-parameters, with parameters named by
    their position over all groups, and the optimizer's own values of them (those an assignment
    such as `opt.lr *= 0.5` starts from); `load_state_dict` puts such a dictionary back into an
    optimizer of the same kind (its steps keep the state's entries) built over the same parameters.
    """

    # the hyper-parameters a group may set and their kinds (see check_hyper)
    _hyper = {}
    # the kind of per-parameter state the steps keep, written by state_dict under "kind" (optimizers
    # whose states hold the same entries with the same meanings share it), and those entries; None
    # for an optimizer that declares neither (its dictionaries load unchecked)
    _state_kind = None
    _state_entries = None

    def __init__(self, params, lr=None, defaults=None):
        d = self.__dict__
        d["lr"] = lr
        d["defaults"] = dict(defaults or {})
        d["state"] = defaultdict(dict)
        d["param_groups"] = []
        params = list(params)
        if len(params) == 0:
            raise ValueError("optimizer got an empty parameter list")
        if not isinstance(params[0], dict):
            params = [{"params": params}]
        for group in params:
            self.add_param_group(group)

    def _check_hyper(self, name, value):
        """The rule of one hyper-parameter of a group or of the optimizer (a subclass may add its own)."""
        return check_hyper(type(self).__name__, name, value, self._hyper[name])

    def __setattr__(self, name, value):
        # a hyper-parameter set on the optimizer after construction reaches every group
        if name in self._hyper:
            self._check_hyper(name, value)
            groups = self.__dict__.get("param_groups")
            if groups is not None:
                self._check_assignment(name, value)
                object.__setattr__(self, name, value)
                for group in groups:
                    group[name] = value
                return
        object.__setattr__(self, name, value)

    def _check_assignment(self, name, value):
        """Refuses an assignment of a hyper-parameter that the groups' state cannot follow."""

    def _check_groups(self):
        """Each group's hyper-parameters checked as the constructor checks them, before a step reads
        them: a value written into `param_groups[i]` after construction (a schedule, or a loaded
        dictionary edited by hand) that the constructor refuses would otherwise drive the parameters to
        NaN or infinity, or reach the backend's call as an argument of the wrong type. A 0-d tensor or
        array is judged by its value (the steps take it as a number)."""
        for group in self.param_groups:
            for k in self._hyper:
                if k in group:
                    self._check_hyper(k, _as_real(group[k]))
            self._check_group(group)

    def _check_group(self, group):
        """Refuses a group whose settings together (not each one alone) the steps cannot follow."""

    def add_param_group(self, group):
        group = dict(group)
        ps = group["params"]
        group["params"] = [ps] if not isinstance(ps, (list, tuple)) else list(ps)
        for k in self._hyper:
            if k in group:
                self._check_hyper(k, group[k])
        self._refuse_listed_twice(group["params"])
        self._refuse_non_leaves(group["params"])
        for k, v in self.defaults.items():
            group.setdefault(k, v)
        self.param_groups.append(group)

    def _refuse_listed_twice(self, params):
        """A parameter listed twice would be updated twice per step: refused, naming both places."""
        seen = {}
        for g, group in enumerate(self.param_groups):
            for i, p in enumerate(group["params"]):
                seen.setdefault(id(p), (g, i))
        g = len(self.param_groups)
        for i, p in enumerate(params):
            if _skip_duplicate_check(p):
                continue
            first = seen.setdefault(id(p), (g, i))
            if first != (g, i):
                raise ValueError(f"{type(self).__name__}: the parameter at position {i} of param_groups[{g}] is "
                                 f"already listed at position {first[1]} of param_groups[{first[0]}]; "
                                 f"a parameter may be listed only once")

    def _refuse_non_leaves(self, params):
        """A tensor made by an operation (a slice or view of a parameter, a product) gets no gradient of
        its own from backward, which leaves it on the tensors it was made from: the optimizer would
        never move it. Refused, naming its place."""
        g = len(self.param_groups)
        for i, p in enumerate(params):
            if getattr(p, "is_leaf", True) is False:
                raise ValueError(f"{type(self).__name__}: the tensor at position {i} of param_groups[{g}] is not a "
                                 f"leaf (a slice, view or other result of an operation on a parameter), whose "
                                 f"gradient backward leaves on the tensors it was made from; give the parameter "
                                 f"itself")

    @property
    def params(self):
        """Every parameter of every group, in group order (what model-level averages walk)."""
        return [p for group in self.param_groups for p in group["params"]]

    def zero_grad(self):
        """Sets the gradient of every parameter that has one to zeros; a parameter no longer trained
        (`requires_grad` False, a frozen layer) loses its gradient instead (None): no backward can give
        it a new one, and a zero one would let the state (momentum) move it on."""
        for group in self.param_groups:
            for p in group["params"]:
                grad = getattr(p, "grad", None)
                if grad is None:
                    continue
                if hasattr(p, "zero_grad"):
                    try:
                        p.zero_grad()
                    except ValueError:  # refused before it writes: a frozen parameter (else re-raised)
                        if p.requires_grad is not False:
                            raise
                        p.grad = None
                elif p.requires_grad is False:
                    p.grad = None
                else:  # a torch parameter of a module made under the torch backend
                    grad.detach_().zero_()

    def update_params(self):
        raise NotImplementedError

    def step(self):
        self.update_params()

    # ---- one group's step, state kept whole --------------------------------------------------
    def _groups_step(self, gather, nlists, update):
        """`_group_step` of every group, an interrupted step made in every group or in none
        (`_step_groups`); the groups' settings are checked first (`_check_groups`)."""
        self._check_groups()
        _step_groups(self.param_groups, lambda group: self._group_step(group, gather, nlists, update))

    def _group_step(self, group, gather, nlists, update):
        """One group's update: the backend's preparation `gather(group, *lists)` fills `nlists` new
        lists (the first, the parameters with a gradient; it makes and counts their state), then
        `update(group, *lists)` runs the fused step. When either raises before the update has
        written the parameters, the group's state is put back as it was (`_guarded`)."""
        lists = tuple([] for _ in range(nlists))
        _guarded(self.__dict__["state"], group["params"], gather, update, (group,) + lists)

    # ---- state dictionary --------------------------------------------------------------------
    def _state_keys(self, group):
        """(the entries every parameter's state holds under `group`'s settings, those it may hold),
        or None when they are not declared."""
        entries = self._state_entries
        return None if entries is None else (entries, entries)

    def state_dict(self):
        """{"state": {index: the parameter's state}, "param_groups": [the group's hyper-parameters and
        "params", the indices of its parameters], "hyper_parameters": {name: the optimizer's own
        value}, "kind": the kind of state the steps keep (when the optimizer declares one)}: a
        parameter's index is its position over all groups in order. The optimizer's own
        values may differ from every group's (a group given its own `lr`, say), and an assignment on
        the optimizer reads them. The state's tensors are the optimizer's own (not copies); under the
        torch backend they are given as NumPy arrays (on the CPU, sharing the tensors' memory)."""
        index = {}
        groups = []
        for group in self.param_groups:
            ids = []
            for p in group["params"]:
                index.setdefault(id(p), len(index))
                ids.append(index[id(p)])
            packed = {k: v for k, v in group.items() if k != "params"}
            packed["params"] = ids
            groups.append(packed)
        state = {}
        for group in self.param_groups:
            for p in group["params"]:
                st = self.state.get(p)
                if st:
                    state[index[id(p)]] = {k: _host_copy(v) for k, v in st.items()}
        own = self.__dict__
        out = {"state": state, "param_groups": groups,
               "hyper_parameters": {k: own[k] for k in self._hyper if k in own}}
        if self._state_kind is not None:
            out["kind"] = self._state_kind
        return out

    def load_state_dict(self, state_dict):
        """Puts back a dictionary of `state_dict` (as `load_optim` reads it from a file): the groups'
        hyper-parameters and the optimizer's own values of them, checked as the constructor checks
        them, and each parameter's state, its tensors copied into new tensors of the parameter's
        device and of the data type the parameter's steps take (the parameter's own; float32 for a
        bfloat16 parameter under the native backend): a real floating-point state is rounded to a
        real type, a complex one to a complex type; the step count stays as it is. A dictionary
        without the optimizer's own values (written before they were kept) takes them from the first
        group. Raises ValueError when the groups or their sizes differ from this optimizer's, a state
        tensor's shape differs from its parameter's, or its data type cannot be rounded to the one the
        steps take (an integer state, a complex one for a real parameter), a dictionary of another
        kind of state is given (its "kind"), or a parameter's state does not hold the entries this
        optimizer's steps keep under the group's loaded settings (another optimizer's state, or Adam's
        without the running maximum for a group with AMSGrad); nothing is changed then. A dictionary
        without "kind" (written before it was kept) is judged by its entries alone."""
        owner = type(self).__name__
        try:
            groups, saved_state = state_dict["param_groups"], state_dict["state"]
        except (KeyError, TypeError):
            raise ValueError(f"{owner}.load_state_dict: expected a dictionary with the keys 'state' and "
                             f"'param_groups' (what state_dict returns)") from None
        kind = state_dict.get("kind")
        if kind is not None and self._state_kind is not None and kind != self._state_kind:
            raise ValueError(f"{owner}.load_state_dict: the dictionary holds the state of an optimizer of kind "
                             f"{kind!r}, {owner} keeps state of kind {self._state_kind!r}")
        if len(groups) != len(self.param_groups):
            raise ValueError(f"{owner}.load_state_dict: the state has {len(groups)} param_groups, "
                             f"the optimizer {len(self.param_groups)}")
        params = []
        for g, (saved, group) in enumerate(zip(groups, self.param_groups, strict=True)):
            if len(saved["params"]) != len(group["params"]):
                raise ValueError(f"{owner}.load_state_dict: param_groups[{g}] of the state holds "
                                 f"{len(saved['params'])} parameters, the optimizer's {len(group['params'])}")
            for k, v in saved.items():
                if k in self._hyper:
                    self._check_hyper(k, _as_real(v))  # a 0-d value as the steps judge it
            # the entries the steps keep under the group's settings once loaded
            keys = self._state_keys({**group, **{k: v for k, v in saved.items() if k != "params"}})
            params.extend(zip(saved["params"], zip(group["params"], itertools.repeat(keys)), strict=True))
        own = state_dict.get("hyper_parameters")
        if own is None:
            own = groups[0] if groups else {}
        elif not isinstance(own, dict):
            raise ValueError(f"{owner}.load_state_dict: 'hyper_parameters' must be a dictionary, got "
                             f"{type(own).__name__}")
        own = {k: v for k, v in own.items() if k in self._hyper}
        for k, v in own.items():
            self._check_hyper(k, _as_real(v))
        by_index = dict(params)
        new_state = {}
        for key, st in saved_state.items():
            if key not in by_index:
                raise ValueError(f"{owner}.load_state_dict: the state names parameter {key!r}, which no "
                                 f"param_group lists")
            p, keys = by_index[key]
            if keys is not None and st:
                _check_entries(owner, key, st, *keys)
            new_state[p] = {k: _state_value(owner, key, k, v, p) for k, v in st.items()}
        # everything checked: put it in place, or (interrupted on the way) put the old values back
        d = self.__dict__
        old_groups = [dict(group) for group in self.param_groups]
        old_own = {k: d[k] for k in own if k in d}
        old_state, old_kept = d["state"], d.get("_kept_lists", _NO_STATE)
        try:
            for saved, group in zip(groups, self.param_groups, strict=True):
                for k, v in saved.items():
                    if k != "params":
                        group[k] = v
            for k, v in own.items():
                object.__setattr__(self, k, v)
            d.pop("_kept_lists", None)
            state = defaultdict(dict)
            state.update(new_state)
            d["state"] = state
        except BaseException:
            for group, old in zip(self.param_groups, old_groups, strict=True):
                group.clear()
                group.update(old)
            for k in own:
                if k in old_own:
                    object.__setattr__(self, k, old_own[k])
                else:
                    d.pop(k, None)
            d["state"] = old_state
            if old_kept is not _NO_STATE:
                d["_kept_lists"] = old_kept
            raise


def _check_entries(owner, index, st, need, may):
    """Refuses a loaded state of one parameter without every entry of `need` or with one outside
    `may`: the steps would read another optimizer's tensors as their own, or fail on a missing one."""
    have = set(st)
    if need <= have <= may:
        return
    parts = [f"without {k!r}" for k in sorted(need - have, key=str)]
    parts += [f"{k!r} is not theirs" for k in sorted(have - may, key=str)]
    raise ValueError(f"{owner}.load_state_dict: the state of parameter {index!r} holds "
                     f"{sorted(have, key=str)}, {owner}'s steps keep {sorted(need, key=str)} "
                     f"({', '.join(parts)}): another optimizer's state?")


def _guarded(state, params, gather, update, args):
    """gather(*args), then update(*args), `args[1]` being the list of parameters the update writes.
    The state of `params` is recorded first (the mappings, their sizes and counts); when a call raises
    and the update has not written the parameters (their version counter has not moved: an
    interrupt can also arrive as the update returns), each mapping gets its recorded contents back
    and state made in the step is dropped, so the next step starts from the state the parameters
    are in."""
    # in C, without a call of interpreted code per parameter (a preparation changes an existing
    # state only by its count, and makes a missing or empty one)
    old = list(map(state.get, params, itertools.repeat(_NO_STATE)))
    sizes = list(map(len, old))
    steps = list(map(dict.get, old, itertools.repeat("step")))
    mark = None
    try:
        gather(*args)
        mark = _write_mark(args[1])
        update(*args)
    except BaseException:
        if mark is None or _write_mark(args[1]) == mark:
            _put_back(state, params, old, sizes, steps)
        raise


_NO_STATE = {}  # the mark of a parameter without state in _guarded (never stored)


def _put_back(state, params, old, sizes, steps):
    for p, st, size, step in zip(params, old, sizes, steps, strict=True):
        if st is _NO_STATE:
            state.pop(p, None)
            continue
        if size == 0:
            st.clear()
        elif step is not None:
            st["step"] = step
        state[p] = st


def _state_value(owner, index, key, value, p):
    """A loaded state entry: a tensor or array becomes a new tensor of the kind and device of the
    parameter (a torch tensor under the torch backend) and of the parameter's shape (else ValueError),
    in the data type the parameter's steps take (a floating-point value rounded to it; ValueError for
    a value of a type that has no such rounding); other values (the step count) stay as they are."""
    from pytavlo.tensor import QTensor

    torch = sys.modules.get("torch")
    if isinstance(value, QTensor):
        array = np.array(QTensor._to_numpy(value), copy=True)
    elif isinstance(value, np.ndarray) and key != "step":
        array = np.array(value, copy=True)
    elif torch is not None and isinstance(value, torch.Tensor):
        array = value.detach().cpu().numpy().copy()
    else:
        return value
    shape = tuple(getattr(p, "shape", ()))
    if array.shape != shape:
        raise ValueError(f"{owner}.load_state_dict: state {key!r} of parameter {index} has shape "
                         f"{array.shape}, the parameter {shape}")
    data = getattr(p, "data", p)
    # the steps take only one type (the parameter's own, float32 for a native bfloat16 one): a state of
    # another one would be refused at a step or mix the types, so a floating-point state is rounded to
    # it (a real one to a real type, a complex one to a complex type) and any other is refused
    if torch is not None and isinstance(data, torch.Tensor):
        loaded = torch.from_numpy(array)
        want, have = data.dtype, loaded.dtype
        if have == want:
            return loaded.to(device=data.device)
        if have.is_floating_point and want.is_floating_point or have.is_complex and want.is_complex:
            return loaded.to(device=data.device, dtype=want)
    else:
        loaded = QTensor(array, device=p.device, dtype=value.dtype if isinstance(value, QTensor) else None)
        from pytavlo.native.autograd._nn_ops import _state_cast, _state_dtype

        want, have = _state_dtype(p) or p.dtype, loaded.dtype
        cast = _state_cast(loaded, want)
        if cast is not None:
            return cast
    raise ValueError(f"{owner}.load_state_dict: state {key!r} of parameter {index} has data type "
                     f"{have}, the parameter's steps take {want} (for a parameter of {getattr(p, 'dtype', want)})")


def _host_copy(value):
    """A state value as `state_dict` gives it: a torch tensor (the torch backend's state) as a NumPy
    array, which the optimizer-state files store and load; anything else as it is."""
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(value, torch.Tensor):
        return value.detach().cpu().numpy()
    return value
