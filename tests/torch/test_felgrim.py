import math
import subprocess
import sys
import warnings

import numpy as np
import pytest
import torch

import pytavlo.torch.felgrim as fm
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.torch.felgrim import Felgrim, _OPERATIONS, _parse_row


def _rows():
    rows = []
    for line in _OPERATIONS.splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "(" in line:
            rows.append(_parse_row(line))
    return rows


_FORWARDING = [r for r in _rows() if not r[2].startswith("{") and not any(p[0].startswith("*") for p in r[1])]


class _Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return ("result", args)


@pytest.mark.parametrize("name,params,target,drop", _FORWARDING, ids=[r[0] for r in _FORWARDING])
def test_every_operation_forwards_positionally_in_its_order(monkeypatch, name, params, target, drop):
    rec = _Recorder()
    monkeypatch.setattr(fm, target, rec, raising=False)
    values = {"int": 3, "oint": 3, "float": 1.5, "bool": True, "obool": True, "str": "ij,jk->ik",
              "list": [1], "tuple": (1,)}
    args = [values.get(kind, object()) for _, kind, _ in params]
    out = getattr(Felgrim, name)(*args)
    assert rec.calls == [(tuple(args), {})]
    assert out is None if drop else out == ("result", tuple(args))
    # looked up at every call: a second rebinding takes effect at once
    rec2 = _Recorder()
    monkeypatch.setattr(fm, target, rec2, raising=False)
    getattr(Felgrim, name)(*args)
    assert len(rec2.calls) == 1


@pytest.mark.parametrize("call,expected", [
    (lambda: Felgrim.flatten("t", 1.0), ("t", 1, -1)),
    (lambda: Felgrim.flatten("t", True), ("t", 1, -1)),
    (lambda: Felgrim.eye(3), (3, 0, 0, None, False)),
    (lambda: Felgrim.GPU("t"), ("t", DEV_GPU_0)),
    (lambda: Felgrim.toGPU("t"), ("t", DEV_GPU_0)),
    (lambda: Felgrim.backward("t", None, 1), ("t", None, True)),
    (lambda: Felgrim.backward("t", None, []), ("t", None, False)),
    (lambda: Felgrim.argmax("t", None, []), ("t", None, False)),
    (lambda: Felgrim.max("t"), ("t", None, None)),
    (lambda: Felgrim.var("t", None, False, 0), ("t", None, False, 0)),
    (lambda: Felgrim.frobenius_norm("t", 1.9), ("t", 1, False)),
    (lambda: Felgrim.scaled_softmax("t", 2), ("t", 2.0)),
    (lambda: Felgrim.dropout("t", 0, 0), ("t", 0.0, False)),
    (lambda: Felgrim.pad_sequence(["a"]), (["a"], False, 0)),
    (lambda: Felgrim.he_uniform_("w"), ("w", math.sqrt(5), "fan_in", "leaky_relu")),
    (lambda: Felgrim.linspace(0, 1, 4.0), (0, 1, 4, DEV_CPU, None, False)),
])
def test_conversions_and_defaults(monkeypatch, call, expected):
    for name in ("flatten", "eye", "GPU", "toGPU", "backward", "argmax", "_max", "var", "frobenius_norm",
                 "scaled_softmax", "_dropout", "pad_sequence", "he_uniform_", "linspace"):
        monkeypatch.setattr(fm, name, _Recorder())
    call()
    rec = [getattr(fm, n) for n in ("flatten", "eye", "GPU", "toGPU", "backward", "argmax", "_max", "var",
                                    "frobenius_norm", "scaled_softmax", "_dropout", "pad_sequence", "he_uniform_",
                                    "linspace") if getattr(fm, n).calls]
    assert len(rec) == 1
    got = rec[0].calls[0][0]
    assert got == expected and [type(x) for x in got] == [type(x) for x in expected]


