"""Set-up shared by the data-parallel wrappers.

`init_helper` gives a wrapper the fields the backend's gradient-reduction registrations read, makes
the processes agree on the wrapper they build (the model's parameter count, shapes and dtypes, the
options, the registration order: one exchange within `PYTAVLO_COLLECTIVE_TIMEOUT` seconds, before any
other collective of the wrapper, so that a wrapper built differently is refused on every process at
once), makes the model's starting parameters equal on every process (a copy of rank 0's) and installs
one of two reduction modes: the gradients averaged over the processes once backward is over (one all-reduce per
parameter), or the bucketing reducer, finished by `finalize_buckets`.

Before the gradients are reduced the processes agree on which parameters received one (one small
all-gather of the ready mask, on a communicator of its own): a parameter without gradient on some
process only then takes part with zeros on that process when `find_unused_parameters` is set, and is
refused with the same message on every process otherwise, instead of one process leaving the others
waiting for its reduction. In bucketed mode the same all-gather carries the gradients written between
backward and `finalize_backward` (the reducer's notes of the versions it took them at): such a write
is refused on every process, since the bucket may have been reduced already (the write lost under
the sums written back, or racing with the reduction into a bucket view).

A bucketed pass is readied by a forward under gradient recording (`prepare_buckets`) and ended by
`finalize_buckets`. A forward that follows a backward pass of a pass still open ends that pass first, on every
process alike, so that the next backward adds its gradients onto the averages: several backward passes before one
`finalize_backward` average the accumulated gradients, as the sums are linear. A backward pass that raises ends
its pass the same way while its error propagates: the reductions it launched complete before the caller sees the
error (none is left to write into a bucket view afterwards), the gradients hold the averages of what it
accumulated, and the next pass adds onto them, as in a single process. Each of these ends is an exchange of the
processes that carries which of the three it is: processes that end a pass at different calls (a forward under
gradient recording on some processes only, a backward that raised on some only) still finish it alike, so that
their reductions pair up, and are then refused together. Each exchange waits at most
`PYTAVLO_COLLECTIVE_TIMEOUT` seconds for the other processes (which may run another collective instead),
then ends the job naming those that never came; with the agreement check on it is first agreed as a
collective, so that meeting another collective is refused on every process (the pass then stays open,
and the next end of a pass ends it as one that raised). The exchange also carries how many collectives
each process ran since its backward pass ended or raised (and the last one's name): a collective that
some processes ran in between and others did not (a broadcast, which completes alone on its root)
would pair with the others' next one, so a count that differs ends the job, naming them. A gradient
refused because its backward pass's forward bypassed the wrapper makes that pass one that raised, for
the same meeting.

Both modes reduce the parameters that were trainable when the wrapper was built; a parameter frozen or
unfrozen since is refused on every process at the next reduction.
"""
import functools

import numpy as np

from pytavlo._typecheck import _incorrect

_NO_GRADIENT = ("received no gradient in this backward pass on rank(s) %s; build the data-parallel layer with "
                "find_unused_parameters=True when some parameters take no part in the loss")
_WRITTEN = ("were written between backward() and finalize_backward() on rank(s) %s; change gradients (clip, scale, "
            "zero them) only after finalize_backward(), which averages them: before it their buckets may already be "
            "reduced, and the write lost or raced (this pass's averages may or may not hold it; gradients that share "
            "one buffer, as bucket views do, are named together)")


_NO_PASS = ("Reducer: finalize_backward() has no backward pass to finish on rank(s) %s: since the layer was built or "
            "the last finalize_backward(), no forward under gradient recording and no backward pass reached it there; "
            "call finalize_backward() once after the backward() passes of each step")
_WITH_ZEROS = ("; rank(s) %s, which had none, took part in it with zeros (so that the reductions the others launched "
               "complete) and kept their gradients")
_AT_FORWARD = (" (found when a forward under gradient recording finished the backward pass before it, for which "
               "finalize_backward() had not been called)")
_CHANGED = ("Reducer: the trainable parameters changed after the data-parallel layer was built, on rank(s) %s (%s): "
            "the layer averages the gradients of the parameters that required a gradient when it was built; build "
            "the layer again after freezing or unfreezing parameters (requires_grad)")

