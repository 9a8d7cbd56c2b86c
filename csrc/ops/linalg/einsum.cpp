// Einstein summation ('...' and size-1 broadcasting included), contracted pairwise: each pair becomes one batched GEMM after summing out
// indices needed nowhere else, taking repeated-index diagonals and permuting the operands.
// Built from recorded ops (sum, diagonal, permute, reshape, matmul), so gradients come with them.
#include <algorithm>
#include <map>
#include "ops/linalg/linalg_ops.h"
#include "ops/ops.h"
#include "ops/shape/shape.h"

namespace tavlo {

namespace {

// Evaluates an einsum equation by parsing it into one index string per operand and shrinking a
// list of Terms until one is left. Parsing rewrites '...' into digit labels and fixes one size per
// index; each operand then loses its repeated and broadcast dims before any contraction. The loop
// in einsum replaces two Terms by their contraction, keeping just the indices that the output or
// another Term still uses. Throughout, idx[d] names dim d of t, so each step that changes the
// tensor must change the string with it.
struct Term {
  Tensor t;
  std::string idx;  // one letter per dim
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Take diagonals of indices repeated within one operand.
void take_diagonals(Term& x) {
  // Each pass merges one pair and shortens idx by one, so the loop ends; "iii" goes to "ii" and
  // then to "i".
  for (;;) {
    bool found = false;
    for (size_t p = 0; p < x.idx.size() && !found; ++p)
      for (size_t q = p + 1; q < x.idx.size(); ++q)
        if (x.idx[p] == x.idx[q]) {
          char c = x.idx[p];
          // diagonal puts the merged dim last, so its letter is appended: "iji" takes dims 0 and 2
          // and becomes "ji". Erasing q before p matters, since q > p and erasing p first would
          // shift q.
          x.t = diagonal(x.t, 0, int64_t(p), int64_t(q));
          x.idx.erase(q, 1);
          x.idx.erase(p, 1);
          x.idx.push_back(c);
          found = true;
          break;
        }
    if (!found) return;
  }
}

// Drop the size-1 dims of x whose index is larger elsewhere: x is constant along them.
void drop_broadcast_dims(Term& x, const std::map<char, int64_t>& size) {
  Shape shape;
  std::string idx;
  for (size_t d = 0; d < x.idx.size(); ++d) {
    // With shapes [1, 4] and [3, 4] for "ij,ij", i has size 3, so the first operand becomes "j" of
    // shape [4]. An index whose size is 1 everywhere is kept.
    if (x.t->shape[d] == 1 && size.at(x.idx[d]) != 1) continue;
    shape.push_back(x.t->shape[d]);
    idx.push_back(x.idx[d]);
  }
  if (idx.size() == x.idx.size()) return;
  x.t = reshape_view(x.t, shape);
  x.idx = idx;
}

// Sum out the indices of x not in `keep`.
void sum_out(Term& x, const std::string& keep) {
  std::vector<int64_t> dims;
  std::string rest;
  for (size_t d = 0; d < x.idx.size(); ++d) {
    if (keep.find(x.idx[d]) == std::string::npos) dims.push_back(int64_t(d));
    else rest.push_back(x.idx[d]);
  }
  if (dims.empty()) return;
  x.t = sum_dims(x.t, dims, false);
  x.idx = rest;
}

// Reorders the dims of x to follow `order`, which must hold exactly the letters of x.idx, each
// once. For idx "jbi" and order "bij" the permutation is {1, 2, 0}.
Term permuted(const Term& x, const std::string& order) {
  std::vector<int64_t> perm;
  for (char c : order) perm.push_back(int64_t(x.idx.find(c)));
  return {permute(x.t, perm), order};
}

// Multiplies two Terms as one batched matrix product. `needed` holds the indices still used by the
// output or the other Terms; whatever is in neither it nor the partner is summed first, which
// makes the product smaller. For "bij,bjk->bik" with sizes 2, 3, 4, 5, batch is b, a_only i,
// contracted j and b_only k, so [2, 3, 4] times [2, 4, 5] gives [2, 3, 5].
Term contract(Term a, Term b, const std::string& needed, const std::map<char, int64_t>& size) {
  sum_out(a, needed + b.idx);
  sum_out(b, needed + a.idx);
  std::string batch, contracted, a_only, b_only;
  for (char c : a.idx) {
    // An index in both operands is a batch dim if something still needs it, and is summed by the
    // product otherwise.
    if (b.idx.find(c) == std::string::npos) a_only.push_back(c);
    else if (needed.find(c) != std::string::npos) batch.push_back(c);
    else contracted.push_back(c);
  }
  for (char c : b.idx)
    if (a.idx.find(c) == std::string::npos) b_only.push_back(c);
  // An empty group has product 1, so "i,j->ij" becomes [1, M, 1] times [1, 1, N], an outer
  // product.
  auto prod = [&](const std::string& s) {
    int64_t n = 1;
    for (char c : s) n *= size.at(c);
    return n;
  };
  Term pa = permuted(a, batch + a_only + contracted), pb = permuted(b, batch + contracted + b_only);
  const int64_t B = prod(batch), M = prod(a_only), K = prod(contracted), N = prod(b_only);
  // The reshapes fit because drop_broadcast_dims has run: a dim left in a Term has the full size
  // recorded for its index.
  Tensor r = matmul(reshape_view(pa.t, {B, M, K}), reshape_view(pb.t, {B, K, N}));
  Shape out;
  std::string idx = batch + a_only + b_only;
  for (char c : idx) out.push_back(size.at(c));
  return {reshape_view(r, out), idx};
}

}  // namespace

Tensor einsum(const std::string& equation, const std::vector<Tensor>& operands, const std::vector<int64_t>& path) {
  std::string eq;
  for (char c : equation)
    if (c != ' ') eq.push_back(c);
  size_t arrow = eq.find("->");
  // Without an arrow, substr takes the whole string.
  std::string lhs = eq.substr(0, arrow);
  std::vector<std::string> terms(1);
  for (size_t i = 0; i < lhs.size(); ++i) {
    char c = lhs[i];
    if (c == ',') terms.emplace_back();
    else if (is_letter(c)) terms.back().push_back(c);
    else if (lhs.compare(i, 3, "...") == 0 && terms.back().find('.') == std::string::npos) {
      // A single '.' stands for the ellipsis until its labels are known, so "...ij" is held as
      // ".ij"; a second ellipsis in one operand is rejected.
      terms.back().push_back('.');
      i += 2;
    } else throw ValueError(std::string("einsum: invalid character '") + c + "' in the equation " + equation);
  }
  if (terms.size() != operands.size())
    throw ValueError("einsum: the equation has " + std::to_string(terms.size()) + " operands but " +
                     std::to_string(operands.size()) + " tensors were given");
  // '...' stands for the leading dims an operand has beyond its letters, aligned from the right;
  // those dims get internal labels (digits), which no equation letter can clash with
  int64_t n_ell = 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    check_defined(operands[i], "einsum");
    const int64_t letters = int64_t(terms[i].size()) - (terms[i].find('.') != std::string::npos ? 1 : 0);
    const bool has_ell = letters != int64_t(terms[i].size());
    if ((!has_ell && letters != operands[i]->dim()) || (has_ell && letters > operands[i]->dim()))
      throw ValueError("einsum: operand " + std::to_string(i) + " has " + std::to_string(operands[i]->dim()) +
                       " dimensions but the equation gives it " + std::to_string(letters) + " indices");
    if (has_ell) n_ell = std::max(n_ell, operands[i]->dim() - letters);
  }
  // Labels are single characters from '0' to '9'; an eleventh would no longer be a digit.
  if (n_ell > 10) throw ValueError("einsum: '...' may cover at most 10 dimensions");
  auto ell_labels = [](int64_t k, int64_t total) {
    std::string s;
    // The last k of the labels are taken, which aligns on the right: of 3 in total, an operand
    // covering 1 dim gets "2" and one covering 3 gets "012".
    for (int64_t j = total - k; j < total; ++j) s.push_back(char('0' + j));
    return s;
  };
  for (size_t i = 0; i < terms.size(); ++i) {
    size_t e = terms[i].find('.');
    if (e == std::string::npos) continue;
    const int64_t k = operands[i]->dim() - (int64_t(terms[i].size()) - 1);
    terms[i].replace(e, 1, ell_labels(k, n_ell));
  }
  // sizes; a size 1 broadcasts against any other size of the same index
  std::map<char, int64_t> size, count;
  for (size_t i = 0; i < terms.size(); ++i)
    for (size_t d = 0; d < terms[i].size(); ++d) {
      char c = terms[i][d];
      int64_t s = operands[i]->shape[d];
      // a diagonal needs equal sizes: an index repeated within one operand does not broadcast
      size_t first = terms[i].find(c);
      if (first < d && operands[i]->shape[first] != s)
        throw ValueError(std::string("einsum: index '") + c + "' repeats in operand " + std::to_string(i) +
                         " with sizes " + std::to_string(operands[i]->shape[first]) + " and " + std::to_string(s));
      auto it = size.find(c);
      // Sizes 1 and 5 agree and give 5 below; 3 and 5 do not.
      if (it != size.end() && it->second != s && it->second != 1 && s != 1)
        throw ValueError(std::string("einsum: index '") + c + "' has sizes " + std::to_string(it->second) + " and " +
                         std::to_string(s));
      size[c] = it == size.end() ? s : std::max(it->second, s);
      count[c]++;
    }
  std::string rhs;
  // The implicit output is the ellipsis dims followed by the letters that occur exactly once:
  // "ij,jk" gives "ik", and "ii" gives a scalar, the trace. Capitals sort before small letters.
  if (arrow == std::string::npos) {
    rhs = ell_labels(n_ell, n_ell);
    for (auto& [c, n] : count)
      if (n == 1 && is_letter(c)) rhs.push_back(c);  // std::map keeps them sorted
  } else {
    std::string out = eq.substr(arrow + 2);
    bool ell_seen = false;
    for (size_t i = 0; i < out.size(); ++i) {
      char c = out[i];
      if (out.compare(i, 3, "...") == 0 && !ell_seen) {
        rhs += ell_labels(n_ell, n_ell);
        ell_seen = true;
        i += 2;
        continue;
      }
      if (!is_letter(c)) throw ValueError(std::string("einsum: invalid character '") + c + "' in the output");
      if (!size.count(c)) throw ValueError(std::string("einsum: output index '") + c + "' appears in no operand");
      if (rhs.find(c) != std::string::npos) throw ValueError(std::string("einsum: output index '") + c + "' repeats");
      rhs.push_back(c);
    }
    if (n_ell > 0 && !ell_seen)
      throw ValueError("einsum: the output must hold '...' when '...' covers dimensions of the operands");
  }
  // Together these checks keep the reads of path in range: each contraction removes one operand,
  // so there are operands.size() - 1 steps of two entries.
  if (path.size() % 2 != 0) throw ValueError("einsum: the contraction path must list pairs of operand positions");
  if (!path.empty() && path.size() / 2 != operands.size() - 1)
    throw ValueError("einsum: the contraction path has " + std::to_string(path.size() / 2) + " steps for " +
                     std::to_string(operands.size()) + " operands");

