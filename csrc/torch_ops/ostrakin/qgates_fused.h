// Shared pieces of the fused layer units: the per-gate records, the layer checks and the upload of
// the qubit lists into a per-call device buffer.
#pragma once

#include <c10/cuda/CUDAStream.h>

#include "qgates_common.h"

namespace ostrakin {

struct GateParam {
  float cos_half;
  float sin_half;
  int32_t low_bit;
  int32_t high_bit;
  uint64_t target_mask;
  uint64_t control_mask;
};
static_assert(sizeof(GateParam) == 32, "GateParam is 32 bytes");

struct CNOTParam {
  int32_t low_bit;
  int32_t high_bit;
  uint64_t control_mask;
  uint64_t target_mask;
};
static_assert(sizeof(CNOTParam) == 24, "CNOTParam is 24 bytes");

// A state of a layer: contiguous, viewed [B, D], with its checked sizes.
struct LayerState {
  at::Tensor rows;
  StateSizes size;
};

inline LayerState layer_state(const at::Tensor& state, const qbits_t& obj_qubits, const qbits_t& ctrls) {
  at::Tensor s = state.contiguous();
  const StateSizes size = state_sizes(s, "state");
  check_rows_grid(size.batch);
  check_layer(obj_qubits, ctrls, size.n);
  return LayerState{s.view({size.batch, size.dim}), size};
}

inline void check_layer_angles(const at::Tensor& thetas, const at::Tensor& state, size_t gates, const char* msg) {
  TORCH_CHECK(thetas.is_cuda(), "thetas must be CUDA");
  TORCH_CHECK(thetas.scalar_type() == at::kFloat, msg);
  TORCH_CHECK(thetas.device() == state.device(), "thetas must be on the state's device");
  TORCH_CHECK(thetas.numel() == static_cast<int64_t>(gates), "thetas numel must match number of gates (M)");
}

// The qubit list as an int64 tensor on `device` (copied on the current stream, owned by the call).
inline at::Tensor upload(const qbits_t& qubits, const at::Device& device) {
  at::Tensor host = at::empty({static_cast<int64_t>(qubits.size())}, at::TensorOptions().dtype(at::kLong));
  std::copy(qubits.begin(), qubits.end(), host.data_ptr<int64_t>());
  return host.to(device);
}

#ifdef __CUDACC__
// t with a zero bit inserted at position p
__device__ __forceinline__ uint64_t insert_zero(uint64_t t, int p) {
  return ((t >> p) << (p + 1)) | (t & ((uint64_t(1) << p) - 1));
}

template <typename Param>
__device__ __forceinline__ uint64_t layer_pair(const Param& r, uint64_t t) {
  return insert_zero(insert_zero(t, r.low_bit), r.high_bit) | r.control_mask;
}
#endif

}  // namespace ostrakin
