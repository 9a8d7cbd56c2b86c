// A layer of CNOTs, gate g on (ctrls[g], obj_qubits[g]), one in-place launch per gate in list order;
// the backward runs the gates in reverse order (CNOT is its own inverse).
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>

#include "qgates_fused.h"

namespace ostrakin {

namespace {

__global__ void precompute_cnot_params_kernel(const int64_t* controls, const int64_t* targets, CNOTParam* records,
                                              int gates, int n) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= gates) return;
  const int pc = n - 1 - static_cast<int>(controls[g]), pt = n - 1 - static_cast<int>(targets[g]);
  CNOTParam r;
  r.low_bit = min(pc, pt);
  r.high_bit = max(pc, pt);
  r.control_mask = uint64_t(1) << pc;
  r.target_mask = uint64_t(1) << pt;
  records[g] = r;
}

__device__ __forceinline__ void swap_pair(float2* state, const CNOTParam* records, int g, uint64_t batch,
                                          uint64_t quarter) {
  const uint64_t b = blockIdx.y, t = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b >= batch || t >= quarter) return;
  const CNOTParam r = records[g];
  const uint64_t i0 = layer_pair(r, t), i1 = i0 | r.target_mask;
  float2* row = state + b * quarter * 4;
  const float2 a = row[i0];
  row[i0] = row[i1];
  row[i1] = a;
}

__global__ void cnot_forward_kernel(float2* state, const CNOTParam* records, int g, uint64_t batch, uint64_t quarter) {
  swap_pair(state, records, g, batch, quarter);
}

__global__ void cnot_backward_kernel(float2* state, const CNOTParam* records, int g, uint64_t batch, uint64_t quarter) {
  swap_pair(state, records, g, batch, quarter);
}

at::Tensor run_layer(const at::Tensor& input, const qbits_t& obj_qubits, const qbits_t& ctrls, bool reverse) {
  LayerState ls = layer_state(input, obj_qubits, ctrls);
  at::Tensor out = ls.rows.clone();
  if (obj_qubits.empty()) return out.view(input.sizes());
  const int gates = static_cast<int>(obj_qubits.size());
  at::Tensor controls = upload(ctrls, input.device()), targets = upload(obj_qubits, input.device());
  at::Tensor buffer = at::empty({gates * int64_t(sizeof(CNOTParam))}, input.options().dtype(at::kByte));
  auto* records = reinterpret_cast<CNOTParam*>(buffer.data_ptr<uint8_t>());
  const cudaStream_t stream = c10::cuda::getCurrentCUDAStream().stream();
  precompute_cnot_params_kernel<<<blocks_for(gates), kThreads, 0, stream>>>(
      controls.data_ptr<int64_t>(), targets.data_ptr<int64_t>(), records, gates, ls.size.n);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  const uint64_t b = ls.size.batch, q = ls.size.dim / 4;
  auto* data = reinterpret_cast<float2*>(out.data_ptr<c10::complex<float>>());
  for (int k = 0; k < gates; ++k) {
    if (reverse)
      cnot_backward_kernel<<<dim3(blocks_for(q), b), kThreads, 0, stream>>>(data, records, gates - 1 - k, b, q);
    else cnot_forward_kernel<<<dim3(blocks_for(q), b), kThreads, 0, stream>>>(data, records, k, b, q);
    C10_CUDA_KERNEL_LAUNCH_CHECK();
  }
  return out.view(input.sizes());
}

}  // namespace

at::Tensor fused_cnot_apply_cuda(at::Tensor state, qbits_t obj_qubits, qbits_t ctrls) {
  const c10::cuda::CUDAGuard guard(state.device());
  check_state(state, "state must be kComplexFloat");
  return run_layer(state, obj_qubits, ctrls, false);
}

at::Tensor fused_cnot_backward_cuda(at::Tensor grad_out, qbits_t obj_qubits, qbits_t ctrls) {
  const c10::cuda::CUDAGuard guard(grad_out.device());
  check_state(grad_out, "grad_out must be kComplexFloat");
  return run_layer(grad_out, obj_qubits, ctrls, true);
}

}  // namespace ostrakin
