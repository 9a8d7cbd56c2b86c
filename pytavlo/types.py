"""Annotation aliases shared by the package."""
from typing import List, Optional, Sequence, Tuple, Union

_size_type = Union[int, Sequence[int], List[int], Tuple[int, ...]]
_shape_type = _size_type
_axis_type = Optional[Union[int, Sequence[int]]]
_device_type = Optional[int]
_dtype_type = Optional[object]
_scalar_type = Union[int, float, complex, bool]