# how a process ends a bucketed pass, carried by the exchange that ends it
_FORWARD, _FINALIZE, _FAILED = 0, 1, 2
_PER_PARAMETER = 3  # not a pass's end: the exchange of the per-parameter reduction
_ENDED_BY = {
    _FORWARD: "ran a forward under gradient recording between backward() and finalize_backward()",
    _FINALIZE: "called finalize_backward()",
    _FAILED: "had its backward pass raise",
}
_MIXED_RULES = {
    _FORWARD: ("a forward under gradient recording that follows backward() finishes the pass before it on every "
               "process, so it runs on every process alike: evaluate under no_grad(), on one process or on all"),
    _FAILED: ("a backward pass that raised on some processes only leaves the others' step without their gradients: "
              "recover from it on every process alike, or let the error end the job"),
}


_ready_comms = {}  # the world communicator's duplicate for the ready masks, made once per process


def _agreement_comm():
    """A duplicate of the world communicator, made once and shared by every wrapper, so that the ready
    masks never mix with the gradients' own reductions (one per wrapper would use up the MPI library's
    communicators in a run that builds many wrappers)."""
    from pytavlo.distributed.hastrel import _hastrel

    world = _hastrel.comm
    if world is None:
        return None
    kept = _ready_comms.get(id(world))
    if kept is None or kept[0] is not world:
        kept = _ready_comms[id(world)] = (world, _duplicate(world))
    return kept[1]


def _duplicate(world):
    """A duplicate of `world`, made with every process within `PYTAVLO_COLLECTIVE_TIMEOUT` seconds, else the
    job ends naming the ranks that did not come (made when the first data-parallel layer is built)."""
    from pytavlo.distributed.hastrel import _guard

    what = "building its first data-parallel layer (a communicator of the layers' own)"
    return _guard.duplicate(world, _guard.collective_timeout(), what, lambda limit: (
        "a data-parallel layer waited %g s (PYTAVLO_COLLECTIVE_TIMEOUT) on rank %d, %s, for the other ranks, which "
        "did not come to it: they run another collective, still compute, or left the run"
        % (limit, world.Get_rank(), what)))


# the calls that end a pass with an exchange, as the text of a wait that outlasted its limit names them
_BUILDING = 4  # nor this: the exchange that builds a wrapper
_CALLS = {_FORWARD: "ending the backward pass at a forward under gradient recording",
          _FINALIZE: "ending the backward pass at finalize_backward()",
          _FAILED: "ending a backward pass that raised",
          _PER_PARAMETER: "averaging the gradients once a backward pass was over (one all-reduce per parameter)",
          _BUILDING: "building a data-parallel layer (agreeing on its model and options)"}
_TAG = 7  # the exchanges' messages on the agreement communicator
_BUILD_TAG = 8  # those of the building of a wrapper, which never pair with a pass's
# the one name of these exchanges for the agreement check: the call that ends the pass is compared
# after it, so that processes that end one pass at different calls are refused as the module's text says
_CHECKED_AS = "the end of a data-parallel backward pass"


def _everywhere(masks, flags=(), call=_PER_PARAMETER):
    """For each mask (a flag per parameter, set where this process has the condition) and each
    parameter, the ranks on which the flag is set; and each of `flags` (small integers, one set per
    process) on every process, as an int8 array [process, flag]: one exchange for all of them. `call`
    names this process's call for the texts. With the agreement check on, the exchange is first agreed
    as a collective; either way it waits at most `PYTAVLO_COLLECTIVE_TIMEOUT` seconds for the others,
    then ends the job naming the ranks that did not come."""
    from pytavlo.distributed.hastrel import _guard, _hastrel

    sub = _agreement_comm()
    n = len(masks[0])
    mine = np.concatenate([np.array(masks, dtype=np.int8).reshape(-1), np.array(flags, dtype=np.int8),
                           np.array([call], dtype=np.int8)])
    if sub is None:
        every = mine[None]
    else:
        limit = _guard.collective_timeout()
        _guard.agree(_hastrel.comm, _CHECKED_AS, None, limit=limit, counted=False)
        every = _exchange(sub, mine, call, limit)
    every = every[:, :-1]
    marks = every[:, :len(masks) * n].reshape(every.shape[0], len(masks), n)
    if not marks.any():  # the common pass: every gradient arrived everywhere, none was written
        ranks = [[[] for _ in range(n)] for _ in masks]
    else:
        ranks = [[np.nonzero(marks[:, k, i])[0].tolist() for i in range(n)] for k in range(len(masks))]
    return ranks, every[:, len(masks) * n:]


