// A layer of controlled RX gates, gate g on (ctrls[g], obj_qubits[g]) with angle thetas[g], in list order.
// This unit also holds the record kernel that the CRY layer shares.
#include "qgates_fused_rot.h"

namespace ostrakin {

__global__ void precompute_params_kernel(const float* thetas, const int64_t* targets, const int64_t* controls,
                                         GateParam* records, int gates, int n) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= gates) return;
  GateParam r;
  __sincosf(thetas[g] * 0.5f, &r.sin_half, &r.cos_half);
  const int pt = n - 1 - static_cast<int>(targets[g]), pc = n - 1 - static_cast<int>(controls[g]);
  r.low_bit = min(pt, pc);
  r.high_bit = max(pt, pc);
  r.target_mask = uint64_t(1) << pt;
  r.control_mask = uint64_t(1) << pc;
  records[g] = r;
}

namespace {

struct RX {
  // [[c, -is], [-is, c]]
  static __device__ __forceinline__ void apply(float c, float s, float2& a, float2& d) {
    const float2 a0 = a, d0 = d;
    a = cadd(cscale(a0, c), cmul_minus_i(d0, s));
    d = cadd(cscale(d0, c), cmul_minus_i(a0, s));
  }
  // -½ [[s, ic], [ic, s]]
  static __device__ __forceinline__ void derivative(float c, float s, float2 a, float2 d, float2& u0, float2& u1) {
    u0 = cadd(cscale(a, -0.5f * s), cmul_minus_i(d, 0.5f * c));
    u1 = cadd(cmul_minus_i(a, 0.5f * c), cscale(d, -0.5f * s));
  }
};

}  // namespace

at::Tensor fused_linear_crx_apply_cuda(at::Tensor state, at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls) {
  return fused_rot::forward<RX>(state, thetas, obj_qubits, ctrls);
}

std::tuple<at::Tensor, at::Tensor> fused_crx_apply_backward_cuda(at::Tensor grad_out, at::Tensor state,
                                                                 at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls) {
  return fused_rot::backward<RX>(grad_out, state, thetas, obj_qubits, ctrls);
}

}  // namespace ostrakin
