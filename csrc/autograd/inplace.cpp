#include "autograd/inplace.h"
#include "core/retired_views.h"
#include "ops/ops.h"

namespace tavlo {

namespace {

// Where a view lies in its base, when the base's gradient can be cut along it: same element type and
// conjugation, and a base laid out contiguously, so that the view's geometry, moved by the base's
// offset, addresses the base's (contiguous) gradient too.
struct Region {
  Shape shape, strides;
  int64_t offset = 0;  // relative to the base's first element
};

bool view_region(const TensorImpl& v, const TensorImpl& b, Region& r) {
  if (v.dtype != b.dtype || v.conj != b.conj || v.device != b.device || !b.is_contiguous()) return false;
  int64_t lo = v.offset - b.offset, hi = lo;
  for (size_t d = 0; d < v.shape.size(); ++d) {
    if (v.shape[d] == 0) return lo >= 0;  // an empty view: nothing to route
    const int64_t span = (v.shape[d] - 1) * v.strides[d];
    if (span < 0) lo += span;
    else hi += span;
  }
  if (lo < 0 || hi >= b.numel()) return false;
  r.shape = v.shape;
  r.strides = v.strides;
  r.offset = v.offset - b.offset;
  return true;
}

// "add_" -> "add": nodes are named after the operation
std::string node_name(const char* op) {
  std::string s(op);
  if (!s.empty() && s.back() == '_') s.pop_back();
  return s;
}

Tensor region_of(const Tensor& g, const Region& r) { return make_view(g, r.shape, r.strides, g->offset + r.offset); }

// A write into an output of a user-defined function that shares an input's memory (op given), or
// the use of such an output after a write into that memory (op null).
std::runtime_error function_output_written(const char* op) {
  const std::string what =
      op ? std::string(op) +
               ": this tensor is an output of a user-defined function that is one of its inputs or a view of one "
               "(or a view of such an output); it cannot be written in place while gradients are recorded"
         : std::string(
               "an output of a user-defined function that is one of its inputs or a view of one (or a view of "
               "such an output) is used after that memory was written in place");
  return std::runtime_error(what +
                            ": its gradient would bypass the function's backward. Return a clone() of the input "
                            "from forward, or clone() the output before the write.");
}

std::runtime_error unsupported_view(const char* op) {
  return std::runtime_error(std::string(op) +
                            ": this view reinterprets its base's memory (another element type, a pending "
                            "conjugation or a strided base), so an in-place write into it cannot be recorded "
                            "while the base takes part in a recorded computation; write into the base itself or "
                            "into a clone()");
}

// An alias of t that carries t's history as it is now.
Tensor with_history(const Tensor& t) {
  Tensor a = alias(t);
  a->requires_grad = t->requires_grad;
  a->grad_fn = t->grad_fn;
  a->output_nr = t->output_nr;
  return a;
}

// Gives view v the history "region r of its base's current history".
void record_view_of_base(const Tensor& v, const Tensor& b, const Region& r) {
  Shape base_shape = b->shape;
  record(std::make_shared<FnBackward>("as_strided_backward",
                                      [r, base_shape](std::vector<Tensor>& g) -> std::vector<Tensor> {
                                        Tensor z = zeros(base_shape, g[0]->dtype, g[0]->device);
                                        copy_(region_of(z, r), g[0]);
                                        return {z};
                                      }),
         {b}, {v});
  if (v->view) v->view->gen = b->history_gen;
}

}  // namespace

// A tensor that was given other memory (reshape_ of a strided view, data replacement), or whose base
// was, is no longer a view of that base.
static void drop_stale_base(const Tensor& t) {
  if (t->view && t->view->base->storage != t->storage) t->view.reset();
}

void refresh_view_history(const Tensor& t) {
  // threads that use the view at once refresh it one at a time: the later ones find it fresh (or
  // refused again) under the lock. (The base is no view: the refresh takes no second lock of this set.)
  std::lock_guard<std::mutex> lock(view_history_lock(t.get()));
  if (!t->view || t->view->gen == t->view->base->history_gen) return;
  if (t->view->base->storage != t->storage) {  // as drop_stale_base, the record kept for other threads' reads
    retire_view_record(std::move(t->view));
    return;
  }
  const Tensor b = t->view->base;
  if (!b->requires_grad) {
    t->view->gen = b->history_gen;
    return;
  }
  // a refused view stays stale (its old history is the wrong one), so that every later use is refused too
  if (t->view->function_output) throw function_output_written(nullptr);
  Region r;
  if (!view_region(*t, *b, r))
    throw std::runtime_error(
        "a view whose base was written in place (after the view was taken) cannot be used in a recorded "
        "computation when it reinterprets the base's memory (another element type or a pending conjugation); "
        "take the view again after the write");
  record_view_of_base(t, b, r);
}

bool begin_inplace(const Tensor& t, std::initializer_list<Tensor> operands, const char* op) {
  check_defined(t, op);
  check_no_internal_overlap(t, op);
  if (!GradMode::enabled()) return false;
  drop_stale_base(t);
  refresh_if_stale(t);
  if (t->requires_grad && t->is_leaf())
    throw std::runtime_error(std::string(op) +
                             ": a leaf tensor that requires grad cannot be written in place while gradients are "
                             "recorded; write under no_grad()");
  bool rec = t->requires_grad;
  for (auto& o : operands) {
    if (!o) continue;
    refresh_if_stale(o);
    rec = rec || o->requires_grad;
  }
  const Tensor b = t->view ? t->view->base : Tensor();
  if (b) {
    if (t->view->function_output) throw function_output_written(op);
    if (b->requires_grad && b->is_leaf())
      throw std::runtime_error(std::string(op) +
                               ": a view of a leaf tensor that requires grad cannot be written in place while "
                               "gradients are recorded; write under no_grad()");
    rec = rec || b->requires_grad;
    Region r;
    if (rec && is_float_or_complex(t->dtype) && !view_region(*t, *b, r)) throw unsupported_view(op);
    // a view taken under no_grad of a tensor with history has none of its own, yet the values the
    // write reads are the base's: they come with the base's history, as any view of it has them
    if (rec && b->requires_grad && !t->requires_grad && is_float_or_complex(t->dtype)) record_view_of_base(t, b, r);
  }
  // an integer or boolean tensor carries no gradient: the write is a plain one
  return rec && is_float_or_complex(t->dtype);
}

bool overwrite_is_plain(const Tensor& t, const char* op) {
  check_defined(t, op);
  if (!(t->requires_grad && t->is_leaf() && !t->view)) return false;
  check_no_internal_overlap(t, op);
  return true;
}

Tensor inplace_self(const Tensor& t, bool copy_values) {
  if (!copy_values) return with_history(t);
  Tensor c;
  {
    GradModeGuard off(false);
    c = clone(t);
  }
  c->requires_grad = t->requires_grad;
  c->grad_fn = t->grad_fn;
  c->output_nr = t->output_nr;
  return c;
}

void commit_inplace(const Tensor& t, const Tensor& result, const char* op) {
  {
    GradModeGuard off(false);
    copy_(t, result);  // bumps t's version
  }
  const Tensor b = t->view ? t->view->base : Tensor();
  if (!b) {
    if (!result->requires_grad) return;
    t->requires_grad = true;
    t->grad_fn = result->grad_fn;
    t->output_nr = result->output_nr;
    ++t->history_gen;
    return;
  }
  Region r;
  if (!view_region(*t, *b, r)) throw unsupported_view(op);
  // The base's new history: the region's gradient goes to the written values, the rest to the
  // base's old history.
  Tensor old = with_history(b);
  auto node = std::make_shared<FnBackward>(node_name(op) + "_into_view_backward",
                                           [r](std::vector<Tensor>& g) -> std::vector<Tensor> {
                                             Tensor gc = contiguous(g[0]);
                                             Tensor g_res = clone(region_of(gc, r));
                                             Tensor g_old = clone(gc);
                                             fill_(region_of(g_old, r), Scalar::from_int(0));
                                             return {g_old, g_res};
                                           });
  record(node, {old, result}, {b});
  ++b->history_gen;
  record_view_of_base(t, b, r);
}

void copy_inplace(const Tensor& dst, const Tensor& src) {
  check_defined(src, "copy_");
  if (!begin_inplace(dst, {src}, "copy_")) {
    copy_(dst, src);
    return;
  }
  if (is_complex(src->dtype) && !is_complex(dst->dtype))
    throw TypeError("copy_: a complex tensor cannot be copied into a real one while gradients are recorded");
  Tensor self = inplace_self(dst, false);
  Tensor r = empty(dst->shape, dst->dtype, dst->device);
  {
    GradModeGuard off(false);
    copy_(r, src);
  }
  // the old values get no gradient; the source gets the incoming one (fitted to its shape and type)
  record_fn("copy", {self, src}, {r}, [](std::vector<Tensor>& g) { return std::vector<Tensor>{Tensor(), g[0]}; });
  commit_inplace(dst, r, "copy_");
}

void record_overwrite(const Tensor& self, const Tensor& r, const char* op) {
  record_fn(node_name(op).c_str(), {self}, {r}, [](std::vector<Tensor>&) { return std::vector<Tensor>{Tensor()}; });
}

void fill_inplace(const Tensor& t, const Scalar& v) {
  check_defined(t, "fill_");
  // a real tensor would keep the real part alone, without a word (masked_fill_ refuses it too)
  if (v.kind == Scalar::Complex && !is_complex(t->dtype) && v.z.imag() != 0.0)
    throw TypeError(std::string("fill_: a complex value cannot be stored in a tensor of type ") + dtype_name(t->dtype));
  inplace_overwrite(t, "fill_", [&](const Tensor& x) { fill_(x, v); });
}

}  // namespace tavlo
