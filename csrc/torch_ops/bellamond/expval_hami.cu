// Expectations of one weighted Pauli word per batch row of complex64 or complex128 states, and their
// gradients with respect to the state, registered as the operators of the namespace expval_hami_cuda.
// Masks are in wire order (bit w for wire w); the kernels reverse the amplitude index to match.
// the tensor and the factories this unit calls, not the whole of ATen (ATen/ATen.h)
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/zeros.h>
#include <ATen/ops/zeros_like.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#include <torch/library.h>

#include <cmath>

namespace expval_hami {

namespace {

constexpr int kThreads = 256;

template <typename R>
struct Complex;
template <>
struct Complex<float> {
  using type = float2;
};
template <>
struct Complex<double> {
  using type = double2;
};

template <typename C, typename R>
__device__ __forceinline__ C make(R x, R y) {
  C c;
  c.x = x;
  c.y = y;
  return c;
}
template <typename C>
__device__ __forceinline__ C mul(C a, C b) {
  return make<C>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}
template <typename C>
__device__ __forceinline__ C conj(C a) {
  return make<C>(a.x, -a.y);
}

// the n-bit reversal of j (wire order <-> memory order)
__device__ __forceinline__ uint64_t reverse(uint64_t j, int n) { return __brevll(j) >> (64 - n); }

template <typename R>
__device__ __forceinline__ R sign(uint64_t j, uint64_t z_mask) {
  return (__popcll(j & z_mask) & 1) ? R(-1) : R(1);
}

template <typename R>
__device__ void weight_body(const typename Complex<R>::type* state, R* out, uint64_t dim, int n, R c, uint64_t z_mask,
                            uint64_t batch) {
  const uint64_t g = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (g >= batch * dim) return;
  const uint64_t b = g / dim, j = g % dim;
  const auto a = state[b * dim + reverse(j, n)];
  atomicAdd(out + b, sign<R>(j, z_mask) * (a.x * a.x + a.y * a.y) * c);
}

template <typename R>
__device__ void weight_grad_body(const typename Complex<R>::type* state, const R* grad,
                                 typename Complex<R>::type* result, uint64_t dim, int n, R c, uint64_t z_mask,
                                 uint64_t batch) {
  using C = typename Complex<R>::type;
  const uint64_t g = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (g >= batch * dim) return;
  const uint64_t b = g / dim, j = g % dim, k = b * dim + reverse(j, n);
  const R f = R(2) * grad[b] * sign<R>(j, z_mask) * c;
  result[k] = make<C>(f * state[k].x, f * state[k].y);
}

template <typename R>
__device__ void default_body(const typename Complex<R>::type* state, R* out, uint64_t half, int n,
                             typename Complex<R>::type c, uint64_t mask_hi, uint64_t mask_lo, uint64_t x_mask,
                             uint64_t z_mask, uint64_t batch) {
  const uint64_t g = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (g >= batch * half) return;
  const uint64_t b = g / half, i = g % half, dim = half * 2;
  const uint64_t idx0 = ((i << 1) & mask_hi) | (i & mask_lo), idx1 = idx0 ^ x_mask;
  const auto p0 = state[b * dim + reverse(idx0, n)], p1 = state[b * dim + reverse(idx1, n)];
  const R v = sign<R>(idx0, z_mask) * mul(c, mul(conj(p0), p1)).x + sign<R>(idx1, z_mask) * mul(c, mul(conj(p1), p0)).x;
  atomicAdd(out + b, v);
}

template <typename R>
__device__ void default_grad_body(const typename Complex<R>::type* state, const typename Complex<R>::type* grad,
                                  typename Complex<R>::type* result, uint64_t half, int n, typename Complex<R>::type c,
                                  uint64_t mask_hi, uint64_t mask_lo, uint64_t x_mask, uint64_t z_mask,
                                  uint64_t batch) {
  using C = typename Complex<R>::type;
  const uint64_t g = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (g >= batch * half) return;
  const uint64_t b = g / half, i = g % half, dim = half * 2;
  const uint64_t idx0 = ((i << 1) & mask_hi) | (i & mask_lo), idx1 = idx0 ^ x_mask;
  const uint64_t k0 = b * dim + reverse(idx0, n), k1 = b * dim + reverse(idx1, n);
  const C big = mul(grad[b], c), bigc = conj(big);
  const R s0 = sign<R>(idx0, z_mask), s1 = sign<R>(idx1, z_mask);
  const C w0 = make<C>(s0 * big.x + s1 * bigc.x, s0 * big.y + s1 * bigc.y);
  const C w1 = make<C>(s0 * bigc.x + s1 * big.x, s0 * bigc.y + s1 * big.y);
  const C r0 = mul(w0, state[k1]), r1 = mul(w1, state[k0]);
  R* out = reinterpret_cast<R*>(result);
  atomicAdd(out + 2 * k0, r0.x);
  atomicAdd(out + 2 * k0 + 1, r0.y);
  atomicAdd(out + 2 * k1, r1.x);
  atomicAdd(out + 2 * k1 + 1, r1.y);
}

}  // namespace

#define WEIGHT_PARAMS(R, C) (const C* state, R* out, uint64_t dim, int n, R c, uint64_t z_mask, uint64_t batch)
#define WEIGHT_GRAD_PARAMS(R, C) \
  (const C* state, const R* grad, C* result, uint64_t dim, int n, R c, uint64_t z_mask, uint64_t batch)
#define DEFAULT_PARAMS(R, C)                                                                               \
  (const C* state, R* out, uint64_t half, int n, C c, uint64_t mask_hi, uint64_t mask_lo, uint64_t x_mask, \
   uint64_t z_mask, uint64_t batch)
#define DEFAULT_GRAD_PARAMS(R, C)                                                                           \
  (const C* state, const C* grad, C* result, uint64_t half, int n, C c, uint64_t mask_hi, uint64_t mask_lo, \
   uint64_t x_mask, uint64_t z_mask, uint64_t batch)

__global__ void x_max_expval_weight_kernel_f32 WEIGHT_PARAMS(float, float2) {
  weight_body<float>(state, out, dim, n, c, z_mask, batch);
}
__global__ void x_max_expval_weight_kernel_f64 WEIGHT_PARAMS(double, double2) {
  weight_body<double>(state, out, dim, n, c, z_mask, batch);
}
__global__ void x_max_expval_grad_kernel_f32 WEIGHT_GRAD_PARAMS(float, float2) {
  weight_grad_body<float>(state, grad, result, dim, n, c, z_mask, batch);
}
__global__ void x_max_expval_grad_kernel_f64 WEIGHT_GRAD_PARAMS(double, double2) {
  weight_grad_body<double>(state, grad, result, dim, n, c, z_mask, batch);
}
__global__ void default_expval_weight_kernel_f32 DEFAULT_PARAMS(float, float2) {
  default_body<float>(state, out, half, n, c, mask_hi, mask_lo, x_mask, z_mask, batch);
}
__global__ void default_expval_weight_kernel_f64 DEFAULT_PARAMS(double, double2) {
  default_body<double>(state, out, half, n, c, mask_hi, mask_lo, x_mask, z_mask, batch);
}
__global__ void default_expval_grad_kernel_f32 DEFAULT_GRAD_PARAMS(float, float2) {
  default_grad_body<float>(state, grad, result, half, n, c, mask_hi, mask_lo, x_mask, z_mask, batch);
}
__global__ void default_expval_grad_kernel_f64 DEFAULT_GRAD_PARAMS(double, double2) {
  default_grad_body<double>(state, grad, result, half, n, c, mask_hi, mask_lo, x_mask, z_mask, batch);
}

namespace {

struct Rows {
  int64_t batch;
  int64_t dim;
  int n;
};

Rows check_states(const at::Tensor& qstates, const char* dim_message) {
  TORCH_CHECK(qstates.is_cuda(), "qstates must be on GPU");
  TORCH_CHECK(qstates.is_contiguous(), "qstates must be contiguous");
  TORCH_CHECK(qstates.dim() == 2, dim_message);
  TORCH_CHECK(qstates.scalar_type() == at::kComplexFloat || qstates.scalar_type() == at::kComplexDouble,
              "qstates must be complex64 or complex128");
  Rows r{qstates.size(0), qstates.size(1), 0};
  r.n = r.dim > 0 ? static_cast<int>(std::log2(static_cast<double>(r.dim))) : 0;
  TORCH_CHECK(r.dim >= 1 && (int64_t(1) << r.n) == r.dim, "numel must be power of 2");
  return r;
}

void check_masks(const Rows& r, int64_t x_mask, int64_t z_mask) {
  const int64_t limit = int64_t(1) << r.n;
  TORCH_CHECK(x_mask >= 0 && x_mask < limit && z_mask >= 0 && z_mask < limit,
              "masks must have bits below the qubit count only");
}

void check_real(double coeff_im) {
  TORCH_CHECK(coeff_im == 0.0, "coefficient of a diagonal word must be real (coeff_im = ", coeff_im, ")");
}

void check_grad(const at::Tensor& grad, const at::Tensor& qstates, const Rows& r, at::ScalarType dtype) {
  TORCH_CHECK(grad.device() == qstates.device(), "grad must be on the device of qstates");
  TORCH_CHECK(grad.numel() >= r.batch, "grad must hold one value per row");
  TORCH_CHECK(grad.scalar_type() == dtype, "grad has the wrong dtype for qstates");
}

int64_t blocks(int64_t work) { return (work + kThreads - 1) / kThreads; }

cudaStream_t stream() { return c10::cuda::getCurrentCUDAStream().stream(); }

struct DefaultWord {
  uint64_t mask_hi;
  uint64_t mask_lo;
  int64_t half;
};

DefaultWord default_word(const Rows& r, int64_t x_max, int64_t x_mask, int64_t z_mask) {
  TORCH_CHECK(x_max < 64, "x_max must be < 64");
  check_masks(r, x_mask, z_mask);
  TORCH_CHECK(x_max >= 0 && ((x_mask >> x_max) & 1), "x_max must be a set bit of the x-mask");
  DefaultWord w;
  w.mask_lo = (uint64_t(1) << x_max) - 1;
  w.mask_hi = x_max == 63 ? 0 : ~((uint64_t(2) << x_max) - 1);
  w.half = r.dim / 2;
  return w;
}

}  // namespace

at::Tensor expval_x_max_forward(at::Tensor qstates, double coeff_re, double coeff_im, int64_t z_mask) {
  const Rows r = check_states(qstates, "qstates must be 2D tensor [bsz, numel]");
  const c10::cuda::CUDAGuard guard(qstates.device());
  check_real(coeff_im);
  check_masks(r, 0, z_mask);
  const bool single = qstates.scalar_type() == at::kComplexFloat;
  at::Tensor out = at::zeros({r.batch}, qstates.options().dtype(single ? at::kFloat : at::kDouble));
  const int64_t work = r.batch * r.dim;
  if (single)
    x_max_expval_weight_kernel_f32<<<blocks(work), kThreads, 0, stream()>>>(
        reinterpret_cast<const float2*>(qstates.data_ptr<c10::complex<float>>()), out.data_ptr<float>(), r.dim, r.n,
        static_cast<float>(coeff_re), z_mask, r.batch);
  else
    x_max_expval_weight_kernel_f64<<<blocks(work), kThreads, 0, stream()>>>(
        reinterpret_cast<const double2*>(qstates.data_ptr<c10::complex<double>>()), out.data_ptr<double>(), r.dim, r.n,
        coeff_re, z_mask, r.batch);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return out;
}

at::Tensor expval_x_max_backward(at::Tensor qstates, at::Tensor grad, double coeff_re, double coeff_im,
                                 int64_t z_mask) {
  const Rows r = check_states(qstates, "qstates must be 2D tensor");
  const c10::cuda::CUDAGuard guard(qstates.device());
  check_real(coeff_im);
  check_masks(r, 0, z_mask);
  const bool single = qstates.scalar_type() == at::kComplexFloat;
  check_grad(grad, qstates, r, single ? at::kFloat : at::kDouble);
  grad = grad.contiguous();
  at::Tensor result = at::empty_like(qstates);
  const int64_t work = r.batch * r.dim;
  if (single)
    x_max_expval_grad_kernel_f32<<<blocks(work), kThreads, 0, stream()>>>(
        reinterpret_cast<const float2*>(qstates.data_ptr<c10::complex<float>>()), grad.data_ptr<float>(),
        reinterpret_cast<float2*>(result.data_ptr<c10::complex<float>>()), r.dim, r.n, static_cast<float>(coeff_re),
        z_mask, r.batch);
  else
    x_max_expval_grad_kernel_f64<<<blocks(work), kThreads, 0, stream()>>>(
        reinterpret_cast<const double2*>(qstates.data_ptr<c10::complex<double>>()), grad.data_ptr<double>(),
        reinterpret_cast<double2*>(result.data_ptr<c10::complex<double>>()), r.dim, r.n, coeff_re, z_mask, r.batch);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return result;
}

at::Tensor expval_default_forward(at::Tensor qstates, double coeff_re, double coeff_im, int64_t x_max, int64_t x_mask,
                                  int64_t z_mask) {
  const Rows r = check_states(qstates, "qstates must be 2D tensor");
  const c10::cuda::CUDAGuard guard(qstates.device());
  const DefaultWord w = default_word(r, x_max, x_mask, z_mask);
  const bool single = qstates.scalar_type() == at::kComplexFloat;
  at::Tensor out = at::zeros({r.batch}, qstates.options().dtype(single ? at::kFloat : at::kDouble));
  const int64_t work = r.batch * w.half;
  if (single)
    default_expval_weight_kernel_f32<<<blocks(work), kThreads, 0, stream()>>>(
        reinterpret_cast<const float2*>(qstates.data_ptr<c10::complex<float>>()), out.data_ptr<float>(), w.half, r.n,
        make_float2(static_cast<float>(coeff_re), static_cast<float>(coeff_im)), w.mask_hi, w.mask_lo, x_mask, z_mask,
        r.batch);
  else
    default_expval_weight_kernel_f64<<<blocks(work), kThreads, 0, stream()>>>(
        reinterpret_cast<const double2*>(qstates.data_ptr<c10::complex<double>>()), out.data_ptr<double>(), w.half, r.n,
        make_double2(coeff_re, coeff_im), w.mask_hi, w.mask_lo, x_mask, z_mask, r.batch);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return out;
}

at::Tensor expval_default_backward(at::Tensor qstates, at::Tensor grad, double coeff_re, double coeff_im, int64_t x_max,
                                   int64_t x_mask, int64_t z_mask) {
  const Rows r = check_states(qstates, "qstates must be 2D tensor");
  const c10::cuda::CUDAGuard guard(qstates.device());
  const DefaultWord w = default_word(r, x_max, x_mask, z_mask);
  const bool single = qstates.scalar_type() == at::kComplexFloat;
  check_grad(grad, qstates, r, single ? at::kComplexFloat : at::kComplexDouble);
  grad = grad.contiguous();
  at::Tensor result = at::zeros_like(qstates);
  const int64_t work = r.batch * w.half;
  if (single)
    default_expval_grad_kernel_f32<<<blocks(work), kThreads, 0, stream()>>>(
        reinterpret_cast<const float2*>(qstates.data_ptr<c10::complex<float>>()),
        reinterpret_cast<const float2*>(grad.data_ptr<c10::complex<float>>()),
        reinterpret_cast<float2*>(result.data_ptr<c10::complex<float>>()), w.half, r.n,
        make_float2(static_cast<float>(coeff_re), static_cast<float>(coeff_im)), w.mask_hi, w.mask_lo, x_mask, z_mask,
        r.batch);
  else
    default_expval_grad_kernel_f64<<<blocks(work), kThreads, 0, stream()>>>(
        reinterpret_cast<const double2*>(qstates.data_ptr<c10::complex<double>>()),
        reinterpret_cast<const double2*>(grad.data_ptr<c10::complex<double>>()),
        reinterpret_cast<double2*>(result.data_ptr<c10::complex<double>>()), w.half, r.n,
        make_double2(coeff_re, coeff_im), w.mask_hi, w.mask_lo, x_mask, z_mask, r.batch);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
  return result;
}

}  // namespace expval_hami

TORCH_LIBRARY(expval_hami_cuda, m) {
  m.def("x_max_forward", &expval_hami::expval_x_max_forward);
  m.def("x_max_backward", &expval_hami::expval_x_max_backward);
  m.def("default_forward", &expval_hami::expval_default_forward);
  m.def("default_backward", &expval_hami::expval_default_backward);
}
