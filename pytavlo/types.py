"""Annotation aliases shared by the package."""
from typing import List, Optional, Sequence, Tuple, Union

_size_type = Union[int, Sequence[int], List[int], Tuple[int, ...]]
_shape_type = _size_type
_axis_type = Optional[Union[int, Sequence[int]]]
_device_type = Optional[int]
_dtype_type = Optional[object]
_scalar_type = Union[int, float, complex, bool]

# the wires of a gate: one wire, or a list or tuple of wires
_generic_wires_type = Union[int, List[int], Tuple[int, ...]]
# several wire groups, as the excitation circuits take them
_multi_wires_type = Union[List[List[int]], List[Tuple[int, ...]], Tuple[List[int], ...]]
