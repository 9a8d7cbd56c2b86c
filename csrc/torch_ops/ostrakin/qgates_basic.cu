// Single-qubit, controlled and CNOT gate operators on batched complex64 states, and their gradient
// operators. Every launcher checks its arguments, builds the masks of its gate, launches one kernel
// on torch's current stream of the state's device and checks the launch.
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>

#include <tuple>

#include "qgates_common.h"

namespace ostrakin {

namespace {

__device__ __forceinline__ uint64_t pair_index(uint64_t p, uint64_t high_mask, uint64_t low_mask) {
  return ((p & high_mask) << 1) | (p & low_mask);
}

__device__ __forceinline__ float angle_of(const float* theta, int64_t b, bool per_sample) {
  return per_sample ? theta[b] : theta[0];
}

// Pair t of the flat layout (all rows together): its row, indices and amplitudes. An uncontrolled pair
// is copied to the output and false returned.
struct FlatPair {
  uint64_t b, base, i0, i1;
  float2 a0, a1;
};

__device__ __forceinline__ bool flat_pair(const float2* in, float2* out, uint64_t t, int n, uint64_t target_mask,
                                          uint64_t high_mask, uint64_t low_mask, uint64_t ctrl_mask, FlatPair& fp) {
  fp.b = t >> (n - 1);
  fp.base = fp.b << n;
  fp.i0 = pair_index(t & ((uint64_t(1) << (n - 1)) - 1), high_mask, low_mask);
  fp.i1 = fp.i0 | target_mask;
  fp.a0 = in[fp.base + fp.i0];
  fp.a1 = in[fp.base + fp.i1];
  if ((fp.i0 & ctrl_mask) == ctrl_mask) return true;
  out[fp.base + fp.i0] = fp.a0;
  out[fp.base + fp.i1] = fp.a1;
  return false;
}

// ---- forward kernels ----------------------------------------------------------------------------------
__global__ void apply_rx_kernel(const float2* in, float2* out, const float* theta, uint64_t work, int n,
                                uint64_t target_mask, uint64_t high_mask, uint64_t low_mask, uint64_t ctrl_mask,
                                bool per_sample) {
  const uint64_t t = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= work) return;
  FlatPair fp;
  if (!flat_pair(in, out, t, n, target_mask, high_mask, low_mask, ctrl_mask, fp)) return;
  const uint64_t base = fp.base, i0 = fp.i0, i1 = fp.i1;
  const float2 a0 = fp.a0, a1 = fp.a1;
  float s, c;
  __sincosf(angle_of(theta, fp.b, per_sample) * 0.5f, &s, &c);
  out[base + i0] = cadd(cscale(a0, c), cmul_minus_i(a1, s));
  out[base + i1] = cadd(cmul_minus_i(a0, s), cscale(a1, c));
}

__global__ void apply_rz_kernel(const float2* in, float2* out, const float* theta, uint64_t work, int n,
                                uint64_t target_mask, uint64_t ctrl_mask, uint64_t high_mask, uint64_t low_mask,
                                bool per_sample) {
  const uint64_t t = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= work) return;
  FlatPair fp;
  if (!flat_pair(in, out, t, n, target_mask, high_mask, low_mask, ctrl_mask, fp)) return;
  const uint64_t base = fp.base, i0 = fp.i0, i1 = fp.i1;
  const float2 a0 = fp.a0, a1 = fp.a1;
  float s, c;
  __sincosf(angle_of(theta, fp.b, per_sample) * 0.5f, &s, &c);
  out[base + i0] = cmul(a0, make_float2(c, -s));
  out[base + i1] = cmul(a1, make_float2(c, s));
}

