#include "autograd/python_function.h"
#include <pybind11/stl.h>
#include "bind/common.h"

namespace py = pybind11;

namespace tavlo {

namespace {

struct PyFunctionNode : Node {
  py::object fn;
  std::string nm;
  std::vector<OutMeta> in_meta;

  std::string name() const override { return nm; }

  std::vector<Tensor> apply(std::vector<Tensor>& grads) override {
    py::gil_scoped_acquire gil;
    LongCallPause pause;  // the engine stands between two nodes: the function may replace tensors' memory
    if (!fn) throw std::runtime_error(nm + ": the backward function was already released");
    // the engine's buffers are handed over (nothing reads them after the node ran), so each new
    // gradient gets its Python object without the search for an existing one
    py::list gl(grads.size());
    for (size_t k = 0; k < grads.size(); ++k) gl[k] = new_tensor_object(std::move(grads[k]));
    py::object res = fn(gl);
    if (res.is_none() && in_meta.size() == 0) return {};
    if (!PySequence_Check(res.ptr()) || PyUnicode_Check(res.ptr()))
      throw TypeError(nm + ": backward must return a sequence of gradients, one per input");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(res);
    if (seq.size() != in_meta.size())
      throw ValueError(nm + ": backward returned " + std::to_string(seq.size()) + " gradients for " +
                       std::to_string(in_meta.size()) + " inputs");
    std::vector<Tensor> out(in_meta.size());
    // a list or tuple is read in place; an object of the core's tensor class gives its tensor directly
    const bool plain = PyList_CheckExact(res.ptr()) || PyTuple_CheckExact(res.ptr());
    for (size_t i = 0; i < in_meta.size(); ++i) {
      py::object gi = plain ? py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(res.ptr(), Py_ssize_t(i)))
                            : py::object(seq[i]);
      if (gi.is_none()) continue;
      const Tensor* held = held_tensor(gi);
      if (held == nullptr && !py::isinstance<TensorImpl>(gi))
        throw TypeError(nm + ": gradient " + std::to_string(i) + " must be a core tensor or None");
      Tensor g = held != nullptr ? *held : py::cast<Tensor>(gi);
      if (g->undefined) continue;
      check_function_grad(nm, i, g, in_meta[i]);
      // the gradient is cast to its input's type when accumulated: a complex one into a real input
      // would lose its imaginary part without a word (one for an input without a gradient is dropped)
      if (is_complex(g->dtype) && !is_complex(in_meta[i].dtype) && needs_grad(i))
        throw TypeError(nm + ": gradient " + std::to_string(i) + " is complex (" + dtype_name(g->dtype) +
                        ") but its input is real (" + dtype_name(in_meta[i].dtype) + ")");
      out[i] = g;
    }
    return out;
  }

  void release_saved() override {
    py::gil_scoped_acquire gil;
    fn = py::object();
  }

  ~PyFunctionNode() override {
    if (!fn) return;
    if (!Py_IsInitialized()) {
      fn.release();
      return;
    }
    py::gil_scoped_acquire gil;
    fn = py::object();
  }
};

// o is a view of the memory of one of the inputs (the same base)
bool views_an_input(const Tensor& o, const std::vector<Tensor>& inputs) {
  if (!o->view) return false;
  for (auto& t : inputs)
    if (t && (t->view ? t->view->base : t) == o->view->base) return true;
  return false;
}

Tensor function_output_view(const Tensor& o) {
  Tensor v = view_of(o);
  v->view->function_output = true;
  return v;
}

}  // namespace

std::vector<Tensor> record_python_function(py::object backward, const std::string& name,
                                           const std::vector<Tensor>& inputs, std::vector<Tensor> outputs) {
  for (auto& o : outputs) check_defined(o, "record_function");
  if (!PyCallable_Check(backward.ptr())) throw TypeError("record_function: backward must be callable");
  if (!should_record(inputs)) return outputs;
  auto node = std::make_shared<PyFunctionNode>();
  node->fn = std::move(backward);
  node->nm = name;
  return record_function_node(node, node->in_meta, inputs, std::move(outputs));
}

void check_function_grad(const std::string& name, size_t i, const Tensor& g, const OutMeta& input) {
  if (g->shape != input.shape)
    throw ValueError(name + ": gradient " + std::to_string(i) + " has shape " + shape_str(g->shape) +
                     " but its input has shape " + shape_str(input.shape));
}

std::vector<Tensor> record_function_node(const std::shared_ptr<Node>& node, std::vector<OutMeta>& in_meta,
                                         const std::vector<Tensor>& inputs, std::vector<Tensor> outputs) {
  for (auto& t : inputs) {
    node->next_edges.push_back(gradient_edge(t));
    in_meta.push_back(t ? OutMeta{t->shape, t->dtype, t->device} : OutMeta{{}, DType::Float32, DEV_CPU});
  }
  for (uint32_t i = 0; i < outputs.size(); ++i) {
    Tensor& o = outputs[i];
    bool is_input = std::find(inputs.begin(), inputs.end(), o) != inputs.end();
    // a tensor returned again (after its first place among the outputs): a view of it, so that a
    // write into either one, which the other one shows, is recorded in the other's history too
    bool repeated = !is_input && std::find(outputs.begin(), outputs.begin() + i, o) != outputs.begin() + i;
    // an input handed back as it is, or a view of an input: the output shares the input's memory, and
    // its history is this node, which a write into it or into the input would bypass. It becomes a
    // view of the input marked so that such writes are refused (an integer one has no history: an alias)
    bool shares_input = !repeated && is_float_or_complex(o->dtype) && (is_input || views_an_input(o, inputs));
    if (repeated) o = view_of(o);
    else if (shares_input) o = function_output_view(o);
    else if (o->grad_fn || o->requires_grad || is_input) o = alias(o);
    node->out_meta.push_back({o->shape, o->dtype, o->device});
    if (!is_float_or_complex(o->dtype)) continue;
    o->requires_grad = true;
    o->grad_fn = node;
    o->output_nr = i;
  }
  return outputs;
}

}  // namespace tavlo
