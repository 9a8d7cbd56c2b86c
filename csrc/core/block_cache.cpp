#include "core/block_cache.h"
#include <pthread.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace tavlo {

namespace {

constexpr size_t kMinCachedBytes = size_t(64) << 10;  // smaller blocks stay with the C library
constexpr size_t kAlign = 64;

// The size class of a large block: rounded up to a quarter of its power of two.
size_t size_class(size_t n) {
  size_t p = size_t(1) << (63 - __builtin_clzll(uint64_t(n)));
  const size_t step = p / 4;
  return (n + step - 1) / step * step;
}

size_t meminfo_kib(const char* text, const char* key) {
  const char* at = std::strstr(text, key);
  if (!at) return 0;
  return size_t(std::strtoull(at + std::strlen(key), nullptr, 10));
}

// The number of the thread that frees a block; an allocation takes a block that its own thread freed
// when the class has one among its latest, so that threads working side by side (each on a model of
// its own) keep reusing the blocks that sit in their own core's cache, instead of each taking the
// other's blocks and fetching their lines from the other core.
std::atomic<uint32_t> g_next_thread{0};
uint32_t this_thread_number() {
  thread_local const uint32_t number = g_next_thread.fetch_add(1, std::memory_order_relaxed);
  return number;
}
constexpr size_t kOwnScan = 16;  // the latest blocks of a class that an allocation looks through

struct FreeBlock {
  void* p;
  uint32_t thread;  // this_thread_number() of the thread that freed it
};

// PYTAVLO_BLOCK_CACHE_MB: the bound as a whole number of MiB, blanks around it allowed; a bound past
// what a size_t counts in bytes is the largest it counts, and an unset or empty variable leaves the
// default. Any other text (a sign, a fraction, an exponent) is refused, not read as far as its digits
// go ("1e3" is no bound of 1 MiB, "-1" none of 16 EiB).
constexpr const char* kBoundVariable = "PYTAVLO_BLOCK_CACHE_MB";
struct BoundSetting {
  bool given = false;
  size_t bytes = 0;
  std::string refusal;
};
BoundSetting read_bound() {
  BoundSetting out;
  const char* v = std::getenv(kBoundVariable);
  if (!v || !*v) return out;
  out.given = true;
  const char* p = v;
  while (*p == ' ' || *p == '\t') ++p;
  const char* digits = p;
  size_t mib = 0;
  bool past = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const size_t d = size_t(*p - '0');
    past = past || mib > (SIZE_MAX - d) / 10;
    if (!past) mib = mib * 10 + d;
  }
  const bool whole = p != digits;
  while (*p == ' ' || *p == '\t') ++p;
  if (!whole || *p) {
    out.refusal = std::string(kBoundVariable) + "=\"" + v +
                  "\": the bound of the block cache must be a whole number of MiB (0: no block is kept)";
    return out;
  }
  out.bytes = past || mib > (SIZE_MAX >> 20) ? SIZE_MAX : mib << 20;
  return out;
}
const BoundSetting& bound_setting() {
  static const BoundSetting s = read_bound();
  return s;
}

// PYTAVLO_BLOCK_CACHE: 0, off or false (in any case, blanks around it) turns the cache off.
bool switched_off(const char* v) {
  if (!v) return false;
  while (*v == ' ' || *v == '\t') ++v;
  for (const char* word : {"0", "off", "false"}) {
    const size_t n = std::strlen(word);
    if (strncasecmp(v, word, n) != 0) continue;
    const char* rest = v + n;
    while (*rest == ' ' || *rest == '\t') ++rest;
    if (!*rest) return true;
  }
  return false;
}

struct Cache {
  std::mutex mu;
  std::map<size_t, std::vector<FreeBlock>> free_blocks;  // size class -> blocks, the latest freed last
  size_t cached = 0, blocks = 0, limit = 0;
  uint64_t hits = 0, misses = 0;
  std::atomic<bool> enabled{false};
  bool closed = false;  // set at exit: blocks freed after it go back at once
  std::chrono::steady_clock::time_point last_check{};

  Cache() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const size_t phys = pages > 0 && page > 0 ? size_t(pages) * size_t(page) : size_t(8) << 30;
    limit = std::min(phys / 8, size_t(4) << 30);
    const BoundSetting set = bound_setting();
    if (set.given && set.refusal.empty()) limit = set.bytes;
    enabled = !switched_off(std::getenv("PYTAVLO_BLOCK_CACHE"));
  }

  void release_locked() {
    for (auto& kv : free_blocks)
      for (const FreeBlock& b : kv.second) std::free(b.p);
    free_blocks.clear();
    cached = 0;
    blocks = 0;
  }

  // True when the machine runs short of memory; read at most every 50 ms.
  bool under_pressure_locked() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < std::chrono::milliseconds(50)) return false;
    last_check = now;
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return false;
    char buf[4096];
    const size_t got = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[got] = 0;
    const size_t total = meminfo_kib(buf, "MemTotal:"), avail = meminfo_kib(buf, "MemAvailable:");
    if (total == 0 || avail == 0) return false;
    return avail < std::max<size_t>(size_t(256) << 10, total / 16);
  }

  // Frees cached blocks, the largest classes first, until `room` more bytes fit under the bound.
  void make_room_locked(size_t room) {
    while (cached + room > limit && !free_blocks.empty()) {
      auto it = std::prev(free_blocks.end());
      std::free(it->second.front().p);
      it->second.erase(it->second.begin());
      cached -= it->first;
      --blocks;
      if (it->second.empty()) free_blocks.erase(it);
    }
  }
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: blocks may still come back during shutdown
  return *c;
}