__global__ void apply_ry_kernel(const float2* in, float2* out, const float* theta, uint64_t batch, uint64_t dim,
                                uint64_t target_mask, uint64_t high_mask, uint64_t low_mask, uint64_t ctrl_mask,
                                bool per_sample) {
  __shared__ float cs[2];
  const uint64_t b = blockIdx.y;
  if (b >= batch) return;
  if (threadIdx.x == 0) __sincosf(angle_of(theta, b, per_sample) * 0.5f, &cs[1], &cs[0]);
  __syncthreads();
  const uint64_t p = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (p >= dim / 2) return;
  const uint64_t base = b * dim;
  const uint64_t i0 = pair_index(p, high_mask, low_mask), i1 = i0 | target_mask;
  const float2 a0 = in[base + i0], a1 = in[base + i1];
  if ((i0 & ctrl_mask) != ctrl_mask) {
    out[base + i0] = a0;
    out[base + i1] = a1;
    return;
  }
  const float c = cs[0], s = cs[1];
  out[base + i0] = make_float2(c * a0.x - s * a1.x, c * a0.y - s * a1.y);
  out[base + i1] = make_float2(s * a0.x + c * a1.x, s * a0.y + c * a1.y);
}

__global__ void apply_crz_kernel(const float2* in, float2* out, const float* theta, uint64_t batch, uint64_t dim,
                                 uint64_t target_mask, uint64_t ctrl_mask, bool per_sample) {
  __shared__ float cs[2];
  const uint64_t b = blockIdx.y;
  if (b >= batch) return;
  if (threadIdx.x == 0) __sincosf(angle_of(theta, b, per_sample) * 0.5f, &cs[1], &cs[0]);
  __syncthreads();
  const uint64_t i = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= dim) return;
  const float2 a = in[b * dim + i];
  if ((i & ctrl_mask) != ctrl_mask) {
    out[b * dim + i] = a;
    return;
  }
  out[b * dim + i] = cmul(a, make_float2(cs[0], (i & target_mask) ? cs[1] : -cs[1]));
}

__device__ __forceinline__ void apply_2x2(const float2* in, float2* out, const float2* g, uint64_t base, uint64_t i0,
                                          uint64_t i1, uint64_t ctrl_mask) {
  const float2 a0 = in[base + i0], a1 = in[base + i1];
  if ((i0 & ctrl_mask) != ctrl_mask) {
    out[base + i0] = a0;
    out[base + i1] = a1;
    return;
  }
  out[base + i0] = cadd(cmul(g[0], a0), cmul(g[1], a1));
  out[base + i1] = cadd(cmul(g[2], a0), cmul(g[3], a1));
}

__global__ void apply_gate_kernel_bg1(const float2* in, float2* out, const float2* gate, uint64_t batch, uint64_t dim,
                                      uint64_t target_mask, uint64_t high_mask, uint64_t low_mask, uint64_t ctrl_mask) {
  __shared__ float2 g[4];
  if (threadIdx.x < 4) g[threadIdx.x] = gate[threadIdx.x];
  __syncthreads();
  const uint64_t b = blockIdx.y, p = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b >= batch || p >= dim / 2) return;
  const uint64_t i0 = pair_index(p, high_mask, low_mask);
  apply_2x2(in, out, g, b * dim, i0, i0 | target_mask, ctrl_mask);
}

__global__ void apply_gate_kernel(const float2* in, float2* out, const float2* gate, uint64_t batch, uint64_t dim,
                                  uint64_t target_mask, uint64_t high_mask, uint64_t low_mask, uint64_t ctrl_mask) {
  const uint64_t b = blockIdx.y, p = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b >= batch || p >= dim / 2) return;
  const uint64_t i0 = pair_index(p, high_mask, low_mask);
  apply_2x2(in, out, gate + 4 * b, b * dim, i0, i0 | target_mask, ctrl_mask);
}

__global__ void cnot_kernel_fast(const float4* in, float4* out, uint64_t work, uint64_t ctrl_mask) {
  const uint64_t k = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (k >= work) return;
  const float4 v = in[k];
  out[k] = ((2 * k) & ctrl_mask) == ctrl_mask ? make_float4(v.z, v.w, v.x, v.y) : v;
}

