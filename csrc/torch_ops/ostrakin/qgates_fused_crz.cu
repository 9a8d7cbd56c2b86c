// A layer of controlled RZ gates in one pass: the gates are diagonal, so each amplitude takes one
// phase, the sum of its gates' phases. The gate positions travel in a per-call device buffer, so calls
// on different streams do not share state.
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>

#include <tuple>
#include <vector>

#include "qgates_fused.h"

namespace ostrakin {

namespace {

// +1 / -1 when the control bit of j is set (target bit set / clear), 0 otherwise
__device__ __forceinline__ float crz_sign(uint64_t j, int ctrl_pos, int obj_pos) {
  if (!((j >> ctrl_pos) & 1)) return 0.f;
  return ((j >> obj_pos) & 1) ? 1.f : -1.f;
}

__global__ void fused_crz_kernel(const float2* in, float2* out, const float* theta, const int32_t* positions, int gates,
                                 uint64_t batch, uint64_t dim) {
  const uint64_t b = blockIdx.y, j = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b >= batch || j >= dim) return;
  float phi = 0.f;
#pragma unroll 8
  for (int g = 0; g < gates; ++g) phi += crz_sign(j, positions[g], positions[gates + g]) * theta[g] * 0.5f;
  float s, c;
  __sincosf(phi, &s, &c);
  out[b * dim + j] = cmul(in[b * dim + j], make_float2(c, s));
}

__global__ void fused_crz_bwd_kernel(const float2* grad, const float2* state, float2* grad_state, float* grad_theta,
                                     const float* theta, const int32_t* positions, int gates, uint64_t batch,
                                     uint64_t dim) {
  extern __shared__ float rows[];  // gates x 256
  for (int g = 0; g < gates; ++g) rows[g * kThreads + threadIdx.x] = 0.f;
  __syncthreads();
  const uint64_t b = blockIdx.y, j = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b < batch && j < dim) {
    float phi = 0.f;
    for (int g = 0; g < gates; ++g) phi += crz_sign(j, positions[g], positions[gates + g]) * theta[g] * 0.5f;
    float s, c;
    __sincosf(phi, &s, &c);
    const float2 gin = grad[b * dim + j];
    grad_state[b * dim + j] = cmul(gin, make_float2(c, -s));
    const float2 w = cmul(state[b * dim + j], make_float2(c, s));
    const float base = 0.5f * (gin.y * w.x - gin.x * w.y);
    for (int g = 0; g < gates; ++g)
      rows[g * kThreads + threadIdx.x] = crz_sign(j, positions[g], positions[gates + g]) * base;
  }
  __syncthreads();
  for (int stride = kThreads / 2; stride > 0; stride >>= 1) {
    if (threadIdx.x < stride)
      for (int g = 0; g < gates; ++g) rows[g * kThreads + threadIdx.x] += rows[g * kThreads + threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0)
    for (int g = 0; g < gates; ++g) atomicAdd(grad_theta + g, rows[g * kThreads]);
}

// The bit positions of the layer (controls, then targets) in a per-call int32 device buffer.
at::Tensor crz_positions(const qbits_t& obj_qubits, const qbits_t& ctrls, int n, const at::Device& device) {
  const int64_t m = static_cast<int64_t>(obj_qubits.size());
  at::Tensor host = at::empty({2 * m}, at::TensorOptions().dtype(at::kInt));
  int32_t* p = host.data_ptr<int32_t>();
  for (int64_t g = 0; g < m; ++g) {
    p[g] = static_cast<int32_t>(n - 1 - ctrls[g]);
    p[m + g] = static_cast<int32_t>(n - 1 - obj_qubits[g]);
  }
  return host.to(device);
}

void check_crz_layer(const at::Tensor& state, const at::Tensor& theta, const qbits_t& obj_qubits) {
  TORCH_CHECK(static_cast<int64_t>(obj_qubits.size()) <= kMaxCrzGates, "a fused CRZ layer holds at most ", kMaxCrzGates,
              " gates");
  check_layer_angles(theta, state, obj_qubits.size(), "theta must be float32");
}

const float2* as_pairs(const at::Tensor& t) {
  return reinterpret_cast<const float2*>(t.data_ptr<c10::complex<float>>());
}
float2* as_pairs_mut(at::Tensor& t) { return reinterpret_cast<float2*>(t.data_ptr<c10::complex<float>>()); }

}  // namespace

at::Tensor fused_linear_crz_apply_cuda(at::Tensor state, at::Tensor theta, qbits_t obj_qubits, qbits_t ctrls) {
  const c10::cuda::CUDAGuard guard(state.device());
  check_state(state, "state must be kComplexFloat");
  check_crz_layer(state, theta, obj_qubits);
  LayerState ls = layer_state(state, obj_qubits, ctrls);
  at::Tensor out = at::empty_like(ls.rows);
  at::Tensor angles = theta.contiguous();
  at::Tensor positions = crz_positions(obj_qubits, ctrls, ls.size.n, state.device());
  const uint64_t b = ls.size.batch, d = ls.size.dim;
  fused_crz_kernel<<<dim3(blocks_for(d), b), kThreads, 0, c10::cuda::getCurrentCUDAStream().stream()>>>(
      as_pairs(ls.rows), as_pairs_mut(out), angles.data_ptr<float>(), positions.data_ptr<int32_t>(),
      static_cast<int>(obj_qubits.size()), b, d);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return out.view(state.sizes());
}

std::tuple<at::Tensor, at::Tensor> fused_linear_crz_apply_backward_cuda(at::Tensor out_grad, at::Tensor state,
                                                                        at::Tensor theta, qbits_t obj_qubits,
                                                                        qbits_t ctrls) {
  const c10::cuda::CUDAGuard guard(out_grad.device());
  check_state(state, "state must be kComplexFloat");
  check_like(out_grad, state, "grad_out must be kComplexFloat");
  check_crz_layer(state, theta, obj_qubits);
  LayerState ls = layer_state(state, obj_qubits, ctrls);
  at::Tensor grad = out_grad.contiguous().view({ls.size.batch, ls.size.dim});
  at::Tensor grad_state = at::empty_like(ls.rows);
  at::Tensor grad_theta = at::zeros(theta.sizes(), theta.options());
  at::Tensor angles = theta.contiguous();
  at::Tensor positions = crz_positions(obj_qubits, ctrls, ls.size.n, state.device());
  const int gates = static_cast<int>(obj_qubits.size());
  const size_t shared = size_t(gates) * kThreads * sizeof(float);
  if (shared > 48 * 1024)
    C10_CUDA_CHECK(cudaFuncSetAttribute(fused_crz_bwd_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                        static_cast<int>(shared)));
  const uint64_t b = ls.size.batch, d = ls.size.dim;
  fused_crz_bwd_kernel<<<dim3(blocks_for(d), b), kThreads, shared, c10::cuda::getCurrentCUDAStream().stream()>>>(
      as_pairs(grad), as_pairs(ls.rows), as_pairs_mut(grad_state), grad_theta.data_ptr<float>(),
      angles.data_ptr<float>(), positions.data_ptr<int32_t>(), gates, b, d);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return {grad_state.view(state.sizes()), grad_theta};
}

}  // namespace ostrakin