@pytest.mark.parametrize("call,message", [
    (lambda: Felgrim.flatten("t", "1"), "Argument 'start' has incorrect type (expected int, got str)"),
    (lambda: Felgrim.gather("t", None, "i"), "Argument 'dim' has incorrect type (expected int, got NoneType)"),
    (lambda: Felgrim.max("t", None, 1), "Argument 'keepdim' has incorrect type (expected bool, got int)"),
    (lambda: Felgrim.select("t", (1,)), "Argument 'index' has incorrect type (expected list, got tuple)"),
    (lambda: Felgrim.einsum(b"ij", []), "Argument 'equation' has incorrect type (expected str, got bytes)"),
    (lambda: Felgrim.pack_padded_sequence("x", (1,)), "Argument 'lengths' has incorrect type (expected list"),
    (lambda: Felgrim.scatter("t", 0, "i"), "scatter() missing 1 required positional argument: 'src'"),
    (lambda: Felgrim.add(1, 2, 3), "add() takes 2 positional arguments but 3 were given"),
    (lambda: Felgrim.add(1, t3=2), "add() got an unexpected keyword argument 't3'"),
    (lambda: Felgrim.dropout("t", "x"), "Argument 'p' has incorrect type (expected float, got str)"),
])
def test_type_errors_before_forwarding(monkeypatch, call, message):
    for name in ("flatten", "gather", "_max", "einsum", "pack_padded_sequence", "scatter", "add", "_dropout"):
        monkeypatch.setattr(fm, name, _Recorder())
    with pytest.raises(TypeError) as err:
        call()
    assert message in str(err.value)


def test_class_shape():
    assert Felgrim.permute is Felgrim.transpose and Felgrim.copy_ is Felgrim.copy_data_from
    assert Felgrim.get_world_size is Felgrim.get_size
    assert Felgrim.tavlo_float_dtypes == {torch.complex64: torch.float32, torch.complex128: torch.float64}
    assert Felgrim.tavlo_complex_dtypes[torch.complex64] is torch.complex64
    for missing in ("ones_like", "square_sum", "set_select", "reshape_", "shallow_copy_raw_data"):
        assert not hasattr(Felgrim, missing)
    assert Felgrim.__module__ == "pytavlo.torch.felgrim" and Felgrim.__qualname__ == "Felgrim"
    assert fm.unary_operators_preprocess is fm._unary_operators_preprocess
    import pytavlo.torch

    assert pytavlo.torch.unary_operators_preprocess is fm._unary_operators_preprocess


def test_predicates_are_memoised_and_answer_false_without_kernels():
    fm._torch_can_use_cnot_impl.cache_clear()
    assert Felgrim._can_use_cnot(torch.complex64, True) is False
    Felgrim._can_use_cnot(torch.complex64, 1)
    assert fm._torch_can_use_cnot_impl.cache_info().misses == 1
    Felgrim._can_use_cnot(torch.complex64, device_is_gpu=True)
    assert fm._torch_can_use_cnot_impl.cache_info().misses == 2
    args = ("ry", torch.complex64, True, (1,), False, True, "", True)
    assert Felgrim._can_use_bs1p_ry(*args) is False
    with pytest.raises(TypeError, match="param_shape"):
        Felgrim._can_use_bs1p_ry("ry", torch.complex64, True, torch.Size([1]), False, True, "", True)
    assert fm._product(()) == 1 and fm._product((2, 3)) == 6
    assert Felgrim._can_use_bs1p_fused_crz(torch.complex64, True, 65, 65) is False


def test_extension_test_without_cuda_is_false_and_silent():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert Felgrim._can_use_torch_extension() is (False if not torch.cuda.is_available() else
                                                     Felgrim._can_use_torch_extension())


def test_missing_gpu_kernels_raise_a_clear_error():
    with pytest.raises(ImportError, match="libostrakin.so does not exist"):
        Felgrim.cnot_forward(torch.zeros(1, 2, 2, dtype=torch.complex64), 0, [1])
    with pytest.raises(NotImplementedError, match="ostrakin"):
        Felgrim.apply_1q_gate_forward(torch.zeros(1, 2), torch.eye(2), 0, [])
    with pytest.raises(ImportError, match="CUDA gate operators .*libostrakin.so does not exist"):
        Felgrim.apply_1q_gate_forward(torch.zeros(1, 2), torch.eye(2), 0, [])