__global__ void cnot_kernel_general(const float4* in, float4* out, uint64_t work, int target_bit, uint64_t ctrl_mask) {
  const uint64_t t = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= work) return;
  const int vbit = target_bit - 1;  // the target bit in vector-index units
  const uint64_t low = t & ((uint64_t(1) << vbit) - 1);
  const uint64_t j0 = ((t >> vbit) << (vbit + 1)) | low;
  const uint64_t j1 = j0 + (uint64_t(1) << vbit);
  const float4 v0 = in[j0], v1 = in[j1];
  const uint64_t upper = ctrl_mask & ~uint64_t(1);
  if (((2 * j0) & upper) != upper) {
    out[j0] = v0;
    out[j1] = v1;
  } else if (ctrl_mask & 1) {  // the last wire controls: only the odd amplitudes swap
    out[j0] = make_float4(v0.x, v0.y, v1.z, v1.w);
    out[j1] = make_float4(v1.x, v1.y, v0.z, v0.w);
  } else {
    out[j0] = v1;
    out[j1] = v0;
  }
}

__global__ void apply_1q_gate_forward_kernel_adj(const float2* grad, float2* out, const float2* gate, uint64_t batch,
                                                 uint64_t dim, uint64_t target_mask, uint64_t high_mask,
                                                 uint64_t low_mask, uint64_t ctrl_mask, bool per_sample) {
  __shared__ float2 g[4];
  const uint64_t b = blockIdx.y;
  if (b >= batch) return;
  if (threadIdx.x < 4) {
    // G^H: entry (r, c) is conj(G(c, r))
    const float2* src = gate + (per_sample ? 4 * b : 0);
    const int r = threadIdx.x >> 1, c = threadIdx.x & 1;
    g[threadIdx.x] = cconj(src[2 * c + r]);
  }
  __syncthreads();
  const uint64_t p = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (p >= dim / 2) return;
  const uint64_t i0 = pair_index(p, high_mask, low_mask);
  apply_2x2(grad, out, g, b * dim, i0, i0 | target_mask, ctrl_mask);
}

// ---- gradient kernels -------------------------------------------------------------------------------------
// Re(conj(g0)·(U'a)_0 + conj(g1)·(U'a)_1) for the derivative U' of the rotation `kind` at θ.
enum class Rot { X, Y, Z };

template <Rot kind>
__device__ __forceinline__ float rotation_term(float2 a0, float2 a1, float2 g0, float2 g1, float c, float s) {
  float2 u0, u1;
  if (kind == Rot::X) {  // ½[[-s, -ic], [-ic, -s]]
    u0 = cadd(cscale(a0, -0.5f * s), cmul_minus_i(a1, 0.5f * c));
    u1 = cadd(cmul_minus_i(a0, 0.5f * c), cscale(a1, -0.5f * s));
  } else if (kind == Rot::Y) {  // ½[[-s, -c], [c, -s]]
    u0 = make_float2(-0.5f * (s * a0.x + c * a1.x), -0.5f * (s * a0.y + c * a1.y));
    u1 = make_float2(0.5f * (c * a0.x - s * a1.x), 0.5f * (c * a0.y - s * a1.y));
  } else {  // ½ diag(-s - ic, -s + ic)
    u0 = cmul(a0, make_float2(-0.5f * s, -0.5f * c));
    u1 = cmul(a1, make_float2(-0.5f * s, 0.5f * c));
  }
  return cdot_re(g0, u0) + cdot_re(g1, u1);
}

