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
  // A group's parameters in one call (each as SGDstep updates it, in list order): a training step
  // holds the GIL for one call instead of one per parameter, and lets go of it when the group's
  // elements together make a long call.
  tv.def("SGDsteps", without_gil([](const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr,
                                    const std::vector<Tensor>& bufs, double momentum, bool nesterov) {
           if (gs.size() != ps.size() || bufs.size() != ps.size())
             throw ValueError("SGDsteps: the parameter and state lists must have the same length, got params=" +
                              std::to_string(ps.size()) + ", grads=" + std::to_string(gs.size()) +
                              ", ms=" + std::to_string(bufs.size()));
           for (size_t i = 0; i < ps.size(); ++i) sgd_step(ps[i], gs[i], lr, bufs[i], momentum, nesterov);
         }));
  tv.def("AdamGradStep", without_gil(&adagrad_step));
  tv.def("RmsPropStep", without_gil(&rmsprop_step));
  tv.def("AdamDeltaStep", without_gil(&adadelta_step));
}

}  // namespace tavlo
