import copy
import pickle
from collections import OrderedDict

import numpy as np
import pytest

from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.nn import module as M
from pytavlo.nn.module import Module, ModuleList, ParameterDict, Sequential
from pytavlo.nn.parameter import Parameter
from pytavlo.tensor import QTensor

from .conftest import param, tensor


class Leaf(Module):
    def __init__(self, n=2):
        super().__init__()
        self.weight = param(np.arange(n, dtype=np.float32))
        self.register_buffer("running", tensor(np.zeros(n)))

    def forward(self, x):
        return x


class Net(Module):
    def __init__(self):
        super().__init__()
        self.scale = param([1.0, 2.0])
        self.encoder = Leaf(3)
        self.head = Sequential(Leaf(2), Leaf(1))


def _typeerror(name, expected, got):
    return "Argument '{}' has incorrect type \\(expected {}, got {}\\)".format(name, expected, got)


def _plain_typeerror(name, expected, got):
    return "Argument '{}' has incorrect type (expected {}, got {})".format(name, expected, got)


# ---- registries and attribute routing -----------------------------------------------------------
def test_new_module_attributes():
    m = Module("enc", 1, 2, k=3)
    assert list(m.__dict__) == ["train_mode", "training", "name", "_parameters", "_buffers", "_modules", "backend",
                                "_opinfo"]
    assert (m.train_mode, m.training, m.name, m.backend, len(m._opinfo)) == (False, False, "enc", 0, 0)
    assert Module().name == ""


def test_parameter_and_tensor_routing():
    m = Module()
    p = param([1.0])
    m.w = p
    assert m.w is p and "w" in m._parameters and "w" not in m.__dict__
    t = tensor([1.0])
    m.t = t
    assert m.__dict__["t"] is t and not m._buffers
    m.w = None
    assert m._parameters["w"] is None and m.w is None
    with pytest.raises(TypeError, match="cannot assign parameter 'w' \\(nn.parameter.Parameter or None expected\\)"):
        m.w = tensor([1.0])
    with pytest.raises(TypeError, match="cannot assign parameter 'w'"):
        m.w = Module()
    del m.w
    m.w = Module()
    assert "w" in m._modules


def test_ordered_dict_routing():
    m = Module()
    a, b = param([1.0]), param([2.0])
    b.requires_grad = False
    d = OrderedDict([("a", a), ("b", b), ("c", 3)])
    m.theta = d
    assert list(m._parameters) == ["theta_var@quantum_a"] and m.theta is d
    m.theta = d
    assert list(m._parameters) == ["theta_var@quantum_a"]
    with pytest.raises(TypeError, match="cannot assign object to parameter 'phi_var@quantum_a'"):
        m.phi = OrderedDict([("a", tensor([1.0], requires_grad=True))])
    assert "phi" not in m.__dict__
    with pytest.raises(TypeError):
        m.psi = OrderedDict([(1, param([1.0]))])
    m.plain = {"a": a}
    assert "plain" in m.__dict__ and len(m._parameters) == 1
    m._modules = OrderedDict()
    assert m._modules == OrderedDict()


def test_module_and_buffer_routing():
    m = Module()
    c = Module()
    m.child = c
    assert m.child is c and m.modules() == [c]
    with pytest.raises(TypeError, match="cannot assign as child module 'child' \\(Module or None expected\\)"):
        m.child = 3
    m.child = None
    assert m._modules["child"] is None
    m.register_buffer("b", 5)
    m.b = 7
    assert m.b == 7
    with pytest.raises(TypeError) as e:
        m.b = 1.5
    assert str(e.value) == "cannot assign <class 'float'> as buffer 'b' (QTensor or None expected)"
    m.b = Module()
    assert "b" not in m._buffers and "b" in m._modules
    setattr(m, "a.b", Module())
    assert "a.b" in m._modules
    with pytest.raises(KeyError) as e:
        m.add_module("a.b", Module())
    assert e.value.args[0] == 'module name can\'t contain ".", got: a.b'


