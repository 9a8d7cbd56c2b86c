import functools
import inspect
import sys
import types

import numpy as np
import pytest

import pytavlo.backends as backends
import pytavlo.tensor.tensor as tensor_module
from pytavlo.backends import Backend
from pytavlo.native import Tavlo_Native_Impl_Backend
from pytavlo.native.autograd import Tavlo_Native_Autograd_Impl_Backend
from pytavlo.tensor import QTensor
from pytavlo.torch import Felgrim, TorchWrapperBackend


def protocol_ops():
    return [name for name, value in vars(Backend).items() if callable(value) and not name.startswith("__")]


@pytest.fixture(autouse=True)
def native_backend_again():
    yield
    backends.set_backend("pytavlo-ad")


@pytest.fixture
def fake_torch(monkeypatch):
    """An importable module named torch, so that the switch to the torch backend can be made."""
    monkeypatch.setitem(sys.modules, "torch", types.ModuleType("torch"))


@pytest.fixture
def torch_absent(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)  # `import torch` raises ImportError


def fake_torch_tensor():
    cls = type("Tensor", (), {"__module__": "torch"})
    return cls()


def qtensor():
    return QTensor(np.zeros(2, np.float32))


# ---- the protocol ----------------------------------------------------------------------------

def test_protocol_has_166_operations_in_declared_order():
    ops = protocol_ops()
    assert len(ops) == len(set(ops)) == 166
    positions = {1: "create_new_qtensor", 15: "empty_like", 16: "abs", 41: "nonzero", 42: "add", 54: "einsum",
                 55: "equal", 65: "where", 66: "sums", 85: "multinomial", 86: "reshape", 113: "pad_sequence",
                 114: "backward", 121: "_register_post_accumulate_grad_hook", 122: "get_tavlo_dtype",
                 135: "is_csr", 136: "fill_", 141: "uniform_", 142: "clone", 157: "clip", 158: "clamp_",
                 162: "fill_rand_binary_", 163: "select", 166: "from_jax"}
    assert {i: ops[i - 1] for i in positions} == positions


def test_protocol_docstring_and_bases():
    assert Backend.__doc__ == (
        "Structural interface for Tavlo computation backends.\n\n"
        "    A backend must implement every method listed here.  Additional methods\n"
        "    beyond this protocol are permitted and will be accessible via\n"
        "    ``global_backend.<name>`` without type-checker complaints.\n    "
    )
    assert Backend.__bases__ == (backends.Protocol,)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("create_new_qtensor", '(cls, t: \'Any\') -> \'Any\''),
        ("create_tensor", "(self, data: 'Any', device: 'Any', dtype: 'Any') -> 'Any'"),
        ("eye", "(self, n: 'int', dtype: 'Any' = None) -> 'Any'"),
        ("einsum", "(self, equation: 'str', operands: 'Any') -> 'Any'"),
        ("topk", "(self, t: 'Any', k: 'int', dim: 'int' = None, if_descent: 'bool' = None) -> 'Any'"),
        ("is_leaf", "(self, t: 'Any') -> 'bool'"),
        ("to_numpy", "(self, t: 'Any', *args: 'Any') -> 'Any'"),
        ("fill_", "(self, t: 'Any', v: 'Any') -> 'None'"),
        ("clamp_", "(self, t: 'Any', min: 'Any' = None, max: 'Any' = None) -> 'Any'"),
        ("dropout", "(self, t: 'Any', p: 'float' = None, training: 'bool' = None) -> 'Any'"),
        ("jax_circuit_autograd", "(self, fun: 'Callable[..., Any]', jit: 'bool' = True, vmap: 'bool' = False, "
                                 "vmap_in_axes: 'Any' = None) -> 'Callable[..., Any]'"),
    ],
)
def test_declared_signatures(name, signature):
    assert str(inspect.signature(getattr(Backend, name))) == signature