template <Rot kind>
__device__ __forceinline__ void reduction_grad_body(const float2* state, const float2* grad, const float* theta,
                                                    float* result, uint64_t pairs, int n, uint64_t target_mask,
                                                    uint64_t high_mask, uint64_t low_mask, uint64_t ctrl_mask,
                                                    bool per_sample) {
  const uint64_t b = blockIdx.x, p = uint64_t(blockIdx.y) * blockDim.x + threadIdx.x;
  float v = 0.f;
  if (p < pairs) {
    const uint64_t i0 = pair_index(p, high_mask, low_mask), i1 = i0 | target_mask;
    if ((i0 & ctrl_mask) == ctrl_mask) {
      const uint64_t base = b << n;
      float s, c;
      __sincosf(angle_of(theta, b, per_sample) * 0.5f, &s, &c);
      v = rotation_term<kind>(state[base + i0], state[base + i1], grad[base + i0], grad[base + i1], c, s);
    }
  }
  v = block_sum(v);
  if (threadIdx.x == 0) atomicAdd(result + (per_sample ? b : 0), v);
}

#define OSTRAKIN_REDUCTION_KERNEL(name, kind)                                                                      \
  __global__ void name(const float2* state, const float2* grad, const float* theta, float* result, uint64_t pairs, \
                       int n, uint64_t target_mask, uint64_t high_mask, uint64_t low_mask, uint64_t ctrl_mask,     \
                       bool per_sample) {                                                                          \
    reduction_grad_body<kind>(state, grad, theta, result, pairs, n, target_mask, high_mask, low_mask, ctrl_mask,   \
                              per_sample);                                                                         \
  }
OSTRAKIN_REDUCTION_KERNEL(rx_grad_kernel, Rot::X)
OSTRAKIN_REDUCTION_KERNEL(rz_grad_kernel, Rot::Z)

template <Rot kind>
__device__ __forceinline__ void scratch_grad_body(const float2* state, const float2* grad, float* scratch,
                                                  const float* theta, uint64_t batch, uint64_t dim,
                                                  uint64_t target_mask, uint64_t high_mask, uint64_t low_mask,
                                                  uint64_t ctrl_mask, bool per_sample) {
  __shared__ float cs[2];
  const uint64_t b = blockIdx.y;
  if (b >= batch) return;
  if (threadIdx.x == 0) __sincosf(angle_of(theta, b, per_sample) * 0.5f, &cs[1], &cs[0]);
  __syncthreads();
  const uint64_t p = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (p >= dim / 2) return;
  const uint64_t i0 = pair_index(p, high_mask, low_mask), i1 = i0 | target_mask, base = b * dim;
  float v = 0.f;
  if ((i0 & ctrl_mask) == ctrl_mask)
    v = rotation_term<kind>(state[base + i0], state[base + i1], grad[base + i0], grad[base + i1], cs[0], cs[1]);
  scratch[b * (dim / 2) + p] = v;
}

#define OSTRAKIN_SCRATCH_KERNEL(name, kind)                                                                           \
  __global__ void name(const float2* state, const float2* grad, float* scratch, const float* theta, uint64_t batch,   \
                       uint64_t dim, uint64_t target_mask, uint64_t high_mask, uint64_t low_mask, uint64_t ctrl_mask, \
                       bool per_sample) {                                                                             \
    scratch_grad_body<kind>(state, grad, scratch, theta, batch, dim, target_mask, high_mask, low_mask, ctrl_mask,     \
                            per_sample);                                                                              \
  }
OSTRAKIN_SCRATCH_KERNEL(ry_bwd_kernel, Rot::Y)
OSTRAKIN_SCRATCH_KERNEL(rz_bwd_kernel, Rot::Z)

__global__ void apply_1q_gate_backward_kernel(const float2* grad, const float2* state, float* result, uint64_t batch,
                                              uint64_t dim, uint64_t target_mask, uint64_t high_mask, uint64_t low_mask,
                                              uint64_t ctrl_mask) {
  const uint64_t b = blockIdx.y, p = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b >= batch || p >= dim / 2) return;
  const uint64_t i0 = pair_index(p, high_mask, low_mask), i1 = i0 | target_mask, base = b * dim;
  if ((i0 & ctrl_mask) != ctrl_mask) return;
  const float2 g0 = grad[base + i0], g1 = grad[base + i1];
  const float2 a0 = cconj(state[base + i0]), a1 = cconj(state[base + i1]);
  const float2 e[4] = {cmul(g0, a0), cmul(g0, a1), cmul(g1, a0), cmul(g1, a1)};
  float* row = result + 8 * b;
  for (int k = 0; k < 4; ++k) {
    atomicAdd(row + 2 * k, e[k].x);
    atomicAdd(row + 2 * k + 1, e[k].y);
  }
}