def _exchange(sub, mine, call, limit, tag=_TAG):
    """Every process's `mine` by rank: sent to and received from each other process of `sub` (so that a
    wait that outlasts `limit` seconds knows which processes came), or one all-gather without a limit."""
    from pytavlo.distributed.hastrel import _guard

    size, me = sub.Get_size(), sub.Get_rank()
    if limit is None:
        every = np.zeros((size, mine.size), dtype=np.int8)
        sub.Allgather(mine, every)
        return every
    from mpi4py import MPI

    every, send, recvs, sends = _persistent(sub, mine.size, tag)
    send[...] = mine
    every[me] = mine
    MPI.Prequest.Startall(recvs + sends)
    if _guard.wait_until(lambda: MPI.Request.Testall(recvs), limit, _CALLS[call]):
        MPI.Request.Waitall(sends)
        return every.copy()
    others = [q for q in range(size) if q != me]
    came = [q for q, r in zip(others, recvs, strict=True) if r.Test()]
    absent = [q for q in others if q not in came]
    calls = "".join("; rank %d was %s" % (q, _CALLS.get(int(every[q, -1]), "in another exchange")) for q in came)
    _guard.abort_on_timeout(
        "a data-parallel layer waited %g s (PYTAVLO_COLLECTIVE_TIMEOUT) on rank %d, %s, for rank(s) %s, which did not "
        "come to it: they run another collective, still compute, or left the run (PYTAVLO_COMM_CHECK=1 names the "
        "collective each runs)%s; a backward pass that raised on some ranks only meets the others at their "
        "finalize_backward() or next forward, not at any other collective" % (limit, me, _CALLS[call], absent, calls))


_kept_requests = {}  # (communicator, record length, tag) -> the buffers and persistent requests of the exchange


def _persistent(sub, length, tag=_TAG):
    """The receive buffer [process, record], the send buffer and the persistent receive and send requests
    of an exchange of records of `length` bytes with `tag` over `sub`, made once (the exchange runs at
    every pass)."""
    key = (sub.py2f(), length, tag)
    kept = _kept_requests.get(key)
    if kept is None:
        size, me = sub.Get_size(), sub.Get_rank()
        every = np.zeros((size, length), dtype=np.int8)
        send = np.zeros(length, dtype=np.int8)
        others = [q for q in range(size) if q != me]
        kept = _kept_requests[key] = (every, send, [sub.Recv_init(every[q], source=q, tag=tag) for q in others],
                                      [sub.Send_init(send, dest=q, tag=tag) for q in others])
    return kept


def _trainable_changes(module):
    """The wrapped model's parameters whose `requires_grad` differs from when the wrapper was built, as
    texts ("a.bias no longer requires a gradient"), on this process."""
    changed = [(i, p, was) for i, (p, was) in enumerate(zip(module._module_parameters, module._dp_trainable,
                                                            strict=True)) if bool(p.requires_grad) != was]
    if not changed:
        return []
    named = getattr(module.vqc_module, "named_parameters", None)
    names = {id(p): n for n, p in named()} if callable(named) else {}
    return ["%s %s" % (names.get(id(p), "parameter %d" % i),
                       "no longer requires a gradient" if was else "requires a gradient now")
            for i, p, was in changed]


def _changed_refusal(changes, ranks):
    """The error for trainable parameters changed on `ranks` (`changes`: this process's own, as texts)."""
    return RuntimeError(_CHANGED % (ranks, "; ".join(changes) if changes else "on other ranks than this one"))


def _trained_at_build(module):
    """The parameters the wrapper reduces: those that were trainable when it was built."""
    return [p for p, t in zip(module._module_parameters, module._dp_trainable, strict=True) if t]


def _zeros_for_missing(params, ready):
    """A zero gradient for every trainable parameter that has none, so its reduction brings it the
    others'; returns, per parameter, whether it was given one."""
    from pytavlo.tensor import zeros

    filled = [not r and p.grad is None and bool(p.requires_grad) for p, r in zip(params, ready, strict=True)]
    for p, f in zip(params, filled, strict=True):
        if f:
            p.grad = zeros(p.shape, dtype=p.dtype, device=p.device)
    return filled


def _refusal(missing, find_unused):
    """The error for the parameters that received no gradient on some process (None when there is none,
    or `find_unused_parameters` lets them take part)."""
    bad = [] if find_unused else [i for i, ranks in enumerate(missing) if ranks]
    if not bad:
        return None
    ranks = sorted({r for i in bad for r in missing[i]})
    return RuntimeError("Reducer: parameters " + ", ".join(map(str, bad)) + " " + _NO_GRADIENT % ranks)


