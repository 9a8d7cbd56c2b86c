// Threading policy: kernels go parallel with OpenMP only above a size threshold, so the common
// quantum case (small states in big batches, many tiny ops) stays single-threaded and cheap.
#pragma once
#include <algorithm>
#include <cstdint>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace tavlo {

constexpr int64_t kParallelGrain = 32768;  // elements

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

// Calls f(begin, end) over [0, n) split into chunks, in parallel when n is large enough: at most
// one chunk per `grain` elements. The region always has the whole team, whose threads past the
// chunks have nothing to do: a team that changed size from one region to the next would make the
// runtime park and wake threads, which costs more than the small regions themselves.
template <class F>
void parallel_for(int64_t n, int64_t grain, F&& f) {
  if (n <= 0) return;
#ifdef _OPENMP
  if (n >= grain && max_threads() > 1 && !omp_in_parallel()) {
    const int64_t nt = std::min<int64_t>(max_threads(), (n + grain - 1) / grain);
    if (nt > 1) {
#pragma omp parallel
      {
        const int64_t tid = omp_get_thread_num(), T = std::min<int64_t>(nt, omp_get_num_threads());
        const int64_t chunk = (n + T - 1) / T;
        const int64_t b = tid * chunk, e = std::min(n, b + chunk);
        if (tid < T && b < e) f(b, e);
      }
      return;
    }
  }
#endif
  f(int64_t(0), n);
}

}  // namespace tavlo