// ---- host helpers -----------------------------------------------------------------------------------------
cudaStream_t stream() { return c10::cuda::getCurrentCUDAStream().stream(); }

const float2* pairs_of(const at::Tensor& t) {
  return reinterpret_cast<const float2*>(t.data_ptr<c10::complex<float>>());
}
float2* pairs_of_mut(at::Tensor& t) { return reinterpret_cast<float2*>(t.data_ptr<c10::complex<float>>()); }

struct Prepared {
  at::Tensor state;
  StateSizes size;
  SingleQubitGateMask mask;
};

Prepared prepare(at::Tensor state, int64_t obj_qubit, const qbits_t& ctrls) {
  state = state.contiguous();
  const StateSizes size = state_sizes(state, "state");
  return Prepared{state, size, SingleQubitGateMask({obj_qubit}, ctrls, size.n)};
}

at::Tensor flat_rotation(at::Tensor state, at::Tensor theta, int64_t obj_qubit, const qbits_t& ctrls, bool rz) {
  const c10::cuda::CUDAGuard guard(state.device());
  check_state(state, "state must be kComplexFloat");
  check_angles(theta, state, "theta must be float32");
  theta = theta.contiguous();
  Prepared pr = prepare(state, obj_qubit, ctrls);
  at::Tensor out = at::empty_like(pr.state);
  const uint64_t work = uint64_t(pr.size.batch) << (pr.size.n - 1);
  const auto& m = pr.mask;
  const bool per_sample = theta.numel() == pr.size.batch;
  const dim3 grid(blocks_for(work));
  if (rz)
    apply_rz_kernel<<<grid, kThreads, 0, stream()>>>(pairs_of(pr.state), pairs_of_mut(out), theta.data_ptr<float>(),
                                                     work, pr.size.n, m.target_mask, m.ctrl_mask, m.high_mask,
                                                     m.low_mask, per_sample);
  else
    apply_rx_kernel<<<grid, kThreads, 0, stream()>>>(pairs_of(pr.state), pairs_of_mut(out), theta.data_ptr<float>(),
                                                     work, pr.size.n, m.target_mask, m.high_mask, m.low_mask,
                                                     m.ctrl_mask, per_sample);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return out;
}

at::Tensor rows_rotation(at::Tensor state, at::Tensor theta, int64_t obj_qubit, const qbits_t& ctrls, bool crz) {
  const c10::cuda::CUDAGuard guard(state.device());
  check_state(state, "state must be kComplexFloat");
  check_angles(theta, state, "theta must be float32");
  theta = theta.contiguous();
  Prepared pr = prepare(state, obj_qubit, ctrls);
  check_rows_grid(pr.size.batch);
  at::Tensor out = at::empty_like(pr.state);
  const auto& m = pr.mask;
  const bool per_sample = theta.numel() == pr.size.batch;
  const uint64_t b = pr.size.batch, d = pr.size.dim;
  if (crz)
    apply_crz_kernel<<<dim3(blocks_for(d), b), kThreads, 0, stream()>>>(
        pairs_of(pr.state), pairs_of_mut(out), theta.data_ptr<float>(), b, d, m.target_mask, m.ctrl_mask, per_sample);
  else
    apply_ry_kernel<<<dim3(blocks_for(d / 2), b), kThreads, 0, stream()>>>(
        pairs_of(pr.state), pairs_of_mut(out), theta.data_ptr<float>(), b, d, m.target_mask, m.high_mask, m.low_mask,
        m.ctrl_mask, per_sample);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return out;
}