def _write_refusal(module, params, written):
    """The error for gradients written after the reducer took them, on some process (None when none was)."""
    bad = [i for i, ranks in enumerate(written) if ranks]
    if not bad:
        return None
    named = getattr(module.vqc_module, "named_parameters", None)
    names = {id(p): n for n, p in named()} if callable(named) else {}
    ranks = sorted({r for i in bad for r in written[i]})
    which = ", ".join("%d (%s)" % (i, names[id(params[i])]) if id(params[i]) in names else str(i) for i in bad)
    return RuntimeError("Reducer: the gradients of parameters " + which + " " + _WRITTEN % ranks)


class _BucketPass:
    """Where a wrapper's bucketed pass stands on this process. Forwards under gradient recording and
    `finalize_backward` run on every process alike, so `prepared` and `finished_early` agree over the
    processes; which gradients arrived may differ."""

    def __init__(self, module):
        self.prepared = False  # readied by a forward under gradient recording since the pass last ended
        self.backward_ended = False  # a backward pass ended, without raising, since that forward
        self.finished_early = False  # a forward or a failed backward ended a pass since the last finalize_backward
        # a backward pass raised (or bypassed the wrapper) and no exchange ended it: the next end of a pass
        # ends it as a pass that raised
        self.raised_unended = False
        # the count of collectives this process had run (`_guard.collectives_run`) when its last backward pass
        # ended or raised, None when none did since the pass last ended: the collectives since then must be the
        # same number on every process at the pass's end
        self.mark = None
        # one bound method each, which the backward queue sees queued
        self.note_backward = self._note_backward
        self.note_failure = functools.partial(_end_pass, module, _FAILED)

    def _note_backward(self):
        from pytavlo.distributed.hastrel import _guard

        self.backward_ended = True
        self.mark = _guard.collectives_run()[0]


def _bypass_refused(module, index):
    """The reducer refused the gradient `index` of a backward pass whose forward bypassed the wrapper (no
    pass readied): that gradient is accumulated already and the pass stops there, on this process only,
    perhaps. It becomes a pass that raised, readied now and holding that gradient, so that the others'
    end of their pass (finalize_backward(), a forward) meets this process's next one and both are
    refused, instead of pairing this process's next pass with theirs."""
    state = _pass_of(module)
    if state.prepared:
        return  # a refusal within a readied pass: not a bypass
    reducer = module._reducer
    reducer.prepare_for_backward([])
    ready = module._grad_ready
    ready[:] = [False] * len(ready)
    state.prepared, state.backward_ended, state.raised_unended = True, False, True
    reducer.autograd_hook(index)
    ready[index] = True


def _pass_of(module):
    state = getattr(module, "_bucket_pass", None)
    if state is None:
        state = module._bucket_pass = _BucketPass(module)
    return state


def _queue_pass_end(state):
    """The next backward pass, when it ends, marks the pass as ready to finish, or, when it raises,
    finishes it."""
    from pytavlo.backends import global_backend

    global_backend._queue_after_backward(state.note_backward, state.note_failure)


def prepare_buckets(module, outputs):
    """Readies the bucketing reducer for the next backward pass, as a wrapper's forward (or its
    `prepare_for_backward`) does. Outside gradient recording it does nothing: no backward pass follows
    such a forward, which may run on one process only. A pass whose backward ended while
    `finalize_backward` was not called yet is ended first, on every process alike: its averages are
    written into the gradients, onto which the next backward then adds its own."""
    from pytavlo.config import get_if_grad_enabled

    if not get_if_grad_enabled():
        return
    reducer = module._reducer
    ready = getattr(module, "_grad_ready", None)
    if ready is None:  # a reducer armed elsewhere
        reducer.prepare_for_backward(outputs)
        return
    state = _pass_of(module)
    if state.prepared and (state.backward_ended or state.raised_unended):
        # every process readied the pass and ran a backward pass since: they agree whether it reached
        # this wrapper anywhere, and if so end the pass (the reductions in flight complete as they
        # began); otherwise the pass just starts again
        _end_pass(module, _FORWARD)
    reducer.prepare_for_backward(outputs)
    ready[:] = [False] * len(ready)
    state.prepared, state.backward_ended = True, False
    _queue_pass_end(state)


def finalize_buckets(module):
    """Ends a bucketed backward pass on every process alike: agrees on the gradients that arrived and
    on those written since the reducer took them, lets the locally missing ones take part with zeros,
    finalises the reducer, averages the gradients, then refuses a parameter that received no gradient
    somewhere (without `find_unused_parameters`) or a gradient written on some process. Without any
    pass to end (no forward under gradient recording and no gradient since the last one) it is
    refused on every process; after a pass that a forward or a failed backward ended, with no
    gradient since, the gradients hold its averages already."""
    reducer = module._reducer
    if getattr(module, "_grad_ready", None) is None:  # a reducer armed elsewhere: nothing to agree on
        reducer.finalize_backward()
        return
    _end_pass(module, _FINALIZE)