def test_conformance_is_by_names_only():
    full = types.SimpleNamespace(**{name: (lambda *a: None) for name in protocol_ops()}, extra=1)
    assert isinstance(full, Backend)
    missing = types.SimpleNamespace(**{name: (lambda: None) for name in protocol_ops()[1:]})
    assert not isinstance(missing, Backend)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("eye", (2.0,), {}),
        ("flatten", (None, 1.9), {}),
        ("unsqueeze", (None, None), {}),
        ("topk", (None, 3, -1, True), {}),
        ("dropout", (None, 1, None), {}),
        ("clone", (None, 1, 2, 3), {}),
        ("to_numpy", (None, False), {}),
        ("jax_circuit_autograd", (len,), {"jit": object(), "vmap": []}),
        ("create_new_qtensor", (QTensor,), {}),
        ("zeros", ([2],), {}),
    ],
)
def test_declarations_accept_and_return_none(name, args, kwargs):
    assert getattr(Backend, name)(None, *args, **kwargs) is None


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("arange", (0, 3, None, None, None, 1), "Argument 'requires_grad' has incorrect type (expected bool, got int)"),
        ("swapaxis", (None, None, 1), "Argument 'dim1' has incorrect type (expected int, got NoneType)"),
        ("einsum", (b"ij", []), "Argument 'equation' has incorrect type (expected str, got bytes)"),
        ("pad_sequence", ([], 1), "Argument 'batch_first' has incorrect type (expected bool, got int)"),
        ("multinomial", (None, "2"), "Argument 'num_samples' has incorrect type (expected int, got str)"),
        ("dropout", (None, "0.5"), "Argument 'p' has incorrect type (expected float, got str)"),
        ("select", (None, 0, None), "Argument 'index' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_declarations_refuse_wrong_kinds(name, args, message):
    with pytest.raises(TypeError) as info:
        getattr(Backend, name)(None, *args)
    assert str(info.value) == message


def test_declaration_argument_count_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'n'"):
        Backend.eye(None)
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        Backend.abs(None, None, axis=0)


# ---- selection -------------------------------------------------------------------------------

def test_initial_state():
    assert backends.get_backend_name() == "pytavlo-ad"
    assert backends.get_backend() is backends.global_backend
    assert type(backends.global_backend) is Tavlo_Native_Autograd_Impl_Backend
    assert backends.valid_backend == {"pytavlo", "pytavlo-ad", "torch", "torch-native"}


def test_switch_to_native_makes_a_new_instance_each_time():
    backends.set_backend("pytavlo")
    first = backends.global_backend
    backends.set_backend("pytavlo")
    assert backends.get_backend_name() == "pytavlo"
    assert type(backends.global_backend) is Tavlo_Native_Autograd_Impl_Backend and backends.global_backend is not first
    assert tensor_module.global_backend is backends.global_backend


@pytest.mark.parametrize("name", ["torch", "torch-native"])
def test_switch_to_torch_rebinds_every_loaded_package_module(fake_torch, name):
    extra = types.ModuleType("pytavlo_sidecar")
    sys.modules["pytavlo_sidecar"] = extra
    try:
        backends.set_backend(name)
        assert backends.global_backend is Felgrim and backends.get_backend_name() == name
        for mod_name, module in sys.modules.copy().items():
            if mod_name.startswith("pytavlo"):
                assert module.global_backend is Felgrim and module.global_backend_name == name
        assert backends.check_not_default_backend() is True
    finally:
        del sys.modules["pytavlo_sidecar"]


def test_switch_clears_registered_caches():
    @functools.lru_cache
    def memo(x):
        return [x]

    backends.cache_manager.register(memo)
    try:
        memo(1)
        backends.set_backend("pytavlo")
        assert memo.cache_info().currsize == 0
    finally:
        backends.cache_manager._cached_functions.remove(memo)


def test_switch_to_torch_without_torch_changes_nothing(torch_absent):
    @functools.lru_cache
    def memo(x):
        return x

    backends.cache_manager.register(memo)
    try:
        backends.set_backend("pytavlo-ad")
        memo(1)
        before = backends.global_backend
        with pytest.raises(ModuleNotFoundError) as info:
            backends.set_backend("torch")
        assert str(info.value) == (
            "PyTorch is not installed; it comes with pytavlo's extra \"torch\": pip install -c constraints.txt "
            "\".[torch]\" in the pytavlo checkout, which installs the CPU build the project tests with (a bare "
            "\"pip install torch\" fetches a GPU build)")
        assert info.value.name == "torch"
        assert backends.get_backend_name() == "pytavlo-ad"
        assert backends.global_backend is before and tensor_module.global_backend is before
        assert tensor_module.global_backend_name == "pytavlo-ad"
        assert backends.check_not_default_backend() is False
        assert memo.cache_info().currsize == 1
    finally:
        backends.cache_manager._cached_functions.remove(memo)


@pytest.mark.parametrize("name", ["jax", "TORCH", ""])
def test_unknown_name_raises_value_error(name):
    with pytest.raises(ValueError) as info:
        backends.set_backend(name)
    text = str(info.value)
    assert text.startswith("set_backend supports {") and text.endswith(",got " + name)
    assert backends.get_backend_name() == "pytavlo-ad"


class StrSub(str):
    pass


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (StrSub("torch"), "StrSub"), (1, "int")])
def test_non_str_name_raises_type_error(value, got):
    with pytest.raises(TypeError) as info:
        backends.set_backend(value)
    assert str(info.value).startswith(f"Argument 'backend_name' has incorrect type (expected str, got {got})")


@pytest.mark.parametrize(
    "func, annotations",
    [
        (backends.set_backend, {"backend_name": "str"}),
        (backends.get_backend, {"t": "Any", "return": "Backend"}),
        (backends.check_data_type, {"t": "Any"}),
        (backends.check_uniform_type, {"elements": "Sequence[Any]"}),
        (backends.CacheManager.register, {"func": "Callable"}),
    ],
)
def test_selection_annotations_are_texts(func, annotations):
    assert func.__annotations__ == annotations


