// Bindings of the fused optimizer steps (tavlo_core). No arithmetic here.
#include "bind/common.h"
#include "ops/optim/optim_ops.h"

namespace tavlo {

void init_optim(py::module_& tv) {
  using namespace optim;
  tv.def("Adamstep", without_gil([](const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps,
                                    int64_t step, const Tensor& m, const Tensor& v, const Tensor& vmax, bool amsgrad) {
           adam_step(p, g, lr, b1, b2, eps, 0.0, false, step, m, v, vmax, amsgrad);
         }));
  tv.def("AdamWstep",
         without_gil([](const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, double wd,
                        int64_t step, const Tensor& m, const Tensor& v, const Tensor& vmax,
                        bool amsgrad) { adam_step(p, g, lr, b1, b2, eps, wd, true, step, m, v, vmax, amsgrad); }));
  tv.def("AdamMaxStep", without_gil(&adamax_step));
  tv.def("SGDstep", without_gil(&sgd_step));
  tv.def("AdamGradStep", without_gil(&adagrad_step));
  tv.def("RmsPropStep", without_gil(&rmsprop_step));
  tv.def("AdamDeltaStep", without_gil(&adadelta_step));
}

}  // namespace tavlo