def test_class_attributes_and_flags():
    m = Module()
    with pytest.raises(KeyError, match="attribute 'forward' already exists"):
        m.forward = param([1.0])
    m.forward = Module()
    assert "forward" in m._modules and callable(m.forward)
    m.training = param([1.0])
    assert "training" in m._parameters and "training" not in m.__dict__


def test_before_init():
    class Early(Module):
        def __init__(self):
            self.x = 3
            self.t = tensor([1.0])
            super().__init__()

    e = Early()
    assert e.x == 3
    m = Module.__new__(Module)
    with pytest.raises(AttributeError, match="cannot assign parameters before Module.__init__\\(\\) call"):
        m.p = param([1.0])
    with pytest.raises(AttributeError, match="cannot assign module before Module.__init__\\(\\) call"):
        m.c = Module()
    with pytest.raises(AttributeError, match="cannot assign parameter before Module.__init__\\(\\) call"):
        m.register_parameter("p", None)
    with pytest.raises(AttributeError, match="cannot assign buffer before Module.__init__\\(\\) call"):
        m.register_buffer("b", None)
    with pytest.raises(AttributeError, match="'Module' object has no attribute 'nothing'"):
        _ = m.nothing


@pytest.mark.parametrize(
    "call,exc,msg",
    [
        (lambda m: m.register_parameter("a.b", None), KeyError, 'parameter name can\'t contain "."'),
        (lambda m: m.register_parameter("", None), KeyError, 'parameter name can\'t be empty string ""'),
        (lambda m: m.register_parameter("buf", None), KeyError, "attribute 'buf' already exists"),
        (lambda m: m.register_parameter("t", tensor([1.0])), TypeError,
         "cannot assign object to parameter 't' (Parameter or None required)"),
        (lambda m: m.register_buffer("a.b", None), KeyError, 'buffer name can\'t contain "."'),
        (lambda m: m.register_buffer("", None), KeyError, 'buffer name can\'t be empty string ""'),
        (lambda m: m.register_buffer("p", None), KeyError, "attribute 'p' already exists"),
        (lambda m: m.add_module("c", 5), TypeError, "5 is not a Module subclass"),
        (lambda m: m.add_module("p", Module()), KeyError, "attribute 'p' already exists"),
        (lambda m: m.add_module("", Module()), KeyError, 'module name can\'t be empty string ""'),
        (lambda m: m.register_parameter(1, None), TypeError, _plain_typeerror("name", "str", "int")),
        (lambda m: m.add_module(None, None), TypeError, _plain_typeerror("name", "str", "NoneType")),
    ],
)
def test_registration_errors(call, exc, msg):
    m = Module()
    m.p = param([1.0])
    m.register_buffer("buf", None)
    with pytest.raises(exc) as e:
        call(m)
    assert e.value.args[0] == msg


def test_buffer_setter_refusal_keeps_context():
    class Strict(Module):
        def _buffer_setter(self, name, value):
            if not isinstance(value, QTensor) and value is not None:
                raise ValueError("no")
            super()._buffer_setter(name, value)

    with pytest.raises(TypeError, match="cannot assign  object to buffer 'b' \\(Tensor or None required\\)") as e:
        Strict().register_buffer("b", 5)
    assert isinstance(e.value.__context__, ValueError)
    m = Module()
    m.register_buffer("b", None)
    m.register_buffer("b", tensor([1.0]))
    assert isinstance(m.b, QTensor)


def test_delete_and_reinit():
    m = Net()
    del m.scale
    with pytest.raises(AttributeError, match="'Net' object has no attribute 'scale'"):
        _ = m.scale
    with pytest.raises(AttributeError):
        del m.nothing
    Module.__init__(m)
    assert not m._parameters and not m._modules


# ---- call and pickling --------------------------------------------------------------------------
def test_call_converts_first_input():
    seen = []

    class Rec(Module):
        def forward(self, x, *args, **kwargs):
            seen.append((x, args, kwargs))
            return "out"

    r = Rec()
    assert r(None) == "out" and seen[-1][0] is None
    r([1.0, 2.0], 3, 4, a=1, b=2)
    x, args, kwargs = seen[-1]
    assert isinstance(x, QTensor) and args == (3, 4) and kwargs == {"a": 1, "b": 2}
    r(x=[1.0])
    assert isinstance(seen[-1][0], QTensor)
    odd = object()
    r(odd)
    assert seen[-1][0] is odd
    with pytest.raises(TypeError):
        r()


