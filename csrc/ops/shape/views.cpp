// Reshaping views.
#include "autograd/node.h"
#include "ops/ops.h"

namespace tavlo {

namespace {
struct ReshapeBackward : Node {
  Shape in_shape;
  std::string name() const override { return "reshape_backward"; }
  std::vector<Tensor> apply(std::vector<Tensor>& grads) override {
    return {reshape_view(contiguous(grads[0]), in_shape)};
  }
};
}  // namespace

Tensor reshape_view(const Tensor& t, const Shape& shape_in) {
  check_defined(t, "reshape");
  Shape shape = shape_in;
  int64_t known = 1, infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw ValueError("reshape: only one dimension can be inferred");
      infer = int64_t(i);
    } else if (shape[i] < 0) {
      throw ValueError("reshape: invalid size " + std::to_string(shape[i]) + " in shape " + shape_str(shape_in));
    } else {
      known *= shape[i];
    }
  }
  const int64_t n = t->numel();
  if (infer >= 0) {
    if (known == 0 || n % known != 0)
      throw ValueError("reshape: shape " + shape_str(shape_in) + " is invalid for input of size " + std::to_string(n));
    shape[infer] = n / known;
  } else if (known != n) {
    throw ValueError("reshape: shape " + shape_str(shape_in) + " is invalid for input of size " + std::to_string(n));
  }
  Tensor src = contiguous(t);
  Tensor out = make_view(src, shape, contiguous_strides(shape), src->offset);
  if (should_record({t})) {
    auto node = std::make_shared<ReshapeBackward>();
    node->in_shape = t->shape;
    record(node, {t}, {out});
  }
  return out;
}

}  // namespace tavlo
