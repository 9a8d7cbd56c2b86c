// Threading policy: kernels go parallel with OpenMP only when their work is large enough to gain,
// so the common quantum case (small states in big batches, many tiny ops) stays on the calling
// thread and never wakes the team.
//
// Work is counted in units of about one element of a simple elementwise op, or one amplitude of a
// state through one pass of a gate kernel (0.4 to 1 ns on one core). A region is entered only when
// the work fills more than one thread's kParallelGrain units. Measured on a 15-core machine shared
// with other work (4 threads against one): a region gains from about 8 to 16 thousand units for an
// add or a gate pass and from 2 to 8 thousand for the fused adjoint row sweep, the replay and the
// gate segment, so the grain sits 2 to 16 times above the break-even (the op-by-op adjoint sweep,
// which gains only from some 40 thousand, has a grain of its own). A region of the whole team of
// 15 took 8 ms however little it held as soon as anything else ran (a load of 3), and 8 to 40 ms
// with every core busy (a load of 13 to 26), while teams of 2 to 14 took 1 to 4 us at a load of 4
// (and the team of 15 about 60 us with OMP_WAIT_POLICY=passive, whose waiting threads sleep instead
// of spinning). Small work therefore enters no region at all.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace tavlo {

constexpr int64_t kParallelGrain = 32768;  // units of work per thread, at least

inline int max_threads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

// The index of the calling thread inside a parallel region, 0 outside one: a slot for per-thread
// partial results.
inline int thread_slot() {
#ifdef _OPENMP
  return omp_in_parallel() ? omp_get_thread_num() : 0;
#else
  return 0;
#endif
}

// Items per thread, at least, for items of `cost` units each: the grain of parallel_for. A kernel
// whose measured break-even differs from the common one passes its own units per thread.
constexpr int64_t grain_for(int64_t cost, int64_t per_thread = kParallelGrain) {
  return std::max<int64_t>(1, per_thread / std::max<int64_t>(cost, 1));
}

// The parallel regions entered so far (teams woken, not regions run by the calling thread alone):
// a small kernel call leaves the count unchanged. Every region of the core counts itself here.
inline std::atomic<int64_t> g_parallel_regions{0};
inline void count_region() { g_parallel_regions.fetch_add(1, std::memory_order_relaxed); }
inline int64_t parallel_regions() { return g_parallel_regions.load(std::memory_order_relaxed); }

// The chunks a loop of n items is cut into with at most one per `grain` items: 1 (the calling
// thread alone) when the work fills no second thread, when there is one thread, or inside a
// region already.
inline int64_t chunks_for(int64_t n, int64_t grain) {
#ifdef _OPENMP
  if (n > grain && max_threads() > 1 && !omp_in_parallel())
    return std::min<int64_t>(max_threads(), (n + grain - 1) / grain);
#endif
  (void)n;
  (void)grain;
  return 1;
}

// Calls f(begin, end) over [0, n) split into chunks, in parallel when n is large enough: at most
// one chunk per `grain` elements. The region always has the whole team, whose threads past the
// chunks have nothing to do: a team that changed size from one region to the next would make the
// runtime end threads and start new ones, which costs more than the small regions themselves.
template <class F>
void parallel_for(int64_t n, int64_t grain, F&& f) {
  if (n <= 0) return;
#ifdef _OPENMP
  const int64_t nt = chunks_for(n, std::max<int64_t>(grain, 1));
  if (nt > 1) {
    count_region();
#pragma omp parallel
    {
      const int64_t tid = omp_get_thread_num(), T = std::min<int64_t>(nt, omp_get_num_threads());
      const int64_t chunk = (n + T - 1) / T;
      const int64_t b = tid * chunk, e = std::min(n, b + chunk);
      if (tid < T && b < e) f(b, e);
    }
    return;
  }
#endif
  f(int64_t(0), n);
}

}  // namespace tavlo