def test_missing_forward():
    class NoForward(Module):
        pass

    assert Module.forward is M._forward_unimplemented
    with pytest.raises(NotImplementedError) as e:
        NoForward()(tensor([1.0]))
    assert str(e.value) == 'Module [NoForward] is missing the required "forward" function'
    with pytest.raises(TypeError, match="unexpected keyword argument 'k'"):
        NoForward().forward(1, k=2)


def test_pickle_and_copy_without_tensors():
    m = Module("root")
    m.child = Module("kid")
    m.train()
    m.flag = 3
    m._opinfo.append("op")
    back = pickle.loads(pickle.dumps(m))
    assert back.name == "root" and back.child.name == "kid" and back.training and back.child.train_mode
    assert back.flag == 3 and list(back._opinfo) == ["op"]
    shallow = copy.copy(m)
    assert shallow._modules is m._modules
    m.__getstate__()["name"] = "renamed"
    assert m.name == "renamed"
    m.__setstate__({"name": "again"})
    assert m.name == "again" and m.flag == 3


def test_pickle_and_deepcopy_with_tensors():
    n = Net()
    n.train()
    for back in (pickle.loads(pickle.dumps(n)), copy.deepcopy(n)):
        assert list(back.state_dict()) == list(n.state_dict()) and back.training
        for k, v in n.state_dict().items():
            np.testing.assert_array_equal(back.state_dict()[k].to_numpy(), v.to_numpy())



def test_a_model_holding_core_objects_pickles_at_every_protocol():
    """A linear layer and an adjoint layer after its backward hold objects of the core that pickle by
    their state; under protocols 0 and 1 pickling one ended the process (run in a child for that)."""
    import pathlib
    import subprocess
    import sys

    code = """
import pickle
import numpy as np
from pytavlo.nn import Linear, Module
from pytavlo.qnn.vqc import Corvane, Orvalith, PellanceAdjoint, RY, ry
from pytavlo.tensor import QTensor

class Circuit(Module):
    def __init__(self):
        super().__init__()
        self.qm = Corvane(2, kittering="adjoint")
        self.gate = RY(has_params=True, trainable=True, wires=1)
        self.measure = Orvalith(obs={"Z0": 1.0, "Z1": 0.5})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        ry(q_machine=self.qm, wires=0, params=x[:, 0:1])
        self.gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)

x = QTensor(np.array([[0.3, -1.1], [0.8, 0.4]], np.float32))
models = [Linear(2, 3), PellanceAdjoint(Circuit())]
models[1](x).sum().backward()
for proto in range(pickle.HIGHEST_PROTOCOL + 1):
    for model in models:
        again = pickle.loads(pickle.dumps(model, protocol=proto))
        print(proto, type(again).__name__, np.array_equal(again(x).to_numpy(), model(x).to_numpy()))
"""
    root = pathlib.Path(__file__).resolve().parents[2]
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=root, timeout=120)
    assert out.returncode == 0, out.stderr
    want = [f"{p} {name} True" for p in range(pickle.HIGHEST_PROTOCOL + 1) for name in ("Linear", "PellanceAdjoint")]
    assert out.stdout.splitlines() == want, out.stdout

# ---- traversal ------------------------------------------------------------------------------------
def test_walks_and_names():
    n = Net()
    assert [k for k, _ in n.named_modules()] == ["", "encoder", "head", "head.0", "head.1"]
    assert [k for k, _ in n.named_modules(prefix="net")][:2] == ["net", "net.encoder"]
    assert [k for k, _ in n.named_parameters()] == ["scale", "encoder.weight", "head.0.weight", "head.1.weight"]
    assert [k for k, _ in n.named_buffers()] == ["encoder.running", "head.0.running", "head.1.running"]
    assert [k for k, _ in n.named_parameters(prefix="p", recurse=False)] == ["p.scale"]
    assert n.parameters(False) == [n.scale] and n.parameters(recurse=0) == [n.scale]
    assert [k for k, _ in n.named_children()] == ["encoder", "head"]
    assert list(n.children()) == [n.encoder, n.head]
    assert list(n.named_buffers(recurse=[])) == []


