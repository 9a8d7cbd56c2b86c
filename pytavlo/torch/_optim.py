"""Optimizer steps of the torch backend, with the update rules of `torch.optim` (defaults: no
dampening, no learning-rate decay, no maximisation).

Each `*_init_params(self, group, ...)` fills the lists it is given with the parameters of `group`
that have a gradient, their gradients, their state buffers (kept in the optimizer's per-parameter
`state`, so they carry over) and their step counts; the step function updates parameters and
buffers in place, without recording gradients. A step that fails or is interrupted has written all
of a group or nothing. When every parameter is a real dense tensor of one device and data type and
its state buffers are of its own kind and shape (the common case of a model), the step runs as a few
multi-tensor in-place calls in a fixed order, and an interrupt or error between two of them runs the
rest before it goes on (`_in_order`); otherwise it makes every new value first and then writes them
in one call. A complex parameter is stepped as its real and imaginary parts, as in `torch.optim`.
"""
import itertools
import math
import operator
import threading

try:
    import torch
except ImportError:
    torch = None

__all__ = [
    "sgd", "sgd_init_params", "rmsprop", "rmsprop_init_params", "adagrad", "adagrad_init_params",
    "adadelta", "adadelta_init_params", "adam", "adam_init_params", "adamax", "adamax_init_params",
    "adamw", "adamw_init_params",
]


def _t(x):
    if isinstance(x, torch.Tensor):
        return x
    from pytavlo.torch.utils import _unary_operators_preprocess

    return _unary_operators_preprocess(x)


def _tensors(xs):
    """The torch tensors that `xs` stand for, a new list (in C when all are torch tensors)."""
    if all(map(isinstance, xs, itertools.repeat(torch.Tensor))):
        return list(xs)
    return [_t(x) for x in xs]


def _gather(opt, group, params_with_grad, grads, state_steps, names, lists):
    state_of = opt.state
    pairs = tuple(zip(names, lists, strict=False))
    for p in group["params"]:
        d = p if isinstance(p, torch.Tensor) else _t(p)
        g = d.grad
        if g is None:
            continue
        params_with_grad.append(p)
        grads.append(g)
        state = state_of[p]
        if not state:
            state["step"] = 0
            for name in names:
                state[name] = torch.zeros_like(d.detach())
        for name, target in pairs:
            target.append(state[name])
        step = state["step"] = state["step"] + 1
        state_steps.append(step)


def sgd_init_params(self, group, params_with_grad, grads, ms, state_steps):
    _gather(self, group, params_with_grad, grads, state_steps, ("ms",), (ms,))


def rmsprop_init_params(self, group, params_with_grad, grads, E, state_steps):
    _gather(self, group, params_with_grad, grads, state_steps, ("E",), (E,))


def adagrad_init_params(self, group, params_with_grad, grads, G, state_steps):
    _gather(self, group, params_with_grad, grads, state_steps, ("G",), (G,))


def adadelta_init_params(self, group, params_with_grad, grads, E, A, state_steps):
    _gather(self, group, params_with_grad, grads, state_steps, ("E", "A"), (E, A))


def adamax_init_params(self, group, params_with_grad, grads, ms, vs, state_steps):
    _gather(self, group, params_with_grad, grads, state_steps, ("ms", "vs"), (ms, vs))


def adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
    names, lists = ("ms", "vs"), (ms, vs)
    if group.get("amsgrad"):
        names, lists = names + ("max_vcaps",), lists + (max_vcaps,)
    _gather(self, group, params_with_grad, grads, state_steps, names, lists)


adamw_init_params = adam_init_params


def _check(name, **lists):
    sizes = {k: len(v) for k, v in lists.items()}
    if len(set(sizes.values())) > 1:
        raise ValueError(name + ": the lists differ in length: " + ", ".join(f"{k} {n}" for k, n in sizes.items()))


def _write_all(targets, values):
    """Writes each new value into its tensor in one call (no interpreter step between two writes, so
    an interrupt or an error cannot leave a group half-updated). A new value of another shape than
    its tensor (a state made for a parameter that has since been given another shape, which the
    step broadcast) is refused before anything is written (RuntimeError)."""
    if targets:
        if list(map(_SHAPE, targets)) != list(map(_SHAPE, values)):
            i = next(i for i, (t, v) in enumerate(zip(targets, values, strict=True)) if t.shape != v.shape)
            raise RuntimeError(f"optimizer step: a new value of shape {tuple(values[i].shape)} for a tensor of shape "
                               f"{tuple(targets[i].shape)} (a parameter's state made for another shape); nothing "
                               f"was written")
        torch._foreach_copy_(targets, values)