struct GradInputs {
  Prepared pr;
  at::Tensor grad;
  at::Tensor theta;
  bool per_sample;
};

GradInputs prepare_grad(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                        const qbits_t& ctrls) {
  TORCH_CHECK(state.is_cuda() && out_grad.is_cuda() && theta.is_cuda(), "All tensors must be CUDA");
  TORCH_CHECK(state.scalar_type() == at::kComplexFloat, "in_state must be kComplexFloat");
  check_like(out_grad, state, "grad_out must be kComplexFloat");
  check_angles(theta, state, "theta must be float32");
  Prepared pr = prepare(state, obj_qubit, ctrls);
  const bool per_sample = theta.numel() == pr.size.batch;
  return GradInputs{pr, out_grad.contiguous(), theta.contiguous(), per_sample};
}

template <Rot kind>
at::Tensor reduction_grad(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                          const qbits_t& ctrls, bool theta_shaped) {
  const c10::cuda::CUDAGuard guard(state.device());
  GradInputs in = prepare_grad(out_grad, state, theta, obj_qubit, ctrls);
  const uint64_t pairs = uint64_t(1) << (in.pr.size.n - 1);
  TORCH_CHECK(blocks_for(pairs) <= kMaxGridY, "rows of 2^", in.pr.size.n, " amplitudes exceed one launch");
  at::Tensor result = theta_shaped ? at::zeros_like(in.theta)
                                   : at::zeros({in.per_sample ? in.pr.size.batch : 1}, in.theta.options());
  const auto& m = in.pr.mask;
  auto* kernel = kind == Rot::X ? rx_grad_kernel : rz_grad_kernel;
  kernel<<<dim3(in.pr.size.batch, blocks_for(pairs)), kThreads, 0, stream()>>>(
      pairs_of(in.pr.state), pairs_of(in.grad), in.theta.data_ptr<float>(), result.data_ptr<float>(), pairs,
      in.pr.size.n, m.target_mask, m.high_mask, m.low_mask, m.ctrl_mask, in.per_sample);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return result;
}

template <Rot kind>
at::Tensor scratch_grad(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                        const qbits_t& ctrls) {
  const c10::cuda::CUDAGuard guard(state.device());
  GradInputs in = prepare_grad(out_grad, state, theta, obj_qubit, ctrls);
  check_rows_grid(in.pr.size.batch);
  const uint64_t b = in.pr.size.batch, d = in.pr.size.dim;
  at::Tensor scratch = at::empty({int64_t(b), int64_t(d / 2)}, in.theta.options());
  const auto& m = in.pr.mask;
  auto* kernel = kind == Rot::Y ? ry_bwd_kernel : rz_bwd_kernel;
  kernel<<<dim3(blocks_for(d / 2), b), kThreads, 0, stream()>>>(
      pairs_of(in.pr.state), pairs_of(in.grad), scratch.data_ptr<float>(), in.theta.data_ptr<float>(), b, d,
      m.target_mask, m.high_mask, m.low_mask, m.ctrl_mask, in.per_sample);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return in.per_sample ? scratch.sum(1) : scratch.sum().view({1});
}

// The [B, 2, 2] gates of a call: 2 dimensions or a leading 1 share one gate, a leading B is one per row.
bool gate_per_sample(const at::Tensor& gate, const at::Tensor& state, int64_t batch) {
  TORCH_CHECK(gate.is_cuda() && gate.device() == state.device(), "gate must be on the state's device");
  TORCH_CHECK(gate.scalar_type() == at::kComplexFloat, "gate must be kComplexFloat");
  const bool shared = gate.dim() == 2 && gate.size(0) == 2 && gate.size(1) == 2;
  const bool batched = gate.dim() == 3 && gate.size(1) == 2 && gate.size(2) == 2 &&
                       (gate.size(0) == 1 || gate.size(0) == batch);
  TORCH_CHECK(shared || batched, "gate must be [2, 2], [1, 2, 2] or [B, 2, 2]");
  return batched && gate.size(0) == batch && batch > 1;
}

}  // namespace

