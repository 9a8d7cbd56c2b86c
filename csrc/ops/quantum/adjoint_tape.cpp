// The adjoint layer's record of a run's gates in the sweep's form (adjoint_tape.h).
#include "ops/quantum/adjoint_tape.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include "core/error.h"

namespace tavlo {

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
  ops_.push_back(std::move(op));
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
  ops_.push_back(std::move(o));
}

const std::vector<AdjointOp>& with_matrices(const std::vector<AdjointOp>& ops, std::vector<AdjointOp>& built) {
  if (std::none_of(ops.begin(), ops.end(), [](const AdjointOp& op) { return op.rotation != 0; })) return ops;
  built = ops;
  for (AdjointOp& op : built) {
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