def _mixed_refusal(kinds, closed):
    """The error for processes that ended one pass at different calls (`kinds`, one per process; `closed`:
    the ranks that had no pass to finish)."""
    present = list(dict.fromkeys(kinds.tolist()))  # in the order of their first ranks
    ends = "; ".join("rank(s) %s %s" % (np.nonzero(kinds == k)[0].tolist(), _ENDED_BY[k]) for k in present)
    rules = "; ".join(_MIXED_RULES[k] for k in present if k in _MIXED_RULES)
    outcome = "the pass was finished on every process (its averages are in the gradients)"
    if closed:
        outcome = "the pass was finished on every process that had one (its averages are in the gradients)" + (
            _WITH_ZEROS % closed)
    return RuntimeError("Reducer: the processes ended the backward pass at different calls: %s; %s; %s"
                        % (ends, rules, outcome))


_MOST_COUNTED = 127  # the collectives between a backward pass and its end, as the exchange carries them
_NAME_BYTES = 32  # the bytes of the last one's name it carries


def _name_bytes(name):
    return list(name.encode("ascii", "replace")[:_NAME_BYTES].ljust(_NAME_BYTES, b"\0"))


def _unpaired_text(flags):
    """The text of the end of a pass at which the processes had run different numbers of collectives since
    their backward pass ended (or raised); `flags`: the exchange's, one row per process."""
    counts = flags[:, 4]

    def ran(q):
        n = int(counts[q])
        if n == 0:
            return "none"
        name = bytes(flags[q, 5:5 + _NAME_BYTES].astype(np.uint8)).rstrip(b"\0").decode("ascii", "replace")
        return "%s%d, the last %s" % ("at least " if n == _MOST_COUNTED else "", n, name)

    groups = {}
    for q in range(flags.shape[0]):
        if counts[q] >= 0:
            groups.setdefault((ran(q), int(flags[q, 2])), []).append(q)
    ends = "; ".join("rank(s) %s: %s, then %s" % (ranks, text, _ENDED_BY[k]) for (text, k), ranks in groups.items())
    return ("Reducer: the ranks ran different numbers of collectives between the end of their backward pass (or its "
            "failure) and the end of the pass (%s): a collective that some ranks ran and others did not pairs with "
            "their next one instead, so that every later collective would hand each rank another call's data; a "
            "backward pass that raised on some ranks only ends the pass there at once, so recover from it on every "
            "rank alike, before any other collective" % ends)


def _zero_pass(reducer, params, size):
    """Takes part with zeros in the pass the other processes finish, on a process without a pass of its own:
    its reductions pair with theirs (launched already), and its gradients stay as they were (restored in
    place, since a bucket view's memory receives the sums)."""
    kept = [(p, p.grad, None if p.grad is None else p.grad.to_numpy().copy()) for p in params]
    try:
        for p in params:
            p.grad = None  # the reducer contributes zeros for a parameter without gradient, and writes nothing back
        reducer.prepare_for_backward([])
        for i in range(len(params)):
            reducer.mark_variable_ready(i)
        reducer.finalize_backward(size)
    finally:
        for p, grad, values in kept:
            p.grad = grad
            if grad is not None:
                np.asarray(grad.data)[...] = values