def _in_order(steps):
    """Runs `steps`, pairs (tensors, call) in order, each call writing the tensors of its list in place
    in one multi-tensor call (which moves each one's version counter by one; the first one's is
    read). When a call raises or an interrupt comes between two, the calls not yet run are run
    before the error goes on, so the tensors are written whole or, the first call not run, not at
    all. The callers run it only on tensors that `_alike` takes, so that no call can fail part-way
    for the kind or shape of a tensor."""
    wants, counts = [], {}
    for ts, _ in steps:
        t = ts[0]
        n = counts[id(t)] = counts[id(t)] + 1 if id(t) in counts else t._version + 1
        wants.append(n)
    try:
        for _, call in steps:
            call()
    except BaseException:
        if steps[0][0][0]._version >= wants[0]:  # something written: the rest too
            for (ts, call), want in zip(steps, wants, strict=True):
                if ts[0]._version < want:
                    call()
        raise


# entries of one piece of an in-place step (two 256 x 256 weights, 512 KiB of float32): the
# temporaries of a piece are freed before the next piece takes memory of the same size again, where
# a step's temporaries all alive at once (megabytes) are given back to the system by the allocator
# and faulted in anew
_PIECE = 1 << 17


def _by_pieces(calls, *columns):
    """`_in_order` of the calls that `calls(*piece)` gives for each piece of the lists `columns`
    (parameters first): runs of consecutive parameters of at most `_PIECE` entries together, a
    larger parameter alone, every piece's calls run before the next piece's."""
    sizes = list(map(_NUMEL, columns[0]))
    if sum(sizes) <= _PIECE:
        _in_order(calls(*columns))
        return
    steps, start, total = [], 0, 0
    for i, n in enumerate(sizes):
        if i > start and total + n > _PIECE:
            steps += calls(*(c[start:i] for c in columns))
            start, total = i, 0
        total += n
    steps += calls(*(c[start:] for c in columns))
    _in_order(steps)


_NUMEL = torch.Tensor.numel if torch is not None else None
_KIND = operator.attrgetter("dtype", "device", "layout")
_SHAPE = operator.attrgetter("shape")
_LAYOUT = operator.attrgetter("layout")
_DENSE = {torch.strided} if torch is not None else None
_CONTIGUOUS = torch.Tensor.is_contiguous if torch is not None else None


def _added(tensors, epsilon):
    """`tensors`, new ones of the caller's, with `epsilon` added in place."""
    torch._foreach_add_(tensors, epsilon)
    return tensors


def _root_plus(tensors, epsilon):
    """New tensors, the roots of `tensors`, plus `epsilon`."""
    return _added(torch._foreach_sqrt(tensors), epsilon)


def _root_of_sum(tensors, epsilon):
    """New tensors, the roots of `tensors` plus `epsilon`."""
    roots = torch._foreach_add(tensors, epsilon)
    torch._foreach_sqrt_(roots)
    return roots


def _alike(datas, grads, *states):
    """Whether the in-place road takes a group: real dense parameters of one device and data type,
    dense gradients (torch gives a parameter's gradient its shape, type and device), and dense state
    buffers each of its parameter's shape, data type and device."""
    if not datas or len(set(map(_KIND, itertools.chain(datas, *states)))) != 1 or datas[0].is_complex():
        return False
    if set(map(_LAYOUT, grads)) != _DENSE or datas[0].layout is not torch.strided:
        return False
    if states:
        shapes = list(map(_SHAPE, datas))
        for state in states:
            if list(map(_SHAPE, state)) != shapes:
                return False
    return True


def _real_parts(datas, grads, *states):
    """The lists with each complex tensor as its real view [..., 2], when a parameter is complex: as in
    torch.optim, the real and the imaginary part of a complex parameter are stepped as two real
    parameters (an element-wise rule such as Adam's or RMSprop's would otherwise square the complex
    gradient itself). The views write into the tensors' own memory. For the roads that `_alike`
    refuses, which every group holding a complex parameter takes; the lists as they are otherwise."""
    if not any(map(_IS_COMPLEX, datas)):
        return (datas, grads, *states)

    def real(xs, resolve=False):
        if xs is None:
            return None
        return [torch.view_as_real(x.resolve_conj() if resolve else x) if x.is_complex() else x for x in xs]

    return (real(datas), real(grads, True), *map(real, states))


_IS_COMPLEX = operator.methodcaller("is_complex")


