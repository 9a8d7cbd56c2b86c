// The reads and products that the QTensor class's own methods hand to the core for plain operands
// (bind/qtensor.cpp), shared with the backend's functions of the same work. No arithmetic here.
#pragma once
#include "bind/common.h"

namespace tavlo {

// The QTensor (an object of `wrapper`) of data[key] for a core tensor and a key of ints and slices
// alone, or of slices and one list of ints; None for any other key or data (bind/shape.cpp).
py::object select_plain_key(py::handle data, py::handle key, py::handle wrapper);
// The QTensor (an object of `wrapper`) of data * number for a core tensor and a Python float, int or
// complex; None for any other operand (bind/math.cpp).
py::object mul_by_number(py::handle data, py::handle number, py::handle wrapper);

void init_qtensor_entries(py::module_& ad);

}  // namespace tavlo