def _end_pass(module, kind):
    """Ends the open pass as `kind` (_FORWARD, _FINALIZE or _FAILED) says, in one exchange with the
    other processes (see the module's text)."""
    reducer = module._reducer
    ready = module._grad_ready
    state = _pass_of(module)
    params = _trained_at_build(module)
    changes = _trainable_changes(module)
    from pytavlo.distributed.hastrel._guard import CollectiveError

    from pytavlo.distributed.hastrel import _guard

    ran, last = _guard.collectives_run()
    if kind == _FAILED:
        state.mark = ran  # the backward pass raised just now
    if state.raised_unended:
        kind = _FAILED  # a pass that raised (or bypassed the wrapper) that no exchange ended yet: this one ends it
    since = -1 if state.mark is None else min(ran - state.mark, _MOST_COUNTED)
    early = idle = finish = mixed = False
    refusal = None
    try:
        written = [False] * len(params)
        for i in reducer.written_gradients():
            written[i] = True
        opened = state.prepared or state.finished_early or any(ready)
        try:
            (missing, rewritten), flags = _everywhere(
                [[not r for r in ready], written],
                [opened, state.finished_early, kind, bool(changes), since, *_name_bytes(last if since > 0 else "")],
                kind)
        except CollectiveError:
            # the others ran another collective (refused there too): nothing was exchanged, so the pass stays
            # as it is, to be ended by the next end of a pass, as one that raised when this one did
            idle = True
            state.raised_unended = kind == _FAILED
            raise
        state.raised_unended = False
        state.mark = None
        kinds = flags[:, 2]
        counts = flags[:, 4]
        known = counts[counts >= 0]
        if known.size and (known != known[0]).any():
            _guard.abort_unpaired(_unpaired_text(flags))
        size = module.Comm_OP.get_size()
        closed = np.nonzero(flags[:, 0] == 0)[0].tolist()
        mixed = bool((kinds != kinds[0]).any())
        if mixed:
            # the processes' reductions in flight pair up only if every process finishes the pass (one without
            # a pass with zeros)
            finish = True
            refusal = _mixed_refusal(kinds, closed)
        elif all(len(m) == len(flags) for m in missing):  # no gradient arrived on any process
            if kind != _FINALIZE:
                idle = True  # nothing to end: the next pass starts afresh
            elif closed:
                refusal = RuntimeError(_NO_PASS % closed)
            elif not flags[:, 1].any():
                finish = True  # a pass readied everywhere that reached the layer nowhere: refused as unused
            # else: the pass a forward or a failed backward ended left its averages in the gradients
        else:
            finish = True
            if closed:  # the others' reductions in flight pair up with zeros of these, then all are refused
                refusal = RuntimeError(_NO_PASS % closed + _WITH_ZEROS % closed)
        if finish and not opened:
            _zero_pass(reducer, params, size)
        elif finish:
            filled = _zeros_for_missing(params, ready)
            for i, r in enumerate(ready):
                if not r:
                    reducer.mark_variable_ready(i)
            reducer.finalize_backward(size)  # the sums divided in the buckets: averaged
            for p, f, m in zip(params, filled, missing, strict=True):
                if f and len(m) == size:  # unused on every process: no gradient, as in a single process
                    p.grad = None
            if refusal is None:
                changed = np.nonzero(flags[:, 3])[0].tolist()
                if changed:
                    refusal = _changed_refusal(changes, changed)
                elif kind != _FAILED:  # a pass cut short lacks gradients by no fault of the graph
                    refusal = (_refusal(missing, module._find_unused_parameters)
                               or _write_refusal(module, params, rewritten))
            early = kind != _FINALIZE and refusal is None
    finally:
        if not idle:
            ready[:] = [False] * len(ready)
            state.prepared = state.backward_ended = False
            state.finished_early = early
    if idle and kind == _FAILED:
        _queue_pass_end(state)  # the pass stays readied: a later backward pass may still end it
    if refusal is not None:
        if kind == _FORWARD and not mixed:
            raise RuntimeError(str(refusal) + _AT_FORWARD)
        raise refusal


class _ArmedPass:
    """The per-parameter reductions waiting for the end of the running backward pass, one per wrapper.

    A wrapper is armed by its forward, which every process runs whatever the graph, and by the hook of
    each of its gradients; the reductions then run on every process alike, even for a wrapper none of
    whose parameters received a gradient on some process, and in the wrappers' registration order
    (the same on every process, agreed at construction) whatever order backward reached them in."""

    def __init__(self):
        self.waiting = {}  # registration number -> the wrapper's reduction
        self.run = self._run  # one bound method, which the backward queue recognises as already queued

    def arm(self, serial, reduction):
        from pytavlo.backends import global_backend

        if global_backend._queue_after_backward(self.run):
            # a new pass: what a pass that raised (its reductions dropped) left behind is stale
            for stale in self.waiting.values():
                stale.reset()
            self.waiting.clear()
        self.waiting[serial] = reduction

    def _run(self):
        waiting, self.waiting = self.waiting, {}
        # a refusal is agreed on every process, so the later wrappers are still reduced before it is raised;
        # any other error propagates at once
        try:
            refusals = [waiting[serial].reduce() for serial in sorted(waiting)]
        finally:
            for reduction in waiting.values():  # none keeps the notes of this pass
                reduction.reset()
        for refusal in refusals:
            if refusal is not None:
                raise refusal


_armed = _ArmedPass()
_serials = [0]  # per-parameter wrappers built so far in this process