def sgd(params, grads, ms, lr, momentum, nesterov):
    _check("sgd", params=params, grads=grads)
    with torch.no_grad():
        datas = _tensors(params)
        gs = _tensors(grads)
        if momentum == 0 and _alike(datas, gs):
            torch._foreach_add_(datas, gs, alpha=-lr)
            return
        if momentum != 0 and _alike(datas, gs, ms):
            def calls(datas, gs, bufs):
                return [(bufs, lambda: torch._foreach_mul_(bufs, momentum)),
                        (bufs, lambda: torch._foreach_add_(bufs, gs)),
                        (datas, lambda: torch._foreach_add_(
                            datas, torch._foreach_add(gs, bufs, alpha=momentum) if nesterov else bufs, alpha=-lr))]

            if nesterov:
                _by_pieces(calls, datas, gs, list(ms))
            else:  # no temporaries: one piece
                _in_order(calls(datas, gs, list(ms)))
            return
        datas, gs, ms = _real_parts(datas, gs, ms)
        news, bufs, new_bufs = [], [], []
        for i, d in enumerate(datas):
            g = gs[i]
            if momentum != 0:
                # a zero buffer makes the first step's buffer the gradient itself, as in torch.optim
                buf = ms[i].mul(momentum).add_(g)
                bufs.append(ms[i])
                new_bufs.append(buf)
                g = g.add(buf, alpha=momentum) if nesterov else buf
            news.append(d.add(g, alpha=-lr))
        _write_all(datas + bufs, news + new_bufs)


def rmsprop(params, grads, E, state_steps, lr, beta, epsilon):
    _check("rmsprop", params=params, grads=grads, E=E, state_steps=state_steps)
    with torch.no_grad():
        datas = _tensors(params)
        gs = _tensors(grads)
        if _alike(datas, gs, E):
            def calls(datas, gs, sq):
                return [(sq, lambda: torch._foreach_mul_(sq, beta)),
                        (sq, lambda: torch._foreach_addcmul_(sq, gs, gs, 1 - beta)),
                        (datas, lambda: torch._foreach_addcdiv_(datas, gs, _root_plus(sq, epsilon), -lr))]

            _by_pieces(calls, datas, gs, list(E))
            return
        datas, gs, E = _real_parts(datas, gs, E)
        news, new_sq = [], []
        for d, g, sq in zip(datas, gs, E, strict=False):
            sq = sq.mul(beta).addcmul_(g, g, value=1 - beta)
            news.append(d.addcdiv(g, sq.sqrt().add_(epsilon), value=-lr))
            new_sq.append(sq)
        _write_all(datas + list(E), news + new_sq)


def adagrad(params, grads, G, state_steps, lr, epsilon):
    _check("adagrad", params=params, grads=grads, G=G, state_steps=state_steps)
    with torch.no_grad():
        datas = _tensors(params)
        gs = _tensors(grads)
        if _alike(datas, gs, G):
            def calls(datas, gs, acc):
                return [(acc, lambda: torch._foreach_addcmul_(acc, gs, gs, 1)),
                        (datas, lambda: torch._foreach_addcdiv_(datas, gs, _root_plus(acc, epsilon), -lr))]

            _by_pieces(calls, datas, gs, list(G))
            return
        datas, gs, G = _real_parts(datas, gs, G)
        news, new_acc = [], []
        for d, g, acc in zip(datas, gs, G, strict=False):
            acc = acc.addcmul(g, g, value=1)
            news.append(d.addcdiv(g, acc.sqrt().add_(epsilon), value=-lr))
            new_acc.append(acc)
        _write_all(datas + list(G), news + new_acc)


def adadelta(params, grads, E, A, state_steps, lr, beta, epsilon):
    _check("adadelta", params=params, grads=grads, E=E, A=A, state_steps=state_steps)
    with torch.no_grad():
        datas = _tensors(params)
        gs = _tensors(grads)
        if _alike(datas, gs, E, A):
            def calls(datas, gs, sq, acc):
                held = []

                def delta():
                    # from the new running mean and the old accumulator: made before the accumulator is written
                    if not held:
                        d = _root_of_sum(acc, epsilon)
                        torch._foreach_div_(d, _root_of_sum(sq, epsilon))
                        torch._foreach_mul_(d, gs)
                        held.append(d)
                    return held[0]

                def decay_acc():
                    delta()
                    torch._foreach_mul_(acc, beta)

                return [(sq, lambda: torch._foreach_mul_(sq, beta)),
                        (sq, lambda: torch._foreach_addcmul_(sq, gs, gs, 1 - beta)),
                        (acc, decay_acc),
                        (acc, lambda: torch._foreach_addcmul_(acc, delta(), delta(), 1 - beta)),
                        (datas, lambda: torch._foreach_add_(datas, delta(), alpha=-lr))]

            _by_pieces(calls, datas, gs, list(E), list(A))
            return
        datas, gs, E, A = _real_parts(datas, gs, E, A)
        news, new_sq, new_acc = [], [], []
        for d, g, sq, acc in zip(datas, gs, E, A, strict=False):
            sq = sq.mul(beta).addcmul_(g, g, value=1 - beta)
            delta = acc.add(epsilon).sqrt_().div_(sq.add(epsilon).sqrt_()).mul_(g)
            acc = acc.mul(beta).addcmul_(delta, delta, value=1 - beta)
            news.append(d.add(delta, alpha=-lr))
            new_sq.append(sq)
            new_acc.append(acc)
        _write_all(datas + list(E) + list(A), news + new_sq + new_acc)


