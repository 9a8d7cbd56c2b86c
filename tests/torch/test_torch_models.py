"""Gate classes and layers inside torch models: values, gradients, `parameters()`, `state_dict()` and
`train()`/`eval()` agree with the same module on the native backend; mixes of package modules and
torch-backed layers see every parameter, buffer and mode."""
import numpy as np
import pytest
import torch

from pytavlo.nn import Module as PackageModule

_rng = np.random.default_rng(5)
ANGLES = _rng.uniform(-np.pi, np.pi, (2, 4)).astype(np.float32)


def _np(t):
    return t.detach().numpy() if isinstance(t, torch.Tensor) else t.to_numpy()


def _gate_names():
    from pytavlo.qnn.vqc.common import _gate_registry

    return [row.cls for row in _gate_registry.public_classes()]


def _make_gate(name):
    from pytavlo.qnn.vqc.common import _gate_registry
    from pytavlo.qnn.vqc.common import brelvic

    row = next(r for r in _gate_registry.classes() if r.cls == name)
    n = 3 if row.wires == _gate_registry.ANY_WIRES else row.wires
    kwargs = {"wires": list(range(n))}
    if row.params:
        kwargs.update(has_params=True, trainable=True)
    return getattr(brelvic, name)(**kwargs)


def _holder(backend_name):
    """A module holding one layer: a torch module under the torch backend, a package one natively."""
    from pytavlo.nn import Module

    return torch.nn.Module if backend_name == "torch" else Module


