// In-place writes under autograd.
//
// Every in-place entry point of the core (the in-place math ops, copies, fills, random fills, index
// and mask writes) goes through these helpers:
//
//   if (!begin_inplace(t, {operands...}, "op_")) { raw kernel on t (it bumps t's version); return; }
//   Tensor self = inplace_self(t, needs_old_values);   // t's current history
//   Tensor r = op(self, operands...);                  // out of place, recorded
//   commit_inplace(t, r);                              // r's values into t, r's history onto t
//
// begin_inplace refuses what cannot be written at all (memory where several elements alias one
// location) or not while recording (a leaf that requires gradients, or a view of one), and says
// whether the write must be recorded: recording is on and t, its base or an operand requires
// gradients. commit_inplace writes, bumps the version and rebases the history: t's grad_fn becomes
// r's. When t is a view, the base gets a node that routes the gradient of the written region to r
// and the rest to the base's old history, and t becomes a view of the base's new history; other
// views of the base pick the new history up the next time they are used (refresh_view_history).
// Views that reinterpret memory (a different element type, a pending conjugation) of a tensor
// with history cannot be rebased yet and are refused with a RuntimeError.
#pragma once
#include <initializer_list>
#include "autograd/node.h"

namespace tavlo {

bool begin_inplace(const Tensor& t, std::initializer_list<Tensor> operands, const char* op);
// t's values with t's history: an alias of t's memory, or (copy_values) a copy of the values as they
// are before the write, for formulas that read them.
Tensor inplace_self(const Tensor& t, bool copy_values);
void commit_inplace(const Tensor& t, const Tensor& result, const char* op);
// Records r = (new values of t) as depending on nothing: self's history gets a zero gradient.
void record_overwrite(const Tensor& self, const Tensor& r, const char* op);

// An in-place write whose new values depend neither on the old ones nor on a differentiable
// operand (fills, random fills): the old history gets a zero gradient. Into a leaf that requires
// gradients (not a view) it is a plain write even while recording: that is how parameters are
// initialised, and a leaf has no history to rebase (graphs that saved it still see the version move).
bool overwrite_is_plain(const Tensor& t, const char* op);
template <class Write>
void inplace_overwrite(const Tensor& t, const char* op, Write&& write) {
  if (overwrite_is_plain(t, op) || !begin_inplace(t, {}, op)) {
    write(t);
    return;
  }
  Tensor self = inplace_self(t, false);
  Tensor r = empty(t->shape, t->dtype, t->device);
  write(r);
  record_overwrite(self, r, op);
  commit_inplace(t, r, op);
}

// The user-facing in-place forms of the core's raw kernels, checked and recorded as above.
void copy_inplace(const Tensor& dst, const Tensor& src);
void fill_inplace(const Tensor& t, const Scalar& v);

}  // namespace tavlo
