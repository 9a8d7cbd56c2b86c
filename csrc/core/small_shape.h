// A list of int64 held inside the object up to kInline entries and on the heap past them, with the
// part of std::vector's interface the core uses: the shape and strides of a tensor (Shape), and other
// short lists made per result. Every result of every op carries two shapes and its autograd node one
// more, so an ordinary tensor's geometry costs no allocation. It converts to and from
// std::vector<int64_t> implicitly, so code that holds dims in a vector passes them on unchanged (at
// the cost of a copy).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace tavlo {

class SmallInts {
 public:
  static constexpr size_t kInline = 6;
  using value_type = int64_t;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = int64_t&;
  using const_reference = const int64_t&;
  using pointer = int64_t*;
  using const_pointer = const int64_t*;
  using iterator = int64_t*;
  using const_iterator = const int64_t*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  SmallInts() noexcept {}
  explicit SmallInts(size_t n) { assign(n, 0); }
  SmallInts(size_t n, int64_t v) { assign(n, v); }
  SmallInts(std::initializer_list<int64_t> il) { assign(il.begin(), il.end()); }
  template <class It, class = std::enable_if_t<!std::is_integral<It>::value>>
  SmallInts(It first, It last) {
    assign(first, last);
  }
  SmallInts(const std::vector<int64_t>& v) { assign(v.begin(), v.end()); }  // NOLINT: implicit by design
  SmallInts(const SmallInts& o) { assign(o.begin(), o.end()); }
  SmallInts(SmallInts&& o) noexcept { take(o); }
  ~SmallInts() { release(); }

  SmallInts& operator=(const SmallInts& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  SmallInts& operator=(SmallInts&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  SmallInts& operator=(std::initializer_list<int64_t> il) {
    assign(il.begin(), il.end());
    return *this;
  }
  SmallInts& operator=(const std::vector<int64_t>& v) {
    assign(v.begin(), v.end());
    return *this;
  }
  operator std::vector<int64_t>() const { return std::vector<int64_t>(begin(), end()); }  // NOLINT

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return cap_; }
  int64_t* data() noexcept { return data_; }
  const int64_t* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  int64_t& operator[](size_t i) noexcept { return data_[i]; }
  const int64_t& operator[](size_t i) const noexcept { return data_[i]; }
  int64_t& front() noexcept { return data_[0]; }
  const int64_t& front() const noexcept { return data_[0]; }
  int64_t& back() noexcept { return data_[size_ - 1]; }
  const int64_t& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void clear() noexcept { size_ = 0; }
  void push_back(int64_t v) {  // by value: `v` may be an entry of this list
    if (size_ == cap_) grow(2 * size_t(cap_));
    data_[size_++] = v;
  }
  void emplace_back(int64_t v) { push_back(v); }
  void pop_back() noexcept { --size_; }
  void resize(size_t n, int64_t v = 0) {
    reserve(n);
    for (size_t i = size_; i < n; ++i) data_[i] = v;
    size_ = n;
  }
  void assign(size_t n, int64_t v) {
    size_ = 0;
    resize(n, v);
  }
  template <class It, class = std::enable_if_t<!std::is_integral<It>::value>>
  void assign(It first, It last) {
    const size_t n = size_t(std::distance(first, last));
    size_ = 0;
    reserve(n);
    std::copy(first, last, data_);
    size_ = n;
  }
  iterator insert(const_iterator pos, int64_t v) {
    const size_t at = size_t(pos - data_);
    if (size_ == cap_) grow(2 * size_t(cap_));
    std::memmove(data_ + at + 1, data_ + at, (size_ - at) * sizeof(int64_t));
    data_[at] = v;
    ++size_;
    return data_ + at;
  }
  template <class It, class = std::enable_if_t<!std::is_integral<It>::value>>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t at = size_t(pos - data_);
    const SmallInts add(first, last);  // the range may lie inside this list
    reserve(size_ + add.size());
    std::memmove(data_ + at + add.size(), data_ + at, (size_ - at) * sizeof(int64_t));
    std::copy(add.begin(), add.end(), data_ + at);
    size_ += add.size();
    return data_ + at;
  }
  iterator insert(const_iterator pos, size_t n, int64_t v) {
    const SmallInts add(n, v);
    return insert(pos, add.begin(), add.end());
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_t at = size_t(first - data_), n = size_t(last - first);
    std::memmove(data_ + at, data_ + at + n, (size_ - at - n) * sizeof(int64_t));
    size_ -= n;
    return data_ + at;
  }
  void swap(SmallInts& o) noexcept {
    SmallInts t(std::move(o));
    o = std::move(*this);
    *this = std::move(t);
  }

  friend bool operator==(const SmallInts& a, const SmallInts& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const SmallInts& a, const SmallInts& b) { return !(a == b); }
  friend bool operator<(const SmallInts& a, const SmallInts& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool on_heap() const noexcept { return data_ != local_; }
  void release() noexcept {
    if (on_heap()) ::operator delete(data_);
    data_ = local_;
    size_ = 0;
    cap_ = kInline;
  }
  // Takes o's entries over and leaves o empty (inline).
  void take(SmallInts& o) noexcept {
    size_ = o.size_;
    if (o.on_heap()) {
      data_ = o.data_;
      cap_ = o.cap_;
      o.data_ = o.local_;
      o.cap_ = kInline;
    } else {
      std::memcpy(local_, o.local_, o.size_ * sizeof(int64_t));
    }
    o.size_ = 0;
  }
  void grow(size_t n) {
    // the count is held in 32 bits: a longer list (hundreds of gigabytes) is refused, not wrapped
    if (n > UINT32_MAX) throw std::length_error("a list of more than 2^32 - 1 ints");
    n = std::max(n, kInline * 2);
    auto* p = static_cast<int64_t*>(::operator new(n * sizeof(int64_t)));
    std::memcpy(p, data_, size_ * sizeof(int64_t));
    if (on_heap()) ::operator delete(data_);
    data_ = p;
    cap_ = n;
  }

  int64_t* data_ = local_;
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
  int64_t local_[kInline];
};

using Shape = SmallInts;

}  // namespace tavlo
