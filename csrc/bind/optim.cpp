// Bindings of the fused optimizer steps (tavlo_core). No arithmetic here.
#include "autograd/node.h"
#include "bind/common.h"
#include "ops/optim/optim_ops.h"

namespace tavlo {

namespace {

// The tensor a core tensor object holds (a subclass's through pybind11's caster); TypeError naming
// `op` for any other object.
Tensor core_tensor_arg(py::handle h, const char* op) {
  if (const Tensor* held = held_tensor(h)) return *held;
  py::detail::make_caster<Tensor> conv;
  if (!conv.load(h, false))
    throw TypeError(std::string(op) + "(): expected a core tensor, got " + Py_TYPE(h.ptr())->tp_name);
  return py::detail::cast_op<const Tensor&>(conv);
}

// The gradient of a core tensor wrapped in a new object of `wrapper` (the QTensor class), None when
// it has none: the `grad` of the tensor's field read and wrapped as `_wrap_tensor` wraps it, in one
// plain C call, since every training step reads the gradient of every parameter.
PyObject* grad_of_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_grad_of() takes 2 arguments (wrapper, tensor), got %zd", nargs);
    return nullptr;
  }
  try {
    const Tensor t = core_tensor_arg(args[1], "_grad_of");
    const Tensor g = t ? leaf_grad(*t) : Tensor();
    if (!g || g->undefined) Py_RETURN_NONE;
    return wrap_in(args[0], new_tensor_object(g)).release().ptr();
  } catch (...) { return fast_call_failed(); }
  return nullptr;
}

// Drops the gradients of a list of core tensors, as `set_grad` of the empty tensor does it to each
// (waiting, once, until no backward pass runs in any thread) when one of them has a gradient; a
// module's zero_grad clears all its parameters in one call.
PyObject* drop_grads_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1 || !PyList_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "_drop_grads() takes one argument, a list of core tensors");
    return nullptr;
  }
  try {
    const Py_ssize_t n = PyList_GET_SIZE(args[0]);
    std::vector<Tensor> ts;
    ts.reserve(static_cast<size_t>(n));
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      ts.push_back(core_tensor_arg(PyList_GET_ITEM(args[0], i), "_drop_grads"));
      if (!any && ts.back()) {
        const Tensor g = leaf_grad(*ts.back());
        any = g && !g->undefined;
      }
    }
    if (!any) Py_RETURN_NONE;
    std::vector<const TensorImpl*> leaves;
    leaves.reserve(ts.size());
    for (const Tensor& t : ts)
      if (t) leaves.push_back(t.get());
    std::vector<Tensor> old;  // the dropped gradients, released after the registry's lock
    old.reserve(ts.size());
    replace_grads("set_grad", leaves, [&] {
      for (const Tensor& t : ts)
        if (t && t->grad) old.push_back(std::move(t->grad));
    });
    Py_RETURN_NONE;
  } catch (...) { return fast_call_failed(); }
  return nullptr;
}

}  // namespace

void init_optim(py::module_& tv) {
  static PyMethodDef grad_of_def = {
      "_grad_of", fast_call(grad_of_call), METH_FASTCALL,
      "_grad_of(wrapper, tensor): the tensor's gradient in a new `wrapper` object, None when it has none"};
  add_fast_call(tv, grad_of_def);
  static PyMethodDef drop_grads_def = {
      "_drop_grads", fast_call(drop_grads_call), METH_FASTCALL,
      "_drop_grads(tensors): drops the gradient of each core tensor of the list, as set_grad of the empty tensor"};
  add_fast_call(tv, drop_grads_def);
  using namespace optim;
  tv.def("Adamstep", without_gil([](const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps,
                                    int64_t step, const Tensor& m, const Tensor& v, const Tensor& vmax, bool amsgrad) {
           adam_step(p, g, lr, b1, b2, eps, 0.0, false, step, m, v, vmax, amsgrad);
         }));
  tv.def("AdamWstep",
         without_gil([](const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, double wd,
                        int64_t step, const Tensor& m, const Tensor& v, const Tensor& vmax,
                        bool amsgrad) { adam_step(p, g, lr, b1, b2, eps, wd, true, step, m, v, vmax, amsgrad); }));
  // A group's parameters in one call, each as Adamstep (AdamWstep with `decoupled`) updates it, in
  // list order: a training step holds the GIL for one call instead of one per parameter.
  tv.def("Adamsteps", without_gil(&adam_steps));
  tv.def("AdamMaxStep", without_gil(&adamax_step));
  tv.def("SGDstep", without_gil(&sgd_step));
  // A group's parameters in one call (each as SGDstep updates it, in list order): a training step
  // holds the GIL for one call instead of one per parameter, and lets go of it when the group's
  // elements together make a long call.
  tv.def("SGDsteps", without_gil(&sgd_steps));
  tv.def("AdamGradStep", without_gil(&adagrad_step));
  tv.def("RmsPropStep", without_gil(&rmsprop_step));
  tv.def("AdamDeltaStep", without_gil(&adadelta_step));
  // The groups of the other steps in one call each, as above; every operand of a group is checked
  // before its first write.
  tv.def("AdamMaxSteps", without_gil(&adamax_steps));
  tv.def("AdamGradSteps", without_gil(&adagrad_steps));
  tv.def("RmsPropSteps", without_gil(&rmsprop_steps));
  tv.def("AdamDeltaSteps", without_gil(&adadelta_steps));
}

}  // namespace tavlo