def test_shared_modules_and_parameters():
    n = Module()
    leaf = Leaf()
    n.a = leaf
    n.b = leaf
    n.none = None
    assert [k for k, _ in n.named_children()] == ["a"]
    assert n.modules() == [leaf, leaf]
    assert [k for k, _ in n.named_modules()] == ["", "a"]
    assert [k for k, _ in n.named_modules(remove_duplicate=False)] == ["", "a", "b"]
    assert [k for k, _ in n.named_parameters()] == ["a.weight"]
    assert [k for k, _ in n.named_parameters(remove_duplicate=False)] == ["a.weight", "b.weight"]
    assert list(n.state_dict()) == ["a.weight", "a.running", "b.weight", "b.running"]
    memo = {n}
    assert list(n.named_modules(memo)) == []


@pytest.mark.parametrize(
    "call,msg",
    [
        (lambda m: m.named_modules(memo=[]), _typeerror("memo", "set", "list")),
        (lambda m: m.named_modules(memo=frozenset()), _typeerror("memo", "set", "frozenset")),
        (lambda m: m.named_modules(memo=type("SubSet", (set,), {})()),
         _typeerror("memo", "set", "SubSet") + r"\. Subclasses"),
        (lambda m: m.named_modules(prefix=None), _typeerror("prefix", "str", "NoneType")),
        (lambda m: m.named_parameters(prefix=3), _typeerror("prefix", "str", "int")),
        (lambda m: m.state_dict(prefix=1), _typeerror("prefix", "str", "int")),
        (lambda m: m.get_submodule(1), _typeerror("target", "str", "int")),
        (lambda m: m.__getattr__(5), _typeerror("name", "str", "int")),
        (lambda m: getattr(m, type("SubStr", (str,), {})("a")), _typeerror("name", "str", "SubStr") + r"\. Subclasses"),
    ],
)
def test_argument_types_checked_at_call(call, msg):
    with pytest.raises(TypeError, match=msg):
        call(Net())


def test_members_fn_errors_come_at_iteration():
    def boom(module):
        raise RuntimeError("boom")

    gen = Net()._named_members(boom)
    with pytest.raises(RuntimeError, match="boom"):
        next(gen)


def test_get_submodule_and_apply():
    n = Net()
    assert n.get_submodule("") is n and n.get_submodule("head.1") is n.head[1]
    with pytest.raises(AttributeError, match="^Net has no attribute `x`$"):
        n.get_submodule("x")
    with pytest.raises(AttributeError, match="^Sequential has no attribute `x`$"):
        n.get_submodule("head.x")
    with pytest.raises(AttributeError, match="has no attribute ``$"):
        n.get_submodule("head..0")
    with pytest.raises(AttributeError, match="^`weight` is not a Module$"):
        n.get_submodule("encoder.weight")
    seen = []
    assert n.apply(lambda m: seen.append(m)) is n
    assert seen == [n.encoder, n.head[0], n.head[1], n.head, n]


# ---- state dictionaries --------------------------------------------------------------------------
def test_state_dict_keys_and_values():
    n = Net()
    sd = n.state_dict()
    assert isinstance(sd, OrderedDict) and sd._metadata == OrderedDict()
    assert list(sd) == ["scale", "encoder.weight", "encoder.running", "head.0.weight", "head.0.running",
                        "head.1.weight", "head.1.running"]
    assert not isinstance(sd["scale"], Parameter) and sd["encoder.running"] is n.encoder.running
    kept = n.state_dict(keep_vars=True)
    assert kept["scale"] is n.scale
    assert n.state_dict(keep_vars=1)["scale"] is not n.scale
    assert list(n.state_dict(prefix="net"))[0] == "netscale"
    dest = {"old": 1, "scale": 0}
    assert n.state_dict(dest) is dest and dest["old"] == 1 and not hasattr(dest, "_metadata")
    assert list(n.encoder.state_dict()) == ["weight", "running"]
    assert Module().state_dict() == OrderedDict()