  std::vector<Term> ops;
  for (size_t i = 0; i < operands.size(); ++i) {
    ops.push_back({operands[i], terms[i]});
    take_diagonals(ops.back());
    drop_broadcast_dims(ops.back(), size);
  }
  auto needed_except = [&](size_t i, size_t j) {
    std::string s = rhs;
    for (size_t k = 0; k < ops.size(); ++k)
      if (k != i && k != j) s += ops[k].idx;
    return s;
  };
  size_t step = 0;
  while (ops.size() > 1) {
    size_t i = 0, j = 1;
    if (!path.empty()) {
      // Positions refer to the current list, where results are appended: with operands A, B, C,
      // after step (0, 1) the list is C, AB. Without a path the first two are taken, so four
      // operands go AB, CD, then the product of both.
      int64_t pi = path[2 * step], pj = path[2 * step + 1];
      if (pi < 0 || pj < 0 || pi >= int64_t(ops.size()) || pj >= int64_t(ops.size()) || pi == pj)
        throw IndexError("einsum: contraction path step " + std::to_string(step) + " names positions " +
                         std::to_string(pi) + " and " + std::to_string(pj) + " of " + std::to_string(ops.size()) +
                         " operands");
      i = size_t(std::min(pi, pj));
      j = size_t(std::max(pi, pj));
    }
    Term r = contract(ops[i], ops[j], needed_except(i, j), size);
    // j is the larger position, so erasing it first leaves i valid.
    ops.erase(ops.begin() + j);
    ops.erase(ops.begin() + i);
    ops.push_back(r);
    ++step;
  }
  Term x = ops[0];
  // Does real work for a single operand, which never enters the loop; after a contraction just the
  // output's indices remain, possibly in another order.
  sum_out(x, rhs);
  return permuted(x, rhs).t;
}

}  // namespace tavlo
