// Neural-network operations of the core: dense layers, activations, the softmax family, losses,
// normalisations, convolution and pooling, sequence packing, embedding and resampling, and the
// fused transformer and recurrent blocks. Every op is differentiable; an undefined tensor (the
// empty core tensor) stands for an absent optional operand (a bias, an affine weight).
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "core/tensor.h"

namespace tavlo {
namespace nn {

// dense.cpp
Tensor linear(const Tensor& x, const Tensor& w, const Tensor& b);   // x W^T + b over the last dim
// One gradient of linear from the output gradient g, not recorded: dim 0 the input's (g W),
// 1 the weight's (g^T x), 2 the bias's (the column sums of g).
Tensor linear_backward(const Tensor& w, const Tensor& x, const Tensor& g, int64_t dim);

// activation.cpp
Tensor hard_sigmoid(const Tensor& t);
Tensor softsign(const Tensor& t);
Tensor gelu(const Tensor& t);          // exact form, with erf
Tensor softplus(const Tensor& t);      // log(1 + e^x), linear above 20
Tensor leakyrelu(const Tensor& t, double alpha);
Tensor elu(const Tensor& t, double alpha);
Tensor swiglu(const Tensor& gate, const Tensor& up);

// softmax.cpp
Tensor softmax(const Tensor& t, int64_t dim);
Tensor log_softmax(const Tensor& t, int64_t dim);

// loss.cpp (target first)
Tensor mse_loss(const Tensor& target, const Tensor& output);
Tensor sce_loss(const Tensor& target, const Tensor& output, double smoothing);
Tensor bce_loss(const Tensor& target, const Tensor& output);
Tensor nll_loss(const Tensor& target, const Tensor& output);

// norm.cpp
Tensor batch_norm(const Tensor& x, const Tensor& w, const Tensor& b, const Tensor& running_mean,
                  const Tensor& running_var, bool training, double momentum, double eps);
Tensor layer_norm(const Tensor& x, const Tensor& w, const Tensor& b, const Shape& normalized_shape, double eps);
Tensor group_norm(const Tensor& x, const Tensor& w, const Tensor& b, int64_t groups, double eps);
Tensor rms_norm(const Tensor& x, const Tensor& w, double eps);   // over the last dim of a 2-D x
// The statistics of a batch split over processes, from each part's mean and inverse deviation [P, C]
// and element count [P]: the mean and inverse deviation of the whole (biased variance, eps added
// before the root); the running statistics move by `momentum` as in batch_norm. With no elements at
// all the running statistics are left alone and zeros are returned.
std::pair<Tensor, Tensor> batch_norm_gather_stats_with_counts(const Tensor& x, const Tensor& mean_all,
                                                              const Tensor& invstd_all, const Tensor& running_mean,
                                                              const Tensor& running_var, double momentum, double eps,
                                                              const Tensor& counts);

// conv.cpp. Padding is given per side: {top, bottom, left, right}.
struct Conv2dGeom {
  int64_t kh, kw, sh, sw, pt, pb, pl, pr, dh, dw;
};
Tensor im2col(const Tensor& x, const Conv2dGeom& g);   // [N, C, H, W] -> [N, C*kh*kw, OH*OW]
Tensor col2im(const Tensor& cols, int64_t C, int64_t H, int64_t W, const Conv2dGeom& g);
Tensor conv2d(const Tensor& x, const Tensor& w, const Tensor& b, int64_t out_channels, const Conv2dGeom& g,
              int64_t groups);
Tensor conv1d(const Tensor& x, const Tensor& w, const Tensor& b, int64_t out_channels, const Conv2dGeom& g,
              int64_t groups);   // the geometry's height parts are 1 / 0
Tensor conv_transpose2d(const Tensor& x, const Tensor& w, const Tensor& b, int64_t out_channels, const Conv2dGeom& g,
                        int64_t groups, int64_t out_pad_h, int64_t out_pad_w);
Tensor max_pool2d(const Tensor& x, const Conv2dGeom& g);
Tensor avg_pool2d(const Tensor& x, const Conv2dGeom& g);
Tensor adaptive_avg_pool2d(const Tensor& x, int64_t oh, int64_t ow);

// sequence.cpp
std::pair<Tensor, std::vector<int64_t>> pack_padded_sequence(const Tensor& input, const std::vector<int64_t>& lengths,
                                                             bool batch_first);
std::pair<Tensor, std::vector<int64_t>> pad_packed_sequence(const Tensor& data, const std::vector<int64_t>& batch_sizes,
                                                            bool batch_first, const Scalar& padding_value,
                                                            int64_t total_length);
Tensor pad_sequence(const std::vector<Tensor>& seqs, bool batch_first, const Scalar& padding_value);

// gru.cpp: one direction of a gated recurrent layer over x [T, B, D] from the state h0 [B, H]:
// the states [T, B, H] in time order (`reverse` runs the steps from T - 1 down to 0). `weights` are
// W_ir, W_iz, W_in [D, H], W_hr, W_hz, W_hn [H, H] and optionally the biases b_ir, b_iz, b_in,
// b_hr, b_hz, b_hn [H].
Tensor gru_sequence(const Tensor& x, const Tensor& h0, const std::vector<Tensor>& weights, bool reverse);

// lookup.cpp
Tensor embedding(const Tensor& indices, const Tensor& weight, int64_t num_embeddings, int64_t embedding_dim);
Tensor pixel_shuffle(const Tensor& x, int64_t r);
Tensor pixel_unshuffle(const Tensor& x, int64_t r);
Tensor interpolate(const Tensor& x, const std::vector<double>& scale, const std::string& mode, bool align_corners);

// fused.cpp
std::pair<Tensor, Tensor> rope(const Tensor& q, const Tensor& k, const Tensor& cos, const Tensor& sin);
Tensor fused_moe(const Tensor& input, const Tensor& fc1, const Tensor& fc2, const Tensor& probs, const Tensor& indices,
                 int64_t num_experts);
std::pair<Tensor, Tensor> lstm_cell(const Tensor& igates, const Tensor& hgates, const Tensor& c, const Tensor& b_ih,
                                    const Tensor& b_hh);

// shared helpers (nn_common.cpp)
namespace detail {
// float32 / float64 stay; bfloat16 computes in float32; anything else is a TypeError naming `op`.
DType compute_type(const Tensor& t, const char* op);
// A contiguous tensor of the compute type with t's values (t itself when it already is one).
Tensor compute_input(const Tensor& t, DType ct);
bool defined(const Tensor& t);
}  // namespace detail

}  // namespace nn
}  // namespace tavlo
