"""Optimizer steps of the torch backend, with the update rules of `torch.optim` (defaults: no
dampening, no learning-rate decay, no maximisation).

Each `*_init_params(self, group, ...)` fills the lists it is given with the parameters of `group`
that have a gradient, their gradients, their state buffers (kept in the optimizer's per-parameter
`state`, so they carry over) and their step counts; the step function updates parameters and
buffers in place, without recording gradients. It makes every new value first and then writes them
in one call, or in two (the parameters, then the state) of which an interrupt or error between them
finishes the second, so a step that fails or is interrupted has written all of a group or nothing.
"""
import math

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
    from pytavlo.torch.utils import _unary_operators_preprocess

    return _unary_operators_preprocess(x)


def _gather(opt, group, params_with_grad, grads, state_steps, names, lists):
    for p in group["params"]:
        g = getattr(_t(p), "grad", None)
        if g is None:
            continue
        params_with_grad.append(p)
        grads.append(g)
        state = opt.state[p]
        if len(state) == 0:
            state["step"] = 0
            for name in names:
                state[name] = torch.zeros_like(_t(p).detach())
        for name, target in zip(names, lists, strict=False):
            target.append(state[name])
        state["step"] = state["step"] + 1
        state_steps.append(state["step"])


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
    an interrupt or an error cannot leave a group half-updated)."""
    if targets:
        torch._foreach_copy_(targets, values)


def _update_then_write(datas, update, targets, values):
    """`update()` writes the parameters `datas` in one call, then the new state `values` are written
    into `targets` in one call; an interrupt or error that comes after the first write finishes the
    second before it goes on, so the group is written whole or (the first call not run) not at all."""
    mark = datas[0]._version
    try:
        update()
        _write_all(targets, values)
    except BaseException:
        if datas[0]._version != mark:
            _write_all(targets, values)  # the same values again when they were written already
        raise


def _one_kind(datas):
    """Whether the tensors are real ones of one device and data type (a multi-tensor pass takes them)."""
    return bool(datas) and len({(d.device, d.dtype) for d in datas}) == 1 and not datas[0].is_complex()


def sgd(params, grads, ms, lr, momentum, nesterov):
    _check("sgd", params=params, grads=grads)
    with torch.no_grad():
        datas = [_t(p) for p in params]
        gs = [_t(g) for g in grads]
        if _one_kind(datas):
            bufs, new_bufs = [], []
            if momentum != 0:
                bufs = list(ms)
                new_bufs = list(torch._foreach_mul(bufs, momentum))
                torch._foreach_add_(new_bufs, gs)
                gs = list(torch._foreach_add(gs, new_bufs, alpha=momentum)) if nesterov else new_bufs
            _update_then_write(datas, lambda: torch._foreach_add_(datas, gs, alpha=-lr), bufs, new_bufs)
            return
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
        datas = [_t(p) for p in params]
        gs = [_t(g) for g in grads]
        if _one_kind(datas):
            new_sq = list(torch._foreach_mul(list(E), beta))
            torch._foreach_addcmul_(new_sq, gs, gs, 1 - beta)
            denom = torch._foreach_sqrt(new_sq)
            torch._foreach_add_(denom, epsilon)
            _update_then_write(datas, lambda: torch._foreach_addcdiv_(datas, gs, denom, -lr), list(E), new_sq)
            return
        news, new_sq = [], []
        for d, g, sq in zip(datas, gs, E, strict=False):
            sq = sq.mul(beta).addcmul_(g, g, value=1 - beta)
            news.append(d.addcdiv(g, sq.sqrt().add_(epsilon), value=-lr))
            new_sq.append(sq)
        _write_all(datas + list(E), news + new_sq)


def adagrad(params, grads, G, state_steps, lr, epsilon):
    _check("adagrad", params=params, grads=grads, G=G, state_steps=state_steps)
    with torch.no_grad():
        datas, news, new_acc = [], [], []
        for p, g, acc in zip(params, grads, G, strict=False):
            g = _t(g)
            acc = acc.addcmul(g, g, value=1)
            d = _t(p)
            datas.append(d)
            news.append(d.addcdiv(g, acc.sqrt().add_(epsilon), value=-lr))
            new_acc.append(acc)
        _write_all(datas + list(G), news + new_acc)


def adadelta(params, grads, E, A, state_steps, lr, beta, epsilon):
    _check("adadelta", params=params, grads=grads, E=E, A=A, state_steps=state_steps)
    with torch.no_grad():
        datas, news, new_sq, new_acc = [], [], [], []
        for p, g, sq, acc in zip(params, grads, E, A, strict=False):
            g = _t(g)
            sq = sq.mul(beta).addcmul_(g, g, value=1 - beta)
            delta = acc.add(epsilon).sqrt_().div_(sq.add(epsilon).sqrt_()).mul_(g)
            acc = acc.mul(beta).addcmul_(delta, delta, value=1 - beta)
            d = _t(p)
            datas.append(d)
            news.append(d.add(delta, alpha=-lr))
            new_sq.append(sq)
            new_acc.append(acc)
        _write_all(datas + list(E) + list(A), news + new_sq + new_acc)


def adamax(params, grads, ms, vs, state_steps, lr, beta1, beta2, epsilon):
    _check("adamax", params=params, grads=grads, ms=ms, vs=vs, state_steps=state_steps)
    with torch.no_grad():
        datas, news, new_m, new_u = [], [], [], []
        for p, g, m, u, step in zip(params, grads, ms, vs, state_steps, strict=False):
            g = _t(g)
            m = m.lerp(g, 1 - beta1)
            u = torch.maximum(u.mul(beta2), g.abs().add_(epsilon))
            d = _t(p)
            datas.append(d)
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


def _adam_all(targets, datas, grads, ms, vs, vmaxs, steps, lr, beta1, beta2, epsilon):
    """The Adam update of every parameter, written into `targets` (the parameters' tensors) with the
    moments in one call once every new value is made; `datas` are the values it starts from (the
    parameters themselves, or their decayed values). One multi-tensor pass when all are real tensors
    of one device and data type (the common case of a model), else parameter by parameter."""
    kinds = {(d.device, d.dtype) for d in datas}
    if not datas:
        return
    if len(kinds) > 1 or builtins_any(d.is_complex() for d in datas):
        new = [_adam_update(d, grads[i], ms[i], vs[i], None if vmaxs is None else vmaxs[i], steps[i], lr, beta1,
                            beta2, epsilon) for i, d in enumerate(datas)]
        new_p, new_m, new_v, new_max = (list(col) for col in zip(*new, strict=True))
        if vmaxs is None:
            _write_all(targets + list(ms) + list(vs), new_p + new_m + new_v)
        else:
            _write_all(targets + list(ms) + list(vs) + list(vmaxs), new_p + new_m + new_v + new_max)
        return
    if vmaxs is None and _FUSED_ADAM is not None and datas[0].device.type == "cpu" and len(set(steps)) == 1:
        _fused_adam(targets, datas, grads, ms, vs, steps[0], lr, beta1, beta2, epsilon)
        return
    new_m = torch._foreach_lerp(ms, grads, 1 - beta1)
    new_v = torch._foreach_mul(vs, beta2)
    torch._foreach_addcmul_(new_v, grads, grads, 1 - beta2)
    new_max = None
    if vmaxs is not None:
        new_max = torch._foreach_maximum(vmaxs, new_v)
    denom = torch._foreach_sqrt(new_v if vmaxs is None else new_max)
    torch._foreach_div_(denom, [math.sqrt(1 - beta2 ** s) for s in steps])
    torch._foreach_add_(denom, epsilon)
    scalars = [-lr / (1 - beta1 ** s) for s in steps]
    state, new_state = list(ms) + list(vs), list(new_m) + list(new_v)
    if vmaxs is not None:
        state, new_state = state + list(vmaxs), new_state + list(new_max)
    if datas is targets:
        _update_then_write(datas, lambda: torch._foreach_addcdiv_(datas, new_m, denom, scalars), state, new_state)
    else:
        new_p = list(torch._foreach_addcdiv(datas, new_m, denom, scalars))
        _write_all(targets + state, new_p + new_state)


def _fused_adam(targets, datas, grads, ms, vs, step, lr, beta1, beta2, epsilon):
    """One pass of torch's own fused update, which reads (and does not count) the step. A single call,
    it writes every tensor or none, but moves no version counter, which is how a step that raises
    tells whether it has written: a one-element sentinel rides along, whose first moment the call
    makes non-zero (1 - beta1, beta1 < 1), and once it has run the counters are moved (or, when it
    started from other values than the parameters' own, AdamW's decayed ones, these are written into
    the parameters), also when an interrupt comes as the call returns."""
    d0 = datas[0]
    # parameter, first and second moment, gradient: four one-element views of one tensor
    *sentinel, sentinel_grad = torch.tensor([[0.0], [0.0], [0.0], [1.0]], dtype=d0.dtype, device=d0.device).unbind(0)
    step = torch.tensor(float(step))
    own = datas is targets

    def finish():
        if own:
            torch.autograd.graph.increment_version(targets)
        else:
            _write_all(targets, datas)

    try:
        _FUSED_ADAM(list(datas) + sentinel[:1], list(grads) + [sentinel_grad], list(ms) + sentinel[1:2],
                    list(vs) + sentinel[2:], [], [step] * (len(datas) + 1), lr=lr, beta1=beta1, beta2=beta2,
                    weight_decay=0.0, eps=epsilon, amsgrad=False, maximize=False)
        finish()
    except BaseException:
        if sentinel[1].item() != 0:  # it ran: the step is finished before the error goes on
            finish()
        raise


builtins_any = any
_FUSED_ADAM = getattr(torch, "_fused_adam_", None) if torch is not None else None


def _check_adam(name, params, grads, ms, vs, max_vcaps, state_steps, amsgrad):
    lists = dict(params=params, grads=grads, ms=ms, vs=vs, state_steps=state_steps)
    if amsgrad:
        lists["max_vcaps"] = max_vcaps
    _check(name, **lists)


def adam(params, grads, ms, vs, max_vcaps, state_steps, weight_decay, lr, beta1, beta2, epsilon, amsgrad):
    _check_adam("adam", params, grads, ms, vs, max_vcaps, state_steps, amsgrad)
    with torch.no_grad():
        datas = [_t(p) for p in params]
        gs = [_t(g) for g in grads]
        if weight_decay != 0:
            gs = [g.add(d, alpha=weight_decay) for g, d in zip(gs, datas, strict=False)]
        _adam_all(datas, datas, gs, ms, vs, max_vcaps if amsgrad else None, state_steps, lr, beta1, beta2, epsilon)


def adamw(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, amsgrad):
    _check_adam("adamw", params, grads, ms, vs, max_vcaps, state_steps, amsgrad)
    with torch.no_grad():
        datas = [_t(p) for p in params]
        # the decayed values are new tensors: the parameters are written once, by the update
        decayed = list(torch._foreach_mul(datas, 1 - lr * weight_decay)) if datas else []
        _adam_all(datas, decayed, [_t(g) for g in grads], ms, vs, max_vcaps if amsgrad else None, state_steps, lr,
                  beta1, beta2, epsilon)
