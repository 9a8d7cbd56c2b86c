#include "core/small_alloc.h"
#include <pthread.h>

namespace tavlo {
namespace small_alloc {

namespace {
// Blocks kept per class and thread: enough for the objects of a few dozen results in flight (a
// model's forward makes and drops them in turn), little memory however many threads there are.
constexpr unsigned kKeep = 64;

struct FreeBlock {
  FreeBlock* next;
};

enum State : int { kNew = 0, kOn = 1, kGone = 2 };

// A thread's lists. Trivially destructible, so that reaching them costs one thread-local address and
// no initialisation check; a key of the thread library gives the blocks back when the thread ends
// (after its C++ thread-local objects, which may still drop tensors, are gone). From then on, and on
// a thread whose key could not be set, blocks go straight to the C library. The main thread's lists
// are left to the process's exit.
struct Lists {
  FreeBlock* head[kClasses];
  unsigned count[kClasses];
  int state;
};
thread_local Lists tl_lists;  // zero-initialised: kNew, empty

void release_lists(void* p) {
  auto* l = static_cast<Lists*>(p);
  l->state = kGone;
  for (size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = l->head[c]) {
      l->head[c] = b->next;
      ::operator delete(b);
    }
    l->count[c] = 0;
  }
}

pthread_key_t make_key(bool& ok) {
  pthread_key_t key{};
  ok = pthread_key_create(&key, &release_lists) == 0;
  return key;
}

// Turns the calling thread's lists on (or marks them unusable); true when they are on.
__attribute__((noinline)) bool enroll(Lists& l) {
  if (l.state != kNew) return false;
  static bool key_ok = false;
  static const pthread_key_t key = make_key(key_ok);
  l.state = key_ok && pthread_setspecific(key, &l) == 0 ? kOn : kGone;
  return l.state == kOn;
}

inline size_t class_of(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kLine; }
}  // namespace

void* take(size_t bytes) {
  const size_t c = class_of(bytes);
  Lists& l = tl_lists;
  if (l.state == kOn || enroll(l)) {
    if (FreeBlock* b = l.head[c]) {
      l.head[c] = b->next;
      --l.count[c];
      return b;
    }
  }
  return ::operator new((c + 1) * kLine);
}

void give(void* p, size_t bytes) noexcept {
  const size_t c = class_of(bytes);
  Lists& l = tl_lists;
  if ((l.state == kOn || enroll(l)) && l.count[c] < kKeep) {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = l.head[c];
    l.head[c] = b;
    ++l.count[c];
    return;
  }
  ::operator delete(p);
}

}  // namespace small_alloc
}  // namespace tavlo
