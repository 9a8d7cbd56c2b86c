import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import pytavlo.dtype as dt
from pytavlo.backends_mock import TorchMock

MEMOISED = [
    dt.may_be_c_dtype,
    dt.may_be_z_dtype,
    dt.may_be_f_dtype,
    dt.may_be_d_dtype,
    dt.valid_param_dtype,
    dt.float_dtype_to_complex_dtype,
    dt.complex_dtype_to_float_dtype,
    dt.get_readable_dtype_str,
]
NAMES = ["kbool", "kuint8", "kint8", "kint16", "kint32", "kint64", "kfloat32", "kfloat64", "kcomplex64",
         "kcomplex128", "kbfloat16"]


@pytest.fixture(autouse=True)
def fresh_memos_and_default():
    for f in MEMOISED:
        f.cache_clear()
    saved = dt.get_default_dtype()
    yield
    for f in MEMOISED:
        f.cache_clear()
    dt.set_default_dtype(saved)


class FakeTorchDtype:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "torch." + self.name


@pytest.fixture
def fake_torch(monkeypatch):
    torch = types.ModuleType("torch")
    for name in ("float32", "float64", "bfloat16", "complex64", "complex128", "int64"):
        setattr(torch, name, FakeTorchDtype(name))
    monkeypatch.setitem(sys.modules, "torch", torch)
    return torch


# ---- constants, maps and groups ------------------------------------------------------------

def test_constants_codes_maps_and_aliases():
    consts = [getattr(dt, n) for n in NAMES]
    assert [int(c) for c in consts] == list(range(11))
    assert list(dt.tavlo_dtype_map) == list(range(11))
    assert all(dt.tavlo_dtype_map[i] is consts[i] for i in range(11))
    assert (dt.BF_DTYPE, dt.F_DTYPE, dt.D_DTYPE, dt.C_DTYPE, dt.Z_DTYPE) == (
        dt.kbfloat16, dt.kfloat32, dt.kfloat64, dt.kcomplex64, dt.kcomplex128)
    assert dt.F_DTYPE is dt.kfloat32 and dt.BF_DTYPE is dt.kbfloat16


def test_dtype_map_keys_and_numpy_types():
    m = dt.dtype_map
    names = ["bool", "uint8", "int8", "int16", "int32", "int64", "float32", "float64", "complex64", "complex128"]
    assert list(m) == [str(i) for i in range(10)] + names + ["None"]
    for i, name in enumerate(names):
        assert m[str(i)] is m[name] is np.dtype(name if name != "bool" else np.bool_).type
    assert m["None"] is np.float32 and None not in m
    assert "10" not in m and "bfloat16" not in m
    assert dt.tavlo_2_np_dtype is m


def test_groups_pair_by_position():
    assert dt.tavlo_float_dtypes == (dt.kfloat32, dt.kfloat64, dt.kbfloat16)
    assert len(dt.tavlo_complex_dtypes) == 3 and dt.tavlo_complex_dtypes[-1] is dt.kcomplex64
    assert dt.tavlo_complex_float_dtypes == dt.tavlo_complex_dtypes + dt.tavlo_float_dtypes


# ---- default data type -----------------------------------------------------------------------

def test_default_starts_at_float32_and_can_be_set():
    assert dt.get_default_dtype() is dt.F_DTYPE
    for d in (dt.kbfloat16, dt.kfloat64, dt.kfloat32):
        dt.set_default_dtype(d)
        assert dt.get_default_dtype() is d


@pytest.mark.parametrize("name", ["kcomplex64", "kint32", "kbool", "kcomplex128"])
def test_default_refuses_non_float(name):
    dt.set_default_dtype(dt.kfloat64)
    with pytest.raises(ValueError) as info:
        dt.set_default_dtype(getattr(dt, name))
    assert str(info.value) == "Only float16,float64 or float32 can be set as default data type."
    assert dt.get_default_dtype() is dt.kfloat64


def test_second_holder_is_independent():
    holder = dt.Default_QTensor_Dtype()
    holder.set_default_dtype(dt.kfloat64)
    assert holder.get_default_dtype() is dt.kfloat64
    assert dt.get_default_dtype() is dt.kfloat32
    assert dt.Default_QTensor_Dtype().default_dtype is dt.kfloat32


# ---- predicates ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "func, hits, misses",
    [
        (dt.may_be_c_dtype, [8, dt.kcomplex64, "torch.complex64"], [9, "torch.complex128", 6]),
        (dt.may_be_z_dtype, [9, dt.kcomplex128, "torch.complex128"], [8, "torch.complex64"]),
        (dt.may_be_f_dtype, [6, 6.0, dt.kfloat32, "torch.float32"], [7, "torch.float64", dt.kbfloat16]),
        (dt.may_be_d_dtype, [7, dt.kfloat64, "torch.float64"], [6, "torch.float32", "float64"]),
    ],
)
def test_predicates(func, hits, misses):
    assert all(func(d) for d in hits)
    assert not any(func(d) for d in misses)


def test_predicates_on_torch_objects_by_text(fake_torch):
    assert dt.may_be_c_dtype(fake_torch.complex64)
    assert not dt.may_be_c_dtype(fake_torch.complex128)
    assert dt.may_be_z_dtype(fake_torch.complex128)
    assert dt.may_be_f_dtype(fake_torch.float32) and not dt.may_be_d_dtype(fake_torch.float32)


@pytest.mark.parametrize("name", ["kfloat32", "kfloat64", "kbfloat16", "kcomplex64", "kcomplex128"])
def test_valid_param_dtype_accepts_float_and_complex(name):
    assert dt.valid_param_dtype(getattr(dt, name)) is True