// ---- operators ------------------------------------------------------------------------------------------------
at::Tensor single_qubit_gate_1p_rx_apply_cuda(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls) {
  return flat_rotation(state, theta, obj_qubit, ctrls, false);
}

at::Tensor single_qubit_gate_1p_rz_apply_cuda(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls) {
  return flat_rotation(state, theta, obj_qubit, ctrls, true);
}

at::Tensor single_qubit_gate_1p_ry_apply_cuda(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls) {
  return rows_rotation(state, theta, obj_qubit, ctrls, false);
}

at::Tensor single_qubit_gate_1p_crz_apply_cuda(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls) {
  return rows_rotation(state, theta, obj_qubit, ctrls, true);
}

at::Tensor single_qubit_gate_apply_cuda(at::Tensor state, at::Tensor gate, int64_t obj_qubit, qbits_t ctrls) {
  const c10::cuda::CUDAGuard guard(state.device());
  check_state(state, "state must be kComplexFloat");
  Prepared pr = prepare(state, obj_qubit, ctrls);
  check_rows_grid(pr.size.batch);
  const bool per_sample = gate_per_sample(gate, pr.state, pr.size.batch);
  gate = gate.resolve_conj().contiguous();
  at::Tensor out = at::empty_like(pr.state);
  const auto& m = pr.mask;
  const uint64_t b = pr.size.batch, d = pr.size.dim;
  const dim3 grid(blocks_for(d / 2), b);
  if (per_sample)
    apply_gate_kernel<<<grid, kThreads, 0, stream()>>>(pairs_of(pr.state), pairs_of_mut(out), pairs_of(gate), b, d,
                                                       m.target_mask, m.high_mask, m.low_mask, m.ctrl_mask);
  else
    apply_gate_kernel_bg1<<<grid, kThreads, 0, stream()>>>(pairs_of(pr.state), pairs_of_mut(out), pairs_of(gate), b, d,
                                                           m.target_mask, m.high_mask, m.low_mask, m.ctrl_mask);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return out;
}

static at::Tensor cnot_launch(at::Tensor input, int64_t obj_qubit, const qbits_t& ctrls) {
  Prepared pr = prepare(input, obj_qubit, ctrls);
  at::Tensor out = at::empty_like(pr.state);
  const auto& m = pr.mask;
  const auto* in4 = reinterpret_cast<const float4*>(pr.state.data_ptr<c10::complex<float>>());
  auto* out4 = reinterpret_cast<float4*>(out.data_ptr<c10::complex<float>>());
  if (m.target_bit == 0) {
    const uint64_t work = pr.state.numel() / 2;
    cnot_kernel_fast<<<blocks_for(work), kThreads, 0, stream()>>>(in4, out4, work, m.ctrl_mask);
  } else {
    const uint64_t work = pr.state.numel() / 4;
    cnot_kernel_general<<<blocks_for(work), kThreads, 0, stream()>>>(in4, out4, work, int(m.target_bit), m.ctrl_mask);
  }
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return out;
}

at::Tensor cnot_apply_cuda(at::Tensor state, int64_t obj_qubit, qbits_t ctrls) {
  const c10::cuda::CUDAGuard guard(state.device());
  check_state(state, "state must be kComplexFloat");
  return cnot_launch(state, obj_qubit, ctrls);
}

at::Tensor cnot_backward_cuda(at::Tensor out_grad, int64_t obj_qubit, qbits_t ctrls) {
  const c10::cuda::CUDAGuard guard(out_grad.device());
  check_state(out_grad, "grad_out must be kComplexFloat");
  return cnot_launch(out_grad, obj_qubit, ctrls);
}