def test_load_state_dict_round_trip():
    src, dst = Net(), Net()
    src.scale.init_from_tensor(tensor([5.0, 6.0]))
    sd = src.state_dict()
    keys = list(sd)
    assert dst.load_state_dict(sd) is None
    assert dst.scale.to_numpy().tolist() == [5.0, 6.0]
    assert list(sd) == keys
    # a NumPy array is converted to the parameter's data type before the copy
    dst.load_state_dict({**sd, "scale": np.array([7.0, 8.0])})
    assert dst.scale.to_numpy().tolist() == [7.0, 8.0] and dst.scale.dtype == src.scale.dtype


def test_load_state_dict_reports():
    n = Net()
    sd = n.state_dict()
    with pytest.raises(RuntimeError) as e:
        n.load_state_dict({})
    assert str(e.value).startswith('Error(s) in loading state_dict for Net:\n\t'
                                   'lost key(s) in state_dict: "scale", "encoder.weight"')
    sd_extra = OrderedDict(sd)
    sd_extra["bogus"] = tensor([1.0])
    sd_extra["encoder."] = tensor([1.0])
    sd_extra["encoder"] = tensor([1.0])
    assert n.load_state_dict(sd_extra, strict=False) == ['unfound key(s) in state_dict: "bogus", "encoder.". ']
    partial = OrderedDict(sd)
    del partial["scale"]
    partial["zzz"] = tensor([1.0])
    with pytest.raises(RuntimeError) as e:
        n.load_state_dict(partial)
    assert str(e.value) == (
        'Error(s) in loading state_dict for Net:\n\tlost key(s) in state_dict: "scale". '
        '\n\tunfound key(s) in state_dict: "zzz". '
    )
    assert n.load_state_dict(partial, strict=False) == ['lost key(s) in state_dict: "scale". ',
                                                        'unfound key(s) in state_dict: "zzz". ']


@pytest.mark.parametrize(
    "bad,msg",
    [
        (tensor([1.0, 2.0, 3.0]), 'shape mismatch for "scale"'),
        (np.array([1j, 2j]), 'dtype mismatch for "scale"'),
        (3.0, 'value for "scale" is a float, not a tensor'),
    ],
)
def test_load_checks_every_entry_before_copying(bad, msg):
    src, dst = Net(), Net()
    before = {k: v.to_numpy().copy() for k, v in dst.state_dict().items()}
    sd = OrderedDict(src.state_dict())
    sd.move_to_end("scale")  # the bad entry comes after good ones in the file
    sd["scale"] = bad
    with pytest.raises(RuntimeError, match=msg):
        dst.load_state_dict(sd, strict=False)
    for k, v in dst.state_dict().items():
        np.testing.assert_array_equal(v.to_numpy(), before[k])


def test_load_interrupted_after_any_copy_gives_the_old_values_back(monkeypatch):
    src, dst = Net(), Net()
    src.scale.init_from_tensor(tensor([5.0, 6.0]))
    before = {k: v.to_numpy().copy() for k, v in dst.state_dict().items()}
    sd = src.state_dict()
    real = Module._state_dict_copy_helper
    for at in range(len(sd)):
        calls = []

        def copy(self, param, value, _at=at, _calls=calls):
            real(self, param, value)
            _calls.append(1)
            if len(_calls) == _at + 1:
                raise KeyboardInterrupt  # as a signal that arrives after this copy

        monkeypatch.setattr(Module, "_state_dict_copy_helper", copy)
        with pytest.raises(KeyboardInterrupt):
            dst.load_state_dict(sd)
        for k, v in dst.state_dict().items():
            np.testing.assert_array_equal(v.to_numpy(), before[k], err_msg=f"interrupted after copy {at}: {k}")
    monkeypatch.undo()
    dst.load_state_dict(sd)
    assert dst.scale.to_numpy().tolist() == [5.0, 6.0]