@pytest.mark.parametrize("value", [dt.kint64, dt.kbool, dt.kuint8, "torch.float32", 5])
def test_valid_param_dtype_refuses_the_rest(value):
    assert dt.valid_param_dtype(value) is False


# ---- conversions -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "f, c, back",
    [
        ("kfloat32", "kcomplex64", "kfloat32"),
        ("kfloat64", "kcomplex128", "kfloat64"),
        ("kbfloat16", "kcomplex64", "kfloat32"),
    ],
)
def test_native_conversions_pair_by_position(f, c, back):
    complex_type = dt.float_dtype_to_complex_dtype(getattr(dt, f))
    assert complex_type is getattr(dt, c)
    assert dt.complex_dtype_to_float_dtype(complex_type) is getattr(dt, back)


@pytest.mark.parametrize(
    "f, c, back", [("float32", "complex64", "float32"), ("float64", "complex128", "float64"),
                   ("bfloat16", "complex64", "float32")]
)
def test_torch_conversions(fake_torch, f, c, back):
    complex_type = dt.float_dtype_to_complex_dtype(getattr(fake_torch, f))
    assert complex_type is getattr(fake_torch, c)
    assert dt.complex_dtype_to_float_dtype(complex_type) is getattr(fake_torch, back)


def test_native_conversion_errors():
    with pytest.raises(AssertionError) as info:
        dt.float_dtype_to_complex_dtype(dt.kcomplex64)
    assert str(info.value) == "not valid float dtype"
    with pytest.raises(AssertionError) as info:
        dt.complex_dtype_to_float_dtype(dt.kfloat32)
    assert str(info.value) == "not valid complex dtype " + str(dt.kfloat32)


def test_torch_conversion_errors(fake_torch):
    with pytest.raises(AssertionError) as info:
        dt.complex_dtype_to_float_dtype(fake_torch.float32)
    assert str(info.value) == "not valid complex dtype, expect torch.complex128,torch.complex64"
    with pytest.raises(AssertionError) as info:
        dt.float_dtype_to_complex_dtype(fake_torch.int64)
    assert str(info.value) == "not valid float dtype, expect torch.float64,torch.float32 or torch.bfloat16"


def test_torch_import_failure_falls_back_to_mock(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)  # makes `import torch` fail
    mock = TorchMock()
    assert dt.float_dtype_to_complex_dtype("torch.float32") == mock.complex64
    assert dt.float_dtype_to_complex_dtype("torch.bfloat16") == mock.complex64
    assert dt.complex_dtype_to_float_dtype("torch.complex128") == mock.float64
    with pytest.raises(AssertionError):
        dt.complex_dtype_to_float_dtype("torch.float32")


def test_torch_mock_has_the_five_types():
    mock = TorchMock()
    assert [mock.float32, mock.float64, mock.bfloat16, mock.complex64, mock.complex128] == [
        "torch.float32", "torch.float64", "torch.bfloat16", "torch.complex64", "torch.complex128"]


def test_readable_dtype_str_returns_argument():
    assert dt.get_readable_dtype_str(dt.kfloat64) is dt.kfloat64
    assert dt.get_readable_dtype_str.__doc__ == "get data type string for data type"


@pytest.mark.parametrize("func", MEMOISED)
def test_unhashable_argument_raises_type_error(func):
    with pytest.raises(TypeError):
        func([dt.kfloat32])


def test_memo_returns_the_stored_object_and_keeps_no_failures(fake_torch):
    first = dt.float_dtype_to_complex_dtype(fake_torch.float32)
    fake_torch.complex64 = FakeTorchDtype("complex64")  # a second body run would return this one
    assert dt.float_dtype_to_complex_dtype(fake_torch.float32) is first
    assert dt.float_dtype_to_complex_dtype.cache_info().hits == 1
    for _ in range(2):
        with pytest.raises(AssertionError):
            dt.float_dtype_to_complex_dtype(dt.kint8)
    assert dt.float_dtype_to_complex_dtype.cache_info().misses == 3


def test_hints_are_texts():
    assert dt.may_be_c_dtype.__wrapped__.__annotations__ == {"dtype": "Any", "return": "bool"}
    assert dt.set_default_dtype.__annotations__ == {"d": "QTensorDtype", "return": "None"}
    assert dt.get_default_dtype.__annotations__ == {"return": "Any"}


def test_assertions_switched_off():
    """Under `python -O` the checks marked as assertions are skipped."""
    code = """
import sys, types
from pytavlo import dtype as dt
class D:
    def __init__(self, n): self.n = n
    def __repr__(self): return "torch." + self.n
torch = types.ModuleType("torch")
for n in ("float32", "float64", "bfloat16", "complex64", "complex128", "int64"):
    setattr(torch, n, D(n))
sys.modules["torch"] = torch
assert False, "assertions are on"
print(dt.float_dtype_to_complex_dtype(torch.int64))
try:
    dt.complex_dtype_to_float_dtype(torch.float32)
except ValueError as e:
    print(e)
try:
    dt.float_dtype_to_complex_dtype(dt.kcomplex64)
except ValueError as e:
    print("ValueError")
"""
    root = Path(__file__).resolve().parents[1]
    out = subprocess.run([sys.executable, "-O", "-c", code], cwd=root, capture_output=True, text=True, check=True,
                         timeout=300)
    assert out.stdout.splitlines() == ["None", "complex64 or complex128 is supported.", "ValueError"]