_FILLS = [("zeros_", (), [0.0, 0.0]), ("ones_", (), [1.0, 1.0]), ("normal_", (5.0, 0.0), [5.0, 5.0])]


@pytest.mark.parametrize("fill, args, expected", _FILLS)
def test_in_place_fills_write_the_tensor_or_call_the_objects_own_method(torch_backend, fill, args, expected):
    from pytavlo.tensor import QTensor

    leaf = torch.full((2,), 3.0, requires_grad=True)
    package = QTensor(np.array([3.0, 3.0]), requires_grad=True)
    for w, data in ((leaf, leaf), (package, package.data)):
        assert getattr(Felgrim, fill)(w, *args) is None
        assert data.tolist() == expected and data.requires_grad
    values = [3.0, 3.0]
    with pytest.raises(AttributeError, match=f"'list' object has no attribute '{fill}'"):
        getattr(Felgrim, fill)(values, *args)
    assert values == [3.0, 3.0]
    with pytest.raises(AttributeError, match=f"'numpy.ndarray' object has no attribute '{fill}'"):
        getattr(Felgrim, fill)(np.array(values), *args)

    class Fillable:
        def __getattr__(self, name):
            return lambda *given: calls.append((name, given))

    calls = []
    assert getattr(Felgrim, fill)(Fillable(), *args) is None
    assert calls == [(fill, args)]


def test_package_imports_without_torch(tmp_path):
    """Every module of the torch backend loads with torch hidden; the backend class holds placeholders."""
    code = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'torch' or name.startswith('torch.'):\n"
        "            raise ImportError('hidden')\n"
        "sys.meta_path.insert(0, Block())\n"
        "import pytavlo, pytavlo.backends, pytavlo.tensor\n"
        "import pytavlo.torch.felgrim as fm, pytavlo.torch._distributed, pytavlo.torch.initializer\n"
        "import pytavlo.qnn.vqc.sv.torch.corvane, pytavlo.nn.torch\n"
        "F = fm.Felgrim\n"
        "assert fm.torch is None and F.TorchMock is not None\n"
        "ph = [fm._torch_complex64, F.tc64, F.tc128, F.tf32, F.tf64]\n"
        "assert len(set(map(id, ph))) == 5 and len(F.tavlo_float_dtypes) == 2\n"
        "try:\n"
        "    pytavlo.backends.set_backend('torch')\n"
        "except ModuleNotFoundError as e:\n"
        "    assert 'PyTorch is not installed' in str(e)\n"
        "else:\n"
        "    raise SystemExit('torch backend selected without torch')\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ---- graph utilities and JAX interchange -----------------------------------------------------------------
def test_find_leaf_tensors_order_duplicates_and_long_chains():
    a = torch.tensor(2.0, requires_grad=True)
    b = torch.tensor(3.0, requires_grad=True)
    c = torch.tensor(4.0)
    y = a * b + a
    assert [id(t) for t in fm.find_leaf_tensors(y)] == [id(a), id(b), id(a)]
    assert [id(t) for t in fm.find_leaf_tensors(a * c)] == [id(a)]
    assert fm.find_leaf_tensors(c) == [] and fm.find_leaf_tensors(a)[0] is a
    z = a
    for _ in range(20000):  # deeper than the interpreter's recursion limit
        z = z * 1.0
    assert fm.find_leaf_tensors(z) == [a]
    y.backward(retain_graph=True)
    Felgrim.zero_graph_grad(y)
    assert a.grad is None and b.grad is None


def test_state_dict_copy_helper_errors_become_runtime_errors():
    p = torch.zeros(2)
    Felgrim._state_dict_copy_helper(p, torch.ones(2))
    assert p.tolist() == [1.0, 1.0]
    with pytest.raises(RuntimeError) as err:
        Felgrim._state_dict_copy_helper(p, torch.ones(3))
    assert str(err.value).startswith("('") and str(err.value).endswith("',)")