def _circuit_model(backend_name, gate_name):
    from pytavlo.qnn.vqc import Corvane, Orvalith, ry

    class Model(_holder(backend_name)):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(4)
            self.gate = _make_gate(gate_name)
            self.measure = Orvalith(obs={"Z0": 1.0, "Y1 X2": 0.5, "X0 Z3": -0.25, "Y2": 0.3})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for q in range(4):
                ry(q_machine=self.qm, wires=q, params=x[:, q])
            self.gate(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    return Model()


def _layer_model(backend_name, make):
    class Model(_holder(backend_name)):
        def __init__(self):
            super().__init__()
            self.layer = make()

        def forward(self, x):
            out = self.layer(x)
            return out[0] if isinstance(out, tuple) else out

    return Model()


def _flags(model):
    mods = list(model.modules()) if isinstance(model, torch.nn.Module) else [m for _, m in model.named_modules()]
    return [(bool(m.training), bool(getattr(m, "train_mode", m.training))) for m in mods]


def _run(backend_name, build, x, start=None, integer_input=False, extra_state=()):
    """Builds the model, loads `start` (the native state dict, as arrays), runs a training step's
    forward and backward and an evaluation forward; returns everything the table compares."""
    from pytavlo.backends import set_backend
    from pytavlo.tensor import QTensor
    from pytavlo.utils.initializer import set_random_seed

    set_backend(backend_name)
    try:
        set_random_seed(7)
        model = build(backend_name)
        if start is not None:  # the root is a plain torch module: it loads torch tensors
            start = {k: torch.from_numpy(v) for k, v in start.items()}
            start.update({k: model.state_dict()[k] for k in extra_state})
            model.load_state_dict(start)
        initial = {k: _np(v).copy() for k, v in model.state_dict().items()}
        model.train()
        train_flags = _flags(model)
        xt = QTensor(x) if integer_input else QTensor(x, requires_grad=True)
        y = model(xt)
        (y * y).sum().backward()
        params = {k: (p, _np(p.grad) if p.grad is not None else None) for k, p in model.named_parameters()}
        model.eval()
        eval_flags = _flags(model)
        y_eval = model(QTensor(x))
        state = {k: _np(v) for k, v in model.state_dict().items()}
        return {
            "y": _np(y), "y_eval": _np(y_eval), "x_grad": None if integer_input else _np(xt.grad),
            "param_grads": {k: g for k, (_, g) in params.items()}, "state": state,
            "initial": initial, "train_flags": train_flags, "eval_flags": eval_flags,
            "torch_params": [isinstance(p, torch.nn.Parameter) for p, _ in params.values()],
        }
    finally:
        set_backend("pytavlo-ad")


def _agree(build, x, integer_input=False, atol=1e-5, extra_state=(), same_class=True):
    native = _run("pytavlo-ad", build, x, integer_input=integer_input)
    torch_run = _run("torch", build, x, start=native["initial"], integer_input=integer_input, extra_state=extra_state)
    for key in extra_state:
        del torch_run["state"][key]
    for key in ("y", "y_eval", "x_grad"):
        if native[key] is not None:
            np.testing.assert_allclose(torch_run[key], native[key], atol=atol, rtol=1e-4, err_msg=key)
    # the torch-backed layers register their parameters in their own order
    order = list if same_class else sorted
    assert order(torch_run["param_grads"]) == order(native["param_grads"])
    for k, g in native["param_grads"].items():
        np.testing.assert_allclose(torch_run["param_grads"][k], g, atol=atol, rtol=1e-4, err_msg=k)
    assert all(torch_run["torch_params"])
    assert order(torch_run["state"]) == order(native["state"])
    for k, v in native["state"].items():
        np.testing.assert_allclose(torch_run["state"][k], v, atol=atol, rtol=1e-4, err_msg=k)
    assert torch_run["train_flags"] == native["train_flags"] and all(f == (True, True)
                                                                      for f in native["train_flags"])
    assert torch_run["eval_flags"] == native["eval_flags"] and all(f == (False, False)
                                                                    for f in native["eval_flags"])
    return native, torch_run


@pytest.mark.parametrize("gate_name", _gate_names())
def test_every_gate_class_in_a_torch_model(gate_name):
    native, _ = _agree(lambda b: _circuit_model(b, gate_name), ANGLES)
    from pytavlo.qnn.vqc.common import _gate_registry

    row = next(r for r in _gate_registry.classes() if r.cls == gate_name)
    assert len(native["param_grads"]) == (1 if row.params else 0)


def _layers():
    import pytavlo.nn as nn
    from pytavlo.nn import ambervale, embedding, fennimore, pooling
    from pytavlo.nn.torch import embedding as t_embedding
    from pytavlo.nn.torch import fennimore as t_fennimore
    from pytavlo.nn.torch import thornwick as t_thornwick

    x1 = _rng.standard_normal((4, 3, 8)).astype(np.float32)
    x2 = _rng.standard_normal((2, 4, 6, 6)).astype(np.float32)
    flat = _rng.standard_normal((5, 6)).astype(np.float32)
    seq = _rng.standard_normal((2, 5, 3)).astype(np.float32)
    idx = np.array([[0, 3, 1], [2, 2, 4]], np.int64)

    def either(native, on_torch):
        from pytavlo.backends import get_backend_name

        return lambda: (on_torch if get_backend_name() == "torch" else native)()

    return [
        ("Linear", lambda: nn.Linear(6, 3), flat, False),
        ("Conv1D", lambda: nn.Conv1D(3, 2, 3, padding=1), x1, False),
        ("Conv2D", lambda: nn.Conv2D(4, 3, (3, 3), stride=(2, 2), padding=(1, 1)), x2, False),
        ("ConvT2D", lambda: nn.ConvT2D(4, 2, (2, 2), stride=(2, 2)), x2, False),
        ("MaxPool1D", lambda: pooling.MaxPool1D([2], [2]), x1, False),
        ("AvgPool2D", lambda: pooling.AvgPool2D([2, 2], [2, 2]), x2, False),
        ("BatchNorm1d", lambda: nn.BatchNorm1d(6), flat, False),
        ("BatchNorm2d", lambda: nn.BatchNorm2d(4), x2, False),
        ("LayerNorm1d", lambda: ambervale.LayerNorm1d(6), flat, False),
        ("GroupNorm", lambda: fennimore.GroupNorm(2, 4), x2, False),
        ("RNN", lambda: nn.RNN(3, 4, num_layers=2), seq, False),
        ("GRU", lambda: nn.GRU(3, 4, bidirectional=True), seq, False),
        ("Embedding", lambda: embedding.Embedding(5, 3), idx, True),
        ("torch-backed BatchNorm1d", either(lambda: nn.BatchNorm1d(6), lambda: t_thornwick.BatchNorm1d(6)),
         flat, False, ("layer.num_batches_tracked",)),
        ("torch-backed GroupNorm", either(lambda: fennimore.GroupNorm(2, 4), lambda: t_fennimore.GroupNorm(2, 4)),
         x2, False),
        ("torch-backed Embedding", either(lambda: embedding.Embedding(5, 3), lambda: t_embedding.Embedding(5, 3)),
         idx, True),
    ]


_LAYER_IDS = [c[0] for c in _layers()]


@pytest.mark.parametrize("index", range(len(_LAYER_IDS)), ids=_LAYER_IDS)
def test_every_layer_in_a_torch_model(index):
    _, make, x, integer_input, *extra = _layers()[index]
    _agree(lambda b: _layer_model(b, make), x, integer_input=integer_input, extra_state=extra[0] if extra else (),
           same_class=not _LAYER_IDS[index].startswith("torch-backed"))


# ---- mixes of package modules and torch-backed layers ------------------------------------------------------
def test_a_package_module_sees_torch_backed_layers(torch_backend):
    from pytavlo.nn import Linear, Module
    from pytavlo.nn.torch.embedding import Embedding
    from pytavlo.nn.torch.thornwick import BatchNorm1d
    from pytavlo.tensor import QTensor

    class Net(Module):
        def __init__(self):
            super().__init__()
            self.embed = Embedding(6, 3)
            self.norm = BatchNorm1d(3)
            self.head = Linear(3, 2)

        def forward(self, x):
            return self.head(self.norm(self.embed(x)))

    net = Net()
    assert [k for k, _ in net.named_parameters()] == ["embed.weights", "norm.beta", "norm.gamma", "head.weights",
                                                      "head.bias"]
    assert {"norm.global_mean", "norm.global_variance"} <= set(net.state_dict())
    net.eval()
    assert not net.norm.training and not net.norm.train_mode and not net.head.train_mode
    net.train()
    before = net.state_dict()["norm.global_mean"].clone()
    opt = torch.optim.SGD(net.parameters(), lr=0.5)
    # (a sum of the outputs would reach the embedding as rounding noise only: the batch-normalised
    # values of every feature sum to a constant over the batch)
    (net(QTensor(np.array([0, 1, 2, 5]))) ** 2).sum().backward()
    weights = net.embed.weights.detach().clone()
    opt.step()
    assert not torch.equal(net.state_dict()["norm.global_mean"], before)
    assert not torch.equal(net.embed.weights.detach(), weights)


def test_circuit_modules_train_with_torch_optim_wherever_they_sit(torch_backend):
    from pytavlo.nn import Module
    from pytavlo.qnn.vqc import RX, RY, Corvane, Orvalith

    class Circuit(Module):  # a package module inside a torch model, holding gate modules
        def __init__(self):
            super().__init__()
            self.qm = Corvane(2)
            self.rotations = torch.nn.ModuleList([RY(has_params=True, trainable=True, wires=q) for q in range(2)])
            self.measure = Orvalith(obs={"Z0": 1.0, "Z1": 1.0})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for gate in self.rotations:
                gate(q_machine=self.qm)
            self.extra(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    class Model(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.circuit = Circuit()
            self.circuit.extra = RX(has_params=True, trainable=True, wires=0)
            self.head = torch.nn.Linear(1, 1)

        def forward(self, x):
            return self.head(self.circuit(x))  # a torch input gives a torch output

    # the angles and the head start where they start whatever ran before: some starts are so near the
    # minimum already that five steps of Adam overshoot it
    from pytavlo.utils.initializer import set_random_seed

    set_random_seed(7)
    torch.manual_seed(7)
    model = Model()
    names = [k for k, _ in model.named_parameters()]
    assert names == ["circuit.rotations.0.params", "circuit.rotations.1.params", "circuit.extra.params",
                     "head.weight", "head.bias"]
    assert isinstance(model.circuit.qm, torch.nn.Module)
    opt = torch.optim.Adam(model.parameters(), lr=0.1)
    angles = [p.detach().clone() for p in model.circuit.parameters()]
    x = torch.zeros(3, 1)
    losses = []
    for _ in range(5):
        opt.zero_grad()
        loss = ((model(x) - 1.0) ** 2).mean()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0]
    assert all(not torch.equal(a, p.detach()) for a, p in zip(angles, model.circuit.parameters(), strict=True))


def test_a_torch_model_saves_and_loads_with_torch(torch_backend, tmp_path):
    from pytavlo.nn import Linear
    from pytavlo.qnn.vqc import RY

    model = torch.nn.Sequential(Linear(2, 2), torch.nn.Tanh())
    model.add_module("gate", RY(has_params=True, trainable=True, wires=0))
    torch.save(model.state_dict(), tmp_path / "model.pt")
    again = torch.nn.Sequential(Linear(2, 2), torch.nn.Tanh())
    again.add_module("gate", RY(has_params=True, trainable=True, wires=0))
    again.load_state_dict(torch.load(tmp_path / "model.pt"))
    for (k, a), (_, b) in zip(model.state_dict().items(), again.state_dict().items(), strict=True):
        assert torch.equal(a, b), k


def test_torch_form_modules_copy_and_pickle_whole(torch_backend, tmp_path):
    import copy

    from pytavlo.qnn.vqc import RY

    model = torch.nn.Sequential(RY(has_params=True, trainable=True, wires=0), torch.nn.Linear(1, 1))
    twin = copy.deepcopy(model)
    torch.save(model, tmp_path / "whole.pt")
    loaded = torch.load(tmp_path / "whole.pt", weights_only=False)
    for other in (twin, loaded):
        assert isinstance(other[0], RY) and isinstance(other[0], torch.nn.Module)
        assert [k for k, _ in other.named_parameters()] == ["0.params", "1.weight", "1.bias"]
        assert torch.equal(other[0].params.data, model[0].params.data)
        assert other[0].params.data is not model[0].params.data


class _HybridBody:
    """A package Linear feeding a circuit (classes at module level, so that pickling finds them)."""

    def __init__(self):
        from pytavlo.nn import Linear
        from pytavlo.qnn.vqc import RY, Corvane, Orvalith

        super().__init__()
        self.encode = Linear(2, 2)
        self.qm = Corvane(2)
        self.gate = RY(has_params=True, trainable=True, wires=1)
        self.measure = Orvalith(obs={"Z0": 1.0, "X1": 0.5})

    def forward(self, x):
        from pytavlo.qnn.vqc import ry

        angles = self.encode(x)
        self.qm.reset_states(x.shape[0])
        ry(q_machine=self.qm, wires=0, params=angles[:, 0])
        ry(q_machine=self.qm, wires=1, params=angles[:, 1])
        self.gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


class _TorchHybrid(_HybridBody, torch.nn.Module):
    pass


class _PackageHybrid(_HybridBody, PackageModule):
    pass


def _trained_hybrid(backend_name):
    """The hybrid model after one forward and backward pass (the machine then holds a state computed
    with gradients)."""
    from pytavlo.tensor import QTensor

    model = _TorchHybrid() if backend_name == "torch" else _PackageHybrid()
    x = QTensor(np.array([[0.3, -0.2], [0.1, 0.5]], np.float32))
    out = model(x)
    out.sum().backward()
    return model, x, _np(out)


@pytest.mark.parametrize("backend_name", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_a_trained_hybrid_model_copies_whole(backend_name, how):
    import copy
    import io

    from pytavlo.backends import set_backend
    from pytavlo.tensor import no_grad

    set_backend(backend_name)
    try:
        model, x, out = _trained_hybrid(backend_name)
        if how == "deepcopy":
            twin = copy.deepcopy(model)
        else:  # torch.save of the whole model pickles it
            buf = io.BytesIO()
            torch.save(model, buf)
            buf.seek(0)
            twin = torch.load(buf, weights_only=False)
        np.testing.assert_allclose(_np(twin(x)), out, atol=1e-6)
        mine = dict(model.named_parameters())
        theirs = dict(twin.named_parameters())
        assert list(theirs) == list(mine) == ["encode.weights", "encode.bias", "gate.params"]
        for name, p in theirs.items():
            before = _np(mine[name]).copy()
            with no_grad():
                p += 1.0
            np.testing.assert_array_equal(_np(mine[name]), before)  # a copy, not the same storage
    finally:
        set_backend("pytavlo-ad")


def test_a_torch_model_of_package_modules_loads_a_native_state_dict():
    from pytavlo.backends import set_backend

    native, x, out = _trained_hybrid("pytavlo-ad")
    state = native.state_dict()
    set_backend("torch")
    try:
        model, _, _ = _trained_hybrid("torch")  # a torch.nn.Module: torch's load_state_dict walks it
        model.load_state_dict(state)
        for key, value in state.items():
            np.testing.assert_array_equal(_np(model.state_dict()[key]), value.to_numpy())
        np.testing.assert_allclose(_np(model(torch.tensor(x.to_numpy()))), out, atol=1e-6)
    finally:
        set_backend("pytavlo-ad")


def _hooked_modules():
    """(module, call, whether the call's value is the module's result): a layer called with a torch
    tensor, a package module subclass, a gate module (its call gives the machine's states) and
    measurements called with a machine."""
    from pytavlo.nn import Linear
    from pytavlo.qnn.vqc import RY, Corvane, Orvalith, Probability

    class Scaled(PackageModule):
        def __init__(self):
            super().__init__()
            self.inner = Linear(2, 2)

        def forward(self, x):
            return self.inner(x) * 2.0

    x = torch.tensor([[0.3, -0.7]])

    def on_machine(module):
        def call():
            qm = Corvane(2)
            qm.reset_states(1)
            RY(has_params=False, wires=0, init_params=0.4)(q_machine=qm)
            return module(q_machine=qm)
        return call

    gate = RY(has_params=True, trainable=True, wires=1)

    def gate_call():
        qm = Corvane(2)
        qm.reset_states(1)
        gate(q_machine=qm)
        return qm.states

    layer, scaled = Linear(2, 3), Scaled()
    orvalith, probability = Orvalith(obs={"Z0": 1.0, "X1": 0.5}), Probability(wires=[1, 0])
    return [(layer, lambda: layer(x), True), (scaled, lambda: scaled(x), True), (gate, gate_call, False),
            (orvalith, on_machine(orvalith), True), (probability, on_machine(probability), True)]


def test_torch_hooks_run_on_package_modules(torch_backend):
    # every package module is a torch module: its forward hooks see each call, and what a hook
    # returns is the call's result, as on any torch module; removed, they run no more
    from torch.nn.modules.module import register_module_forward_hook

    for module, call, returns in _hooked_modules():
        name = type(module).__name__
        plain = _np(call())
        seen = []
        pre = module.register_forward_pre_hook(lambda m, args, log=seen: log.append("pre"))
        post = module.register_forward_hook(lambda m, args, out, log=seen: log.append("post"))
        np.testing.assert_array_equal(_np(call()), plain, err_msg=name)
        assert seen == ["pre", "post"], name
        doubled = module.register_forward_hook(lambda m, args, out: None if out is None else out * 2)
        np.testing.assert_allclose(_np(call()), 2 * plain if returns else plain, rtol=1e-6, err_msg=name)
        kw = module.register_forward_hook(lambda m, args, kwargs, out, log=seen: log.append(sorted(kwargs)),
                                          with_kwargs=True)
        call()
        assert seen[-1] == ([] if name in ("Linear", "Scaled") else ["q_machine"]), name
        for h in (pre, post, doubled, kw):
            h.remove()
        seen.clear()
        np.testing.assert_array_equal(_np(call()), plain, err_msg=name)
        assert seen == [] and "forward" not in module.__dict__, name
        handle = register_module_forward_hook(lambda m, args, out, log=seen: log.append(type(m).__name__))
        try:
            call()
        finally:
            handle.remove()
        assert name in seen, name


def test_a_pre_hook_replaces_the_input_of_a_package_layer(torch_backend):
    from pytavlo.nn import Linear

    layer = Linear(2, 1)
    x = torch.tensor([[0.3, -0.7]])
    want = _np(layer(2 * x))
    layer.register_forward_pre_hook(lambda m, args: (args[0] * 2,))
    np.testing.assert_allclose(_np(layer(x)), want, rtol=1e-6)
    grads = []
    layer.register_full_backward_hook(lambda m, gin, gout: grads.append(gout[0].detach().clone()))
    x.requires_grad_(True)
    (layer(x) * 3.0).sum().backward()
    assert len(grads) == 1 and torch.equal(grads[0], torch.full((1, 1), 3.0))