def test_load_refuses_tensor_into_plain_buffer():
    m = Module()
    m.p = param([1.0])
    m.register_buffer("count", 5)
    with pytest.raises(RuntimeError, match='the model holds a int under "count", not a tensor'):
        m.load_state_dict({"p": tensor([9.0]), "count": tensor([1.0])})
    assert m.p.to_numpy().tolist() == [1.0]


# ---- modes, moves and gradients -------------------------------------------------------------------
def test_train_and_eval():
    n = Net()
    assert n.train() is n and all(m.training and m.train_mode for _, m in n.named_modules())
    assert n.eval() is None and not any(m.training or m.train_mode for _, m in n.named_modules())
    for bad in (1, 0, None):
        with pytest.raises(ValueError, match="training mode is expected to be boolean"):
            n.train(bad)


def test_apply_and_device_moves(monkeypatch):
    n = Net()
    seen = []
    assert n._apply(lambda t: seen.append(t) or t) is n
    assert len(seen) == 7
    moved = []

    class FakeBackend:
        @staticmethod
        def toGPU(t, device):
            moved.append(device)
            return t

    monkeypatch.setattr(M, "global_backend", FakeBackend)
    assert n.to(DEV_GPU_0) is n and all(m.backend == DEV_GPU_0 for _, m in n.named_modules())
    assert moved == [DEV_GPU_0] * 7
    n.toGPU()
    assert Module.toGPU is Module.to_gpu and Module.to_gpu.__defaults__ == (DEV_GPU_0,)
    assert n.to(DEV_CPU) is n and all(m.backend == DEV_CPU for _, m in n.named_modules())
    assert n.to_cpu() is n and Module.toCPU is Module.to_cpu


def test_zero_grad():
    n = Leaf()
    loss = (n.weight * 3.0).sum() if hasattr(n.weight, "sum") else None
    if loss is None:
        from pytavlo.backends import global_backend

        loss = global_backend.sums(n.weight * 3.0)
    loss.backward()
    assert n.weight.grad.to_numpy().tolist() == [3.0, 3.0]
    n.zero_grad(set_to_none=0)
    assert n.weight.grad.to_numpy().tolist() == [0.0, 0.0]
    n.zero_grad()
    assert n.weight.grad is None
    # a parameter frozen after a backward keeps its last gradient until cleared; zeros in place are
    # for parameters still trained, a frozen one loses its gradient
    (n.weight * 3.0).sum().backward()
    n.weight.requires_grad = False
    n.zero_grad(set_to_none=False)
    assert n.weight.grad is None


def test_namespace():
    assert M.T.__bound__ is Module and not hasattr(Module, "T") and not hasattr(M, "T_destination")
    assert Module.T_destination.__name__ == "T_destination"
    assert Module.named_modules.__defaults__ == (None, "", True)
    assert Module.state_dict.__defaults__ == (None, "", False)
    assert Module.load_state_dict.__defaults__ == (True,)
    assert ParameterDict.forward is M._forward_unimplemented
    assert Module.register_buffer.__annotations__["tensor_buffer"] == "Optional[QTensor]"
    assert ModuleList.__annotations__ == {"_modules": "type_OrderedDict[str, Module]"}
    assert Sequential.__annotations__ == {"_modules": "Dict[str, Module]"}


