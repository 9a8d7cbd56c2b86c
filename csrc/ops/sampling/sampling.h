// Token sampling from batches of probability rows: top-k, top-p (nucleus), joint top-k and top-p,
// and min-p. Each kernel takes probs [batch, vocab] (a single row [vocab] is a batch of one) in
// float32, float64 or bfloat16, draws one token per row and returns (tokens int64 [batch],
// valid bool [batch]). Inference only: nothing is recorded for autograd.
//
// A threshold is either one value for every row or a 1-D tensor with one value per row. Rows need
// not be normalised: masses are relative to the row's own sum. Rules, per row:
//   top-k  keep the k most probable tokens; k <= 0 or k >= vocab keeps the whole row.
//   top-p  keep the shortest run of most probable tokens whose mass reaches p times the row sum;
//          p >= 1 keeps the whole row, p <= 0 keeps only the most probable token.
//   joint  keep the tokens that both rules keep (the shorter of the two runs).
//   min-p  keep the tokens whose probability is at least min_p times the row's largest one;
//          min_p <= 0 keeps the whole row, min_p >= 1 the tokens equal to the largest.
// Ties are ordered by token index (the lower index counts as more probable), so kept sets are exact.
// A token of zero probability is never drawn. A row with a negative or non-finite entry, or without
// any positive mass, cannot be sampled: its token is -1 and its valid flag false.
//
// Randomness: one uniform per row from the core's counter-based generator (ops/random/random.h),
// reserved for the whole batch up front, so the same seed gives the same tokens whatever the thread
// count. Each row is drawn exactly (inverse CDF over its kept set), so `deterministic` changes
// nothing here; it is accepted for the callers that pass it.
#pragma once
#include <utility>
#include "core/tensor.h"

namespace tavlo {
namespace sampling {

// One threshold: `per_row` (one value per row) when defined, else `value` for every row.
struct Threshold {
  Tensor per_row;
  double value;
};

std::pair<Tensor, Tensor> top_k_top_p(const Tensor& probs, const Threshold& top_k, const Threshold& top_p,
                                      bool deterministic);
std::pair<Tensor, Tensor> top_k(const Tensor& probs, const Threshold& top_k, bool deterministic);
std::pair<Tensor, Tensor> top_p(const Tensor& probs, const Threshold& top_p, bool deterministic);
std::pair<Tensor, Tensor> min_p(const Tensor& probs, const Threshold& min_p, bool deterministic);

}  // namespace sampling
}  // namespace tavlo