class _ParameterReduction:
    """Averages a wrapper's gradients over the processes, one all-reduce per parameter in parameter order,
    once the processes agree on which parameters received one."""

    def __init__(self, module, params):
        self.module = module
        self.params = params
        self.ready = [False] * len(params)

    def reset(self):
        self.ready[:] = [False] * len(self.ready)

    def reduce(self):
        """Reduces, and returns the refusal of the parameters without gradient (None when there is none)."""
        module, params, ready = self.module, self.params, self.ready
        try:
            changes = _trainable_changes(module)
            (missing,), flags = _everywhere([[not r for r in ready]], [bool(changes)])
            changed = np.nonzero(flags[:, 0])[0].tolist()
            if changed:  # refused on every process before any reduction (none is in flight)
                return _changed_refusal(changes, changed)
            size = module.Comm_OP.get_size()
            if all(len(m) == size for m in missing):  # the wrapper took no part in this pass anywhere
                return None
            # a parameter unused on every process keeps no gradient, as in a single process
            use = [len(m) < size for m in missing]
            _zeros_for_missing([p for p, u in zip(params, use, strict=True) if u],
                               [r for r, u in zip(ready, use, strict=True) if u])
            for p, u in zip(params, use, strict=True):
                if u:
                    module.Comm_OP.all_reduce(p.grad, "avg")
            return _refusal(missing, module._find_unused_parameters)
        finally:
            self.reset()


def arm_for_backward(module):
    """Called by a wrapper's forward: the next backward pass ends with this wrapper's reduction on every
    process, whether or not its parameters receive a gradient there (no-op in bucketed mode, whose
    `finalize_backward` the caller runs, and outside gradient recording)."""
    from pytavlo.config import get_if_grad_enabled

    reduction = getattr(module, "_dp_reduction", None)
    if reduction is not None and reduction.params and not hasattr(module, "_reducer") and get_if_grad_enabled():
        _armed.arm(module._dp_serial, reduction)


def _arm_reduction_after_backward(module):
    """One hook per trainable parameter notes its gradient; when the backward pass is over, the
    processes agree on the notes and average every gradient in parameter order."""
    params = _trained_at_build(module)
    reduction = _ParameterReduction(module, params)
    serial = _serials[0]  # agreed over the processes as the wrapper was built
    _serials[0] += 1
    module._dp_serial = serial
    module._dp_reduction = reduction

    def note(param, index):
        _armed.arm(serial, reduction)
        reduction.ready[index] = True

    for index, p in enumerate(params):
        module._accum_grad_hooks.append(p._register_post_accumulate_grad_hook(functools.partial(note, index=index)))


# what the processes agree on as they build a wrapper, in the order of the record, with the texts of a refusal
_BUILT = ("the number of parameters", "the number of trainable parameters", "the parameters' and buffers' names, "
          "shapes and dtypes", "use_bucket_cpp_allreduce", "bucket_bytes_cap", "first_bucket_bytes_cap",
          "find_unused_parameters", "gradient_as_bucket_view")
_BUILT_RULE = ("every process builds the same data-parallel layers in the same order, around the same model "
               "(the same parameters, shapes and dtypes) and with the same options")
_CHECKED_BUILDING = "the building of a data-parallel layer"


def _model_print(module):
    """A checksum of the wrapped model's parameters and state (names, shapes, dtypes, which are trainable),
    the same on every process that built the same model."""
    import zlib

    entries = [("parameter", tuple(p.shape), str(p.dtype), t)
               for p, t in zip(module._module_parameters, module._dp_trainable, strict=True)]
    state = getattr(module.vqc_module, "state_dict", None)
    if callable(state):
        entries += [(str(k), tuple(getattr(v, "shape", ())), str(getattr(v, "dtype", ""))) for k, v in state().items()]
    return zlib.crc32(repr(entries).encode()) & 0x7FFFFFFF


def _agree_on_building(module, bucketed, bucket_bytes_cap, first_bucket_bytes_cap, find_unused, as_view):
    """Makes the processes agree on the wrapper they build (see `_BUILT`; per parameter, also its
    registration number), in one exchange within `PYTAVLO_COLLECTIVE_TIMEOUT` seconds, before any of its
    collectives: a wrapper built differently somewhere is refused on every process at once, instead of
    leaving their collectives unpaired."""
    from pytavlo.distributed.hastrel import _guard, _hastrel

    sub = _agreement_comm()
    if sub is None:
        return
    serial = -1 if bucketed else _serials[0]
    fields = [len(module._module_parameters), sum(module._dp_trainable), _model_print(module), bucketed,
              bucket_bytes_cap if bucketed else 0, first_bucket_bytes_cap if bucketed else 0, find_unused, as_view,
              serial]
    mine = np.concatenate([np.array(fields, dtype=np.int64).view(np.int8), np.array([_BUILDING], dtype=np.int8)])
    limit = _guard.collective_timeout()
    _guard.agree(_hastrel.comm, _CHECKED_BUILDING, None, limit=limit, counted=False)
    every = _exchange(sub, mine, _BUILDING, limit, _BUILD_TAG)[:, :-1].copy().view(np.int64)
    differ = [k for k in range(len(_BUILT)) if (every[:, k] != every[0, k]).any()]
    if differ:
        def by_rank(k):
            return ", ".join("rank %d: %s" % (q, _shown(k, every[q, k])) for q in range(every.shape[0]))

        raise RuntimeError("the processes built a data-parallel layer differently, in %s; %s"
                           % ("; ".join("%s (%s)" % (_BUILT[k], by_rank(k)) for k in differ), _BUILT_RULE))
    if (every[:, -1] != every[0, -1]).any():
        raise RuntimeError("data-parallel layers were built in a different order or number on the processes "
                           "(registration numbers %s); build the same layers in the same order on every process"
                           % every[:, -1].tolist())


