from pytavlo._core import QTensorDtype
kbool, kuint8, kint8, kint16, kint32, kint64, kfloat32, kfloat64, kcomplex64, kcomplex128, kbfloat16 = [QTensorDtype(i) for i in range(11)]
tavlo_dtype_map = {i: QTensorDtype(i) for i in range(11)}
tavlo_float_dtypes = (kfloat32, kfloat64, kbfloat16)
tavlo_complex_dtypes = (kcomplex64, kcomplex128, kcomplex64)
tavlo_complex_float_dtypes = tavlo_complex_dtypes + tavlo_float_dtypes
import numpy as np
dtype_map = {"0": np.bool_, "1": np.uint8, "2": np.int8, "3": np.int16, "4": np.int32, "5": np.int64, "6": np.float32, "7": np.float64, "8": np.complex64, "9": np.complex128}
_default = [kfloat32]
def get_default_dtype(): return _default[0]
def set_default_dtype(d): _default[0] = d
def valid_param_dtype(d): return d in tavlo_complex_float_dtypes
def get_readable_dtype_str(d): return d
def float_dtype_to_complex_dtype(d): return tavlo_complex_dtypes[tavlo_float_dtypes.index(d)]
def complex_dtype_to_float_dtype(d): return tavlo_float_dtypes[tavlo_complex_dtypes.index(d)]
