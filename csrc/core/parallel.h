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
//
// Large work has the same fault: a region waits for its slowest member, and a member whose core
// runs another program starts a scheduler slice late (some milliseconds), however short the region.
// With three of 7 cores busy, 20 gates on a 20-qubit state took 160 ms on the whole team against
// some 25 ms on one thread, and a training step at 16 qubits 2 to 4 s against 60 to 70 ms
// (benchmarks/bench_busy_cores.py; under the policy below 8 ms and 40 ms). So the team follows the
// cores that are free (team_size, parallel.cpp). Every region notes how long it took and how long
// the calling thread took for its own share; the rest (past some 100 us of barriers and wake-ups)
// is time lost waiting for the other members. When a window of regions lost more than their shares
// took, the team loses a quarter of its threads (at least one): the runtime releases the members of
// a region together once all are back from the last one, so one member held up delays them all, and
// the lateness tells that the team is too large, not by how much. A team below the machine's tries
// a larger one now and then and keeps it when the next window loses little; a size that failed is
// tried again only after a wait that doubles with each failure (the runtime ends pool threads when
// a team shrinks and starts new ones when it grows, so the team must not change often). The
// estimate costs four clock reads of the calling thread per region (about 1% of the shortest
// regions); /proc/loadavg's count of runnable tasks would cost a system call per read, counts the
// whole machine (cores outside this process's affinity too) and the team's own spinning threads,
// and knows nothing of the time a region actually waits. OMP_NUM_THREADS or OMP_DYNAMIC set by the
// user keeps the team at what the runtime gives (OMP_DYNAMIC=false: the whole team in every region,
// as before). The package also shortens the runtime's spin before it sleeps (pytavlo/_openmp.py),
// so that idle members leave their cores soon after a region.
//
// How work is added up never depends on the team: a loop whose items add into one result keeps a
// partial per fixed piece (pieces_of counts n and the grain alone) and adds the partials in piece
// order, and parallel_for cuts elementwise runs at aligned points, so a result is the same to the
// bit under any load and any thread count.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>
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

// The threads of the next region (1: the calling thread alone), at most max_threads(): the cores
// found free, or what the runtime gives when the user set OMP_NUM_THREADS or OMP_DYNAMIC.
int team_size();
// The team the policy holds now, without starting a trial of a larger one.
int current_team();

// Whether a loop of n items at `grain` items per thread, at least, is worth a parallel region: its
// work fills a second thread, the runtime has more than one, and no region runs already (a region
// inside a region runs on the calling thread alone).
inline bool worth_region(int64_t n, int64_t grain) {
#ifdef _OPENMP
  return n > std::max<int64_t>(grain, 1) && max_threads() > 1 && !omp_in_parallel();
#else
  (void)n;
  (void)grain;
  return false;
#endif
}

// The fixed pieces of a loop of n items: `grain` items each, the last shorter. They are counted
// from n and the grain alone, never from the team or the thread count, so a kernel that keeps one
// partial result per piece and adds the partials in piece order gets the same bits on any team.
constexpr int64_t pieces_of(int64_t n, int64_t grain) {
  return n <= 0 ? 0 : (n + std::max<int64_t>(grain, 1) - 1) / std::max<int64_t>(grain, 1);
}

// The cut points of parallel_for fall on multiples of this many items (a power of two, at most 64
// and at most the grain): vector lanes and cache lines see the same items whatever the team, so an
// elementwise kernel computes every item as it would on one thread.
constexpr int64_t cut_alignment(int64_t grain) {
  int64_t a = 1;
  while (a < 64 && 2 * a <= grain) a *= 2;
  return a;
}

// One parallel region as its calling thread runs it: the team it asked for, when it began and ended,
// and when the calling thread began and ended its own share, handed to the team policy at the end.
// Every region of the core opens one before `#pragma omp parallel num_threads(region.team())` (when
// team() > 1), whose members call arrive() first and leave() when their work is done.
class Region {
 public:
  Region();
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  int team() const { return team_; }
  void arrive();
  void leave();

 private:
  int team_;
  int got_ = 1;  // the members the runtime gave
  int64_t start_ = 0, own_begin_ = 0, own_end_ = 0;
};

// Calls f(begin, end) over [0, n), in parallel when the loop is worth a region: the team's members
// take equal runs of at least `grain` items, cut at multiples of cut_alignment(grain). f must compute
// every item the same whatever run it falls in: a loop whose items add into one result keeps a
// partial per fixed piece instead (for_each_piece, ordered_sum). The region has the team the policy
// holds (team_size), which changes seldom: a team that changed size from one region to the next
// would make the runtime end threads and start new ones, which costs more than the small regions
// themselves. Members past the runs have nothing to do.
template <class F>
void parallel_for(int64_t n, int64_t grain, F&& f) {
  if (n <= 0) return;
#ifdef _OPENMP
  if (worth_region(n, grain)) {
    Region region;
    if (region.team() > 1) {
      const int64_t g = std::max<int64_t>(grain, 1), align = cut_alignment(g);
#pragma omp parallel num_threads(region.team())
      {
        region.arrive();
        const int64_t tid = omp_get_thread_num();
        const int64_t T = std::min<int64_t>(pieces_of(n, g), omp_get_num_threads());
        // member t's run begins at t n / T, rounded down to the alignment (the first at 0, the
        // last ends at n)
        auto cut = [&](int64_t t) { return t >= T ? n : (t * (n / T) + t * (n % T) / T) / align * align; };
        const int64_t b = cut(tid), e = cut(tid + 1);
        if (tid < T && b < e) f(b, e);
        region.leave();
      }
      return;
    }
  }
#endif
  f(int64_t(0), n);
}

// Calls f(piece, begin, end) for every fixed piece of [0, n) (pieces_of(n, grain) of `grain` items,
// the last shorter), in parallel when there is more than one piece and the loop is worth a region.
// A kernel that sums into one result keeps a partial per piece and adds the partials in piece
// order: the same bits whatever the team, the thread count or the load.
template <class F>
void for_each_piece(int64_t n, int64_t grain, F&& f) {
  const int64_t g = std::max<int64_t>(grain, 1), pieces = pieces_of(n, g);
  auto run = [&](int64_t pb, int64_t pe) {
    for (int64_t p = pb; p < pe; ++p) f(p, p * g, std::min(n, (p + 1) * g));
  };
  if (pieces > 1 && worth_region(n, g)) parallel_for(pieces, 1, run);
  else run(0, pieces);
}

// The sum of f(b, e) over the fixed pieces of [0, n) (`grain` items each), computed in parallel when
// worth it and added in piece order: the same to the bit on any team. A is the accumulator.
template <class A, class F>
A ordered_sum(int64_t n, int64_t grain, F&& f) {
  const int64_t pieces = pieces_of(n, grain);
  if (pieces <= 1) return n > 0 ? A(f(int64_t(0), n)) : A(0);
  std::vector<A> part(size_t(pieces), A(0));
  for_each_piece(n, grain, [&](int64_t p, int64_t b, int64_t e) { part[size_t(p)] = f(b, e); });
  A total(0);
  for (auto& p : part) total += p;
  return total;
}

}  // namespace tavlo
