"""The optimizers' common behaviour: hyper-parameters set on the optimizer, parameters listed twice,
steps interrupted before, inside or as the update returns, and state dictionaries through the
optimizer-state files."""
import pickle

import numpy as np
import pytest

from pytavlo.dtype import kbfloat16, kfloat32, kfloat64
from pytavlo.native.autograd import _nn_ops
from pytavlo.nn.parameter import Parameter
from pytavlo.optim import SGD, Adadelta, Adagrad, Adam, Adamax, AdamW, RMSProp, Rotosolve
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.storage import load_optim, save_optim

ALL = [SGD, Adagrad, Adadelta, RMSProp, Adamax, Adam, AdamW]
# what a step of each needs on top of the defaults to have state that changes the update
EXTRA = {SGD: {"momentum": 0.9}}
# the hyper-parameters each exposes, with an accepted and a refused value
HYPERS = {SGD: {"momentum": (0.5, -0.1)},
          Adagrad: {"epsilon": (1e-6, float("nan"))},
          Adadelta: {"beta": (0.5, 1.0), "epsilon": (1e-5, -1.0)},
          RMSProp: {"beta": (0.5, 1.5), "epsilon": (1e-6, float("inf"))},
          Adamax: {"beta1": (0.5, -0.1), "beta2": (0.9, 1.0), "epsilon": (1e-6, float("nan"))},
          Adam: {"beta1": (0.5, 1.0), "beta2": (0.9, -0.5), "epsilon": (1e-6, -1.0), "weight_decay": (0.1, "x")},
          AdamW: {"beta1": (0.5, 1.0), "beta2": (0.9, -0.5), "epsilon": (1e-6, -1.0), "weight_decay": (0.1, "x")}}
# more refused values: a momentum or a decay that is not finite would turn every parameter to NaN or
# infinity at the first step; a negative decay would let the parameters grow without bound
REFUSED = [(SGD, "momentum", 0.5, float("nan")), (SGD, "momentum", 0.5, float("inf")),
           (Adam, "weight_decay", 0.1, float("nan")), (Adam, "weight_decay", 0.1, float("inf")),
           (Adam, "weight_decay", 0.1, -0.5), (AdamW, "weight_decay", 0.1, float("-inf")),
           (AdamW, "weight_decay", 0.1, -0.5)]


def make_param(values):
    values = np.asarray(values, dtype=np.float64)
    p = Parameter(list(values.shape), dtype=QTensor(values).dtype)
    p.init_from_tensor(QTensor(values))
    return p


def make(cls, params, **kw):
    return cls(params, **{**EXTRA.get(cls, {}), **kw})


def grads_for(k, shapes):
    rng = np.random.default_rng(50 + k)
    return [rng.standard_normal(s) for s in shapes]


def run_steps(opt, params, ks):
    for k in ks:
        for p, g in zip(params, grads_for(k, [tuple(p.shape) for p in params]), strict=True):
            p.grad = QTensor(g)
        opt.step()
    return [p.to_numpy().copy() for p in params]


def fresh_params():
    rng = np.random.default_rng(3)
    return [make_param(rng.standard_normal((3, 4))), make_param(rng.standard_normal(5))]


# ---- hyper-parameters set on the optimizer ---------------------------------------------------------
@pytest.mark.parametrize("cls", ALL)
def test_assigned_learning_rate_is_used_and_a_schedule_works(cls):
    ps = fresh_params()
    opt = make(cls, ps, lr=0.1)
    before = [p.to_numpy().copy() for p in ps]
    opt.lr = 0.0
    after = run_steps(opt, ps, [0])
    for a, b in zip(after, before, strict=True):
        np.testing.assert_array_equal(a, b)
    # opt.lr *= 0.5 each step gives the bits of the same rates set in the group
    ps1, ps2 = fresh_params(), fresh_params()
    o1, o2 = make(cls, ps1, lr=0.1), make(cls, ps2, lr=0.1)
    for k in range(3):
        r1 = run_steps(o1, ps1, [k])
        r2 = run_steps(o2, ps2, [k])
        o1.lr *= 0.5
        o2.param_groups[0]["lr"] = 0.1 * 0.5 ** (k + 1)
        for a, b in zip(r1, r2, strict=True):
            np.testing.assert_array_equal(a, b)
    assert o1.param_groups[0]["lr"] == o1.lr == 0.1 * 0.5 ** 3


@pytest.mark.parametrize("cls, name, good, bad", [(c, n, g, b) for c in ALL for n, (g, b) in
                                                  [("lr", (0.2, float("nan"))), ("lr", (0.2, -1)),
                                                   ("lr", (0.2, float("inf"))), ("lr", (0.2, None))]
                                                  + list(HYPERS[c].items())] + REFUSED)