at::Tensor single_qubit_1p_rx_backward_cuda(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                            qbits_t ctrls) {
  return reduction_grad<Rot::X>(out_grad, state, theta, obj_qubit, ctrls, true);
}

at::Tensor single_qubit_gate_1p_rz_backward_cuda(at::Tensor out_grad, at::Tensor state, at::Tensor theta,
                                                 int64_t obj_qubit, qbits_t ctrls) {
  return reduction_grad<Rot::Z>(out_grad, state, theta, obj_qubit, ctrls, false);
}

at::Tensor single_qubit_1p_ry_backward_cuda(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                            qbits_t ctrls) {
  return scratch_grad<Rot::Y>(out_grad, state, theta, obj_qubit, ctrls);
}

at::Tensor single_qubit_1p_crz_backward_cuda(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                             qbits_t ctrls) {
  return scratch_grad<Rot::Z>(out_grad, state, theta, obj_qubit, ctrls);
}

at::Tensor single_qubit_gate_state_grad_cuda(at::Tensor grad_out, at::Tensor in_state, at::Tensor gate,
                                             int64_t obj_qubit, qbits_t ctrls) {
  const c10::cuda::CUDAGuard guard(grad_out.device());
  check_state(grad_out, "grad_out must be kComplexFloat");
  check_like(grad_out, in_state, "grad_out must be kComplexFloat");
  Prepared pr = prepare(grad_out, obj_qubit, ctrls);
  check_rows_grid(pr.size.batch);
  const bool per_sample = gate_per_sample(gate, pr.state, pr.size.batch);
  gate = gate.resolve_conj().contiguous();
  at::Tensor out = at::empty_like(pr.state);
  const auto& m = pr.mask;
  const uint64_t b = pr.size.batch, d = pr.size.dim;
  apply_1q_gate_forward_kernel_adj<<<dim3(blocks_for(d / 2), b), kThreads, 0, stream()>>>(
      pairs_of(pr.state), pairs_of_mut(out), pairs_of(gate), b, d, m.target_mask, m.high_mask, m.low_mask, m.ctrl_mask,
      per_sample);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return out.view(in_state.sizes());
}

at::Tensor single_qubit_gate_matrix_grad_cuda(at::Tensor grad_out, at::Tensor in_state, at::Tensor gate,
                                              int64_t obj_qubit, qbits_t ctrls) {
  const c10::cuda::CUDAGuard guard(grad_out.device());
  check_state(in_state, "in_state must be kComplexFloat");
  check_like(grad_out, in_state, "grad_out must be kComplexFloat");
  Prepared pr = prepare(in_state, obj_qubit, ctrls);
  check_rows_grid(pr.size.batch);
  gate_per_sample(gate, pr.state, pr.size.batch);
  at::Tensor grad = grad_out.resolve_conj().contiguous();
  at::Tensor result = at::zeros({pr.size.batch, 4}, pr.state.options());
  const auto& m = pr.mask;
  const uint64_t b = pr.size.batch, d = pr.size.dim;
  apply_1q_gate_backward_kernel<<<dim3(blocks_for(d / 2), b), kThreads, 0, stream()>>>(
      pairs_of(grad), pairs_of(pr.state), reinterpret_cast<float*>(result.data_ptr<c10::complex<float>>()), b, d,
      m.target_mask, m.high_mask, m.low_mask, m.ctrl_mask);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return result;
}

std::tuple<at::Tensor, at::Tensor> single_qubit_gate_apply_backward_cuda(at::Tensor grad_out, at::Tensor in_state,
                                                                         at::Tensor gate, int64_t obj_qubit,
                                                                         qbits_t ctrls) {
  at::Tensor matrix = single_qubit_gate_matrix_grad_cuda(grad_out, in_state, gate, obj_qubit, ctrls);
  at::Tensor state = single_qubit_gate_state_grad_cuda(grad_out, in_state, gate, obj_qubit, ctrls);
  return {state, matrix};
}

}  // namespace ostrakin
