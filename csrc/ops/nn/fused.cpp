// Rotary position embedding (rotate-half pairing: dim j with j + D/2), the grouped mixture-of-
// experts block (per expert: x W1, SiLU(first half) * second half scaled by the routing
// probability, then W2) and the LSTM cell (gate order i, f, g, o), composed of recorded ops.
#include "ops/elementwise/math_ops.h"
#include "ops/linalg/linalg_ops.h"
#include "ops/nn/nn_common.h"
#include "ops/reduce/reduce_ops.h"
#include "ops/shape/shape.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

// Turns each pair (x[j], x[j + h]) by the angle whose cosine and sine the tables hold. The tables
// come from table() with a heads dimension of 1, so the products broadcast over the heads. With D
// = 4, x = [1, 2, 3, 4], cos = 0 and sin = 1, x1 = [1, 2] and x2 = [3, 4], which gives [-3, -4, 1,
// 2].
Tensor rotate(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  const int64_t D = x->shape.back(), h = D / 2;
  Tensor x1 = narrow(x, -1 + x->dim(), 0, h), x2 = narrow(x, x->dim() - 1, h, h);
  Tensor a = sub(mul(x1, cos), mul(x2, sin)), b = add(mul(x2, cos), mul(x1, sin));
  Tensor out = cat({a, b}, x->dim() - 1);
  // Tables of another dtype may change the dtype of the products, so the result is brought back to
  // that of x.
  return out->dtype == x->dtype ? out : astype(out, x->dtype);
}

// cos / sin of shape [S, D/2] or [1 | B, S, D/2] as [1 | B, 1, S, D/2].
Tensor table(const Tensor& t, const Tensor& q, const char* what) {
  check_defined(t, "rope");
  const int64_t S = q->shape[2], h = q->shape[3] / 2;
  Tensor r = t;
  // The inserted 1 lands on the heads dimension: [S, h] becomes [1, 1, S, h], and below [B, S, h]
  // becomes [B, 1, S, h].
  if (t->dim() == 2) r = unsqueeze(unsqueeze(t, 0), 0);
  else if (t->dim() == 3) r = unsqueeze(t, 1);
  else
    throw ValueError(std::string("rope: the ") + what + " table must be 2-D or 3-D, got shape " + shape_str(t->shape));
  // Length and half width must match exactly: a table of 16 positions is refused for a sequence of
  // 8, not sliced. Only the batch dimension may be 1 and broadcast.
  if (r->shape[2] != S || r->shape[3] != h || !(r->shape[0] == 1 || r->shape[0] == q->shape[0]))
    throw ValueError(std::string("rope: a ") + what + " table of shape " + shape_str(t->shape) +
                     " does not fit queries of shape " + shape_str(q->shape));
  return r;
}

Tensor index_of(const std::vector<int64_t>& v, int64_t device) {
  Tensor t = empty({int64_t(v.size())}, DType::Int64, device);
  std::copy(v.begin(), v.end(), t->ptr<int64_t>());
  return t;
}

}  // namespace

// The 4-D check has to come before table(), which reads dimensions 2 and 3 of q unchecked.
std::pair<Tensor, Tensor> rope(const Tensor& q, const Tensor& k, const Tensor& cos, const Tensor& sin) {
  for (auto* t : {&q, &k}) {
    compute_type(*t, "rope");
    if ((*t)->dim() != 4 || (*t)->shape[3] % 2)
      throw ValueError("rope: queries and keys must be [batch, heads, seq_len, head_dim] with an even head_dim, got " +
                       shape_str((*t)->shape));
  }
  // The head counts are not compared, so keys may have fewer heads than queries. The other three
  // dimensions agree, which is why tables fitted to q also serve k.
  if (k->shape[0] != q->shape[0] || k->shape[2] != q->shape[2] || k->shape[3] != q->shape[3])
    throw ValueError("rope: keys of shape " + shape_str(k->shape) + " do not fit queries of shape " +
                     shape_str(q->shape));
  check_same_device({q, k, cos, sin}, "rope");
  Tensor c = table(cos, q, "cos"), s = table(sin, q, "sin");
  return {rotate(q, c, s), rotate(k, c, s)};
}

