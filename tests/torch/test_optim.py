import numpy as np
import pytest
import torch

from pytavlo.optim import Adam, AdamW, SGD, RMSProp, Adagrad, Adadelta, Adamax  # noqa: F401


def _pairs():
    import pytavlo.optim as po

    return [
        (po.SGD, dict(lr=0.1, momentum=0.9, nesterov=True), torch.optim.SGD, dict(lr=0.1, momentum=0.9, nesterov=True)),
        (po.Adam, dict(lr=0.05, amsgrad=True), torch.optim.Adam, dict(lr=0.05, amsgrad=True)),
        (po.AdamW, dict(lr=0.05, weight_decay=0.1), torch.optim.AdamW, dict(lr=0.05, weight_decay=0.1)),
        (po.Adamax, dict(lr=0.05), torch.optim.Adamax, dict(lr=0.05)),
        (po.Adagrad, dict(lr=0.05), torch.optim.Adagrad, dict(lr=0.05)),
        (po.Adadelta, dict(lr=0.5), torch.optim.Adadelta, dict(lr=0.5)),
        (po.RMSProp, dict(lr=0.01), torch.optim.RMSprop, dict(lr=0.01)),
    ]


@pytest.mark.parametrize("index", range(7))
def test_optimizers_match_torch_optim_over_three_steps(torch_backend, index):
    from pytavlo.nn.parameter import Parameter
    from pytavlo.utils.initializer import ones

    ours_cls, ours_kw, ref_cls, ref_kw = _pairs()[index]
    rng = np.random.default_rng(index)
    start = rng.standard_normal((3, 2)).astype(np.float32)
    target = torch.tensor(rng.standard_normal((3, 2)), dtype=torch.float32)
    p = Parameter((3, 2), ones)
    p.data.data.copy_(torch.from_numpy(start))
    q = torch.nn.Parameter(torch.from_numpy(start.copy()))
    defaults = {k: v for k, v in ours_kw.items()}
    opt, ref = ours_cls([p], **defaults), ref_cls([q], **ref_kw)
    for _ in range(3):
        for param, o in ((p.data, opt), (q, ref)):
            o.zero_grad()
            ((param - target) ** 2 * torch.arange(1.0, 7.0).reshape(3, 2)).sum().backward()
            o.step()
        torch.testing.assert_close(p.data.detach(), q.detach(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("index", range(8))
def test_a_parameter_laid_out_otherwise_than_its_gradient(torch_backend, index):
    # a transposed torch parameter, its gradients in the usual order: each entry is stepped with its own
    import pytavlo.optim as po

    pairs = _pairs() + [(po.Adam, dict(lr=0.05), torch.optim.Adam, dict(lr=0.05))]
    ours_cls, ours_kw, ref_cls, ref_kw = pairs[index]
    start = torch.tensor(np.random.default_rng(1).standard_normal((4, 6))).t()
    p, q = torch.nn.Parameter(start.clone()), torch.nn.Parameter(start.clone())
    assert not p.is_contiguous()
    opt, ref = ours_cls([p], **ours_kw), ref_cls([q], foreach=False, **ref_kw)
    for k in range(3):
        g = torch.tensor(np.random.default_rng(10 + k).standard_normal((6, 4)))
        p.grad, q.grad = g.clone(), g.clone()
        opt.step()
        ref.step()
    torch.testing.assert_close(p.detach(), q.detach(), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("index", range(8))
def test_a_complex_parameter_is_stepped_as_its_real_and_imaginary_parts(torch_backend, index):
    # torch.optim's rule: an element-wise update (Adam's second moment, RMSprop's mean square) of the
    # two real parts, not of the complex gradient squared; a real parameter beside it in the group
    import pytavlo.optim as po

    pairs = _pairs() + [(po.Adam, dict(lr=0.05), torch.optim.Adam, dict(lr=0.05))]
    ours_cls, ours_kw, ref_cls, ref_kw = pairs[index]
    rng = np.random.default_rng(2)
    z0 = torch.tensor(rng.standard_normal((3, 2)) + 1j * rng.standard_normal((3, 2)))
    r0 = torch.tensor(rng.standard_normal(4))
    ours = [torch.nn.Parameter(z0.clone()), torch.nn.Parameter(r0.clone())]
    refs = [torch.nn.Parameter(z0.clone()), torch.nn.Parameter(r0.clone())]
    opt, ref = ours_cls(ours, **ours_kw), ref_cls(refs, foreach=False, **ref_kw)
    for k in range(3):
        g = torch.tensor(np.random.default_rng(10 + k).standard_normal((3, 2, 2)))
        h = torch.tensor(np.random.default_rng(20 + k).standard_normal(4))
        for (z, r), o in ((ours, opt), (refs, ref)):
            z.grad, r.grad = torch.view_as_complex(g.clone()), h.clone()
            o.step()
    for a, b in zip(ours, refs, strict=True):
        assert a.dtype == b.dtype
        torch.testing.assert_close(a.detach(), b.detach(), rtol=1e-12, atol=1e-12)
    assert all(t.dtype == torch.complex128 for t in opt.state[ours[0]].values() if isinstance(t, torch.Tensor))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("late", [False, True])
def test_adam_of_many_parameters_matches_torch_optim(torch_backend, dtype, late):
    """Several parameters of different shapes in one update (a model's), over several steps; with
    `late`, one parameter gets its first gradient a step after the others, so their step counts
    differ from then on."""
    import pytavlo.optim as po
    from pytavlo.nn.parameter import Parameter
    from pytavlo.utils.initializer import ones

    rng = np.random.default_rng(3)
    shapes = [(1, 1)] * 5 + [(4, 3), (3,), (2, 4)]
    starts = [rng.standard_normal(s) for s in shapes]
    ours = []
    for s, v in zip(shapes, starts, strict=True):
        p = Parameter(s, ones, dtype=None)
        p.data = torch.nn.Parameter(torch.tensor(v, dtype=dtype))
        ours.append(p)
    refs = [torch.nn.Parameter(torch.tensor(v, dtype=dtype)) for v in starts]
    opt, ref = po.Adam(ours, lr=0.05), torch.optim.Adam(refs, lr=0.05)
    for step in range(4):
        for params, o in (([p.data for p in ours], opt), (refs, ref)):
            o.zero_grad()
            used = params[1:] if late and step == 0 else params
            sum(((t - 0.3) ** 2 * (i + 1)).sum() for i, t in enumerate(used)).backward()
            o.step()
        for p, q in zip(ours, refs, strict=True):
            torch.testing.assert_close(p.data.detach(), q.detach(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("name", ["Adam", "AdamW", "RMSProp"])
def test_resume_from_optimizer_file_and_assigned_rate_under_torch(torch_backend, name, tmp_path):
    """The torch backend's state (torch tensors) goes through state_dict and the optimizer-state
    files and resumes to the bit; an assigned learning rate is used by the next step."""
    import pytavlo.optim as po
    from pytavlo.nn.parameter import Parameter
    from pytavlo.utils.initializer import ones
    from pytavlo.utils.storage import load_optim, save_optim

    cls = getattr(po, name)

    def param(values):
        p = Parameter(values.shape, ones, dtype=None)
        p.data = torch.nn.Parameter(torch.tensor(values))
        return p

    def steps(opt, ps, ks):
        for k in ks:
            rng = np.random.default_rng(k)
            for p in ps:
                p.grad = torch.tensor(rng.standard_normal(tuple(p.shape)))
            opt.step()
        return [p.data.detach().clone() for p in ps]

    rng = np.random.default_rng(0)
    starts = [rng.standard_normal((2, 3)), rng.standard_normal(4)]
    ps = [param(v) for v in starts]
    opt = cls(ps, lr=0.05)
    steps(opt, ps, range(3))
    saved = [p.data.detach().numpy().copy() for p in ps]
    save_optim(opt.state_dict(), tmp_path / "run.optim")
    opt.lr *= 0.5
    after = steps(opt, ps, range(3, 6))
    resumed = [param(v) for v in saved]
    fresh = cls(resumed, lr=0.3)
    fresh.load_state_dict(load_optim(tmp_path / "run.optim"))
    assert all(isinstance(v, torch.Tensor) for st in fresh.state.values() for k, v in st.items() if k != "step")
    fresh.lr = 0.025
    for a, b in zip(steps(fresh, resumed, range(3, 6)), after, strict=True):
        assert torch.equal(a, b)
    frozen = [p.data.detach().clone() for p in resumed]
    fresh.lr = 0.0
    for a, b in zip(steps(fresh, resumed, [9]), frozen, strict=True):
        assert torch.equal(a, b)


@pytest.mark.parametrize("saved, cls, kw, older, text", [
    ("Adam", "AdamW", {}, False, None),
    ("Adam", "Adamax", {}, True, None),
    ("Adam", "SGD", {"momentum": 0.9}, False, r"of kind 'adam', SGD keeps state of kind 'sgd'"),
    ("Adam", "SGD", {"momentum": 0.9}, True, r"SGD's steps keep \['ms', 'step'\] \('vs' is not theirs\)"),
    ("Adamax", "Adam", {"amsgrad": True}, True, r"\(without 'max_vcaps'\)"),
    ("Adadelta", "RMSProp", {}, True, r"\('A' is not theirs\)"),
])
def test_another_optimizers_state_is_refused_under_torch_as_natively(torch_backend, saved, cls, kw, older, text):
    # the torch backend's steps keep the native entries: a dictionary is judged the same way, and a
    # refusal leaves the torch state as it was
    import pytavlo.optim as po
    from pytavlo.nn.parameter import Parameter
    from pytavlo.utils.initializer import ones

    def run(opt_cls, **kw):
        p = Parameter((2, 3), ones, dtype=None)
        p.data = torch.nn.Parameter(torch.ones(2, 3, dtype=torch.float64))
        opt = getattr(po, opt_cls)([p], **kw)
        p.grad = torch.full((2, 3), 0.5, dtype=torch.float64)
        opt.step()
        return p, opt

    _, source = run(saved)
    sd = source.state_dict()
    if older:
        del sd["kind"]
    p, other = run(cls, **kw)
    before = {k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in other.state[p].items()}
    if text is None:
        other.load_state_dict(sd)
        p.grad = torch.full((2, 3), 0.5, dtype=torch.float64)
        other.step()
        return
    with pytest.raises(ValueError, match=text):
        other.load_state_dict(sd)
    now = other.state[p]
    assert now.keys() == before.keys()
    assert all(torch.equal(now[k], v) if isinstance(v, torch.Tensor) else now[k] == v for k, v in before.items())


@pytest.mark.parametrize("name", ["SGD", "Adagrad", "Adadelta", "RMSProp", "Adamax", "Adam", "AdamW"])
@pytest.mark.parametrize("saved, loaded", [(torch.float64, torch.float32), (torch.float32, torch.float64)],
                         ids=["float64 into float32", "float32 into float64"])
def test_floating_state_of_another_type_is_rounded_to_the_parameters_under_torch(torch_backend, name, saved,
                                                                                 loaded, tmp_path):
    # as under the native backend: the moments take the parameter's type once loaded (kept as saved, a
    # step refused them or went on in the saved type), the step count stays; an integer state is refused
    import pytavlo.optim as po
    from pytavlo.nn.parameter import Parameter
    from pytavlo.utils.initializer import ones
    from pytavlo.utils.storage import load_optim, save_optim

    cls = getattr(po, name)
    kw = {"momentum": 0.9} if name == "SGD" else {"amsgrad": True} if name == "Adam" else {}

    def params(dtype):
        rng = np.random.default_rng(0)
        ps = []
        for shape in ((2, 3), (4,)):
            p = Parameter(shape, ones, dtype=None)
            p.data = torch.nn.Parameter(torch.tensor(rng.standard_normal(shape), dtype=dtype))
            ps.append(p)
        return ps

    def steps(opt, ps, ks):
        for k in ks:
            rng = np.random.default_rng(k)
            for p in ps:
                p.grad = torch.tensor(rng.standard_normal(tuple(p.shape)), dtype=p.data.dtype)
            opt.step()
        return [p.data.detach().clone() for p in ps]

    src_ps = params(saved)
    src = cls(src_ps, lr=0.05, **kw)
    steps(src, src_ps, range(2))
    sd = src.state_dict()
    save_optim(sd, tmp_path / "o")
    as_loaded = {torch.float32: np.float32, torch.float64: np.float64}[loaded]
    by_hand = {**sd, "state": {i: {k: v if k == "step" else v.astype(as_loaded) for k, v in st.items()}
                               for i, st in sd["state"].items()}}
    ref_ps = params(loaded)
    ref = cls(ref_ps, lr=0.05, **kw)
    ref.load_state_dict(by_hand)
    expected = steps(ref, ref_ps, [2, 3])
    for source in (sd, load_optim(tmp_path / "o")):
        ps = params(loaded)
        opt = cls(ps, lr=0.05, **kw)
        opt.load_state_dict(source)
        assert {v.dtype for st in opt.state.values() for k, v in st.items() if k != "step"} == {loaded}
        assert [opt.state[p]["step"] for p in ps] == [src.state[p]["step"] for p in src_ps]
        for a, b in zip(steps(opt, ps, [2, 3]), expected, strict=True):
            assert torch.equal(a, b)
    ints = {**sd, "state": {i: {k: v if k == "step" else v.astype(np.int64) for k, v in st.items()}
                            for i, st in sd["state"].items()}}
    ps = params(loaded)
    opt = cls(ps, lr=0.05, **kw)
    with pytest.raises(ValueError, match=r"has data type torch.int64, the parameter's steps take " + str(loaded)):
        opt.load_state_dict(ints)
    assert not opt.state