def test_convert_to_jax_keeps_the_shape_of_single_elements():
    jax = pytest.importorskip("jax")
    t = torch.tensor([[1 + 2j]], dtype=torch.complex64).conj()  # numpy() refuses a lazy conjugate
    out = Felgrim.convert_to_jax(t)
    assert out.shape == (1, 1) and complex(out[0, 0]) == 1 - 2j
    x = jax.numpy.ones(3)
    assert Felgrim.convert_to_jax(x) is x
    assert Felgrim.convert_to_jax([1, 2]) == [1, 2]
    np.testing.assert_array_equal(np.asarray(Felgrim.convert_to_jax(torch.arange(3.0, requires_grad=True))), [0, 1, 2])


@pytest.mark.parametrize("name,doc", [
    ("convert_to_jax", "torch.Tensor → JAX array."),
    ("from_jax", "Convert a JAX array / ndarray / scalar to a torch.Tensor."),
    ("jax_circuit_autograd", "Wrap a pure JAX function as a torch-differentiable callable."),
])
def test_the_jax_interchange_operations_carry_their_docstrings(name, doc):
    assert getattr(Felgrim, name).__doc__ == doc


@pytest.mark.parametrize("wires,expected_perm", [
    ([0, 1, 2], None), ([2, 1, 0], [0, 3, 2, 1]), ([1, 0, 2], [0, 2, 1, 3]), ([2, 0], None),
])
def test_marginal_prob_orders_wires(wires, expected_perm):
    rng = np.random.default_rng(0)
    p = torch.tensor(rng.random((2, 8)))
    out = Felgrim.marginal_prob(p, 3, wires)
    ref = p.reshape(2, 2, 2, 2)
    inactive = [w + 1 for w in range(3) if w not in wires]
    if inactive:
        ref = ref.sum(inactive)
    kept = sorted(wires)
    ref = ref.permute([0] + [kept.index(w) + 1 for w in wires]).reshape(2, -1)
    assert torch.allclose(out, ref)
    if wires == [0, 1, 2]:
        assert out is p


def test_exp_pauli_without_extension_takes_the_portable_route():
    class M:
        def _process_pauli_op_product(self, q_machine, obs):
            return ("portable", q_machine, obs["observables"])

    assert (Felgrim.exp_pauli(None, {"observables": ["Z"]}, q_machine="qm", measurements=M())
            == ("portable", "qm", ["Z"]))


def test_exp_pauli_warns_once_when_the_fast_route_fails(monkeypatch):
    import pytavlo.torch._quantum_hooks as hooks

    monkeypatch.setattr(fm, "_torch_extension_available", lambda: True)
    monkeypatch.setattr(hooks, "_warned_fast_route", [False])

    class M:
        def _process_pauli_op_product(self, q_machine, obs):
            return 1.0

    obs = {"observables": ["Z"], "wires": [0], "coefficient": [1.0]}
    with pytest.warns(RuntimeWarning, match="portable route"):
        assert Felgrim.exp_pauli(None, obs, "qm", M()) == 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert Felgrim.exp_pauli(None, obs, "qm", M()) == 1.0


def test_every_gpu_kernel_has_its_hook():
    import inspect

    import pytavlo.torch._quantum_hooks as hooks

    for name in hooks._KERNELS:
        hook = getattr(hooks, name)
        assert hook.__name__ == name and name in hooks.__all__
        # the angle kernels take (state, theta, wires, ctrls), the CNOT ones (state, wires, ctrls)
        assert len(inspect.signature(hook).parameters) == (3 if "cnot" in name else 4)


def test_fused_forwards_hand_single_precision_angles_to_the_kernels(monkeypatch):
    import pytavlo.torch._quantum_hooks as hooks

    seen = []
    fake = type("Q", (), {"bs_1p_ry_forward": staticmethod(lambda s, t, w, c: seen.append(t) or "out")})
    monkeypatch.setattr(hooks, "_quantum_module", [fake])
    theta64 = torch.tensor([0.3], dtype=torch.float64)
    assert Felgrim.bs_1p_ry_forward("state", theta64, 0, []) == "out"
    assert seen[-1].dtype == torch.float32 and seen[-1].item() == pytest.approx(0.3)
    theta32 = torch.tensor([0.3])
    Felgrim.bs_1p_ry_forward("state", theta32, 0, [])
    assert seen[-1] is theta32
