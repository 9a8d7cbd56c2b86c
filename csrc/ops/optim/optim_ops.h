// Fused optimizer steps: each updates one parameter and its state tensors in place, in one pass
// over the elements, with the update rules of the common frameworks' optimizers of the same name.
// A bfloat16 parameter keeps float32 state; otherwise the state has the parameter's dtype.
#pragma once
#include <vector>
#include "core/tensor.h"

namespace tavlo {
namespace optim {

void adam_step(const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, double weight_decay,
               bool decoupled, int64_t step, const Tensor& m, const Tensor& v, const Tensor& vmax, bool amsgrad);
void adamax_step(const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, int64_t step,
                 const Tensor& m, const Tensor& u);
void sgd_step(const Tensor& p, const Tensor& g, double lr, const Tensor& buf, double momentum, bool nesterov);
void adagrad_step(const Tensor& p, const Tensor& g, double lr, double eps, const Tensor& sum);
void rmsprop_step(const Tensor& p, const Tensor& g, double lr, double alpha, double eps, const Tensor& sq);
void adadelta_step(const Tensor& p, const Tensor& g, double lr, double rho, double eps, const Tensor& sq,
                   const Tensor& acc);

// A group's parameters in one call, position by position as the step of the same name updates
// each, in list order; every operand is checked before the first write, so a refused group is left
// as it was. Lists of different lengths raise ValueError.
void adam_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double b1, double b2,
                double eps, double weight_decay, bool decoupled, const std::vector<int64_t>& steps,
                const std::vector<Tensor>& ms, const std::vector<Tensor>& vs, const std::vector<Tensor>& vmaxes,
                bool amsgrad);
void adamax_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double b1, double b2,
                  double eps, const std::vector<int64_t>& steps, const std::vector<Tensor>& ms,
                  const std::vector<Tensor>& us);
void sgd_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, const std::vector<Tensor>& bufs,
               double momentum, bool nesterov);
void adagrad_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double eps,
                   const std::vector<Tensor>& sums);
void rmsprop_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double alpha, double eps,
                   const std::vector<Tensor>& sqs);
void adadelta_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double rho, double eps,
                    const std::vector<Tensor>& sqs, const std::vector<Tensor>& accs);

}  // namespace optim
}  // namespace tavlo
