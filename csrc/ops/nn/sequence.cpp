// Padding and packing of variable-length sequences, composed of the recorded shape ops so that
// gradients flow back to the padded or packed input. Packed data is time-major: the rows of time
// step t are the first batch_sizes[t] batch entries at that step.
#include "ops/core/tensor_core.h"
#include "ops/nn/nn_common.h"
#include "ops/shape/shape.h"

namespace tavlo {
namespace nn {

namespace {

// t padded with `value` along dim 0 to `len` rows.
Tensor pad_rows(const Tensor& t, int64_t len, const Scalar& value) {
  // Callers pass a len no smaller than the row count of t (the longest sequence, the largest batch
  // size, or at least the number of steps), so extra is not negative here.
  const int64_t extra = len - t->shape[0];
  if (extra == 0) return t;
  // One (before, after) pair per dim, all zero but one entry: a [2, 5] tensor taken to 4 rows gets
  // {0, 0, 0, 2}.
  std::vector<int64_t> pad(size_t(2 * t->dim()), 0);
  pad[pad.size() - 1] = extra;   // the last pair is dim 0's (before, after)
  return constant_pad_nd(t, pad, value);
}

}  // namespace

// Works in two passes: the first validates every sequence and finds the longest, the second pads
// each to that length and stacks them along a new batch dim. Sequences of shapes [3, 8] and [5, 8]
// give [2, 5, 8] with batch_first and [5, 2, 8] without.
Tensor pad_sequence(const std::vector<Tensor>& seqs, bool batch_first, const Scalar& padding_value) {
  if (seqs.empty()) throw ValueError("pad_sequence: received an empty list of sequences");
  int64_t longest = 0;
  for (auto& s : seqs) {
    check_defined(s, "pad_sequence");
    if (s->dim() < 1) throw ValueError("pad_sequence: every sequence needs a time dimension");
    // seqs[0] is the first s of this loop, so it has passed both checks above before its shape is
    // sliced here.
    Shape a(s->shape.begin() + 1, s->shape.end()), b(seqs[0]->shape.begin() + 1, seqs[0]->shape.end());
    if (a != b)
      throw ValueError("pad_sequence: sequences of shapes " + shape_str(seqs[0]->shape) + " and " +
                       shape_str(s->shape) + " differ beyond the time dimension");
    longest = std::max(longest, s->shape[0]);
  }
  std::vector<Tensor> padded;
  for (auto& s : seqs) padded.push_back(pad_rows(s, longest, padding_value));
  return stack(padded, batch_first ? 0 : 1);
}

// Gathers, for each time step, the rows of the entries still running and concatenates them. With
// lengths {3, 1} the batch sizes are {2, 1, 1} and the packed data has 4 rows, the sum of the
// lengths.
std::pair<Tensor, std::vector<int64_t>> pack_padded_sequence(const Tensor& input, const std::vector<int64_t>& lengths,
                                                             bool batch_first) {
  check_defined(input, "pack_padded_sequence");
  if (input->dim() < 2) throw ValueError("pack_padded_sequence: the input needs a time and a batch dimension");
  Tensor tm = batch_first ? swapaxis(input, 0, 1) : input;   // [T, B, *]
  const int64_t T = tm->shape[0], B = tm->shape[1];
  if (int64_t(lengths.size()) != B)
    throw ValueError("pack_padded_sequence: expected " + std::to_string(B) + " lengths, got " +
                     std::to_string(lengths.size()));
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] <= 0 || lengths[i] > T)
      throw ValueError("pack_padded_sequence: length " + std::to_string(lengths[i]) + " of entry " + std::to_string(i) +
                       " is outside [1, " + std::to_string(T) + "]");
    // Decreasing order makes the entries alive at step t a prefix of the batch, which is what lets
    // a single narrow pick them below. Equal neighbours are accepted.
    if (i && lengths[i] > lengths[i - 1])
      throw ValueError("pack_padded_sequence: the lengths must be sorted in decreasing order");
  }
  std::vector<int64_t> batch_sizes;
  std::vector<Tensor> rows;
  // lengths[0] is the largest length, so steps of pure padding after it are dropped and every step
  // visited has at least one row.
  for (int64_t t = 0; t < lengths[0]; ++t) {
    int64_t bs = 0;
    while (bs < B && lengths[size_t(bs)] > t) ++bs;
    batch_sizes.push_back(bs);
    rows.push_back(narrow(select_1dim(tm, 0, t), 0, 0, bs));
  }
  return {cat(rows, 0), batch_sizes};
}

// Inverse of pack_padded_sequence: cuts the packed rows back into steps, pads each step to the
// full batch, then pads the time dim. Batch sizes {2, 1, 1} give B = 2 and lengths {3, 1}.
std::pair<Tensor, std::vector<int64_t>> pad_packed_sequence(const Tensor& data, const std::vector<int64_t>& batch_sizes,
                                                            bool batch_first, const Scalar& padding_value,
                                                            int64_t total_length) {
  check_defined(data, "pad_packed_sequence");
  if (batch_sizes.empty()) throw ValueError("pad_packed_sequence: batch_sizes is empty");
  if (data->dim() < 1) throw ValueError("pad_packed_sequence: the packed data needs a row dimension");
  const int64_t B = batch_sizes[0];
  int64_t total = 0;
  for (size_t t = 0; t < batch_sizes.size(); ++t) {
    // Non-increasing sizes make batch_sizes[0] the largest, so every step can be padded up to B
    // rows.
    if (batch_sizes[t] <= 0 || (t && batch_sizes[t] > batch_sizes[t - 1]))
      throw ValueError("pad_packed_sequence: batch_sizes must be positive and non-increasing");
    total += batch_sizes[t];
  }
  if (total != data->shape[0])
    throw ValueError("pad_packed_sequence: batch_sizes add up to " + std::to_string(total) + " rows, the data has " +
                     std::to_string(data->shape[0]));
  // total_length can only extend the result; a value below the number of steps, such as 0, has no
  // effect.
  const int64_t T = std::max<int64_t>(total_length, int64_t(batch_sizes.size()));
  std::vector<Tensor> steps;
  int64_t off = 0;
  for (int64_t bs : batch_sizes) {
    steps.push_back(pad_rows(narrow(data, 0, off, bs), B, padding_value));
    off += bs;
  }
  Tensor out = pad_rows(stack(steps, 0), T, padding_value);   // [T, B, *]
  if (batch_first) out = contiguous_ad(swapaxis(out, 0, 1));
  // Entry b is as long as the number of steps whose batch size exceeds b; steps added through
  // total_length are not counted.
  std::vector<int64_t> lengths(size_t(B), 0);
  for (int64_t bs : batch_sizes)
    for (int64_t b = 0; b < bs; ++b) ++lengths[size_t(b)];
  return {out, lengths};
}

}  // namespace nn
}  // namespace tavlo