def test_assigned_hyper_parameter_reaches_every_group_checked_as_in_construction(cls, name, good, bad):
    a, b = fresh_params()
    opt = make(cls, [{"params": [a]}, {"params": [b], name: good}])
    setattr(opt, name, good)
    assert [g[name] for g in opt.param_groups] == [good, good] and getattr(opt, name) == good
    with pytest.raises((TypeError, ValueError)) as built:
        make(cls, [make_param([1.0])], **{name: bad})
    with pytest.raises(built.type) as assigned:
        setattr(opt, name, bad)
    assert str(assigned.value) == str(built.value)
    with pytest.raises(built.type) as in_group:
        make(cls, [{"params": [make_param([1.0])], name: bad}])
    assert str(in_group.value) == str(built.value)
    assert [g[name] for g in opt.param_groups] == [good, good] and getattr(opt, name) == good


@pytest.mark.parametrize("cls, name, good, bad", REFUSED)
def test_a_momentum_or_decay_not_finite_or_negative_is_refused_by_name(cls, name, good, bad):
    with pytest.raises(ValueError, match=rf"^Invalid {name} value: {bad}( |$)"):
        make(cls, [make_param([1.0])], **{name: bad})


def test_sgd_nesterov_rule_holds_for_assignments():
    opt = SGD([make_param([1.0])], lr=0.1, momentum=0.9, nesterov=True)
    with pytest.raises(ValueError, match="^Nesterov momentum requires a positive momentum$"):
        opt.momentum = 0
    assert opt.param_groups[0]["momentum"] == 0.9
    opt.nesterov = False
    opt.momentum = 0
    assert opt.param_groups[0]["nesterov"] is False and opt.param_groups[0]["momentum"] == 0


@pytest.mark.parametrize("cls", [Adam, AdamW])
def test_amsgrad_is_read_from_the_group_and_not_switched_on_over_state_without_maxima(cls):
    ps1, ps2 = fresh_params(), fresh_params()
    o1, o2 = cls(ps1, amsgrad=True), cls(ps2)
    o2.amsgrad = True
    assert o2.param_groups[0]["amsgrad"] is True
    for a, b in zip(run_steps(o1, ps1, range(3)), run_steps(o2, ps2, range(3)), strict=True):
        np.testing.assert_array_equal(a, b)
    o3 = cls(fresh_params())
    run_steps(o3, o3.params, [0])
    with pytest.raises(ValueError, match=r"amsgrad cannot be switched on once parameters have state"):
        o3.amsgrad = True
    assert o3.param_groups[0]["amsgrad"] is False


# a value the constructor refuses, written straight into a group between steps, with what it did
# unrefused: NaN, infinite or growing parameters, or a backend call's own argument error
GROUP_WRITES = [(c, n, b) for c in ALL for n, b in [("lr", -1.0), ("lr", float("nan")), ("lr", "0.1")]] + [
    (SGD, "momentum", float("nan")), (SGD, "momentum", -0.5), (SGD, "momentum", "0.9"),
    (Adam, "beta1", 1.0), (Adam, "beta2", 1.5), (Adam, "epsilon", -1.0), (Adam, "weight_decay", float("inf")),
    (AdamW, "beta2", 1.0), (AdamW, "weight_decay", -1.0), (RMSProp, "beta", 1.0), (RMSProp, "epsilon", -1.0),
    (Adagrad, "epsilon", -1.0), (Adadelta, "beta", 2.0), (Adadelta, "epsilon", -1.0), (Adamax, "beta1", 1.0),
    (Adamax, "beta2", 2.0)]


@pytest.mark.parametrize("cls, name, bad", GROUP_WRITES)
def test_value_written_into_a_group_is_refused_at_the_step_as_in_construction(cls, name, bad):
    ps = fresh_params()
    opt = make(cls, ps, lr=0.1)
    run_steps(opt, ps, [0])
    before = [p.to_numpy().copy() for p in ps]
    state = {id(p): {k: (v.to_numpy().copy() if isinstance(v, QTensor) else v) for k, v in opt.state[p].items()}
             for p in ps}
    with pytest.raises((TypeError, ValueError)) as built:
        make(cls, [make_param([1.0])], **{name: bad})
    opt.param_groups[0][name] = bad
    with pytest.raises(built.type) as stepped:
        run_steps(opt, ps, [1])
    assert str(stepped.value) == str(built.value)
    for p, b in zip(ps, before, strict=True):
        np.testing.assert_array_equal(p.to_numpy(), b)
        for k, v in opt.state[p].items():
            np.testing.assert_array_equal(v.to_numpy() if isinstance(v, QTensor) else v, state[id(p)][k])


