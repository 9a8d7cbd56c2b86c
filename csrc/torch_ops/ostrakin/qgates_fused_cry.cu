// A layer of controlled RY gates, gate g on (ctrls[g], obj_qubits[g]) with angle thetas[g], in list order.
#include "qgates_fused_rot.h"

namespace ostrakin {

namespace {

struct RY {
  // [[c, -s], [s, c]]
  static __device__ __forceinline__ void apply(float c, float s, float2& a, float2& d) {
    const float2 a0 = a, d0 = d;
    a = make_float2(c * a0.x - s * d0.x, c * a0.y - s * d0.y);
    d = make_float2(s * a0.x + c * d0.x, s * a0.y + c * d0.y);
  }
  // ½ [[-s, -c], [c, -s]]
  static __device__ __forceinline__ void derivative(float c, float s, float2 a, float2 d, float2& u0, float2& u1) {
    u0 = make_float2(-0.5f * (s * a.x + c * d.x), -0.5f * (s * a.y + c * d.y));
    u1 = make_float2(0.5f * (c * a.x - s * d.x), 0.5f * (c * a.y - s * d.y));
  }
};

}  // namespace

at::Tensor fused_linear_cry_apply_cuda(at::Tensor state, at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls) {
  return fused_rot::forward<RY>(state, thetas, obj_qubits, ctrls);
}

std::tuple<at::Tensor, at::Tensor> fused_cry_apply_backward_cuda(at::Tensor grad_out, at::Tensor state,
                                                                 at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls) {
  return fused_rot::backward<RY>(grad_out, state, thetas, obj_qubits, ctrls);
}

}  // namespace ostrakin