def adamax(params, grads, ms, vs, state_steps, lr, beta1, beta2, epsilon):
    _check("adamax", params=params, grads=grads, ms=ms, vs=vs, state_steps=state_steps)
    with torch.no_grad():
        datas = _tensors(params)
        gs = _tensors(grads)
        if _alike(datas, gs, ms, vs):
            def calls(datas, gs, m, u, scalars):
                return [(m, lambda: torch._foreach_lerp_(m, gs, 1 - beta1)),
                        (u, lambda: torch._foreach_mul_(u, beta2)),
                        (u, lambda: torch._foreach_maximum_(u, _added(torch._foreach_abs(gs), epsilon))),
                        (datas, lambda: torch._foreach_addcdiv_(datas, m, u, scalars))]

            _by_pieces(calls, datas, gs, list(ms), list(vs), [-lr / (1 - beta1 ** step) for step in state_steps])
            return
        datas, gs, ms, vs = _real_parts(datas, gs, ms, vs)
        news, new_m, new_u = [], [], []
        for d, g, m, u, step in zip(datas, gs, ms, vs, state_steps, strict=False):
            m = m.lerp(g, 1 - beta1)
            u = torch.maximum(u.mul(beta2), g.abs().add_(epsilon))
            news.append(d.addcdiv(m, u, value=-lr / (1 - beta1 ** step)))
            new_m.append(m)
            new_u.append(u)
        _write_all(datas + list(ms) + list(vs), news + new_m + new_u)


def _adam_update(p, g, m, v, vmax, step, lr, beta1, beta2, epsilon):
    """The new values of one parameter's Adam step (parameter, moments, running maximum or None),
    made without writing anything."""
    m = m.lerp(g, 1 - beta1)
    v = v.mul(beta2).addcmul_(g, g.conj(), value=1 - beta2)
    bc1 = 1 - beta1 ** step
    bc2_sqrt = math.sqrt(1 - beta2 ** step)
    if vmax is not None:
        vmax = torch.maximum(vmax, v)
        denom = (vmax.sqrt() / bc2_sqrt).add_(epsilon)
    else:
        denom = (v.sqrt() / bc2_sqrt).add_(epsilon)
    return p.addcdiv(m, denom, value=-lr / bc1), m, v, vmax


def _adam_all(datas, grads, ms, vs, vmaxs, steps, lr, beta1, beta2, epsilon, decay=None):
    """The Adam update of every parameter `datas` with its moments (and running maxima `vmaxs`, or
    None), the parameters first multiplied by `decay` when it is given (AdamW's decoupled decay)."""
    if not datas:
        return
    states = (ms, vs) if vmaxs is None else (ms, vs, vmaxs)
    if not _alike(datas, grads, *states):
        # parameter by parameter: every new value made, then all written in one call
        datas, grads, ms, vs, vmaxs = _real_parts(datas, grads, ms, vs, vmaxs)
        starts = datas if decay is None else list(torch._foreach_mul(datas, decay))
        new = [_adam_update(d, grads[i], ms[i], vs[i], None if vmaxs is None else vmaxs[i], steps[i], lr, beta1,
                            beta2, epsilon) for i, d in enumerate(starts)]
        new_p, new_m, new_v, new_max = (list(col) for col in zip(*new, strict=True))
        if vmaxs is None:
            _write_all(datas + list(ms) + list(vs), new_p + new_m + new_v)
        else:
            _write_all(datas + list(ms) + list(vs) + list(vmaxs), new_p + new_m + new_v + new_max)
        return
    if (vmaxs is None and _FUSED_ADAM is not None and datas[0].device.type == "cpu" and len(set(steps)) == 1
            and all(map(_CONTIGUOUS, itertools.chain(datas, grads, ms, vs)))):
        # (the fused call reads each tensor's memory in order: a parameter laid out otherwise than its
        # gradient, a transposed one, would pair the wrong entries)
        _fused_adam(datas, grads, ms, vs, steps[0], lr, beta1, beta2, epsilon, decay)
        return

    def calls(datas, grads, steps, m, v, vmax=None):
        def update():
            denom = torch._foreach_sqrt(v if vmax is None else vmax)
            torch._foreach_div_(denom, [math.sqrt(1 - beta2 ** s) for s in steps])
            torch._foreach_add_(denom, epsilon)
            torch._foreach_addcdiv_(datas, m, denom, [-lr / (1 - beta1 ** s) for s in steps])

        some = [] if decay is None else [(datas, lambda: torch._foreach_mul_(datas, decay))]
        some += [(m, lambda: torch._foreach_lerp_(m, grads, 1 - beta1)),
                 (v, lambda: torch._foreach_mul_(v, beta2)),
                 (v, lambda: torch._foreach_addcmul_(v, grads, grads, 1 - beta2))]
        if vmax is not None:
            some.append((vmax, lambda: torch._foreach_maximum_(vmax, v)))
        return some + [(datas, update)]

    _by_pieces(calls, datas, grads, list(steps), *(list(t) for t in states))


