// Fused optimizer steps: each updates one parameter and its state tensors in place, in one pass
// over the elements, with the update rules of the common frameworks' optimizers of the same name.
// A bfloat16 parameter keeps float32 state; otherwise the state has the parameter's dtype.
#pragma once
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

}  // namespace optim
}  // namespace tavlo