# ---- classification of data -------------------------------------------------------------------

def test_get_backend_for_data():
    t = qtensor()
    a, b = backends.get_backend(t), backends.get_backend(t)
    assert type(a) is Tavlo_Native_Impl_Backend and a is not b and a is not backends.global_backend
    x, y = backends.get_backend(fake_torch_tensor()), backends.get_backend([fake_torch_tensor()])
    assert type(x) is TorchWrapperBackend and x is not y


def test_check_data_type():
    t = qtensor()
    assert backends.check_data_type(t) == "pytavlo"
    assert backends.check_data_type((t,)) == "pytavlo"
    assert backends.check_data_type([fake_torch_tensor(), t]) == "torch"
    assert backends.check_data_type(types.SimpleNamespace(data=fake_torch_tensor())) == "torch"
    with pytest.raises(IndexError):
        backends.check_data_type([])
    with pytest.raises(AttributeError):
        backends.check_data_type(5)
    with pytest.raises(NotImplementedError):
        backends.check_data_type(types.SimpleNamespace(data=np.zeros(2)))


def test_check_uniform_type():
    class Sub(QTensor):
        pass

    assert backends.check_uniform_type([]) is None
    assert backends.check_uniform_type([qtensor(), qtensor()]) is None
    with pytest.raises(TypeError) as info:
        backends.check_uniform_type([qtensor(), Sub(np.zeros(1))])
    assert str(info.value) == (
        f"All tensors must be of the same type. Found {Sub} but expected <class 'pytavlo.tensor.tensor.QTensor'>."
    )
    with pytest.raises(TypeError):
        backends.check_uniform_type(5)


def test_check_not_default_backend(fake_torch):
    t = qtensor()
    assert backends.check_not_default_backend() is False
    assert backends.check_not_default_backend(t) is False
    assert backends.check_not_default_backend([t, qtensor()]) is False
    assert backends.check_not_default_backend(fake_torch_tensor()) is True
    assert backends.check_not_default_backend(5) is True
    torch_data = QTensor.__new__(QTensor)
    torch_data.data = fake_torch_tensor()
    assert backends.check_not_default_backend(torch_data) is True
    with pytest.raises(TypeError, match="All tensors must be of the same type"):
        backends.check_not_default_backend([t, fake_torch_tensor()])
    assert backends.check_not_default_backend([]) is False
    backends.set_backend("torch")
    assert backends.check_not_default_backend([]) is True


# ---- cache manager ---------------------------------------------------------------------------

def test_cache_manager_register_and_clear_all():
    manager = backends.CacheManager()
    assert manager._cached_functions == []

    @functools.lru_cache
    def memo(x):
        return x

    def plain(x):
        return x

    assert manager.register(memo) is memo and manager.register(plain) is plain
    assert manager.register(memo) is memo  # no duplicate check
    memo(1)
    assert manager.clear_all() is None
    assert memo.cache_info().currsize == 0


def test_clear_all_propagates_errors_of_cache_clear():
    class Broken:
        def cache_clear(self):
            raise OSError("boom")

    manager = backends.CacheManager()
    manager.register(Broken())
    with pytest.raises(OSError):
        manager.clear_all()


def test_package_imports_without_torch():
    import subprocess
    from pathlib import Path

    code = (
        "import sys; sys.modules['torch'] = None\n"
        "import pytavlo.backends, pytavlo.torch, pytavlo.nn.parameter\n"
        "print(pytavlo.backends.get_backend_name())\n"
    )
    root = Path(__file__).resolve().parents[1]
    out = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True, check=True,
                         timeout=300)
    assert out.stdout.strip() == "pytavlo-ad"


def test_set_backend_docstring_names_every_backend_and_its_example_runs():
    import doctest

    doc = backends.set_backend.__doc__
    for name in sorted(backends.valid_backend):
        assert f'"{name}"' in doc, name
    (test,) = doctest.DocTestFinder().find(backends.set_backend, "set_backend", globs={})
    result = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS).run(test)
    assert result.attempted > 0 and result.failed == 0


def test_switching_survives_finalisers_that_import_while_the_modules_are_walked():
    # the collector may run a finaliser at any allocation; one that imports (a warning about an unclosed
    # socket does) changed the module table under the walk: "dictionary changed size during iteration"
    import gc
    import sys
    import types

    from pytavlo.backends import get_backend_name, set_backend

    made = []

    class Importer:
        def __del__(self):
            if len(made) < 2000:  # each one leaves the next, so a collection always finds one
                name = "_pytavlo_test_import_%d" % len(made)
                made.append(name)
                sys.modules[name] = types.ModuleType(name)
                again = Importer()
                again.cycle = again

    first = Importer()
    first.cycle = first
    del first
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        set_backend("pytavlo")
    finally:
        gc.set_threshold(*threshold)
        made.append("stop")
        gc.collect()
        for name in made:
            sys.modules.pop(name, None)
    assert get_backend_name() == "pytavlo"
