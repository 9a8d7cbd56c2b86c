import numpy as np
import pytest
import torch

from pytavlo.nn.parameter import Parameter
from pytavlo.optim.adam import Adam, AdamW
from pytavlo.tensor import QTensor, no_grad


def make_param(values):
    p = Parameter(list(values.shape), dtype=QTensor(values).dtype)
    p.init_from_tensor(QTensor(values))
    return p


def set_grad(p, g):
    p.grad = QTensor(np.ascontiguousarray(g))


@pytest.mark.parametrize("ours, theirs", [(Adam, torch.optim.Adam), (AdamW, torch.optim.AdamW)])
@pytest.mark.parametrize("amsgrad", [False, True])
@pytest.mark.parametrize("weight_decay", [0, 0.1])
def test_twenty_steps_match_torch(ours, theirs, amsgrad, weight_decay, rng):
    values = [rng.standard_normal((3, 4)), rng.standard_normal(5)]
    grads = [[rng.standard_normal(v.shape) for v in values] for _ in range(20)]
    ps = [make_param(v) for v in values]
    ts = [torch.tensor(v, requires_grad=True) for v in values]
    opt = ours(ps, lr=0.05, beta1=0.8, beta2=0.99, epsilon=1e-6, weight_decay=weight_decay, amsgrad=amsgrad)
    ref = theirs(ts, lr=0.05, betas=(0.8, 0.99), eps=1e-6, weight_decay=weight_decay, amsgrad=amsgrad)
    for step in grads:
        for p, t, g in zip(ps, ts, step, strict=False):
            set_grad(p, g)
            t.grad = torch.tensor(g)
        opt.step()
        ref.step()
    for p, t in zip(ps, ts, strict=False):
        np.testing.assert_allclose(p.to_numpy(), t.detach().numpy(), rtol=1e-10, atol=1e-10)
    assert opt.t == 0
    for p in ps:
        st = opt.state[p]
        assert st["step"] == 20 and ("max_vcaps" in st) == amsgrad


def test_state_and_missing_gradients(rng):
    a, b = make_param(rng.standard_normal(3)), make_param(rng.standard_normal(3))
    before = b.to_numpy().copy()
    opt = Adam([a, b, "not a tensor"])
    set_grad(a, np.ones(3))
    opt.step()
    assert opt.state[a]["step"] == 1 and len(opt.state[b]) == 0
    np.testing.assert_array_equal(b.to_numpy(), before)
    set_grad(b, np.ones(3))
    opt.step()
    assert opt.state[a]["step"] == 2 and opt.state[b]["step"] == 1
    assert AdamW([a]).weight_decay == 0.01 and Adam([a]).weight_decay == 0


def test_weight_decay_leaves_stored_gradient(rng):
    p = make_param(rng.standard_normal(4))
    g = rng.standard_normal(4)
    set_grad(p, g)
    Adam([p], weight_decay=0.5).step()
    np.testing.assert_array_equal(p.grad.to_numpy(), g)


def _run_groups(cls, tcls, rng):
    v1, v2 = rng.standard_normal(3), rng.standard_normal(3)
    p1, p2 = make_param(v1), make_param(v2)
    t1, t2 = torch.tensor(v1, requires_grad=True), torch.tensor(v2, requires_grad=True)
    opt = cls([{"params": [p1], "lr": 0.2, "beta1": 0.5, "weight_decay": 0.3}, {"params": [p2]}], lr=0.01)
    ref = tcls([{"params": [t1], "lr": 0.2, "betas": (0.5, 0.999), "weight_decay": 0.3}, {"params": [t2]}], lr=0.01,
               weight_decay=0 if cls is Adam else 0.01)
    for _ in range(5):
        g = rng.standard_normal(3)
        for p, t in ((p1, t1), (p2, t2)):
            set_grad(p, g)
            t.grad = torch.tensor(g)
        opt.step()
        ref.step()
    return (p1, p2), (t1, t2), opt


