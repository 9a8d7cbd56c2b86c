// Autograd node whose backward is a Python callable: the bridge for user-defined functions
// (custom Function subclasses, JAX functions differentiated through their vjp). The reverse pass
// runs with the GIL released; the node takes the GIL while it calls back into Python.
#pragma once
#include <pybind11/pybind11.h>
#include <string>
#include <vector>
#include "autograd/node.h"

namespace tavlo {

// Wires `outputs` into the graph behind `inputs` when recording is on and an input requires
// gradients. `backward` is called with a list of one gradient per output (zeros where an output
// got none) and must return a sequence of one entry per input: a core tensor of the input's shape
// (cast to the input's type; a complex one is refused for a real input that requires gradients),
// or None for no gradient. Outputs of a non-float type get no history. Returns the outputs as
// recorded (an output that already had history, or an integer input, is replaced by an alias; a
// tensor returned again by a view of its first place, so that a write into one shows in both
// histories; a float input, or a view of an input, by a view of that input marked so that writes
// which would bypass the node are refused, ViewInfo::function_output).
std::vector<Tensor> record_python_function(pybind11::object backward, const std::string& name,
                                           const std::vector<Tensor>& inputs, std::vector<Tensor> outputs);

// The wiring of `record_python_function` for a node made by the caller (`should_record(inputs)`
// checked): one edge and one entry of `in_meta` (the node's record of its inputs' metadata) per
// input, then the outputs as recorded, each an output of `node`.
std::vector<Tensor> record_function_node(const std::shared_ptr<Node>& node, std::vector<OutMeta>& in_meta,
                                         const std::vector<Tensor>& inputs, std::vector<Tensor> outputs);
// ValueError, named after the node `name`, when gradient `i` of a function node has another shape
// than its input.
void check_function_grad(const std::string& name, size_t i, const Tensor& g, const OutMeta& input);

}  // namespace tavlo