// A fork copies the lock as it is: held across it, it is never held in the child by a thread that
// the child does not have.
const int g_fork_handlers = pthread_atfork([] { cache().mu.lock(); }, [] { cache().mu.unlock(); },
                                           [] { cache().mu.unlock(); });

struct ReleaseAtExit {
  ~ReleaseAtExit() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.release_locked();
    c.closed = true;
  }
} release_at_exit;

// Blocks of 4 MiB and more start on a huge-page boundary and ask for huge pages: a fresh block
// then costs a few hundred page faults instead of tens of thousands.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeFrom = size_t(4) << 20;

void* aligned_block(size_t n) {
  if (n < kHugeFrom) return std::aligned_alloc(kAlign, n);
  void* p = std::aligned_alloc(kHugePage, (n + kHugePage - 1) / kHugePage * kHugePage);
#ifdef MADV_HUGEPAGE
  if (p) madvise(p, n, MADV_HUGEPAGE);
#endif
  return p;
}

void* system_alloc(size_t n) {
  void* p = aligned_block(n);
  if (!p) {
    block_cache_release();
    p = aligned_block(n);
    if (!p) throw std::bad_alloc();
  }
  return p;
}

// Small blocks come from malloc with room to move up to the next 64-byte boundary; the pointer
// malloc gave sits in the word before the block. (aligned_alloc would split off and free the
// unaligned head of every block, and the next allocation of a kilobyte or more would then pay for
// merging those heads back, which costs more than the copy of a small tensor.)
void* small_alloc(size_t n) {
  void* raw = std::malloc(n + kAlign);
  if (!raw) {
    block_cache_release();
    raw = std::malloc(n + kAlign);
    if (!raw) throw std::bad_alloc();
  }
  const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + kAlign) & ~uintptr_t(kAlign - 1);
  void* p = reinterpret_cast<void*>(at);
  static_cast<void**>(p)[-1] = raw;
  return p;
}

void small_free(void* p) { std::free(static_cast<void**>(p)[-1]); }

}  // namespace

const std::string& block_cache_refusal() { return bound_setting().refusal; }

void* block_alloc(size_t nbytes, size_t* capacity) {
  size_t n = nbytes == 0 ? kAlign : (nbytes + kAlign - 1) / kAlign * kAlign;
  if (n < kMinCachedBytes) {
    *capacity = n;
    return small_alloc(n);
  }
  Cache& c = cache();
  if (!c.enabled.load(std::memory_order_relaxed)) {
    *capacity = n;
    return system_alloc(n);
  }
  n = size_class(n);
  *capacity = n;
  const uint32_t me = this_thread_number();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.free_blocks.find(n);
    if (it != c.free_blocks.end()) {
      std::vector<FreeBlock>& v = it->second;
      // the latest block this thread freed, else the latest of the class
      size_t k = v.size() - 1;
      for (size_t j = v.size(); j-- > 0 && v.size() - j <= kOwnScan;)
        if (v[j].thread == me) {
          k = j;
          break;
        }
      void* p = v[k].p;
      v.erase(v.begin() + std::ptrdiff_t(k));
      if (it->second.empty()) c.free_blocks.erase(it);
      c.cached -= n;
      --c.blocks;
      ++c.hits;
      return p;
    }
    ++c.misses;
  }
  return system_alloc(n);
}

void block_free(void* p, size_t capacity) {
  if (!p) return;
  if (capacity < kMinCachedBytes) {
    small_free(p);
    return;
  }
  Cache& c = cache();
  if (capacity != size_class(capacity) || !c.enabled.load(std::memory_order_relaxed)) {
    std::free(p);
    return;
  }
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.closed || capacity > c.limit) {
    std::free(p);
    return;
  }
  if (c.under_pressure_locked()) {
    c.release_locked();
    std::free(p);
    return;
  }
  c.make_room_locked(capacity);
  c.free_blocks[capacity].push_back({p, this_thread_number()});
  c.cached += capacity;
  ++c.blocks;
}

namespace {
struct BlockDeleter {
  size_t capacity;
  void operator()(void* p) const { block_free(p, capacity); }
};
}  // namespace

std::shared_ptr<void> block_owner(void* p, size_t capacity) { return std::shared_ptr<void>(p, BlockDeleter{capacity}); }

// A small storage holds its memory inline and points its owner at it without owning it (no counts):
// memory of the core's own as well.
bool is_block_owner(const std::shared_ptr<void>& owner) {
  return std::get_deleter<BlockDeleter>(owner) != nullptr || (owner.get() != nullptr && owner.use_count() == 0);
}

BlockCacheStats block_cache_stats() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  BlockCacheStats s;
  s.enabled = c.enabled;
  s.hits = c.hits;
  s.misses = c.misses;
  s.cached_bytes = c.cached;
  s.cached_blocks = c.blocks;
  s.limit_bytes = c.limit;
  return s;
}

void block_cache_release() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.release_locked();
}

bool block_cache_set_enabled(bool on) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  const bool was = c.enabled;
  c.enabled = on;
  if (!on) c.release_locked();
  return was;
}

}  // namespace tavlo