class _NoForward(Module):
    pass


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: Module()(), "__call__() takes at least 2 positional arguments (1 given)"),
        (lambda: ModuleList().forward(), "forward() takes at least 2 positional arguments (1 given)"),
        (lambda: ParameterDict()(), "__call__() takes exactly 2 positional arguments (1 given)"),
        (lambda: Sequential().forward(), "forward() takes exactly 2 positional arguments (1 given)"),
        (lambda: Module().train(True, 1), "train() takes at most 2 positional arguments (3 given)"),
        (lambda: Module().eval(1), "eval() takes exactly 1 positional argument (2 given)"),
        (lambda: Module().get_submodule(), "get_submodule() takes exactly 2 positional arguments (1 given)"),
        (lambda: Module().train(mode=True, flag=1), "train() got an unexpected keyword argument 'flag'"),
        (lambda: Module().train(True, mode=False), "train() got multiple values for keyword argument 'mode'"),
        (lambda: Module().named_modules(memo=None, depth=1),
         "named_modules() got an unexpected keyword argument 'depth'"),
        (lambda: _NoForward()(1, k=2), "_forward_unimplemented() got an unexpected keyword argument 'k'"),
        (lambda: Module.to_gpu(), "to_gpu() takes at least 1 positional argument (0 given)"),
    ],
)
def test_argument_errors_read_as_a_compiled_call(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_call_boundary_keeps_method_identity_and_reports():
    assert Module.forward is M._forward_unimplemented and Module.toGPU is Module.to_gpu
    assert Module.named_modules.__defaults__ == (None, "", True)
    assert Module.state_dict.__defaults__ == (None, "", False)
    # a TypeError raised inside the method body is not rewritten
    with pytest.raises(TypeError, match="Argument 'prefix' has incorrect type"):
        Module().named_modules(None, None)
    with pytest.raises(TypeError, match="is not a Module subclass"):
        Module().add_module("a", 5)


@pytest.mark.parametrize("change", ["drop", "extra", "both"])
def test_strict_load_with_key_mismatch_copies_nothing(change):
    src, dst = Net(), Net()
    src.scale.init_from_tensor(tensor([5.0, 6.0]))
    before = {k: v.to_numpy().copy() for k, v in dst.state_dict().items()}
    sd = OrderedDict(src.state_dict())
    if change in ("drop", "both"):
        del sd["encoder.weight"]
    if change in ("extra", "both"):
        sd["bogus"] = tensor([1.0])
    with pytest.raises(RuntimeError, match="^Error\\(s\\) in loading state_dict for Net:"):
        dst.load_state_dict(sd)
    for k, v in dst.state_dict().items():
        np.testing.assert_array_equal(v.to_numpy(), before[k])
    # not strict: the matching entries are copied and the mismatches reported
    assert dst.load_state_dict(sd, strict=False)
    assert dst.scale.to_numpy().tolist() == [5.0, 6.0]


_TO_TEXT = (r"^Module\.to takes a device code \(DEV_CPU, DEV_GPU_0, \.\.\.\), got {}; a model keeps the dtype it was "
            r"built with: build it again with dtype=\.\.\. and load the old model's state_dict\(\) into it with "
            r"load_state_dict$")


@pytest.mark.parametrize("value, shown", [("kfloat64", r"<QTensorDtype\.kfloat64: 7>"), ("float64", "'float64'"),
                                          (None, "None"), (1.5, "1.5"), (True, "True")])
def test_to_takes_a_device_and_says_how_a_model_changes_dtype(value, shown):
    from pytavlo import nn
    from pytavlo.dtype import kfloat32, kfloat64

    value = kfloat64 if value == "kfloat64" else value
    m = nn.Linear(2, 3)
    with pytest.raises(TypeError, match=_TO_TEXT.format(shown)):
        m.to(value)
    assert all(p.dtype == kfloat32 for p in m.parameters()) and m.to(np.int64(DEV_CPU)) is m
    # the road the text gives: the same model built in float64, loaded from the float32 one
    m64 = nn.Linear(2, 3, dtype=kfloat64)
    m64.load_state_dict(m.state_dict())
    for p, p64 in zip(m.parameters(), m64.parameters(), strict=True):
        assert p64.dtype == kfloat64
        np.testing.assert_allclose(np.array(p64), np.array(p))


@pytest.mark.parametrize("code", [1, 5, DEV_GPU_0 - 1, -1])
def test_to_refuses_an_integer_that_names_no_device(code, monkeypatch):
    moved = []
    monkeypatch.setattr(Module, "to_cpu", lambda self: moved.append("cpu"))
    monkeypatch.setattr(Module, "to_gpu", lambda self, device=DEV_GPU_0: moved.append(device))
    with pytest.raises(ValueError, match="is no device code; the host is DEV_CPU"):
        Net().to(code)
    assert moved == []
