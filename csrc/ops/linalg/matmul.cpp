// Matrix products through BLAS (s/d/c/zgemm; batches as a loop of GEMM calls) with gradients:
// for C = A B, grad_A = G B^H and grad_B = A^H G (conjugate-Wirtinger convention).
#include "core/dispatch.h"
#include "ops/elementwise/fn_node.h"
#include "ops/elementwise/math_ops.h"
#include "ops/linalg/blas.h"
#include "ops/linalg/linalg_ops.h"
#include "ops/ops.h"

namespace tavlo {

namespace {

// How a strided matrix view reaches GEMM without a copy: row-major, transposed, or conj-transposed.
struct GemmOperand {
  // Tells BLAS how to read the stored elements so that they form the wanted matrix.
  CBLAS_TRANSPOSE trans;
  // Distance in elements between consecutive rows of the stored matrix, which are the view's
  // columns when trans is not CblasNoTrans.
  int64_t ld;
};

// Fills g and returns true when strides s0 and s1 describe a matrix GEMM can read. A [3, 4] matrix
// with strides (4, 1) is NoTrans with ld 4, and its [4, 3] transpose with strides (1, 4) is Trans
// with ld 4. Strides such as (8, 2) fit neither form, and g is then left unset.
bool gemm_layout(int64_t rows, int64_t cols, int64_t s0, int64_t s1, bool conj, GemmOperand& g) {
  // A stride along a dim of size 1 is never stepped, so its value is ignored and ld gets the
  // smallest value BLAS accepts. Conjugated views skip this branch, because the ops in use have no
  // conjugate without a transpose.
  if (!conj && (s1 == 1 || cols == 1) && (rows == 1 || s0 >= std::max<int64_t>(cols, 1))) {
    g = {CblasNoTrans, rows == 1 ? std::max<int64_t>(cols, 1) : s0};
    return true;
  }
  if ((s0 == 1 || rows == 1) && (cols == 1 || s1 >= std::max<int64_t>(rows, 1))) {
    g = {conj ? CblasConjTrans : CblasTrans, cols == 1 ? std::max<int64_t>(rows, 1) : s1};
    return true;
  }
  return false;
}

template <class T>
void gemm(const GemmOperand& A, const GemmOperand& B, int64_t m, int64_t n, int64_t k, const T* a, const T* b, T* c) {
  // beta = 0 makes GEMM overwrite c without reading it, so the output may start uninitialised.
  blas::gemm<T>(A.trans, B.trans, m, n, k, a, A.ld, b, B.ld, T(0), c, std::max<int64_t>(n, 1));
}

// The operand as a tensor whose last two dims GEMM can read directly (a copy only when needed).
Tensor gemm_ready(const Tensor& t, DType kt) {
  Tensor x = t->dtype == kt ? t : cast(t, kt);
  const int64_t nd = x->dim();
  GemmOperand g;
  if (gemm_layout(x->shape[nd - 2], x->shape[nd - 1], x->strides[nd - 2], x->strides[nd - 1], x->conj, g)) return x;
  return contiguous(x);
}

// The product of two operands of rank >= 2 with broadcast batch dims; no recording.
Tensor matmul_kernel(const Tensor& a, const Tensor& b, const char* nm) {
  check_defined(a, nm);
  check_defined(b, nm);
  if (a->device != b->device) throw std::runtime_error(std::string(nm) + ": operands are on different devices");
  const int64_t na = a->dim(), nb = b->dim();
  const int64_t m = a->shape[na - 2], k = a->shape[na - 1], k2 = b->shape[nb - 2], n = b->shape[nb - 1];
  if (k != k2)
    throw ValueError(std::string(nm) + ": shapes " + shape_str(a->shape) + " and " + shape_str(b->shape) +
                     " cannot be multiplied (" + std::to_string(k) + " != " + std::to_string(k2) + ")");
  DType rt = promote(a->dtype, b->dtype);
  if (rt == DType::Bool) throw TypeError(std::string(nm) + ": boolean tensors are not supported");
  // Integers are multiplied in Float64 and cast back at the end, which is exact while the partial
  // sums stay within 2^53. BFloat16 goes through Float32 in the same way.
  DType kt = is_float_or_complex(rt) ? (rt == DType::BFloat16 ? DType::Float32 : rt) : DType::Float64;
  Shape ba(a->shape.begin(), a->shape.end() - 2), bb(b->shape.begin(), b->shape.end() - 2);
  Shape batch = broadcast_shapes(ba, bb);
  Shape out_shape = batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  Tensor A = gemm_ready(a, kt), B = gemm_ready(b, kt);
  // With k = 0 each element is an empty sum, so the output must be zeros: the loop below is
  // skipped and would not fill it.
  Tensor out = (k == 0) ? zeros(out_shape, kt, a->device) : empty(out_shape, kt, a->device);
  const int64_t nbatch = shape_numel(batch);
  if (k > 0 && m > 0 && n > 0 && nbatch > 0) {
    // batch strides of each operand under broadcasting
    auto bstrides = [&](const Tensor& x) {
      // A view of the batch dims alone, so that broadcasting leaves the two matrix dims out; its
      // strides count elements, like the pointer offsets they feed.
      Tensor v = make_view(x, Shape(x->shape.begin(), x->shape.end() - 2),
                           Shape(x->strides.begin(), x->strides.end() - 2), x->offset);
      return broadcast_strides(v, batch);
    };
    Shape sa = bstrides(A), sb = bstrides(B);
    GemmOperand ga, gb;
    // One layout serves the whole batch, since the strides of the last two dims are the same for
    // each matrix.
    gemm_layout(m, k, A->strides[na - 2], A->strides[na - 1], A->conj, ga);
    gemm_layout(k, n, B->strides[nb - 2], B->strides[nb - 1], B->conj, gb);
    dispatch_types<kFloatComplex>(kt, nm, [&](auto tag) {
      using T = decltype(tag);
      const T* pa = A->ptr<T>();
      const T* pb = B->ptr<T>();
      T* pc = out->ptr<T>();
      Shape idx(batch.size(), 0);
      // Without batch dims nbatch is 1 and the offsets stay 0, so a plain matrix product takes the
      // same path.
      for (int64_t i = 0; i < nbatch; ++i) {
        int64_t oa = 0, ob = 0;
        for (size_t d = 0; d < batch.size(); ++d) {
          oa += idx[d] * sa[d];
          ob += idx[d] * sb[d];
        }
        gemm<T>(ga, gb, m, n, k, pa + oa, pb + ob, pc + i * m * n);
        // Counts idx up with the last dim fastest, in step with the row-major output at i * m * n:
        // for batch [2, 3], i = 4 meets idx (1, 1). A dim that reaches its size returns to 0 and
        // carries to the one before it.
        for (int64_t d = int64_t(batch.size()) - 1; d >= 0; --d) {
          if (++idx[d] < batch[d]) break;
          idx[d] = 0;
        }
      }
    });
  }
  return kt == rt ? out : cast(out, rt);
}

// Computes the product and, for float and complex results, records the backward step; integer
// products have no gradient. The operands are kept as given, before any cast or copy made for
// GEMM.
Tensor matmul_recorded(const Tensor& a, const Tensor& b, const char* nm) {
  Tensor out = matmul_kernel(a, b, nm);
  if (is_float_or_complex(out->dtype)) {
    Tensor as = alias(a), bs = alias(b);
    record_fn(nm, {a, b}, {out}, {as, bs}, [as, bs](std::vector<Tensor>& grads) -> std::vector<Tensor> {
      const Tensor& g = grads[0];
      // The shapes follow from the product: G [m, n] times B^H [n, k] gives [m, k] for A, and A^H
      // [k, m] times G gives [k, n] for B. The adjoints are views whose transpose and conjugation
      // GEMM can apply while reading.
      return {matmul_kernel(g, lazy_adjoint(bs), "matmul_backward"),
              matmul_kernel(lazy_adjoint(as), g, "matmul_backward")};
    });
  }
  return out;
}

}  // namespace

// Needs at least two dims. Swapping sizes and strides transposes without touching the data; for
// complex types the flag is flipped rather than set, so the adjoint of an adjoint is the original
// matrix again.
Tensor lazy_adjoint(const Tensor& t) {
  const int64_t nd = t->dim();
  Shape sh = t->shape, st = t->strides;
  std::swap(sh[nd - 1], sh[nd - 2]);
  std::swap(st[nd - 1], st[nd - 2]);
  Tensor v = make_view(t, sh, st, t->offset);
  if (is_complex(t->dtype)) v->conj = !t->conj;
  return v;
}

Tensor mm(const Tensor& a, const Tensor& b) {
  check_defined(a, "mm");
  check_defined(b, "mm");
  if (a->dim() != 2 || b->dim() != 2)
    throw ValueError("mm: both operands must be 2-D, got shapes " + shape_str(a->shape) + " and " +
                     shape_str(b->shape));
  return matmul_recorded(a, b, "mm");
}

Tensor bmm(const Tensor& a, const Tensor& b) {
  check_defined(a, "bmm");
  check_defined(b, "bmm");
  if (a->dim() != 3 || b->dim() != 3)
    throw ValueError("bmm: both operands must be 3-D, got shapes " + shape_str(a->shape) + " and " +
                     shape_str(b->shape));
  // The kernel would broadcast a batch of size 1, so bmm's stricter rule has to be enforced here.
  if (a->shape[0] != b->shape[0])
    throw ValueError("bmm: batch sizes differ: " + shape_str(a->shape) + " and " + shape_str(b->shape));
  return matmul_recorded(a, b, "bmm");
}

Tensor matmul(const Tensor& a, const Tensor& b) {
  check_defined(a, "matmul");
  check_defined(b, "matmul");
  // A tensor without dims has no shape[0] for the reshapes below.
  if (a->dim() == 0 || b->dim() == 0) throw ValueError("matmul: both operands need at least one dimension");
  const bool va = a->dim() == 1, vb = b->dim() == 1;
  // A 1-D left operand becomes a row and a 1-D right one a column, so the kernel always sees rank
  // 2 or more.
  Tensor A = va ? reshape_view(a, {1, a->shape[0]}) : a;
  Tensor B = vb ? reshape_view(b, {b->shape[0], 1}) : b;
  Tensor out = matmul_recorded(A, B, "matmul");
  if (va || vb) {
    // Removes the dims added above: [3] times [2, 3, 4] is computed as [2, 1, 4] and returned as
    // [2, 4]. Two vectors leave an empty shape, a scalar.
    Shape s(out->shape.begin(), out->shape.end() - 2);
    if (!va) s.push_back(out->shape[out->dim() - 2]);
    if (!vb) s.push_back(out->shape.back());
    out = reshape_view(out, s);
  }
  return out;
}

// Built from reshapes and a broadcast product instead of GEMM. For a [2, 3] and b [4, 5], the
// views [2, 1, 3, 1] and [1, 4, 1, 5] multiply to [2, 4, 3, 5], which is reshaped to [8, 15].
Tensor kron(const Tensor& a, const Tensor& b) {
  check_defined(a, "kron");
  check_defined(b, "kron");
  const int64_t nd = std::max(a->dim(), b->dim());
  // The operand of lower rank gets leading dims of size 1, so dims pair up from the right.
  Shape sa(nd - a->dim(), 1), sb(nd - b->dim(), 1);
  sa.insert(sa.end(), a->shape.begin(), a->shape.end());
  sb.insert(sb.end(), b->shape.begin(), b->shape.end());
  Shape ia, ib, out;
  for (int64_t d = 0; d < nd; ++d) {
    ia.push_back(sa[d]);
    ia.push_back(1);
    ib.push_back(1);
    ib.push_back(sb[d]);
    // the product below bounds the product of all sizes, but not a size of a tensor without elements
    int64_t n;
    if (__builtin_mul_overflow(sa[d], sb[d], &n))
      throw ValueError("kron: the size along dimension " + std::to_string(d) + " is too large");
    out.push_back(n);
  }
  // a[i] * b[j] at [i0, j0, i1, j1, ...], then merged pairwise
  return reshape_view(mul(reshape_view(a, ia), reshape_view(b, ib)), out);
}

}  // namespace tavlo