def _shown(k, value):
    if _BUILT[k] in ("use_bucket_cpp_allreduce", "find_unused_parameters", "gradient_as_bucket_view"):
        return str(bool(value))
    if k == 2:
        return "checksum %d" % value
    return str(int(value))


def init_helper(module, Comm_OP, vqc_module, name="", use_bucket_cpp_allreduce=False, bucket_bytes_cap=26214400,
                first_bucket_bytes_cap=1048576, find_unused_parameters=False, gradient_as_bucket_view=False):
    """Arms the averaging over all processes of the gradients of `vqc_module`'s trainable parameters
    on the wrapper `module`: through the bucketing reducer (kept in `module._reducer`, finished by
    `finalize_buckets`) when `use_bucket_cpp_allreduce`, else one all-reduce per parameter when the
    backward pass is over. With `gradient_as_bucket_view` (bucketed only) the gradients become views
    into the reducer's buckets at their first reduction, so the later ones copy nothing. The model's
    parameters are first copied from rank 0 to every process. Returns the wrapper."""
    from pytavlo.backends import global_backend

    options = {"use_bucket_cpp_allreduce": use_bucket_cpp_allreduce, "find_unused_parameters": find_unused_parameters,
               "gradient_as_bucket_view": gradient_as_bucket_view}
    for option, value in options.items():
        if isinstance(value, (str, bytes)):  # its truth would turn the option on ("no", "False")
            raise _incorrect(option, "bool", value)
    use_bucket_cpp_allreduce, find_unused_parameters, gradient_as_bucket_view = (bool(v) for v in options.values())
    if gradient_as_bucket_view and not use_bucket_cpp_allreduce:
        raise ValueError("gradient_as_bucket_view=True is not supported without use_bucket_cpp_allreduce: "
                         "the per-parameter reduction has no buckets; leave it False")
    if use_bucket_cpp_allreduce:
        caps = (("bucket_bytes_cap", bucket_bytes_cap), ("first_bucket_bytes_cap", first_bucket_bytes_cap))
        for option, value in caps:
            if not value >= 0:
                raise ValueError("%s must be a number of bytes, 0 or more, got %r" % (option, value))
    module.vqc_module = vqc_module
    module._module_parameters = list(vqc_module.parameters())
    module._dp_trainable = [bool(p.requires_grad) for p in module._module_parameters]
    module.Comm_OP = Comm_OP
    module._accum_grad_hooks = []
    module._find_unused_parameters = bool(find_unused_parameters)
    # with every process, under the collective deadline: made at the end of a pass, it would wait without limit
    _agreement_comm()
    _agree_on_building(module, use_bucket_cpp_allreduce, bucket_bytes_cap, first_bucket_bytes_cap,
                       find_unused_parameters, gradient_as_bucket_view)
    if hasattr(vqc_module, "state_dict") and hasattr(Comm_OP, "broadcast_model_params"):
        Comm_OP.broadcast_model_params(vqc_module, 0)
    if use_bucket_cpp_allreduce:
        global_backend._register_bucket_all_reduce_cpp(module, Comm_OP, bucket_bytes_cap, first_bucket_bytes_cap,
                                                       find_unused_parameters, gradient_as_bucket_view)
        from pytavlo.distributed.hastrel._guard import collective_timeout

        from pytavlo.distributed.hastrel import _guard

        module._reducer.set_timeout(collective_timeout() or 0, _guard.wait_notice_after())
        module._bucket_pass = _BucketPass(module)
        module._on_hook_refused = functools.partial(_bypass_refused, module)
    else:
        _arm_reduction_after_backward(module)
    return module
