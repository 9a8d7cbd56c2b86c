// Shared declarations of the gate operator library: the qubit-list type, the masks of one gate,
// the argument checks every launcher makes and, for the GPU units, complex helpers and the launch
// geometry.
#pragma once

// The tensor with its methods and the factories the units call, not the whole of ATen (ATen/ATen.h,
// whose headers were most of each unit's compile time, three parses of them for a CUDA unit).
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/zeros.h>
#include <ATen/ops/zeros_like.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace ostrakin {

using qbits_t = std::vector<int64_t>;

constexpr int kThreads = 256;
constexpr int64_t kMaxGridY = 65535;
// a fused CRZ layer keeps one 256-float row of shared memory per gate in its backward
constexpr int64_t kMaxCrzGates = 64;

// Bit masks of one gate on a target under controls; wire q is bit num_qubits-1-q of an index.
struct SingleQubitGateMask {
  int64_t target_bit;
  qbits_t ctrls;
  uint64_t target_mask;
  uint64_t ctrl_mask;
  uint64_t high_mask;
  uint64_t low_mask;

  SingleQubitGateMask(const qbits_t& obj_qubits, const qbits_t& controls, int num_qubits) {
    TORCH_CHECK(obj_qubits.size() == 1, "a gate has exactly one target qubit");
    const int64_t t = obj_qubits[0];
    TORCH_CHECK(t >= 0 && t < num_qubits, "obj_qubit ", t, " out of range for ", num_qubits, " qubits");
    ctrls = controls;
    target_bit = num_qubits - 1 - t;
    target_mask = uint64_t(1) << target_bit;
    ctrl_mask = 0;
    for (int64_t c : ctrls) {
      TORCH_CHECK(c >= 0 && c < num_qubits, "control ", c, " out of range for ", num_qubits, " qubits");
      TORCH_CHECK(c != t, "control ", c, " equals the target");
      ctrl_mask |= uint64_t(1) << (num_qubits - 1 - c);
    }
    high_mask = uint64_t(0) - target_mask;
    low_mask = target_mask - 1;
  }
};

// Rows of a state: B >= 1 rows of dim = 2^n >= 2 amplitudes each.
struct StateSizes {
  int64_t batch;
  int64_t dim;
  int n;
};

inline StateSizes state_sizes(const at::Tensor& state, const char* what) {
  TORCH_CHECK(state.dim() >= 1 && state.size(0) >= 1, what, " must have a batch dimension of at least 1");
  StateSizes s;
  s.batch = state.size(0);
  s.dim = state.numel() / s.batch;
  s.n = s.dim > 0 ? static_cast<int>(std::log2(static_cast<double>(s.dim))) : 0;
  TORCH_CHECK(s.dim >= 2 && (int64_t(1) << s.n) == s.dim && s.batch * s.dim == state.numel(), what,
              " rows must hold a power of two (at least 2) amplitudes");
  return s;
}

inline void check_state(const at::Tensor& state, const char* dtype_message) {
  TORCH_CHECK(state.is_cuda(), "state must be CUDA");
  TORCH_CHECK(state.scalar_type() == at::kComplexFloat, dtype_message);
}

inline void check_angles(const at::Tensor& theta, const at::Tensor& state, const char* dtype_message) {
  TORCH_CHECK(theta.is_cuda(), "theta must be CUDA");
  TORCH_CHECK(theta.scalar_type() == at::kFloat, dtype_message);
  TORCH_CHECK(theta.device() == state.device(), "theta must be on the state's device");
  TORCH_CHECK(theta.numel() >= 1, "theta must hold at least one angle");
}

inline void check_like(const at::Tensor& grad, const at::Tensor& state, const char* dtype_message) {
  TORCH_CHECK(grad.is_cuda(), "All tensors must be CUDA");
  TORCH_CHECK(grad.scalar_type() == at::kComplexFloat, dtype_message);
  TORCH_CHECK(grad.device() == state.device(), "grad_out must be on the state's device");
  TORCH_CHECK(grad.sizes() == state.sizes(), "grad_out must have the shape of the state");
}

inline void check_rows_grid(int64_t batch) {
  TORCH_CHECK(batch <= kMaxGridY, "batch of ", batch, " rows exceeds the ", kMaxGridY, " rows of one launch");
}

inline int64_t blocks_for(int64_t work) { return (work + kThreads - 1) / kThreads; }

// Paired layer lists: as many controls as targets, every index below n, no control on its own target.
inline void check_layer(const qbits_t& obj_qubits, const qbits_t& ctrls, int n) {
  TORCH_CHECK(ctrls.size() == obj_qubits.size(), "ctrls size must match obj_qubits size");
  for (size_t g = 0; g < obj_qubits.size(); ++g) {
    TORCH_CHECK(obj_qubits[g] >= 0 && obj_qubits[g] < n && ctrls[g] >= 0 && ctrls[g] < n,
                "qubit out of range at index ", g);
    TORCH_CHECK(ctrls[g] != obj_qubits[g], "Invalid gate: ctrl equals obj at index ", g);
  }
}

#ifdef __CUDACC__
__device__ __forceinline__ float2 cmul(float2 a, float2 b) {
  return make_float2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}
__device__ __forceinline__ float2 cadd(float2 a, float2 b) { return make_float2(a.x + b.x, a.y + b.y); }
__device__ __forceinline__ float2 cconj(float2 a) { return make_float2(a.x, -a.y); }
__device__ __forceinline__ float2 cscale(float2 a, float s) { return make_float2(a.x * s, a.y * s); }
// -i * s * a
__device__ __forceinline__ float2 cmul_minus_i(float2 a, float s) { return make_float2(a.y * s, -a.x * s); }
// Re(conj(a) * b)
__device__ __forceinline__ float cdot_re(float2 a, float2 b) { return a.x * b.x + a.y * b.y; }

__device__ __forceinline__ float block_sum(float v) {
  __shared__ float warp_sums[32];
  for (int off = 16; off > 0; off >>= 1) v += __shfl_down_sync(0xffffffffu, v, off);
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  if (lane == 0) warp_sums[warp] = v;
  __syncthreads();
  v = (threadIdx.x < (blockDim.x >> 5)) ? warp_sums[lane] : 0.f;
  if (warp == 0)
    for (int off = 16; off > 0; off >>= 1) v += __shfl_down_sync(0xffffffffu, v, off);
  return v;
}
#endif

}  // namespace ostrakin