_SENTINELS = threading.local()


def _sentinel(like):
    """This thread's one-element tensors of the data type and device of `like` that ride along in a
    fused call (parameter, first and second moment, gradient, the gradient 1), and the view of the
    first three, which is zeroed before each call."""
    kept = _SENTINELS.__dict__
    key = (like.dtype, like.device)
    found = kept.get(key)
    if found is None:
        base = torch.tensor([[0.0], [0.0], [0.0], [1.0]], dtype=like.dtype, device=like.device)
        found = kept[key] = (base[:3], *base.unbind(0))
    return found


def _fused_adam(datas, grads, ms, vs, step, lr, beta1, beta2, epsilon, decay):
    """One pass of torch's own fused update, which reads (and does not count) the step, after the
    parameters are multiplied by `decay` in place when it is given. A single call, it writes every
    tensor or none, but moves no version counter, which is how a step that raises tells whether it
    has written: a one-element sentinel rides along, whose first moment the call makes non-zero
    (1 - beta1, beta1 < 1). Once it has run the parameters' counters are moved, also when an
    interrupt comes as the call returns; an interrupt after the decay runs the call first."""
    zeroed, p_s, m_s, v_s, g_s = _sentinel(datas[0])
    zeroed.zero_()
    step = torch.tensor(float(step))
    mark = datas[0]._version

    def fused():
        _FUSED_ADAM(datas + [p_s], grads + [g_s], ms + [m_s], vs + [v_s], [], [step] * (len(datas) + 1), lr=lr,
                    beta1=beta1, beta2=beta2, weight_decay=0.0, eps=epsilon, amsgrad=False, maximize=False)

    try:
        if decay is not None:
            torch._foreach_mul_(datas, decay)
        fused()
        torch.autograd.graph.increment_version(datas)
    except BaseException:
        if m_s.item() != 0:  # it ran: the step is finished before the error goes on
            torch.autograd.graph.increment_version(datas)
        elif decay is not None and datas[0]._version != mark:  # decayed only: the update is run too
            fused()
            torch.autograd.graph.increment_version(datas)
        raise


_FUSED_ADAM = getattr(torch, "_fused_adam_", None) if torch is not None else None


def _check_adam(name, params, grads, ms, vs, max_vcaps, state_steps, amsgrad):
    lists = dict(params=params, grads=grads, ms=ms, vs=vs, state_steps=state_steps)
    if amsgrad:
        lists["max_vcaps"] = max_vcaps
    _check(name, **lists)


def adam(params, grads, ms, vs, max_vcaps, state_steps, weight_decay, lr, beta1, beta2, epsilon, amsgrad):
    _check_adam("adam", params, grads, ms, vs, max_vcaps, state_steps, amsgrad)
    with torch.no_grad():
        datas = _tensors(params)
        gs = _tensors(grads)
        if weight_decay != 0:
            gs = [g.add(d, alpha=weight_decay) for g, d in zip(gs, datas, strict=False)]
        _adam_all(datas, gs, list(ms), list(vs), max_vcaps if amsgrad else None, state_steps, lr, beta1, beta2,
                  epsilon)


def adamw(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, amsgrad):
    _check_adam("adamw", params, grads, ms, vs, max_vcaps, state_steps, amsgrad)
    with torch.no_grad():
        datas = _tensors(params)
        _adam_all(datas, _tensors(grads), list(ms), list(vs), max_vcaps if amsgrad else None, state_steps,
                  lr, beta1, beta2, epsilon, decay=1 - lr * weight_decay)
