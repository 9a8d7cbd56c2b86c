"""Under the torch backend an optimizer step interrupted at any point of its own code (a signal's
KeyboardInterrupt, or an error raised there) has written a group whole or not at all (an interrupted
step of several groups, every group or none), and the run resumes to the bit; a model's
`load_state_dict` that fails or is interrupted leaves the model as it was."""
import os

import numpy as np
import pytest
import torch

from tests.interrupts import PACKAGE_DIR as _PACKAGE_DIR
from tests.interrupts import Interrupt as _Interrupt
from tests.interrupts import interrupted_at as _interrupted_at


def _optimizers():
    import pytavlo.optim as po

    return {"sgd": (po.SGD, dict(lr=0.1)),
            "sgd-nesterov": (po.SGD, dict(lr=0.1, momentum=0.9, nesterov=True)),
            "adam": (po.Adam, dict(lr=0.05)),
            "adam-amsgrad-decay": (po.Adam, dict(lr=0.05, amsgrad=True, weight_decay=0.1)),
            "adamw": (po.AdamW, dict(lr=0.05, weight_decay=0.1)),
            "adamw-amsgrad": (po.AdamW, dict(lr=0.05, weight_decay=0.1, amsgrad=True)),
            "adamax": (po.Adamax, dict(lr=0.05)),
            "adagrad": (po.Adagrad, dict(lr=0.05)),
            "adadelta": (po.Adadelta, dict(lr=0.5)),
            "rmsprop": (po.RMSProp, dict(lr=0.01))}


def _params(kind):
    """Three parameters: package parameters of one dtype (the multi-tensor roads), of two dtypes (the
    road parameter by parameter), or plain torch parameters (as a torch model's `parameters()`; for
    "pieces", stepped in pieces of at most 5 entries: the first alone, the other two together)."""
    from pytavlo.nn.parameter import Parameter
    from pytavlo.utils.initializer import ones

    rng = np.random.default_rng(7)
    dtypes = [torch.float32, torch.float64, torch.float32] if kind == "mixed" else [torch.float64] * 3
    values = [torch.tensor(rng.standard_normal(s), dtype=d) for s, d in zip([(3, 2), (4,), (1, 1)], dtypes,
                                                                          strict=True)]
    if kind in ("torch", "pieces"):
        return [torch.nn.Parameter(v) for v in values]
    ps = []
    for v in values:
        p = Parameter(tuple(v.shape), ones, dtype=None)
        p.data = torch.nn.Parameter(v)
        ps.append(p)
    return ps


def _data(p):
    return p if isinstance(p, torch.Tensor) else p.data


def _set_grads(ps, k):
    rng = np.random.default_rng(100 + k)
    for p in ps:
        d = _data(p)
        d.grad = torch.tensor(rng.standard_normal(tuple(d.shape)), dtype=d.dtype)


def _snapshot(opt, ps):
    values = [_data(p).detach().clone() for p in ps]
    state = [{k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in (opt.state.get(p) or {}).items()}
             for p in ps]
    return values, state


def _same(a, b):
    (va, sa), (vb, sb) = a, b
    if not all(torch.equal(x, y) for x, y in zip(va, vb, strict=True)):
        return False
    for x, y in zip(sa, sb, strict=True):
        if x.keys() != y.keys():
            return False
        for key in x:
            ok = torch.equal(x[key], y[key]) if isinstance(x[key], torch.Tensor) else x[key] == y[key]
            if not ok:
                return False
    return True


def _groups(ps, kind):
    """The parameters as the optimizer takes them: for "groups", in two groups of their own rates (a step
    interrupted between them is made in both or in neither)."""
    if kind == "groups":
        return [{"params": ps[:2]}, {"params": ps[2:], "lr": 0.003}]
    return ps


@pytest.mark.parametrize("kind", ["package", "mixed", "torch", "pieces", "groups"])
@pytest.mark.parametrize("name", list(_optimizers()))
def test_step_interrupted_anywhere_writes_all_or_nothing(torch_backend, name, kind, monkeypatch):
    if kind == "pieces":
        import pytavlo.torch._optim as steps

        monkeypatch.setattr(steps, "_PIECE", 5)
    cls, kw = _optimizers()[name]
    ref_ps = _params(kind)
    ref = cls(_groups(ref_ps, kind), **kw)
    snaps = [_snapshot(ref, ref_ps)]
    for k in range(3):
        _set_grads(ref_ps, k)
        ref.step()
        snaps.append(_snapshot(ref, ref_ps))

    def before_step(n):
        """An optimizer that has made `n` steps, the gradients of the next one set."""
        ps = _params(kind)
        opt = cls(_groups(ps, kind), **kw)
        for k in range(n):
            _set_grads(ps, k)
            opt.step()
        _set_grads(ps, n)
        return ps, opt

    # the first step makes the state, the second reads it (Adam's kept lists from the second on)
    for interrupted in (0, 1):
        lines = _interrupted_at(None, before_step(interrupted)[1].step)
        assert lines > 3
        for at in range(lines):
            ps, opt = before_step(interrupted)
            with pytest.raises(_Interrupt):
                _interrupted_at(at, opt.step)
            now = _snapshot(opt, ps)
            where = f"{name} {kind}: step {interrupted} interrupted at line {at} of {lines}"
            if _same(now, snaps[interrupted]):
                done = interrupted  # nothing written: the step is made again
            else:
                assert _same(now, snaps[interrupted + 1]), where + " left a half-written step"
                done = interrupted + 1
            for k in range(done, 3):
                _set_grads(ps, k)
                opt.step()
            assert _same(_snapshot(opt, ps), snaps[3]), where + " did not resume to the bit"