def test_group_checks_at_the_step_keep_pair_rules_and_take_0d_values():
    sgd = SGD([make_param([1.0])], lr=0.1)
    sgd.param_groups[0]["nesterov"] = True  # without momentum: the step would be plain SGD
    with pytest.raises(ValueError, match="^Nesterov momentum requires a positive momentum$"):
        sgd.step()
    for cls in (Adam, AdamW):  # AMSGrad switched on in the group over state without its maximum
        opt = cls(fresh_params())
        run_steps(opt, opt.params, [0])
        opt.param_groups[0]["amsgrad"] = True
        with pytest.raises(ValueError, match=r"amsgrad cannot be switched on once parameters have state"):
            run_steps(opt, opt.params, [1])
    # a 0-d array in a group is judged by its value and steps as that number; the optimizer's state
    # dictionary, which carries it, loads into another optimizer (it was refused as not a number)
    ps1, ps2 = fresh_params(), fresh_params()
    o1, o2 = Adam(ps1, lr=0.1), Adam(ps2, lr=0.1)
    o1.param_groups[0]["lr"], o2.param_groups[0]["lr"] = np.array(0.05), 0.05
    for a, b in zip(run_steps(o1, ps1, range(2)), run_steps(o2, ps2, range(2)), strict=True):
        np.testing.assert_array_equal(a, b)
    o3 = Adam(ps1, lr=0.1)
    o3.load_state_dict(o1.state_dict())
    for a, b in zip(run_steps(o3, ps1, [2]), run_steps(o2, ps2, [2]), strict=True):
        np.testing.assert_array_equal(a, b)


# ---- bfloat16 parameters -------------------------------------------------------------------------
@pytest.mark.parametrize("cls", ALL)
def test_bfloat16_parameter_takes_the_float32_step_rounded_once(cls):
    # a bfloat16 parameter keeps its state in float32: each step is the step of a float32 parameter of
    # the same values (and state), its result rounded to bfloat16
    rng = np.random.default_rng(7)
    start = QTensor(rng.standard_normal((3, 4)).astype(np.float32)).astype(kbfloat16)
    p16, p32 = Parameter([3, 4], dtype=kbfloat16), Parameter([3, 4], dtype=kfloat32)
    p16.init_from_tensor(start)
    p32.init_from_tensor(start.astype(kfloat32))
    # with a weight decay where there is one: the decayed gradient is the float32 one too
    decay = {"weight_decay": 0.37} if cls in (Adam, AdamW) else {}
    o16, o32 = make(cls, [p16], lr=0.1, **decay), make(cls, [p32], lr=0.1, **decay)
    for _ in range(4):
        g = QTensor(rng.standard_normal((3, 4)).astype(np.float32)).astype(kbfloat16)
        p16.grad, p32.grad = g, g.astype(kfloat32)
        o16.step()
        o32.step()
        rounded = p32.astype(kbfloat16).astype(kfloat32)
        np.testing.assert_array_equal(p16.astype(kfloat32).to_numpy(), rounded.to_numpy())
        for k, v in o16.state[p16].items():
            if k != "step":
                np.testing.assert_array_equal(v.to_numpy(), o32.state[p32][k].to_numpy(), err_msg=k)
        with no_grad():
            p32.copy_value_from(rounded)
    assert {k: v.dtype for k, v in o16.state[p16].items() if k != "step"} == \
        {k: kfloat32 for k in o32.state[p32] if k != "step"}
    # and that float32 state is what a bfloat16 parameter's optimizer loads
    fresh = make(cls, [Parameter([3, 4], dtype=kbfloat16)], lr=0.1)
    fresh.load_state_dict(o16.state_dict())
    assert {v.dtype for st in fresh.state.values() for k, v in st.items() if k != "step"} == {kfloat32}


# ---- a parameter frozen during training ----------------------------------------------------------
@pytest.mark.parametrize("cls", ALL)
def test_frozen_parameter_loses_its_gradient_and_stays_where_it_is(cls):
    ps = fresh_params()
    opt = make(cls, ps)
    run_steps(opt, ps, range(2))
    ps[0].requires_grad = False  # fine-tuning: the first parameter is frozen, its last gradient still set
    opt.zero_grad()
    # no new gradient can reach it: a zero one would let the state (momentum) move it on
    assert ps[0].grad is None
    np.testing.assert_array_equal(ps[1].grad.to_numpy(), np.zeros(5))
    frozen, trained = ps[0].to_numpy().copy(), ps[1].to_numpy().copy()
    (ps[1] * ps[1]).sum().backward()
    opt.step()
    np.testing.assert_array_equal(ps[0].to_numpy(), frozen)
    assert not np.array_equal(ps[1].to_numpy(), trained)


# ---- parameters listed twice ---------------------------------------------------------------------
@pytest.mark.parametrize("cls", ALL)
def test_parameter_listed_twice_is_refused(cls):
    p, q = make_param([1.0, 2.0]), make_param([3.0])
    name = cls.__name__
    with pytest.raises(ValueError, match=rf"^{name}: the parameter at position 2 of param_groups\[0\] is already "
                                         r"listed at position 0 of param_groups\[0\]; a parameter may be listed "
                                         r"only once$"):
        make(cls, [p, q, p])
    with pytest.raises(ValueError, match=r"position 1 of param_groups\[1\] is already listed at position 0 of "
                                         r"param_groups\[0\]"):
        make(cls, [{"params": [p]}, {"params": [q, p]}])
    opt = make(cls, [p])
    with pytest.raises(ValueError, match=r"position 0 of param_groups\[1\] is already listed"):
        opt.add_param_group({"params": [p]})
    assert len(opt.param_groups) == 1


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("made", [lambda p: p[0:2], lambda p: p[1:3], lambda p: p.reshape([3, 1]), lambda p: -p],
                         ids=["slice", "overlapping slice", "view", "negative"])
