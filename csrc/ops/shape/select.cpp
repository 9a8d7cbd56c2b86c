// The text-driven selection: one text entry per leading dimension.
//   "3", "-1"          one position (negative counts from the end); the dimension is removed
//   "True" / "False"   the positions 1 / 0 (a boolean is an integer here); the dimension is removed
//   "a:b:c", ":", "::-1", "1:"   a range read like a Python slice (omitted fields take their
//                      defaults, negative bounds count from the end, bounds are clamped); kept
//   "0,2,5,"           a list of positions (final comma optional; "" is the empty list when the
//                      caller flags position lists); kept
// Several lists are crossed dimension by dimension (an outer product of the per-dimension
// positions), not paired. Dimensions behind the last entry are taken whole. The result is a new
// tensor (a copy); writes resolve repeated positions as described in shape.h.
#include <charconv>
#include <string_view>
#include "autograd/node.h"
#include "ops/ops.h"
#include "ops/shape/shape.h"

namespace tavlo {

using namespace shape_detail;

namespace {

// The positions of one entry: a list, or a range start + i * step for i < n (not spelled out, so a
// whole axis costs nothing to describe; a single position is a range of one).
struct DimSel {
  bool keep = true;
  bool range = false;
  int64_t start = 0, step = 1, n = 0;
  std::vector<int64_t> pos;
  int64_t size() const { return range ? n : int64_t(pos.size()); }
  int64_t at(size_t i) const { return range ? start + int64_t(i) * step : pos[i]; }
};

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? std::string_view() : s.substr(b, e - b + 1);
}

bool parse_int(std::string_view s_in, int64_t& v) {
  std::string_view s = trim(s_in);
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

[[noreturn]] void bad_text(std::string_view text, int64_t axis) {
  throw ValueError("cannot read the index text '" + std::string(text) + "' for axis " + std::to_string(axis));
}

// ":" and a plain decimal position, the commonest texts, read without the general parser below;
// false for any other text.
bool parse_common(std::string_view s, int64_t size, int64_t axis, DimSel& sel) {
  if (s.size() == 1 && s[0] == ':') {
    sel.range = true;
    sel.start = 0;
    sel.step = 1;
    sel.n = size;
    return true;
  }
  const size_t neg = !s.empty() && s[0] == '-' ? 1 : 0;
  if (s.size() <= neg || s.size() - neg > 18) return false;  // 18 digits cannot overflow
  int64_t v = 0;
  for (size_t i = neg; i < s.size(); ++i) {
    const unsigned c = unsigned(s[i]) - unsigned('0');
    if (c > 9) return false;
    v = v * 10 + int64_t(c);
  }
  sel.keep = false;
  sel.range = true;
  sel.start = wrap_index(neg ? -v : v, size, axis);
  sel.n = 1;
  return true;
}

DimSel parse_entry(std::string_view text, int64_t size, int64_t axis, bool lists_allowed) {
  DimSel sel;
  if (parse_common(text, size, axis, sel)) return sel;
  std::string_view s = trim(text);
  if (s.find(',') != std::string_view::npos || (s.empty() && lists_allowed)) {
    size_t b = 0;
    while (b < s.size()) {
      size_t e = s.find(',', b);
      if (e == std::string_view::npos) e = s.size();
      std::string_view field = trim(s.substr(b, e - b));
      b = e + 1;
      if (field.empty()) {
        if (e == s.size() || b >= s.size()) break;  // the final comma
        bad_text(text, axis);
      }
      int64_t v;
      if (!parse_int(field, v)) bad_text(text, axis);
      sel.pos.push_back(wrap_index(v, size, axis));
    }
    return sel;
  }
  if (s.find(':') != std::string_view::npos) {
    std::string_view f[3];
    int nf = 0;
    size_t b = 0;
    while (true) {
      size_t e = s.find(':', b);
      if (nf == 3) bad_text(text, axis);
      f[nf++] = s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
      if (e == std::string_view::npos) break;
      b = e + 1;
    }
    int64_t step = 1, start, stop;
    bool has_start = !trim(f[0]).empty(), has_stop = nf > 1 && !trim(f[1]).empty();
    if (nf > 2 && !trim(f[2]).empty() && !parse_int(f[2], step)) bad_text(text, axis);
    if (step == 0) throw ValueError("slice step cannot be zero (axis " + std::to_string(axis) + ")");
    if (has_start && !parse_int(f[0], start)) bad_text(text, axis);
    if (has_stop && !parse_int(f[1], stop)) bad_text(text, axis);
    // Python's slice.indices
    auto fix = [&](int64_t v, int64_t lo, int64_t hi) {
      if (v < 0) v += size;
      return std::min(std::max(v, lo), hi);
    };
    if (step > 0) {
      start = has_start ? fix(start, 0, size) : 0;
      stop = has_stop ? fix(stop, 0, size) : size;
    } else {
      start = has_start ? fix(start, -1, size - 1) : size - 1;
      stop = has_stop ? fix(stop, -1, size - 1) : -1;
    }
    // counted, not stepped, so a huge step cannot overflow past the end
    const int64_t span = step > 0 ? stop - start : start - stop;
    const int64_t mag = step > 0 ? step : (step == INT64_MIN ? INT64_MAX : -step);
    const int64_t count = span > 0 ? (span - 1) / mag + 1 : 0;
    sel.range = true;
    sel.start = start;
    sel.step = step;
    sel.n = count;
    return sel;
  }
  int64_t v;
  if (s == "True") v = 1;
  else if (s == "False") v = 0;
  else if (!parse_int(s, v)) {
    // an integer past int64 is a position out of bounds, not an unreadable text
    size_t b = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (b < s.size() && s.find_first_not_of("0123456789", b) == std::string_view::npos)
      throw IndexError("index " + std::string(s) + " is out of bounds for axis " + std::to_string(axis) +
                       " with size " + std::to_string(size));
    bad_text(text, axis);
  }
  sel.keep = false;
  sel.range = true;
  sel.start = wrap_index(v, size, axis);
  sel.n = 1;
  return sel;
}

// The per-axis selections, held in place for up to eight axes.
struct Sels {
  DimSel inl[8];
  std::vector<DimSel> heap;
  DimSel* p = inl;
  size_t n = 0;
  explicit Sels(size_t cap) {
    if (cap > 8) {
      heap.resize(cap);
      p = heap.data();
    }
  }
  DimSel& operator[](size_t i) { return p[i]; }
};

// A selection as slabs of a row-major layout of t: `k` elements each, at the element offsets
// `data()[0 .. count())`, and the shape of the result. A single slab (a contiguous block) needs no
// offset list.
struct Slabs {
  int64_t k = 1;
  Shape region;
  std::vector<int64_t> offs;
  int64_t one = 0;
  bool single = false;
  const int64_t* data() const { return single ? &one : offs.data(); }
  size_t count() const { return single ? 1 : offs.size(); }
  std::vector<int64_t> take_offsets() {
    if (single) return std::vector<int64_t>{one};
    return std::move(offs);
  }
};

Slabs selection(const Tensor& t, const std::string_view* entries, size_t n_entries, bool not_basic, const char* op) {
  check_defined(t, op);
  const int64_t nd = t->dim(), ne = int64_t(n_entries);
  if (ne > nd)
    throw IndexError("too many indices for tensor of dimension " + std::to_string(nd) + " (got " + std::to_string(ne) +
                     ")");
  Slabs out;
  Sels sels{size_t(ne)};
  for (int64_t d = 0; d < ne; ++d) sels[sels.n++] = parse_entry(entries[size_t(d)], t->shape[size_t(d)], d, not_basic);
  int64_t& k = out.k;
  for (int64_t d = ne; d < nd; ++d) k *= t->shape[size_t(d)];
  Shape& region = out.region;
  region.reserve(size_t(nd));
  int64_t count = 1;
  for (size_t d = 0; d < sels.n; ++d) {
    if (sels[d].keep) region.push_back(sels[d].size());
    count *= sels[d].size();
  }
  region.insert(region.end(), t->shape.begin() + ne, t->shape.end());
  // Entries at the end that take their whole axis in order join the slab, and so does a step-1
  // run just before them: a contiguous block is then one slab (one copy), not one per element.
  while (sels.n > 0) {
    DimSel& s = sels[sels.n - 1];
    const int64_t n = s.size();
    if (!s.keep || n == 0) break;
    bool run = s.range ? (s.step == 1 || n == 1) : true;
    for (int64_t i = 1; !s.range && i < n && run; ++i) run = s.pos[size_t(i)] == s.pos[0] + i;
    if (!run) break;
    k *= n;  // k was the element count of the axes behind this one, i.e. its row-major stride
    count /= n;
    if (n < t->shape[sels.n - 1]) {
      s.start = s.at(0);
      s.step = 1;
      s.n = 1;
      s.range = true;
      break;
    }
    --sels.n;
  }
  if (count == 0) return out;
  // row-major strides of the selected axes (only a tensor without elements can overflow them, and
  // its slabs are empty)
  int64_t st[8];
  std::vector<int64_t> st_heap;
  int64_t* stride = st;
  if (sels.n > 8) {
    st_heap.resize(sels.n);
    stride = st_heap.data();
  }
  int64_t acc = 1;
  for (int64_t d = nd - 1; d >= 0; --d) {
    if (size_t(d) < sels.n) stride[d] = acc;
    if (__builtin_mul_overflow(acc, std::max<int64_t>(t->shape[size_t(d)], 1), &acc)) acc = 0;
  }
  if (count == 1) {
    for (size_t d = 0; d < sels.n; ++d) out.one += sels[d].at(0) * stride[d];
    out.single = true;
    return out;
  }
  std::vector<int64_t>& offs = out.offs;
  offs.reserve(size_t(count));
  std::vector<size_t> idx(sels.n, 0);
  while (true) {
    int64_t off = 0;
    for (size_t d = 0; d < sels.n; ++d) off += sels[d].at(idx[d]) * stride[d];
    offs.push_back(off);
    int64_t d = int64_t(sels.n) - 1;
    for (; d >= 0; --d) {
      if (int64_t(++idx[size_t(d)]) < sels[size_t(d)].size()) break;
      idx[size_t(d)] = 0;
    }
    if (d < 0) break;
  }
  return out;
}

std::vector<std::string_view> views_of(const std::vector<std::string>& entries) {
  return std::vector<std::string_view>(entries.begin(), entries.end());
}

}  // namespace

Tensor select_ndim(const Tensor& t, const std::string_view* entries, size_t n_entries, bool not_basic) {
  Slabs sel = selection(t, entries, n_entries, not_basic, "select_ndim");
  Tensor out = gather_slabs(contiguous(t), sel.data(), sel.count(), sel.k, std::move(sel.region));
  // the closure (a list of the offsets) is made only when a graph is recorded
  if (should_record({t})) {
    Shape in_shape = t->shape;
    record_fn("select_ndim_backward", {t}, {out}, [offs = sel.take_offsets(), k = sel.k, in_shape](const Tensor& g) {
      return std::vector<Tensor>{slabs_grad(g, offs, k, in_shape)};
    });
  }
  return out;
}

Tensor select_ndim(const Tensor& t, const std::vector<std::string>& entries, bool not_basic) {
  auto views = views_of(entries);
  return select_ndim(t, views.data(), views.size(), not_basic);
}

void set_select_ndim(const Tensor& t, const std::string_view* entries, size_t n_entries, const Tensor& value,
                     bool not_basic) {
  Slabs sel = selection(t, entries, n_entries, not_basic, "set_select_ndim");
  write_slabs(t, sel.take_offsets(), sel.k, value, sel.region, "set_select_ndim");
}

void set_select_ndim(const Tensor& t, const std::vector<std::string>& entries, const Tensor& value, bool not_basic) {
  auto views = views_of(entries);
  set_select_ndim(t, views.data(), views.size(), value, not_basic);
}

}  // namespace tavlo