@pytest.mark.parametrize("cls, tcls", [(Adam, torch.optim.Adam), (AdamW, torch.optim.AdamW)])
def test_each_group_uses_its_own_hyper_parameters(cls, tcls, rng):
    ps, ts, _ = _run_groups(cls, tcls, rng)
    for p, t in zip(ps, ts, strict=False):
        np.testing.assert_allclose(p.to_numpy(), t.detach().numpy(), rtol=1e-12)


def test_assigned_learning_rate(rng):
    v = rng.standard_normal(3)
    results = []
    for cls, on_group in ((Adam, False), (AdamW, False), (AdamW, True)):
        p = make_param(v)
        opt = cls([p], weight_decay=0)
        if on_group:
            opt.param_groups[0]["lr"] = 0.5
        else:
            opt.lr = 0.5
        set_grad(p, np.ones(3))
        opt.step()
        results.append(v - p.to_numpy())
    # an assignment on the optimizer reaches the groups, which every step reads
    np.testing.assert_allclose(results, 0.5, rtol=1e-6)


@pytest.mark.parametrize("cls", [Adam, AdamW])
@pytest.mark.parametrize("key", ["ms", "vs", "max_vcaps"])
def test_state_tensor_replaced_between_steps_is_the_one_stepped(cls, key, rng):
    # a reset of the running maximum (or of a moment) in the state: the next steps read and write the
    # new tensor, as an optimizer given that state by load_state_dict does
    def fresh():
        return make_param(np.linspace(-1.0, 1.0, 4))

    grads = [rng.standard_normal(4) * s for s in (10.0, 0.1, 0.1, 0.2, 0.1)]
    p = fresh()
    opt = cls([p], lr=0.1, amsgrad=True)
    for g in grads[:3]:
        p.grad = QTensor(g)
        opt.step()
    opt.state[p][key] = QTensor(np.zeros(4))
    ref_p = fresh()
    with no_grad():
        ref_p.copy_value_from(p)
    ref = cls([ref_p], lr=0.1, amsgrad=True)
    ref.load_state_dict(opt.state_dict())
    for g in grads[3:]:
        p.grad, ref_p.grad = QTensor(g), QTensor(g)
        opt.step()
        ref.step()
        np.testing.assert_array_equal(p.to_numpy(), ref_p.to_numpy())
        for k in ("ms", "vs", "max_vcaps"):
            np.testing.assert_array_equal(opt.state[p][k].to_numpy(), ref.state[ref_p][k].to_numpy(), err_msg=k)


@pytest.mark.parametrize("cls", [Adam, AdamW])
@pytest.mark.parametrize("removal", ["pop", "replace"])
def test_group_taken_out_of_param_groups_is_not_kept_alive(cls, removal, rng):
    # a head trained beside the base for a while and dropped (its group and state removed): the lists
    # each group's steps keep held the dropped groups' parameters, gradients and moments for the life
    # of the optimizer, one more per head
    import gc
    import weakref

    base = make_param(rng.standard_normal(3))
    opt = cls([base], lr=0.01)
    dropped = []
    for _ in range(3):
        head = make_param(rng.standard_normal(64))
        opt.add_param_group({"params": [head]})
        for _ in range(2):
            set_grad(base, rng.standard_normal(3))
            set_grad(head, rng.standard_normal(64))
            opt.step()
        group = opt.param_groups.pop()
        if removal == "replace":  # the same parameters again, in a group of its own making
            opt.param_groups.append({**group, "params": [base]})
            opt.param_groups.pop(0)
        opt.state.pop(head)
        dropped.append(weakref.ref(head))
        del group, head
        set_grad(base, rng.standard_normal(3))
        opt.step()
    gc.collect()
    assert [ref() is None for ref in dropped] == [True] * 3
    assert opt.state[base]["step"] == 9
