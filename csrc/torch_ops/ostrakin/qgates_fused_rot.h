// The CRX and CRY layers share everything but their 2x2 gate: the per-gate records, one in-place launch
// per gate in list order, and a backward that recomputes the forward once and undoes it gate by gate
// (adjoint method, two state-sized buffers). Each unit instantiates it with its gate.
#pragma once

#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>

#include <tuple>

#include "qgates_fused.h"

namespace ostrakin {

__global__ void precompute_params_kernel(const float* thetas, const int64_t* targets, const int64_t* controls,
                                         GateParam* records, int gates, int n);

namespace fused_rot {

inline const float2* as_pairs(const at::Tensor& t) {
  return reinterpret_cast<const float2*>(t.data_ptr<c10::complex<float>>());
}
inline float2* as_pairs_mut(at::Tensor& t) { return reinterpret_cast<float2*>(t.data_ptr<c10::complex<float>>()); }

// (i0, i1) of work item t of gate r: control set, target clear / set
__device__ __forceinline__ void pair_of(const GateParam& r, uint64_t t, uint64_t& i0, uint64_t& i1) {
  // Needs low_bit < high_bit, both being positions in the finished index. With low_bit 0, high_bit
  // 2, control on bit 2 and target on bit 0, t = 3 (binary 11) becomes 110, then 1010; the control
  // mask makes i0 = 1110 (14) and the target mask i1 = 15.
  i0 = layer_pair(r, t);
  i1 = i0 | r.target_mask;
}

// Owns the device memory behind data(), so it has to outlive the launches that are handed the
// pointer.
struct Records {
  at::Tensor buffer;  // gates x 32 bytes
  GateParam* data() { return reinterpret_cast<GateParam*>(buffer.data_ptr<uint8_t>()); }
};

inline Records build_records(const at::Tensor& thetas, const qbits_t& obj_qubits, const qbits_t& ctrls, int n,
                             const at::Device& device) {
  const int gates = static_cast<int>(obj_qubits.size());
  // Both lists are released on return, while the kernel may still be queued. The caching allocator
  // reuses freed blocks in stream order, so the launch has to stay on the current stream.
  at::Tensor targets = upload(obj_qubits, device), controls = upload(ctrls, device);
  Records r{at::empty({gates * int64_t(sizeof(GateParam))}, at::TensorOptions().dtype(at::kByte).device(device))};
  precompute_params_kernel<<<blocks_for(gates), kThreads, 0, c10::cuda::getCurrentCUDAStream().stream()>>>(
      thetas.data_ptr<float>(), targets.data_ptr<int64_t>(), controls.data_ptr<int64_t>(), r.data(), gates, n);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return r;
}

// Gate: struct with static __device__ apply(c, s, a, d) (forward, in place) and
// derivative(c, s, a, d, &u0, &u1) (dG/dθ applied to (a, d)); G^H is the gate at -θ.
template <typename Gate>
__global__ void forward_kernel(float2* state, const GateParam* records, int g, uint64_t batch, uint64_t quarter) {
  const uint64_t b = blockIdx.y, t = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  // Blocks launch whole, so t can run past the last pair. Different t give disjoint pairs, which
  // lets the threads update the row in place without atomics.
  if (b >= batch || t >= quarter) return;
  const GateParam r = records[g];
  uint64_t i0, i1;
  pair_of(r, t, i0, i1);
  // A row holds 4 * quarter amplitudes; a gate touches only the half with the control bit set, as
  // quarter pairs.
  float2* row = state + b * quarter * 4;
  Gate::apply(r.cos_half, r.sin_half, row[i0], row[i1]);
}

// One step of the reverse sweep. On entry psi is the state after gate g and lam the gradient with
// respect to it; on exit both have moved to before gate g. Pairs with the control clear are
// skipped: the gate is the identity there and adds nothing to the angle's gradient.
template <typename Gate>
__global__ void backward_kernel(float2* psi, float2* lam, float* grad_theta, const GateParam* records, int g,
                                uint64_t batch, uint64_t quarter) {
  __shared__ float terms[kThreads];
  const uint64_t b = blockIdx.y, t = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  // Idle threads do not return early: the reduction below reads every slot of terms, so they must
  // store a zero.
  float term = 0.f;
  if (b < batch && t < quarter) {
    const GateParam r = records[g];
    uint64_t i0, i1;
    pair_of(r, t, i0, i1);
    float2* prow = psi + b * quarter * 4;
    float2* lrow = lam + b * quarter * 4;
    float2 p0 = prow[i0], p1 = prow[i1];
    const float2 l0 = lrow[i0], l1 = lrow[i1];
    Gate::apply(r.cos_half, -r.sin_half, p0, p1);  // the state before gate g
    float2 u0, u1;
    Gate::derivative(r.cos_half, r.sin_half, p0, p1, u0, u1);
    // Uses lam from after the gate with psi from before it, so this has to precede the undo of
    // lam.
    term = cdot_re(l0, u0) + cdot_re(l1, u1);
    float2 m0 = l0, m1 = l1;
    Gate::apply(r.cos_half, -r.sin_half, m0, m1);
    prow[i0] = p0;
    prow[i1] = p1;
    lrow[i0] = m0;
    lrow[i1] = m1;
  }
  terms[threadIdx.x] = term;
  __syncthreads();
  // Tree sum into terms[0], halving the stride each round; it needs kThreads to be a power of two.
  // With 8 threads the strides are 4, 2, 1. The barrier makes each round's sums visible to the
  // next.
  for (int stride = kThreads / 2; stride > 0; stride >>= 1) {
    if (threadIdx.x < stride) terms[threadIdx.x] += terms[threadIdx.x + stride];
    __syncthreads();
  }
  // Blocks of all batch rows add to the same slot, so the gradient is summed over the batch.
  if (threadIdx.x == 0) atomicAdd(grad_theta + g, terms[0]);
}

template <typename Gate>
at::Tensor forward(at::Tensor state, at::Tensor thetas, const qbits_t& obj_qubits, const qbits_t& ctrls) {
  // Makes the state's device current, so that the current stream fetched below belongs to it.
  const c10::cuda::CUDAGuard guard(state.device());
  check_state(state, "state must be kComplexFloat");
  TORCH_CHECK(thetas.scalar_type() == at::kFloat, "thetas must be float32");
  LayerState ls = layer_state(state, obj_qubits, ctrls);
  if (obj_qubits.empty()) return ls.rows.clone().view(state.sizes());
  check_layer_angles(thetas, state, obj_qubits.size(), "thetas must be float32");
  at::Tensor angles = thetas.contiguous();
  // contiguous() may hand back the caller's own tensor, and the kernels write in place; the clone
  // keeps the input intact.
  at::Tensor out = ls.rows.clone();
  const uint64_t b = ls.size.batch, q = ls.size.dim / 4;
  Records rec = build_records(angles, obj_qubits, ctrls, ls.size.n, state.device());
  const cudaStream_t stream = c10::cuda::getCurrentCUDAStream().stream();
  // Gates may share qubits, so order matters; launches on one stream run one after another.
  for (int g = 0; g < static_cast<int>(obj_qubits.size()); ++g) {
    forward_kernel<Gate><<<dim3(blocks_for(q), b), kThreads, 0, stream>>>(as_pairs_mut(out), rec.data(), g, b, q);
    C10_CUDA_KERNEL_LAUNCH_CHECK();
  }
  return out.view(state.sizes());
}

template <typename Gate>
std::tuple<at::Tensor, at::Tensor> backward(at::Tensor grad_out, at::Tensor state, at::Tensor thetas,
                                            const qbits_t& obj_qubits, const qbits_t& ctrls) {
  const c10::cuda::CUDAGuard guard(state.device());
  check_state(state, "state must be kComplexFloat");
  check_like(grad_out, state, "grad_out must be kComplexFloat");
  check_layer_angles(thetas, state, obj_qubits.size(), "thetas must be float32");
  LayerState ls = layer_state(state, obj_qubits, ctrls);
  // Must start at zero, since the kernels only accumulate into it.
  at::Tensor grad_theta = at::zeros(thetas.sizes(), thetas.options());
  if (obj_qubits.empty()) return {grad_out.contiguous().clone(), grad_theta};
  at::Tensor angles = thetas.contiguous();
  const uint64_t b = ls.size.batch, q = ls.size.dim / 4;
  Records rec = build_records(angles, obj_qubits, ctrls, ls.size.n, state.device());
  const cudaStream_t stream = c10::cuda::getCurrentCUDAStream().stream();
  at::Tensor psi = ls.rows.clone();
  const int gates = static_cast<int>(obj_qubits.size());
  for (int g = 0; g < gates; ++g) {
    forward_kernel<Gate><<<dim3(blocks_for(q), b), kThreads, 0, stream>>>(as_pairs_mut(psi), rec.data(), g, b, q);
    C10_CUDA_KERNEL_LAUNCH_CHECK();
  }
  at::Tensor lam = grad_out.contiguous().view({ls.size.batch, ls.size.dim}).clone();
  // Last gate first, because each step needs the psi and lam left by the step for gate g + 1.
  for (int g = gates - 1; g >= 0; --g) {
    backward_kernel<Gate><<<dim3(blocks_for(q), b), kThreads, 0, stream>>>(
        as_pairs_mut(psi), as_pairs_mut(lam), grad_theta.data_ptr<float>(), rec.data(), g, b, q);
    C10_CUDA_KERNEL_LAUNCH_CHECK();
  }
  // After gate 0 is undone, lam is the gradient for the input state.
  return {lam.view(state.sizes()), grad_theta};
}

}  // namespace fused_rot
}  // namespace ostrakin
