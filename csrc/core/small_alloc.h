// Memory for the small objects that every op makes and drops at once: a result's tensor object and
// inline storage, the autograd node that records it, a leaf's gradient accumulator. Such an object
// lives for a few operations at most, so a freed block is kept on a list of its size class in the
// freeing thread and handed to that thread's next object of the class, without the C library's
// locking and bin bookkeeping. Each thread keeps its own lists (no lock: a block freed by another
// thread than the one that made it joins the freeing thread's list), a bounded number of blocks per
// class (past the bound a block goes back to the C library), and gives them back when it ends. A
// forked child carries on with the lists of the thread that forked; those of the parent's other
// threads are never read there.
#pragma once
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace tavlo {

namespace small_alloc {
constexpr size_t kLine = 64;      // blocks are whole multiples of this many bytes
constexpr size_t kClasses = 8;    // up to kClasses * kLine bytes; larger objects use the C library
constexpr size_t kMaxBytes = kClasses * kLine;
// A block of at least `bytes` (at most kMaxBytes) bytes, aligned as ::operator new aligns.
void* take(size_t bytes);
// Gives back a block of take(bytes) with the same `bytes`.
void give(void* p, size_t bytes) noexcept;
}  // namespace small_alloc

// The allocator of allocate_shared for those objects: a shared_ptr made with it keeps its object and
// counts in one block of the lists above.
template <class T>
struct SmallAlloc {
  using value_type = T;
  SmallAlloc() = default;
  template <class U>
  SmallAlloc(const SmallAlloc<U>&) noexcept {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned type");
    const size_t bytes = n * sizeof(T);
    if (n == 1 && bytes <= small_alloc::kMaxBytes) return static_cast<T*>(small_alloc::take(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (n == 1 && bytes <= small_alloc::kMaxBytes) return small_alloc::give(p, bytes);
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const SmallAlloc<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const SmallAlloc<U>&) const noexcept {
    return false;
  }
};

// std::make_shared<T>(args...) in a block of the small-object lists.
template <class T, class... Args>
std::shared_ptr<T> make_small(Args&&... args) {
  return std::allocate_shared<T>(SmallAlloc<T>(), std::forward<Args>(args)...);
}

}  // namespace tavlo
