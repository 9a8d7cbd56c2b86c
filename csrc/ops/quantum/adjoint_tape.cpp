// The adjoint layer's record of a run's gates in the sweep's form (adjoint_tape.h).
#include "ops/quantum/adjoint_tape.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include "core/dispatch.h"
#include "core/error.h"

namespace tavlo {

namespace {

// The emptied entry lists of tapes that went, for the next tapes: a few, none of more than
// kKeptEntries entries. Never destroyed, so that a tape that goes at the process's exit finds it.
// Taken only when free (a tape that finds it held, as in a child forked while another thread held
// it, allocates and frees as without it), so that it never waits.
constexpr size_t kKeptLists = 4;
constexpr size_t kKeptEntries = 1024;
struct KeptLists {
  std::mutex mutex;
  std::vector<std::vector<AdjointOp>> lists;
};
KeptLists& kept_lists() {
  static KeptLists* const kept = new KeptLists;
  return *kept;
}

}  // namespace

AdjointTape::~AdjointTape() {
  if (ops_.capacity() == 0 || ops_.capacity() > kKeptEntries) return;
  ops_.clear();
  KeptLists& kept = kept_lists();
  std::unique_lock<std::mutex> lock(kept.mutex, std::try_to_lock);
  if (lock.owns_lock() && kept.lists.size() < kKeptLists) kept.lists.push_back(std::move(ops_));
}

void AdjointTape::append(AdjointOp&& op) {
  if (ops_.capacity() == 0) {
    KeptLists& kept = kept_lists();
    std::unique_lock<std::mutex> lock(kept.mutex, std::try_to_lock);
    if (lock.owns_lock() && !kept.lists.empty()) {
      ops_ = std::move(kept.lists.back());
      kept.lists.pop_back();
    }
  }
  ops_.push_back(std::move(op));
}

Tensor AdjointTape::rotation(const Tensor& angles, char kind, int64_t wire, bool dagger, int64_t column) {
  const char* name = "AdjointTape.rotation";
  check_defined(angles, name);
  if (angles->shape.size() != 2 || angles->shape[1] != 1)
    throw ValueError(std::string(name) + ": the angles must be [rows, 1]");
  if (wire < 0) throw ValueError(std::string(name) + ": negative wire " + std::to_string(wire));
  if (column < -1) throw ValueError(std::string(name) + ": column must be -1 or a column index");
  check_sweep_angles(angles->dtype, kind, angles->shape[0], name);
  if (angles->device != DEV_CPU) throw ValueError(std::string(name) + ": the angles must be on the CPU");
  // the copy handed back (a contiguous tensor copied by one memcpy: the copy loop's set-up costs
  // more than such a copy)
  Tensor copy = empty(angles->shape, angles->dtype);
  if (angles->is_contiguous() && !angles->conj)
    std::memcpy(copy->raw_ptr(), angles->raw_ptr(), size_t(angles->numel()) * itemsize(angles->dtype));
  else copy_(copy, angles);
  // the entry keeps the values themselves, not the copy, which its holder may write: the sweep and
  // the replay build the 2x2 blocks from them when they read the entry
  AdjointOp op;
  op.rotation = kind;
  op.rotation_dagger = dagger;
  op.angle_dtype = copy->dtype;
  const int64_t n = copy->numel();
  op.angles.resize(size_t(n));
  if (copy->dtype == DType::Float32) std::copy_n(copy->ptr<float>(), n, op.angles.begin());
  else std::copy_n(copy->ptr<double>(), n, op.angles.begin());
  op.wires = {wire};
  if (column >= 0) {
    op.columns.push_back(column);
    ++columns_;
  }
  append(std::move(op));
  return copy;
}

namespace {

// The angles of a tape entry, [rows, per] of a real precision on the CPU: the copy handed back and the
// values the entry keeps.
Tensor entry_angles(const Tensor& angles, int64_t per, int64_t column, const char* name, AdjointOp& op) {
  check_defined(angles, name);
  if (angles->shape.size() != 2 || angles->shape[1] != per || angles->shape[0] < 1)
    throw ValueError(std::string(name) + ": the angles must be [rows, " + std::to_string(per) + "]");
  if (angles->dtype != DType::Float32 && angles->dtype != DType::Float64)
    throw TypeError(std::string(name) + ": the angles must be float32 or float64, got " + dtype_name(angles->dtype));
  if (angles->device != DEV_CPU) throw ValueError(std::string(name) + ": the angles must be on the CPU");
  if (column < -1) throw ValueError(std::string(name) + ": column must be -1 or a column index");
  Tensor copy = empty(angles->shape, angles->dtype);
  if (angles->is_contiguous() && !angles->conj)
    std::memcpy(copy->raw_ptr(), angles->raw_ptr(), size_t(angles->numel()) * itemsize(angles->dtype));
  else copy_(copy, angles);
  op.angle_dtype = copy->dtype;
  const int64_t n = copy->numel();
  op.angles.resize(size_t(n));
  if (copy->dtype == DType::Float32) std::copy_n(copy->ptr<float>(), n, op.angles.begin());
  else std::copy_n(copy->ptr<double>(), n, op.angles.begin());
  return copy;
}

void check_entry_wires(const std::vector<int64_t>& wires, const char* name) {
  if (wires.empty()) throw ValueError(std::string(name) + ": no wire given");
  for (size_t i = 0; i < wires.size(); ++i) {
    if (wires[i] < 0) throw ValueError(std::string(name) + ": negative wire " + std::to_string(wires[i]));
    for (size_t j = 0; j < i; ++j)
      if (wires[j] == wires[i])
        throw ValueError(std::string(name) + ": wire " + std::to_string(wires[i]) + " repeated");
  }
}

}  // namespace

Tensor AdjointTape::generator(const Tensor& angles, std::vector<int64_t> wires, int64_t flip, int64_t sign,
                              int64_t fixed, int64_t head, c128 phase, bool dagger, int64_t column, double rate) {
  const char* name = "AdjointTape.generator";
  check_entry_wires(wires, name);
  if (wires.size() > 30) throw ValueError(std::string(name) + ": too many wires");
  const int64_t all = (int64_t(1) << wires.size()) - 1;
  if ((flip | sign | fixed | head) & ~all)
    throw ValueError(std::string(name) + ": a mask has bits beyond the gate's " + std::to_string(wires.size()) +
                     " wire(s)");
  // a head's partner is no head: the flip changes a fixed bit
  if ((head & ~fixed) || (flip && !(flip & fixed)))
    throw ValueError(std::string(name) + ": the head must lie within the fixed bits, and the flip change one of them");
  if (std::abs(std::abs(phase) - 1.0) > 1e-12) throw ValueError(std::string(name) + ": the phase must have modulus 1");
  AdjointOp op;
  Tensor copy = entry_angles(angles, 1, column, name, op);
  op.form = 'g';
  op.rotation_dagger = dagger;
  op.gen_flip = flip, op.gen_sign = sign, op.gen_fixed = fixed, op.gen_head = head, op.gen_phase = phase;
  op.gen_rate = rate;
  op.wires = std::move(wires);
  if (column >= 0) {
    op.columns.push_back(column);
    ++columns_;
  }
  append(std::move(op));
  return copy;
}

Tensor AdjointTape::pauli(const Tensor& angles, const std::string& word, std::vector<int64_t> wires, bool dagger,
                          int64_t column) {
  const char* name = "AdjointTape.pauli";
  if (word.size() != wires.size() || wires.empty())
    throw ValueError(std::string(name) + ": the word \"" + word + "\" does not pair with " +
                     std::to_string(wires.size()) + " wire(s)");
  const int64_t k = int64_t(wires.size());
  int64_t flip = 0, sign = 0;
  int ny = 0;
  for (int64_t q = 0; q < k; ++q) {
    const int64_t bit = int64_t(1) << (k - 1 - q);
    switch (word[size_t(q)]) {
      case 'X': flip |= bit; break;
      case 'Y': flip |= bit, sign |= bit, ++ny; break;
      case 'Z': sign |= bit; break;
      case 'I': break;
      default: throw ValueError(std::string(name) + ": unknown Pauli letter '" + std::string(1, word[size_t(q)]) + "'");
    }
  }
  // Y|b> = i (-1)^b |1 - b>: the phase i^ny, the sign of the head's bits; each pair once, by the top
  // bit of the flip (clear in the head)
  static const c128 powers[4] = {c128(1, 0), c128(0, 1), c128(-1, 0), c128(0, -1)};
  const int64_t top = flip ? int64_t(1) << (63 - __builtin_clzll(uint64_t(flip))) : 0;
  return generator(angles, std::move(wires), flip, sign, top, 0, powers[ny % 4], dagger, column);
}

Tensor AdjointTape::pair(const Tensor& angles, std::vector<int64_t> wires, int64_t a, int64_t b, c128 g_ba, bool dagger,
                         int64_t column) {
  const char* name = "AdjointTape.pair";
  check_entry_wires(wires, name);
  const int64_t top = wires.size() < 31 ? int64_t(1) << wires.size() : 0;
  if (a < 0 || b < 0 || a >= top || b >= top || a == b)
    throw ValueError(std::string(name) + ": the basis states " + std::to_string(a) + " and " + std::to_string(b) +
                     " are not two states of " + std::to_string(wires.size()) + " wire(s)");
  return generator(angles, std::move(wires), a ^ b, 0, top - 1, a, g_ba, dagger, column);
}

Tensor AdjointTape::controlled_rotation(const Tensor& angles, char kind, int64_t control, int64_t target, bool dagger,
                                        int64_t column) {
  const char* name = "AdjointTape.controlled_rotation";
  // local bits: the control 2, the target 1; the heads have the control set (and the target clear
  // when the target flips)
  switch (kind) {
    case 'x': return generator(angles, {control, target}, 1, 0, 3, 2, c128(1, 0), dagger, column);
    case 'y': return generator(angles, {control, target}, 1, 0, 3, 2, c128(0, 1), dagger, column);
    case 'z': return generator(angles, {control, target}, 0, 1, 2, 2, c128(1, 0), dagger, column);
    // G = -|11><11| turned by twice the angle: e^(i t) on |11>, the identity elsewhere
    case 'p': return generator(angles, {control, target}, 0, 0, 3, 3, c128(-1, 0), dagger, column, 2.0);
    default: throw ValueError(std::string(name) + ": unknown rotation kind '" + std::string(1, kind) + "'");
  }
}

Tensor AdjointTape::angle_gate(const Tensor& angles, char kind, int64_t target, bool dagger, int64_t first_column) {
  const char* name = "AdjointTape.angle_gate";
  if (kind != '2' && kind != '3')
    throw ValueError(std::string(name) + ": unknown gate kind '" + std::string(1, kind) + "'");
  if (target < 0) throw ValueError(std::string(name) + ": negative wire " + std::to_string(target));
  AdjointOp op;
  op.form = 'u';
  op.angle_kind = kind;
  const int64_t per = op.angles_per_row();
  Tensor copy = entry_angles(angles, per, first_column, name, op);
  op.rotation_dagger = dagger;
  op.wires = {target};
  if (first_column >= 0) {
    for (int64_t j = 0; j < per; ++j) op.columns.push_back(first_column + j);
    columns_ += per;
  }
  append(std::move(op));
  return copy;
}

void AdjointTape::fixed(const Tensor& op, bool diag, std::vector<int64_t> wires, std::vector<int64_t> controls,
                        bool dagger) {
  check_defined(op, "AdjointTape.fixed");
  AdjointOp o;
  o.matrix = op;
  o.diag = diag;
  o.wires = std::move(wires);
  o.controls = std::move(controls);
  o.dagger = dagger;
  append(std::move(o));
}

void angle_entry_blocks(const AdjointOp& op, std::vector<c128>& out) {
  const int64_t per = op.angles_per_row(), rows = int64_t(op.angles.size()) / per, stride = 4 * (1 + per);
  out.assign(size_t(rows * stride), c128(0));
  const c128 i1(0, 1);
  for (int64_t r = 0; r < rows; ++r) {
    const double* v = op.angles.data() + r * per;
    // U3(t, p, l) = [[c, -e^il s], [e^ip s, e^i(p+l) c]] (c, s of t/2); U2(p, l) = U3(pi/2, p, l)
    const double t = per == 2 ? 1.5707963267948966 : v[0], p = v[per - 2], l = v[per - 1];
    const double c = std::cos(t / 2), sn = std::sin(t / 2);
    const c128 el = std::polar(1.0, l), ep = std::polar(1.0, p), epl = ep * el;  // keeps the bits of both angles
    c128* u = out.data() + r * stride;
    u[0] = c, u[1] = -el * sn, u[2] = ep * sn, u[3] = epl * c;
    c128* d = u + 4;
    if (per == 3) {
      d[0] = -sn / 2, d[1] = -el * c / 2.0, d[2] = ep * c / 2.0, d[3] = -epl * sn / 2.0;
      d += 4;
    }
    d[0] = 0, d[1] = 0, d[2] = i1 * u[2], d[3] = i1 * u[3];  // by p
    d += 4;
    d[0] = 0, d[1] = i1 * u[1], d[2] = 0, d[3] = i1 * u[3];  // by l
    if (op.rotation_dagger) {
      // the adjoint applied: every block conjugate-transposed
      for (int64_t b = 0; b <= per; ++b) {
        c128* m = u + 4 * b;
        const c128 m1 = m[1];
        m[0] = std::conj(m[0]), m[3] = std::conj(m[3]), m[1] = std::conj(m[2]), m[2] = std::conj(m1);
      }
    }
  }
}

namespace {

// The matrices of an entry kept in a form of its own, as the gate kernels take them: the op as applied
// ([dim, dim], or [rows, dim, dim] for angles per row) and its derivative by each column's angle.
void form_matrices(AdjointOp& op) {
  const DType dt = op.angle_dtype == DType::Float32 ? DType::Complex64 : DType::Complex128;
  const int64_t per = op.angles_per_row(), rows = int64_t(op.angles.size()) / per;
  const bool trained = !op.columns.empty();
  const int64_t k = int64_t(op.wires.size()), dim = op.form == 'u' ? 2 : int64_t(1) << k;
  auto shaped = [&]() { return rows > 1 ? empty({rows, dim, dim}, dt) : empty({dim, dim}, dt); };
  Tensor u = shaped();
  std::vector<Tensor> d;
  for (int64_t j = 0; trained && j < per; ++j) d.push_back(shaped());
  dispatch_types<kComplex>(dt, "with_matrices", [&](auto tag) {
    using T = decltype(tag);
    T* up = u->ptr<T>();
    if (op.form == 'u') {
      std::vector<c128> blocks;
      angle_entry_blocks(op, blocks);
      for (int64_t r = 0; r < rows; ++r)
        for (int e = 0; e < 4; ++e) {
          up[r * 4 + e] = T(blocks[size_t(r * 4 * (1 + per) + e)]);
          for (int64_t j = 0; j < int64_t(d.size()); ++j)
            d[size_t(j)]->ptr<T>()[r * 4 + e] = T(blocks[size_t(r * 4 * (1 + per) + 4 * (j + 1) + e)]);
        }
      return;
    }
    // G dense, then U = I + (c - 1) G^2 - i s G (G^2 the projector on the paired states) and
    // dU/dt = sign (-i/2) G U
    std::vector<c128> g(size_t(dim * dim), c128(0));
    for (int64_t h = 0; h < dim; ++h) {
      if ((h & op.gen_fixed) != op.gen_head) continue;
      const c128 e = op.gen_phase * (__builtin_parityll(uint64_t(h & op.gen_sign)) ? -1.0 : 1.0);
      const int64_t p = h ^ op.gen_flip;
      g[size_t(p * dim + h)] = e;
      if (p != h) g[size_t(h * dim + p)] = std::conj(e);
    }
    const double sign = op.rotation_dagger ? -1.0 : 1.0;
    std::vector<c128> m(size_t(dim * dim));
    for (int64_t r = 0; r < rows; ++r) {
      const double t = op.gen_rate * op.angles[size_t(r)];
      const double c = std::cos(t / 2), sn = sign * std::sin(t / 2);
      for (int64_t i = 0; i < dim; ++i)
        for (int64_t j = 0; j < dim; ++j) {
          c128 g2 = 0;
          for (int64_t x = 0; x < dim; ++x) g2 += g[size_t(i * dim + x)] * g[size_t(x * dim + j)];
          m[size_t(i * dim + j)] = (i == j ? 1.0 : 0.0) + (c - 1) * g2 - c128(0, sn) * g[size_t(i * dim + j)];
        }
      for (int64_t e = 0; e < dim * dim; ++e) up[r * dim * dim + e] = T(m[size_t(e)]);
      if (d.empty()) continue;
      T* dp = d[0]->ptr<T>() + r * dim * dim;
      for (int64_t i = 0; i < dim; ++i)
        for (int64_t j = 0; j < dim; ++j) {
          c128 gu = 0;
          for (int64_t x = 0; x < dim; ++x) gu += g[size_t(i * dim + x)] * m[size_t(x * dim + j)];
          dp[i * dim + j] = T(c128(0, -0.5 * sign * op.gen_rate) * gu);
        }
    }
  });
  op.matrix = std::move(u);
  op.derivs = std::move(d);
  op.form = 0;
  op.rotation_dagger = false;
  op.angles.clear();
}

}  // namespace

const std::vector<AdjointOp>& with_matrices(const std::vector<AdjointOp>& ops, std::vector<AdjointOp>& built) {
  if (std::none_of(ops.begin(), ops.end(), [](const AdjointOp& op) { return op.rotation != 0 || op.form != 0; }))
    return ops;
  built = ops;
  for (AdjointOp& op : built) {
    if (op.form) {
      form_matrices(op);
      continue;
    }
    if (!op.rotation) continue;
    auto [u, d] = rotation_sweep_tensors(op.angles, op.angle_dtype, op.rotation, op.rotation_dagger);
    op.matrix = std::move(u);
    if (!op.columns.empty()) op.derivs.push_back(std::move(d));
    op.rotation = 0;
    op.rotation_dagger = false;
    op.angles.clear();
  }
  return built;
}

bool column_grads_fit(const std::vector<ColumnGrad>& entries, int64_t cols) {
  for (const ColumnGrad& e : entries) {
    if (e.uses.empty() || (e.dtype != DType::Float32 && e.dtype != DType::Float64)) return false;
    for (const auto& [last, width] : e.uses)
      if (width < 1 || width != e.uses[0].second || last >= cols || last - width + 1 < 0) return false;
  }
  return true;
}

std::optional<std::vector<Tensor>> adjoint_column_grads(const Tensor& per_sample,
                                                        const std::vector<ColumnGrad>& entries) {
  const char* name = "adjoint_column_grads";
  check_defined(per_sample, name);
  const size_t dim = per_sample->shape.size();
  if ((dim != 2 && dim != 3) || (dim == 3 && per_sample->shape[1] != 1) ||
      (per_sample->dtype != DType::Float32 && per_sample->dtype != DType::Float64))
    return std::nullopt;
  const int64_t rows = per_sample->shape[0], cols = per_sample->shape.back();
  if (!column_grads_fit(entries, cols)) return std::nullopt;
  const Tensor p = contiguous(cast(per_sample, DType::Float64));
  const double* v = p->ptr<double>();
  std::vector<Tensor> out;
  out.reserve(entries.size());
  std::vector<double> col;
  for (const ColumnGrad& e : entries) {
    const int64_t width = e.uses[0].second, out_rows = e.summed ? 1 : rows;
    col.assign(size_t(out_rows * width), 0.0);
    for (int64_t j = 0; j < width; ++j) {
      for (int64_t b = 0; b < rows; ++b) {
        // the uses' columns added in registration order (one use: the column itself)
        double x = v[b * cols + e.uses[0].first - width + 1 + j];
        if (e.uses.size() > 1) {
          x = 0.0 + x;
          for (size_t u = 1; u < e.uses.size(); ++u) x += v[b * cols + e.uses[u].first - width + 1 + j];
        }
        if (e.summed) col[size_t(j)] = b == 0 ? x : col[size_t(j)] + x;
        else col[size_t(b * width + j)] = x;
      }
    }
    int64_t numel = 1;
    for (int64_t s : e.shape) numel *= s;
    Shape shape = numel == out_rows * width ? e.shape : Shape{out_rows, width};
    Tensor g = empty(std::move(shape), e.dtype);
    if (e.dtype == DType::Float64) {
      std::copy(col.begin(), col.end(), g->ptr<double>());
    } else {
      float* f = g->ptr<float>();
      for (size_t i = 0; i < col.size(); ++i) f[i] = float(col[i]);
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace tavlo
