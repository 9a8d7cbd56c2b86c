"""Data types of tensors: the eleven codes of the native core, their maps, groups and the default.

Float and complex types pair by position in `tavlo_float_dtypes` and `tavlo_complex_dtypes`
(kfloat32/kcomplex64, kfloat64/kcomplex128, and kbfloat16 to kcomplex64 one way only, so that
kcomplex64 always converts back to kfloat32). The default data type is kfloat32 until
`set_default_dtype` changes it.

Torch data types are recognised by their text ("torch.float32", ...), so this module never needs
torch at import; the conversions import it only for a torch argument.
"""
import numbers
from functools import lru_cache
from typing import Any

import numpy as np
from pytavlo._core import QTensorDtype

kbool = QTensorDtype(0)
kuint8 = QTensorDtype(1)
kint8 = QTensorDtype(2)
kint16 = QTensorDtype(3)
kint32 = QTensorDtype(4)
kint64 = QTensorDtype(5)
kfloat32 = QTensorDtype(6)
kfloat64 = QTensorDtype(7)
kcomplex64 = QTensorDtype(8)
kcomplex128 = QTensorDtype(9)
kbfloat16 = QTensorDtype(10)

tavlo_dtype_map = {
    0: kbool,
    1: kuint8,
    2: kint8,
    3: kint16,
    4: kint32,
    5: kint64,
    6: kfloat32,
    7: kfloat64,
    8: kcomplex64,
    9: kcomplex128,
    10: kbfloat16,
}

BF_DTYPE = kbfloat16
F_DTYPE = kfloat32
D_DTYPE = kfloat64
C_DTYPE = kcomplex64
Z_DTYPE = kcomplex128

tavlo_complex_dtypes = (kcomplex64, kcomplex128, kcomplex64)
tavlo_float_dtypes = (kfloat32, kfloat64, kbfloat16)
tavlo_complex_float_dtypes = tavlo_complex_dtypes + tavlo_float_dtypes


def _is_dtype(dtype, alias, torch_text):
    """`dtype` equals the code of `alias`, or its text contains the torch name `torch_text`."""
    outcome = dtype == int(alias)
    if outcome:
        return outcome
    return torch_text in str(dtype)


def _torch_module():
    """The torch module, or a `TorchMock` standing in for it when torch cannot be imported."""
    try:
        import torch
    except Exception:
        from pytavlo.backends_mock import TorchMock

        return TorchMock()
    return torch


@lru_cache
def may_be_c_dtype(dtype: "Any") -> "bool":
    return _is_dtype(dtype, C_DTYPE, "torch.complex64")


@lru_cache
def may_be_z_dtype(dtype: "Any") -> "bool":
    return _is_dtype(dtype, Z_DTYPE, "torch.complex128")


@lru_cache
def may_be_f_dtype(dtype: "Any") -> "bool":
    return _is_dtype(dtype, F_DTYPE, "torch.float32")


@lru_cache
def may_be_d_dtype(dtype: "Any") -> "bool":
    return _is_dtype(dtype, D_DTYPE, "torch.float64")


@lru_cache
def complex_dtype_to_float_dtype(dtype: "Any") -> "Any":
    if "torch" in str(dtype):
        torch = _torch_module()
        assert dtype == torch.complex128 or dtype == torch.complex64, (
            "not valid complex dtype, expect torch.complex128,torch.complex64"
        )
        if dtype == torch.complex64:
            return torch.float32
        elif dtype == torch.complex128:
            return torch.float64
        raise ValueError("complex64 or complex128 is supported.")
    assert dtype in tavlo_complex_dtypes, f"not valid complex dtype {dtype:}"
    return tavlo_float_dtypes[tavlo_complex_dtypes.index(dtype)]


@lru_cache
def float_dtype_to_complex_dtype(dtype: "Any") -> "Any":
    if "torch" in str(dtype):
        torch = _torch_module()
        assert dtype == torch.float32 or dtype == torch.float64 or dtype == torch.bfloat16, (
            "not valid float dtype, expect torch.float64,torch.float32 or torch.bfloat16"
        )
        if dtype == torch.float32 or dtype == torch.bfloat16:
            return torch.complex64
        elif dtype == torch.float64:
            return torch.complex128
        return None
    assert dtype in tavlo_float_dtypes, "not valid float dtype"
    return tavlo_complex_dtypes[tavlo_float_dtypes.index(dtype)]


@lru_cache
def get_readable_dtype_str(dtype_int: "Any") -> "Any":
    """get data type string for data type"""
    return dtype_int


dtype_map = {
    "0": np.bool_,
    "1": np.uint8,
    "2": np.int8,
    "3": np.int16,
    "4": np.int32,
    "5": np.int64,
    "6": np.float32,
    "7": np.float64,
    "8": np.complex64,
    "9": np.complex128,
    "bool": np.bool_,
    "uint8": np.uint8,
    "int8": np.int8,
    "int16": np.int16,
    "int32": np.int32,
    "int64": np.int64,
    "float32": np.float32,
    "float64": np.float64,
    "complex64": np.complex64,
    "complex128": np.complex128,
    "None": np.float32,
}
tavlo_2_np_dtype = dtype_map


class Default_QTensor_Dtype:
    """Holder of the process-wide default data type of new tensors and parameters."""

    def __init__(self) -> "None":
        self.default_dtype = kfloat32

    def set_default_dtype(self, d: "QTensorDtype") -> "None":
        if d not in tavlo_float_dtypes:
            raise ValueError("Only float16,float64 or float32 can be set as default data type.")
        self.default_dtype = d

    def get_default_dtype(self) -> "QTensorDtype":
        return self.default_dtype


qtensor_default = Default_QTensor_Dtype()


def set_default_dtype(d: "QTensorDtype") -> "None":
    """Sets the floating data type that new tensors get when no dtype is given (`zeros`, `Parameter`,
    tensors from Python floats, ...): kbfloat16, kfloat32 (the initial default) or kfloat64.

    Raises ValueError for any other dtype.
    """
    qtensor_default.set_default_dtype(d)


def get_default_dtype() -> "Any":
    """The floating data type new tensors get when no dtype is given (kfloat32 unless changed by
    `set_default_dtype`).
    """
    return qtensor_default.get_default_dtype()


def default_dtype_of_number(value: "Any") -> "Any":
    """The data type that a new tensor made from the number `value` gets when no dtype is given: the
    default data type for a real float, kcomplex64 (under the kfloat32 default) or kcomplex128 for a
    complex number, None for anything else (a boolean or an integer keeps its own kind)."""
    if isinstance(value, (bool, np.bool_, numbers.Integral)):
        return None
    if isinstance(value, numbers.Real):
        return get_default_dtype()
    if isinstance(value, numbers.Complex):
        return kcomplex64 if get_default_dtype() == kfloat32 else kcomplex128
    return None


@lru_cache
def valid_param_dtype(dtype: "Any") -> "bool":
    return dtype in tavlo_complex_float_dtypes
