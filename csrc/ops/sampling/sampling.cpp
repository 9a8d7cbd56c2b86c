#include "ops/sampling/sampling.h"
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>
#include "core/dispatch.h"
#include "core/parallel.h"
#include "ops/elementwise/convert.h"
#include "ops/random/random.h"

namespace tavlo {
namespace sampling {

namespace {

constexpr int64_t kNoToken = -1;

// The filters that one kernel applies; unused ones are switched off.
struct Rule {
  bool use_k = false, use_p = false, use_min_p = false;
};

// A threshold read per row: from its per-row tensor, or the one value.
struct RowValues {
  Tensor owner;  // keeps the float64 copy alive
  const double* per_row = nullptr;
  double value = 0;
  double operator[](int64_t r) const { return per_row ? per_row[r] : value; }
};

RowValues read_threshold(const Threshold& t, int64_t rows, const char* op, const char* name) {
  RowValues rv;
  rv.value = t.value;
  if (t.per_row && !t.per_row->undefined) {
    const Tensor& a = t.per_row;
    if (a->device != DEV_CPU) throw ValueError(std::string(op) + ": " + name + " must be on the CPU like probs");
    if (!(is_floating(a->dtype) || is_integral(a->dtype, true)))
      throw TypeError(std::string(op) + ": " + name + " must be a real tensor, got " + dtype_name(a->dtype));
    if (a->dim() != 1 || a->shape[0] != rows)
      throw ValueError(std::string(op) + ": " + name + " must hold one value per row, shape [" + std::to_string(rows) +
                       "], got shape " + shape_str(a->shape));
    rv.owner = contiguous(cast(a, DType::Float64));
    rv.per_row = rv.owner->ptr<double>();
  }
  const int64_t n = rv.per_row ? rows : 1;
  for (int64_t r = 0; r < n; ++r)
    if (std::isnan(rv[r])) throw ValueError(std::string(op) + ": " + name + " must not be NaN");
  return rv;
}

// k as a count: truncated toward zero; anything at or above the vocabulary keeps the whole row.
int64_t as_count(double k, int64_t vocab) {
  if (!(k < double(vocab))) return vocab;
  return k <= 0 ? 0 : int64_t(k);
}

template <class T>
double weight(const T* row, int64_t i) {
  return convert<double>(row[i]);
}

// The order of the kept runs: more probable first, the lower index first on ties (a strict
// total order, so every run is one exact set).
template <class T>
bool before(const T* row, int64_t a, int64_t b) {
  const double wa = weight(row, a), wb = weight(row, b);
  return wa > wb || (wa == wb && a < b);
}

// Rearranges idx[0, n) so that its first `cut` entries are the shortest run of most probable tokens
// whose mass reaches `target`, and returns cut (n when the whole set falls short). A selection by
// mass: each step partitions the undecided range around a pivot and keeps one side, so the cost is
// linear in n on average and nothing is sorted.
template <class T>
int64_t mass_cut(const T* row, int64_t* idx, int64_t n, double target) {
  if (n <= 1) return n;
  if (target <= 0) {  // the most probable token alone
    int64_t best = 0;
    for (int64_t j = 1; j < n; ++j)
      if (before(row, idx[j], idx[best])) best = j;
    std::swap(idx[0], idx[best]);
    return 1;
  }
  // invariant: idx[0, lo) are ahead of everything else and hold the mass acc < target; the cut
  // lies in (lo, hi]; idx[hi, n) are behind everything in [0, hi)
  int64_t lo = 0, hi = n;
  double acc = 0;
  while (hi - lo > 1) {
    const int64_t pick = lo + int64_t(mix64(uint64_t(lo) * 0x9e3779b97f4a7c15ull + uint64_t(hi)) % uint64_t(hi - lo));
    std::swap(idx[pick], idx[hi - 1]);
    const int64_t pv = idx[hi - 1];
    const double wp = weight(row, pv);
    int64_t m = lo;
    double ahead = 0;
    for (int64_t j = lo; j < hi - 1; ++j) {
      const double w = weight(row, idx[j]);
      if (w > wp || (w == wp && idx[j] < pv)) {
        ahead += w;
        std::swap(idx[j], idx[m++]);
      }
    }
    std::swap(idx[m], idx[hi - 1]);
    if (acc + ahead >= target) {
      hi = m;
    } else if (acc + ahead + wp >= target) {
      return m + 1;
    } else {
      acc += ahead + wp;
      lo = m + 1;
    }
  }
  return hi;
}

// Draws one token of a row (or kNoToken for a row that cannot be sampled). `idx` is scratch space.
template <class T>
int64_t sample_row(const T* row, int64_t V, const Rule& rule, int64_t k, double p, double min_p, double u,
                   std::vector<int64_t>& idx) {
  // one pass: validity, row mass, largest probability, number of positive entries
  double total = 0, top = 0;
  int64_t npos = 0;
  for (int64_t i = 0; i < V; ++i) {
    const double w = weight(row, i);
    if (!(w >= 0) || !std::isfinite(w)) return kNoToken;
    total += w;
    if (w > 0) {
      ++npos;
      top = std::max(top, w);
    }
  }
  if (npos == 0) return kNoToken;
  if (!std::isfinite(total)) {
    // finite entries whose sum overflows: the row divided by its largest entry draws alike
    std::vector<double> scaled(static_cast<size_t>(V));
    for (int64_t i = 0; i < V; ++i) scaled[size_t(i)] = weight(row, i) / top;
    return sample_row(scaled.data(), V, rule, k, p, min_p, u, idx);
  }

  if (rule.use_min_p) {
    // the kept set is a level set: no ordering needed, draw in token order
    const double thr = top * std::min(std::max(min_p, 0.0), 1.0);
    auto kept = [&](double w) { return w > 0 && w >= thr; };
    double mass = 0;
    for (int64_t i = 0; i < V; ++i) {
      const double w = weight(row, i);
      if (kept(w)) mass += w;
    }
    const double target = u * mass;
    double cum = 0;
    int64_t last = kNoToken;
    for (int64_t i = 0; i < V; ++i) {
      const double w = weight(row, i);
      if (!kept(w)) continue;
      cum += w;
      last = i;
      if (cum > target) return i;
    }
    return last;
  }

  // the kept set is a run of the most probable tokens, at most `limit` long (zeros never count)
  int64_t limit = npos;
  if (rule.use_k && k > 0 && k < limit) limit = k;
  const bool by_mass = rule.use_p && p < 1.0;
  if (!by_mass && limit == npos) {  // nothing filtered: draw over the whole row in token order
    const double target = u * total;
    double cum = 0;
    int64_t last = kNoToken;
    for (int64_t i = 0; i < V; ++i) {
      const double w = weight(row, i);
      if (w <= 0) continue;
      cum += w;
      last = i;
      if (cum > target) return i;
    }
    return last;
  }

  idx.resize(size_t(V));
  std::iota(idx.begin(), idx.end(), int64_t(0));
  // the candidates: the `limit` most probable tokens, as a set (no sorting)
  if (limit < V)
    std::nth_element(idx.begin(), idx.begin() + limit, idx.end(),
                     [row](int64_t a, int64_t b) { return before(row, a, b); });
  const int64_t cut = by_mass ? mass_cut(row, idx.data(), limit, std::max(p, 0.0) * total) : limit;
  double mass = 0;
  for (int64_t j = 0; j < cut; ++j) mass += weight(row, idx[size_t(j)]);
  const double target = u * mass;
  double cum = 0;
  for (int64_t j = 0; j < cut; ++j) {
    cum += weight(row, idx[size_t(j)]);
    if (cum > target) return idx[size_t(j)];
  }
  return idx[size_t(cut - 1)];
}

std::pair<Tensor, Tensor> run(const char* op, const Tensor& probs, const Rule& rule, const Threshold* k_t,
                              const Threshold* p_t, const Threshold* min_p_t) {
  check_defined(probs, op);
  if (probs->device != DEV_CPU) throw ValueError(std::string(op) + ": probs must be on the CPU");
  if (probs->dim() != 1 && probs->dim() != 2)
    throw ValueError(std::string(op) + ": probs must be [batch_size, vocab_size], got shape " +
                     shape_str(probs->shape));
  if (!is_floating(probs->dtype))
    throw TypeError(std::string(op) + ": probs must be kfloat32, kfloat64 or kbfloat16, got " +
                    dtype_name(probs->dtype));
  const int64_t B = probs->dim() == 2 ? probs->shape[0] : 1;
  const int64_t V = probs->shape.back();
  RowValues ks = k_t ? read_threshold(*k_t, B, op, "top_k") : RowValues{};
  RowValues ps = p_t ? read_threshold(*p_t, B, op, "top_p") : RowValues{};
  RowValues ms = min_p_t ? read_threshold(*min_p_t, B, op, "min_p") : RowValues{};

  Tensor src = contiguous(probs);
  Tensor tokens = empty({B}, DType::Int64, DEV_CPU);
  Tensor valid = empty({B}, DType::Bool, DEV_CPU);
  int64_t* tp = tokens->ptr<int64_t>();
  bool* vp = valid->ptr<bool>();
  const uint64_t first = reserve_draws(uint64_t(B));
  const uint64_t seed = get_random_seed();
  dispatch_types<kFloats | kBF16>(src->dtype, op, [&](auto tag) {
    using T = decltype(tag);
    const T* base = src->ptr<T>();
    const int64_t grain = grain_for(V);
    parallel_for(B, grain, [&](int64_t b, int64_t e) {
      std::vector<int64_t> idx;
      for (int64_t r = b; r < e; ++r) {
        const double u = draw_unit(seed, first + uint64_t(r));
        const int64_t k = k_t ? as_count(ks[r], V) : 0;
        const int64_t t = sample_row(base + r * V, V, rule, k, p_t ? ps[r] : 1.0, min_p_t ? ms[r] : 0.0, u, idx);
        tp[r] = t;
        vp[r] = t != kNoToken;
      }
    });
  });
  return {tokens, valid};
}

}  // namespace

std::pair<Tensor, Tensor> top_k_top_p(const Tensor& probs, const Threshold& k, const Threshold& p, bool) {
  Rule rule;
  rule.use_k = rule.use_p = true;
  return run("top_k_top_p_sampling_from_probs", probs, rule, &k, &p, nullptr);
}

std::pair<Tensor, Tensor> top_k(const Tensor& probs, const Threshold& k, bool) {
  Rule rule;
  rule.use_k = true;
  return run("top_k_sampling_from_probs", probs, rule, &k, nullptr, nullptr);
}

std::pair<Tensor, Tensor> top_p(const Tensor& probs, const Threshold& p, bool) {
  Rule rule;
  rule.use_p = true;
  return run("top_p_sampling_from_probs", probs, rule, nullptr, &p, nullptr);
}

std::pair<Tensor, Tensor> min_p(const Tensor& probs, const Threshold& m, bool) {
  Rule rule;
  rule.use_min_p = true;
  return run("min_p_sampling_from_probs", probs, rule, nullptr, nullptr, &m);
}

}  // namespace sampling
}  // namespace tavlo