def test_a_tensor_made_from_a_parameter_is_refused(cls, made):
    """Backward leaves the gradient on the parameter, not on a slice or product of it: the optimizer
    would never move such a tensor, so it refuses it (the parameter itself trains)."""
    p = make_param([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match=r"the tensor at position 1 of param_groups\[0\] is not a leaf"):
        make(cls, [make_param([4.0]), made(p)])
    opt = make(cls, [p])
    with pytest.raises(ValueError, match=r"position 0 of param_groups\[1\] is not a leaf"):
        opt.add_param_group({"params": [made(p)]})
    assert len(opt.param_groups) == 1


# ---- a step that fails or is interrupted ---------------------------------------------------------
class _Interrupt(KeyboardInterrupt):
    pass


class _CoreProxy:
    """The core module with its group steps (`...steps`/`...Steps`) raising before or after they run."""

    def __init__(self, core, when):
        self._core, self._when = core, when

    def __getattr__(self, name):
        fn = getattr(self._core, name)
        if not name.lower().endswith("steps"):
            return fn

        def step(*args):
            if self._when == "before":
                raise _Interrupt()
            fn(*args)
            raise _Interrupt()  # as an interrupt that arrives when the call returns

        return step


def _count_zeros_calls(cls):
    calls = []
    real = _nn_ops._zeros_like_param
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(_nn_ops, "_zeros_like_param", lambda *a, **k: calls.append(1) or real(*a, **k))
        ps = fresh_params()
        run_steps(make(cls, ps), ps, [0])
    return len(calls)


@pytest.mark.parametrize("cls", ALL)
def test_step_interrupted_at_each_point_leaves_state_whole(cls, monkeypatch):
    ref_params = fresh_params()
    ref_opt = make(cls, ref_params)
    first = run_steps(ref_opt, ref_params, [0])
    second = run_steps(ref_opt, ref_params, [1])
    n_zeros = _count_zeros_calls(cls)
    assert n_zeros >= 2  # two parameters, one state tensor at least each
    real_zeros = _nn_ops._zeros_like_param
    real_core = _nn_ops.tavlo_core
    points = [("zeros", k) for k in range(n_zeros)] + [("core", "before"), ("core", "after")]
    for kind, at in points:
        ps = fresh_params()
        opt = make(cls, ps)
        with monkeypatch.context() as mp:
            if kind == "zeros":
                count = []

                def zeros(*a, _at=at, _count=count, **k):
                    _count.append(1)
                    if len(_count) == _at + 1:
                        raise _Interrupt()
                    return real_zeros(*a, **k)

                mp.setattr(_nn_ops, "_zeros_like_param", zeros)
            else:
                mp.setattr(_nn_ops, "tavlo_core", _CoreProxy(real_core, at))
            with pytest.raises(_Interrupt):
                run_steps(opt, ps, [0])
        if (kind, at) == ("core", "after"):
            # the update ran: its state is kept, and the next step is the run's second
            assert all(opt.state[p] for p in ps)
            got = run_steps(opt, ps, [1])
            expected = second
        else:
            assert all(not opt.state.get(p) for p in ps), (kind, at)
            got = run_steps(opt, ps, [0])
            expected = first
        for a, b in zip(got, expected, strict=True):
            np.testing.assert_array_equal(a, b, err_msg=f"{cls.__name__} interrupted at {kind} {at}")


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("earlier", [0, 1], ids=["first step", "later step"])
def test_step_of_several_groups_interrupted_at_any_line_is_made_in_all_or_none(cls, earlier):
    # the first group written and the second not would be a step that a resumed run repeats in the
    # first group only
    from tests.interrupts import Interrupt, interrupted_at

    def build():
        ps = fresh_params()
        opt = make(cls, [{"params": [ps[0]]}, {"params": [ps[1]], "lr": 0.003}])
        run_steps(opt, ps, range(earlier))
        for p, g in zip(ps, grads_for(earlier, [tuple(p.shape) for p in ps]), strict=True):
            p.grad = QTensor(g)
        return opt, ps

    def snapshot(opt, ps):
        return [p.to_numpy().copy() for p in ps], _optimizer_state(opt)

    def same(a, b):
        return all(np.array_equal(x, y) for x, y in zip(a[0], b[0], strict=True)) and _same_state(a[1], b[1])

    opt, ps = build()
    before = snapshot(opt, ps)
    lines = interrupted_at(None, opt.step)
    after = snapshot(opt, ps)
    assert not same(before, after)
    for at in range(lines):
        opt, ps = build()
        with pytest.raises(Interrupt):
            interrupted_at(at, opt.step)
        now = snapshot(opt, ps)
        assert same(now, before) or same(now, after), f"{cls.__name__} interrupted at line {at}"


@pytest.mark.parametrize("cls", [Adam, AdamW, RMSProp])
def test_refused_group_is_left_unwritten(cls):
    ps = fresh_params()
    opt = make(cls, ps)
    run_steps(opt, ps, [0])
    before = [p.to_numpy().copy() for p in ps]
    steps = [dict(opt.state[p]).get("step") for p in ps]
    # a state tensor of the wrong shape for the last parameter: the group's step is refused before any write
    opt.state[ps[1]]["E" if cls is RMSProp else "ms"] = QTensor(np.zeros(4))
    for p in ps:
        p.grad = QTensor(np.ones(tuple(p.shape)))
    with pytest.raises(ValueError, match="state of shape"):
        opt.step()
    for p, b, s in zip(ps, before, steps, strict=True):
        np.testing.assert_array_equal(p.to_numpy(), b)
        assert opt.state[p].get("step") == s


# ---- state dictionaries and optimizer-state files ------------------------------------------------
@pytest.mark.parametrize("cls, kw", [(Adam, {}), (Adam, {"amsgrad": True, "weight_decay": 0.1}), (AdamW, {}),
                                     (RMSProp, {}), (SGD, {"momentum": 0.9})])
def test_interrupted_run_resumes_bit_for_bit_from_files(cls, kw, tmp_path):
    ps = fresh_params()
    opt = cls([{"params": [ps[0]], "lr": 0.05}, {"params": [ps[1]]}], **kw)
    run_steps(opt, ps, range(4))
    saved_params = [p.to_numpy().copy() for p in ps]
    save_optim(opt.state_dict(), tmp_path / "run.optim")
    uninterrupted = run_steps(opt, ps, range(4, 9))

    resumed = [make_param(v) for v in saved_params]
    fresh = cls([{"params": [resumed[0]], "lr": 0.3}, {"params": [resumed[1]]}], **kw)
    fresh.load_state_dict(load_optim(tmp_path / "run.optim"))
    assert fresh.param_groups[0]["lr"] == 0.05
    assert fresh.state[resumed[0]]["step"] == (0 if cls is SGD else 4)
    for a, b in zip(run_steps(fresh, resumed, range(4, 9)), uninterrupted, strict=True):
        np.testing.assert_array_equal(a, b)


def _optimizer_state(opt):
    state = {i: {k: np.array(v.to_numpy()) if isinstance(v, QTensor) else v for k, v in st.items()}
             for i, st in enumerate(map(opt.state.get, opt.params)) if st}
    own = {k: opt.__dict__[k] for k in opt._hyper if k in opt.__dict__}
    return [dict((k, v) for k, v in g.items() if k != "params") for g in opt.param_groups], own, state


def _same_state(a, b):
    (ga, oa, sa), (gb, ob, sb) = a, b
    if ga != gb or oa != ob or sa.keys() != sb.keys():
        return False
    return all(x.keys() == y.keys() and all(np.array_equal(x[k], y[k]) for k in x)
               for x, y in zip(sa.values(), sb.values(), strict=True))


@pytest.mark.parametrize("cls", ALL)
def test_load_state_dict_interrupted_anywhere_changes_all_or_nothing(cls):
    from tests.interrupts import Interrupt, interrupted_at

    source_ps = fresh_params()
    source = make(cls, [{"params": [source_ps[0]], "lr": 0.05}, {"params": [source_ps[1]]}])
    run_steps(source, source_ps, range(3))
    sd = source.state_dict()

    def build():
        ps = fresh_params()
        opt = make(cls, [{"params": [ps[0]], "lr": 0.2}, {"params": [ps[1]]}], lr=0.3)
        run_steps(opt, ps, [7])
        return opt

    before, loaded = _optimizer_state(build()), None
    whole = build()
    lines = interrupted_at(None, lambda: whole.load_state_dict(sd))
    loaded = _optimizer_state(whole)
    assert not _same_state(before, loaded)
    for at in range(lines):
        opt = build()
        with pytest.raises(Interrupt):
            interrupted_at(at, lambda o=opt: o.load_state_dict(sd))
        now = _optimizer_state(opt)
        assert _same_state(now, before) or _same_state(now, loaded), f"{cls.__name__} interrupted at line {at}"


@pytest.mark.parametrize("cls", ALL)
def test_resumed_optimizer_keeps_its_own_hyper_parameters_for_a_schedule(cls, tmp_path):
    # the groups' own values differ from the optimizer's: a schedule on the optimizer (`opt.lr *= 0.5`)
    # after resuming must start from the saved optimizer's values, not from the first group's
    hyper = {"lr": 0.05, **{n: good for n, (good, _) in HYPERS[cls].items()}}

    def build(ps):
        return make(cls, [{"params": [ps[0]], **hyper}, {"params": [ps[1]]}])

    ps = fresh_params()
    opt = build(ps)
    run_steps(opt, ps, range(3))
    saved_params = [p.to_numpy().copy() for p in ps]
    save_optim(opt.state_dict(), tmp_path / "run.optim")
    own = {name: getattr(opt, name) for name in hyper}
    assert own != hyper
    uninterrupted = []
    for k in range(3, 6):
        opt.lr *= 0.5
        uninterrupted = run_steps(opt, ps, [k])

    resumed = [make_param(v) for v in saved_params]
    fresh = build(resumed)
    fresh.lr = 0.3  # the fresh optimizer's own values are replaced by the saved ones
    fresh.load_state_dict(load_optim(tmp_path / "run.optim"))
    assert {name: getattr(fresh, name) for name in hyper} == own
    assert fresh.param_groups[0]["lr"] == 0.05
    got = []
    for k in range(3, 6):
        fresh.lr *= 0.5
        got = run_steps(fresh, resumed, [k])
    assert fresh.lr == opt.lr
    for a, b in zip(got, uninterrupted, strict=True):
        np.testing.assert_array_equal(a, b)
    # a dictionary written without the optimizer's own values takes them from the first group
    older = load_optim(tmp_path / "run.optim")
    del older["hyper_parameters"]
    fresh.load_state_dict(older)
    assert {name: getattr(fresh, name) for name in hyper} == hyper


@pytest.mark.parametrize("cls", ALL)
def test_loaded_state_is_a_copy_that_neither_run_disturbs(cls):
    # two runs from one state dictionary (a resumed run beside the one it came from) each step their own state
    ps = fresh_params()
    source = make(cls, ps, **({"amsgrad": True} if cls in (Adam, AdamW) else {}))
    run_steps(source, ps, range(2))
    copies = [make_param(p.to_numpy()) for p in ps]
    loaded = make(cls, copies, **({"amsgrad": True} if cls in (Adam, AdamW) else {}))
    loaded.load_state_dict(source.state_dict())
    kept = _optimizer_state(source)
    run_steps(loaded, copies, [5, 6])
    assert _same_state(_optimizer_state(source), kept)
    expected = _optimizer_state(loaded)
    run_steps(source, ps, [7])
    assert _same_state(_optimizer_state(loaded), expected)


def _state_tensors(opt):
    return [(k, v) for st in map(opt.state.get, opt.params) if st for k, v in st.items() if k != "step"]


@pytest.mark.parametrize("cls", ALL)
def test_state_tensors_are_plain_through_steps_and_loads(cls, tmp_path):
    # the moments are written in place by the steps and differentiated by nothing: no gradient flag, no
    # gradient buffer (each would double their memory), whether made by a step or loaded
    def plain(opt):
        tensors = _state_tensors(opt)
        assert tensors
        return [(k, v.requires_grad, v.grad is not None) for k, v in tensors if v.requires_grad or v.grad is not None]

    kw = {"amsgrad": True} if cls in (Adam, AdamW) else {}
    ps = fresh_params()
    assert all(p.requires_grad for p in ps)
    opt = make(cls, ps, **kw)
    run_steps(opt, ps, range(2))
    assert plain(opt) == []
    sd = opt.state_dict()
    save_optim(sd, tmp_path / "o")
    # a dictionary pickled whole, and one whose tensors carry the gradient flag (as steps made them
    # before) still load, as plain tensors
    flagged = pickle.loads(pickle.dumps(sd))
    for st in flagged["state"].values():
        for k, v in st.items():
            if k != "step":
                v.requires_grad = True
    for source in (load_optim(tmp_path / "o"), pickle.loads(pickle.dumps(sd)), flagged):
        copies = [make_param(p.to_numpy()) for p in ps]
        loaded = make(cls, copies, **kw)
        loaded.load_state_dict(source)
        assert plain(loaded) == []
        run_steps(loaded, copies, [5])
        assert plain(loaded) == []


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("saved, loaded", [(kfloat64, kfloat32), (kfloat32, kfloat64), (kfloat64, kbfloat16)],
                         ids=["float64 into float32", "float32 into float64", "float64 into bfloat16"])
def test_floating_state_of_another_type_is_rounded_to_the_type_the_steps_take(cls, saved, loaded, tmp_path):
    # a checkpoint of a model of another precision: the moments are rounded once to the type the
    # steps take, and the run goes on as from a state given in that type (the step count unchanged)
    def params(dtype):
        rng = np.random.default_rng(3)
        ps = [Parameter([3, 4], dtype=dtype), Parameter([5], dtype=dtype)]
        for p, shape in zip(ps, ((3, 4), (5,)), strict=True):
            p.init_from_tensor(QTensor(rng.standard_normal(shape)).astype(dtype))
        return ps

    def steps(opt, ps, ks):
        for k in ks:
            for p, g in zip(ps, grads_for(k, [tuple(p.shape) for p in ps]), strict=True):
                p.grad = QTensor(g).astype(p.dtype)
            opt.step()
        return [p.astype(kfloat64).to_numpy() for p in ps]

    src_ps = params(saved)
    src = make(cls, src_ps)
    steps(src, src_ps, range(2))
    sd = src.state_dict()
    save_optim(sd, tmp_path / "o")
    want = kfloat32 if loaded == kbfloat16 else loaded
    by_hand = {**sd, "state": {i: {k: v if k == "step" else v.astype(want) for k, v in st.items()}
                               for i, st in sd["state"].items()}}
    ref_ps = params(loaded)
    ref = make(cls, ref_ps)
    ref.load_state_dict(by_hand)
    expected = steps(ref, ref_ps, [2, 3])
    for source in (sd, load_optim(tmp_path / "o")):
        ps = params(loaded)
        opt = make(cls, ps)
        opt.load_state_dict(source)
        assert {v.dtype for _, v in _state_tensors(opt)} == {want}
        assert [st["step"] for st in map(opt.state.get, ps)] == [st["step"] for st in map(src.state.get, src_ps)]
        for a, b in zip(steps(opt, ps, [2, 3]), expected, strict=True):
            np.testing.assert_array_equal(a, b)


def test_save_optim_given_the_optimizer_names_state_dict(tmp_path):
    opt = Adam(fresh_params())
    with pytest.raises(AttributeError, match=r"^'Adam' object has no attribute 'items': save_optim takes a mapping, "
                                             r"such as the optimizer's state_dict\(\)$"):
        save_optim(opt, tmp_path / "o")
    assert not list(tmp_path.iterdir())


def test_state_dict_layout():
    ps = fresh_params()
    opt = Adam([{"params": [ps[0]]}, {"params": [ps[1]], "lr": 0.5}], lr=0.1)
    run_steps(opt, ps[:1], [0])
    sd = opt.state_dict()
    assert list(sd) == ["state", "param_groups", "hyper_parameters", "kind"]
    assert sd["kind"] == "adam"
    assert sd["hyper_parameters"] == {"lr": 0.1, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-8, "weight_decay": 0,
                                      "amsgrad": False}
    assert list(sd["state"]) == [0] and list(sd["state"][0]) == ["step", "ms", "vs"]
    assert sd["state"][0]["step"] == 1
    assert [g["params"] for g in sd["param_groups"]] == [[0], [1]]
    assert [g["lr"] for g in sd["param_groups"]] == [0.1, 0.5]


@pytest.mark.parametrize("change, text", [
    (lambda sd: sd["param_groups"].pop(), r"the state has 1 param_groups, the optimizer 2"),
    (lambda sd: sd["param_groups"][1]["params"].append(2), r"param_groups\[1\] of the state holds 2 parameters"),
    (lambda sd: sd["state"].update({7: {"step": 1}}), r"the state names parameter 7"),
    (lambda sd: sd["state"][0].update(ms=QTensor(np.zeros(2))), r"state 'ms' of parameter 0 has shape \(2,\)"),
    # moments that no rounding makes a real moment of the float64 parameter's steps
    (lambda sd: sd["state"][0].update(vs=QTensor(np.zeros((3, 4), dtype=np.int64))),
     r"state 'vs' of parameter 0 has data type QTensorDtype.kint64, the parameter's steps take "
     r"QTensorDtype.kfloat64"),
    (lambda sd: sd["state"][0].update(ms=QTensor(np.zeros((3, 4), dtype=np.complex128))),
     r"state 'ms' of parameter 0 has data type QTensorDtype.kcomplex128, the parameter's steps take "
     r"QTensorDtype.kfloat64"),
    (lambda sd: sd["param_groups"][0].update(lr=-1.0), r"^Invalid learning rate: -1.0"),
    (lambda sd: sd["hyper_parameters"].update(beta1=1.0), r"^Invalid beta1 value: 1.0"),
    (lambda sd: sd.update(hyper_parameters=[0.1]), r"'hyper_parameters' must be a dictionary, got list"),
    (lambda sd: sd.pop("state"), r"expected a dictionary with the keys 'state' and 'param_groups'"),
])
def test_load_state_dict_refuses_a_mismatch_and_changes_nothing(change, text):
    ps = fresh_params()
    opt = Adam([{"params": [ps[0]]}, {"params": [ps[1]]}])
    run_steps(opt, ps, [0])
    sd = opt.state_dict()
    sd["param_groups"] = [dict(g, params=list(g["params"])) for g in sd["param_groups"]]
    sd["state"] = {k: dict(v) for k, v in sd["state"].items()}
    change(sd)
    other_ps = fresh_params()
    other = Adam([{"params": [other_ps[0]]}, {"params": [other_ps[1]]}], lr=0.2)
    with pytest.raises(ValueError, match=text):
        other.load_state_dict(sd)
    assert not any(other.state.get(p) for p in other_ps) and other.param_groups[0]["lr"] == 0.2
    assert other.lr == 0.2 and other.beta1 == 0.9


def _without_running_maximum(sd):
    # a group switched to AMSGrad behind the optimizer's back: its state has no running maximum
    sd["param_groups"][0]["amsgrad"] = True
    sd["hyper_parameters"]["amsgrad"] = True


def _amsgrad_switched_off(opt):
    opt.amsgrad = False  # the running maximum stays in the state


# (saved optimizer and settings, loading optimizer and settings, the dictionary without "kind" as an
# older file holds it, a change of the saved dictionary) -> None when it loads, else the refusal
CROSS_LOADS = [
    (SGD, {"momentum": 0.9}, SGD, {}, False, None, None),
    (SGD, {"momentum": 0.9}, SGD, {}, True, None, None),
    (Adam, {}, AdamW, {}, False, None, None),
    (AdamW, {"amsgrad": True}, Adam, {}, False, None, None),
    (Adam, {}, Adam, {"amsgrad": True}, False, None, None),
    (Adam, {"amsgrad": True}, AdamW, {}, True, None, None),
    ((Adam, _amsgrad_switched_off), {"amsgrad": True}, Adam, {"amsgrad": True}, False, None, None),
    # Adam's and Adamax's entries have the same names: an older file cannot tell them apart
    (Adam, {}, Adamax, {}, True, None, None),
    (Adam, {}, SGD, {"momentum": 0.9}, False, None,
     r"the dictionary holds the state of an optimizer of kind 'adam', SGD keeps state of kind 'sgd'"),
    (Adam, {}, SGD, {"momentum": 0.9}, True, None,
     r"the state of parameter 0 holds \['ms', 'step', 'vs'\], SGD's steps keep \['ms', 'step'\] "
     r"\('vs' is not theirs\): another optimizer's state\?"),
    (SGD, {"momentum": 0.9}, Adam, {}, True, None, r"Adam's steps keep \['ms', 'step', 'vs'\] \(without 'vs'\)"),
    (Adam, {}, Adamax, {}, False, None, r"of kind 'adam', Adamax keeps state of kind 'adamax'"),
    (Adamax, {}, Adam, {"amsgrad": True}, False, None, r"of kind 'adamax', Adam keeps state of kind 'adam'"),
    (Adam, {"amsgrad": True}, Adamax, {}, True, None, r"\('max_vcaps' is not theirs\)"),
    (Adam, {}, Adam, {}, False, _without_running_maximum,
     r"Adam's steps keep \['max_vcaps', 'ms', 'step', 'vs'\] \(without 'max_vcaps'\)"),
    (RMSProp, {}, Adadelta, {}, True, None, r"\(without 'A'\)"),
    (Adadelta, {}, RMSProp, {}, True, None, r"\('A' is not theirs\)"),
    (Adagrad, {}, RMSProp, {}, True, None, r"\(without 'E', 'G' is not theirs\)"),
    (RMSProp, {}, Adagrad, {}, False, None, r"of kind 'rmsprop', Adagrad keeps state of kind 'adagrad'"),
]


@pytest.mark.parametrize("saved, saved_kw, cls, kw, older, change, text", CROSS_LOADS)
def test_a_state_dict_loads_only_into_an_optimizer_whose_steps_keep_its_state(saved, saved_kw, cls, kw, older,
                                                                             change, text, tmp_path):
    saved, after = saved if isinstance(saved, tuple) else (saved, None)
    ps = fresh_params()
    source = saved([{"params": [ps[0]]}, {"params": [ps[1]]}], **saved_kw)
    run_steps(source, ps, range(2))
    if after is not None:
        after(source)
    save_optim(source.state_dict(), tmp_path / "run.optim")
    sd = load_optim(tmp_path / "run.optim")
    if older:
        del sd["kind"]
    if change is not None:
        change(sd)
    other_ps = fresh_params()
    other = cls([{"params": [other_ps[0]]}, {"params": [other_ps[1]]}], lr=0.2, **kw)
    run_steps(other, other_ps, [5])
    before = _optimizer_state(other)
    if text is None:
        other.load_state_dict(sd)
        loaded, kept = _optimizer_state(other)[2], _optimizer_state(source)[2]
        assert loaded.keys() == kept.keys() and all(
            a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)
            for a, b in zip(loaded.values(), kept.values(), strict=True))
        run_steps(other, other_ps, [6])  # the loaded state is one its steps can read
        return
    with pytest.raises(ValueError, match=text):
        other.load_state_dict(sd)
    assert _same_state(_optimizer_state(other), before)
    after_refusal = run_steps(other, other_ps, [6])
    same_ps = fresh_params()
    same = cls([{"params": [same_ps[0]]}, {"params": [same_ps[1]]}], lr=0.2, **kw)
    for a, b in zip(after_refusal, run_steps(same, same_ps, [5, 6]), strict=True):
        np.testing.assert_array_equal(a, b)


def test_optimizer_pickled_alone_holds_its_own_parameters():
    ps = fresh_params()
    opt = Adam(ps)
    run_steps(opt, ps, [0])
    copy = pickle.loads(pickle.dumps(opt))
    assert copy.params[0] is not ps[0]
    np.testing.assert_array_equal(copy.params[0].to_numpy(), ps[0].to_numpy())
    assert copy.state[copy.params[0]]["step"] == 1 and copy.params[0] not in opt.state


# ---- Rotosolve ------------------------------------------------------------------------------------
@pytest.mark.parametrize("arg, kind, text", [
    ([{"params": [1.0], "lr": -1}], TypeError, "Rotosolve takes no parameters, parameter groups or learning rate: "
                                               "max_iter must be the number of cycles, an integer, got list"),
    (2.5, TypeError, "got float"),
    (True, TypeError, "got bool"),
    (-1, ValueError, "Rotosolve: max_iter must not be negative, got -1"),
])
def test_rotosolve_refuses_groups_and_bad_cycle_counts(arg, kind, text):
    with pytest.raises(kind, match=text.replace("(", r"\(").replace(")", r"\)")):
        Rotosolve(arg)
    assert Rotosolve(np.int64(3)).max_iter == 3