// Works on flat token-expert pairs p = token * K + slot: groups them by expert, runs each expert
// once over all its pairs, then puts the rows back in pair order and sums the K rows of each
// token.
Tensor fused_moe(const Tensor& input, const Tensor& fc1, const Tensor& fc2, const Tensor& probs, const Tensor& indices,
                 int64_t num_experts) {
  const char* op = "fused_moe";
  compute_type(input, op);
  check_defined(fc1, op);
  check_defined(fc2, op);
  check_defined(probs, op);
  check_defined(indices, op);
  check_same_device({input, fc1, fc2, probs, indices}, op);
  if (input->dim() != 2)
    throw ValueError("fused_moe: the input must be [num_tokens, hidden_size], got " + shape_str(input->shape));
  const int64_t Tn = input->shape[0], Hd = input->shape[1];
  if (fc1->dim() != 3 || fc1->shape[0] != num_experts || fc1->shape[1] != Hd || fc1->shape[2] % 2)
    throw ValueError("fused_moe: fc1_weight of shape " + shape_str(fc1->shape) +
                     " is not [num_experts, hidden_size, 2 * ffn_hidden]");
  const int64_t F = fc1->shape[2] / 2;
  if (fc2->dim() != 3 || fc2->shape[0] != num_experts || fc2->shape[1] != F || fc2->shape[2] != Hd)
    throw ValueError("fused_moe: fc2_weight of shape " + shape_str(fc2->shape) +
                     " is not [num_experts, ffn_hidden, hidden_size]");
  if (!is_integral(indices->dtype, false)) throw TypeError("fused_moe: the expert indices must be integers");
  if (indices->dim() != 2 || indices->shape[0] != Tn)
    throw ValueError("fused_moe: the expert indices must be [num_tokens, k], got " + shape_str(indices->shape));
  const int64_t K = indices->shape[1];
  Tensor pr = probs;
  // Only the element count is checked, so any shape with Tn * K elements passes. Its elements must
  // follow the order of the indices, since row p of the column made below weights pair p.
  if (pr->numel() != Tn * K)
    throw ValueError("fused_moe: " + std::to_string(pr->numel()) + " routing probabilities for " +
                     std::to_string(Tn * K) + " token-expert pairs");
  pr = reshape_view(pr, {Tn * K, 1});
  // The loop below reads the indices as one flat int64 array, which needs both the cast and a
  // dense layout.
  Tensor idx = contiguous(cast(indices, DType::Int64));
  std::vector<std::vector<int64_t>> by_expert(static_cast<size_t>(num_experts));
  for (int64_t p = 0; p < Tn * K; ++p) {
    const int64_t e = idx->ptr<int64_t>()[p];
    // Tested before the conversion to size_t, which would turn a negative index into a huge one.
    if (e < 0 || e >= num_experts)
      throw IndexError("fused_moe: expert index " + std::to_string(e) + " is out of range for " +
                       std::to_string(num_experts) + " experts");
    by_expert[size_t(e)].push_back(p);
  }
  std::vector<Tensor> parts;
  std::vector<int64_t> order;
  for (int64_t e = 0; e < num_experts; ++e) {
    auto& pairs = by_expert[size_t(e)];
    if (pairs.empty()) continue;
    std::vector<int64_t> toks;
    // With K = 2, pair 5 is slot 1 of token 2. A token naming the same expert twice is computed
    // twice, each time with its own probability.
    for (int64_t p : pairs) toks.push_back(p / K);
    Tensor xe = index_select(input, 0, index_of(toks, input->device));
    Tensor h = matmul(xe, select_1dim(fc1, 0, e));                     // [n, 2F]
    Tensor act = mul(unary_math(UOp::Silu, narrow(h, 1, 0, F)), narrow(h, 1, F, F));
    // Selected by pair, not by token, to line up with the rows of act.
    act = mul(act, index_select(pr, 0, index_of(pairs, input->device)));
    parts.push_back(matmul(act, select_1dim(fc2, 0, e)));              // [n, Hd]
    // Must grow in step with parts: row i of their concatenation belongs to pair order[i].
    order.insert(order.end(), pairs.begin(), pairs.end());
  }
  // Reached only when Tn * K is 0; cat would have nothing to join.
  if (parts.empty()) return zeros({Tn, Hd}, input->dtype, input->device);
  // Inverse permutation of order. Indices [[2, 0], [1, 0]] give order = [1, 3, 2, 0] and inv = [3,
  // 0, 2, 1], so pair 0 is fetched from row 3.
  std::vector<int64_t> inv(static_cast<size_t>(Tn * K));
  for (size_t i = 0; i < order.size(); ++i) inv[size_t(order[i])] = int64_t(i);
  Tensor y = index_select(cat(parts, 0), 0, index_of(inv, input->device));   // pairs in token order
  Tensor out = K == 1 ? y : sum_dims(reshape_view(y, {Tn, K, Hd}), {1}, false);
  return out->dtype == input->dtype ? out : astype(out, input->dtype);
}

// Takes gate inputs already multiplied by their weights; only the sums, the activations and the
// state update happen here. Returns the new hidden state first, then the new cell state. Either
// bias may be undefined on its own.
std::pair<Tensor, Tensor> lstm_cell(const Tensor& ig, const Tensor& hg, const Tensor& c, const Tensor& b_ih,
                                    const Tensor& b_hh) {
  const char* op = "fused_lstm_cell_forward";
  compute_type(ig, op);
  check_defined(hg, op);
  check_defined(c, op);
  check_same_device({ig, hg, c, b_ih, b_hh}, op);
  if (ig->dim() != 2 || hg->shape != ig->shape || ig->shape[1] % 4 || c->dim() != 2 || c->shape[0] != ig->shape[0] ||
      c->shape[1] * 4 != ig->shape[1])
    throw ValueError("fused_lstm_cell_forward: gates " + shape_str(ig->shape) + " and " + shape_str(hg->shape) +
                     " must be [batch, 4 * hidden] for a cell state of shape " + shape_str(c->shape));
  Tensor gates = add(ig, hg);
  if (defined(b_ih)) gates = add(gates, b_ih);
  if (defined(b_hh)) gates = add(gates, b_hh);
  // The shape check above guarantees exactly four pieces: for a hidden size of 3, columns 0-2,
  // 3-5, 6-8 and 9-11 feed i, f, g and o.
  std::vector<Tensor> q = split_size(gates, c->shape[1], 1);
  Tensor i = unary_math(UOp::Sigmoid, q[0]), f = unary_math(UOp::Sigmoid, q[1]);
  Tensor g = unary_math(UOp::Tanh, q[2]), o = unary_math(UOp::Sigmoid, q[3]);
  // With f = 0.5, c = 2, i = 0.25 and g = 0.8 the new cell state is 1 + 0.2 = 1.2. The hidden
  // state below reads this new value, not c.
  Tensor cy = add(mul(f, c), mul(i, g));
  Tensor hy = mul(o, unary_math(UOp::Tanh, cy));
  return {hy, cy};
}

}  // namespace nn
}  // namespace tavlo