# ---- a model's load_state_dict ------------------------------------------------------------------------
def _model():
    from pytavlo.nn import Linear, Module

    class Net(Module):
        def __init__(self):
            super().__init__()
            self.a = Linear(3, 2)
            self.b = Linear(2, 2)

    return Net()


def _values(model):
    return {k: v.detach().clone() for k, v in model.state_dict().items()}


def _registered(model):
    return [(name, id(t)) for m in model.modules() for name, t in (*m._parameters.items(), *m._buffers.items())]


@pytest.mark.parametrize("change, strict", [
    ({"b.bias": torch.zeros(5)}, True), ({"b.bias": torch.zeros(5)}, False),  # a shape that differs, the last entry
    ({"b.bias": None}, True),  # a key lost
    ({"c.weights": torch.zeros(2)}, True),  # a key unfound
])
def test_refused_load_leaves_the_model_as_it_was(torch_backend, change, strict):
    model = _model()
    before, registered = _values(model), _registered(model)
    sd = {k: v + 1.0 for k, v in model.state_dict().items()}
    for k, v in change.items():
        if v is None:
            del sd[k]
        else:
            sd[k] = v
    with pytest.raises(RuntimeError, match="Error\\(s\\) in loading state_dict"):
        model.load_state_dict(sd, strict=strict)
    after = _values(model)
    assert all(torch.equal(after[k], before[k]) for k in before)
    assert _registered(model) == registered


@pytest.mark.parametrize("assign", [False, True])
def test_load_interrupted_anywhere_leaves_the_model_whole(torch_backend, assign):
    torch_dir = os.path.dirname(torch.nn.modules.module.__file__)
    model = _model()
    before, registered = _values(model), _registered(model)
    sd = {k: v.detach() + 1.0 for k, v in model.state_dict().items()}
    counted = _model()
    lines = _interrupted_at(None, lambda: counted.load_state_dict(sd, assign=assign), (_PACKAGE_DIR, torch_dir))
    assert lines > 10
    for at in range(lines):
        model = _model()
        with torch.no_grad():
            for k, v in model.state_dict().items():
                v.copy_(before[k])
        registered = _registered(model)
        with pytest.raises(_Interrupt):
            _interrupted_at(at, lambda m=model: m.load_state_dict(sd, assign=assign), (_PACKAGE_DIR, torch_dir))
        now = _values(model)
        if all(torch.equal(now[k], before[k]) for k in before):
            assert _registered(model) == registered, f"interrupted at line {at}: tensors replaced"
        else:
            assert all(torch.equal(now[k], sd[k]) for k in sd), f"interrupted at line {at} of {lines}: half-loaded"


@pytest.mark.parametrize("name", [n for n in _optimizers() if n != "sgd"])
def test_a_step_its_state_cannot_take_writes_nothing(torch_backend, name):
    # the last parameter given another shape after its state was made: the state cannot take the
    # step's values, and the step is refused whole
    cls, kw = _optimizers()[name]
    ps = _params("torch")
    opt = cls(ps, **kw)
    _set_grads(ps, 0)
    opt.step()
    ps[-1].data = torch.ones(2, 1, dtype=torch.float64)
    _set_grads(ps, 1)
    before = _snapshot(opt, ps)
    with pytest.raises(RuntimeError):
        opt.step()
    assert _same(_snapshot(opt, ps), before)


@pytest.mark.parametrize("name", list(_optimizers()))
def test_steps_in_pieces_match_one_piece(torch_backend, name, monkeypatch):
    import pytavlo.torch._optim as steps

    cls, kw = _optimizers()[name]
    runs = []
    for piece in (steps._PIECE, 5):
        monkeypatch.setattr(steps, "_PIECE", piece)
        ps = _params("pieces")
        opt = cls(ps, **kw)
        for k in range(3):
            _set_grads(ps, k)
            opt.step()
        runs.append(_snapshot(opt, ps))
    assert _same(*runs)
