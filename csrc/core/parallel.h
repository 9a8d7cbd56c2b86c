// Threads. A kernel goes parallel with OpenMP only when its work fills more than one thread's
// kParallelGrain units (a unit is about one element of a simple elementwise op, or one amplitude
// through one pass of a gate kernel), so small work, the common quantum case of small states in big
// batches, runs on the calling thread and never wakes a team; a region inside a region runs on its
// thread alone. A region has the team that team_size() gives: by default the team the policy found
// fastest on the work lately, from the calling thread alone to one thread per core
// (core/team_policy.h); OMP_NUM_THREADS fixes the count, OMP_DYNAMIC=false keeps the whole team and
// OMP_DYNAMIC=true leaves each region's count to the runtime. In a child made by fork every region
// runs on the calling thread alone (the runtime's threads stay in the parent), unless the user set
// OMP_NUM_THREADS: the child then starts a team of that count afresh. No result depends on the team:
// a loop whose items add into one result keeps a partial per fixed piece, counted from the work alone
// (pieces_of), and adds them in piece order, and parallel_for cuts runs at aligned points, so the
// bits are the same under any load, thread count or setting. benchmarks/bench_busy_cores.py times
// the teams with other programs on the cores.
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

// The threads the next region asks for (1: the calling thread alone), at most the runtime's largest
// team: the policy's team, or that largest team when the user set OMP_NUM_THREADS or OMP_DYNAMIC, or
// 1 in a child made by fork (unless the user set OMP_NUM_THREADS).
int team_size();
// The threads the next region runs on, as far as the core knows it: team_size(), except under
// OMP_DYNAMIC=true, where the runtime picks each region's count when it starts: then the members it
// gave the latest region (max_threads() before the first).
int expected_team();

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

// One region worth a team, as its calling thread runs it: it asks team_size() for the team and, at
// its end, hands the policy the region's time and, in some regions (about one per millisecond of
// regions of the calling thread), the CPU time its members spent on their shares. Every region of
// the core opens one and, when team() > 1, enters `#pragma omp parallel num_threads(region.team())`,
// whose members call arrive() first and leave() when their work is done; with team() == 1 the work
// runs on the calling thread inside the Region's scope (a region of one thread, timed as well). A
// region whose work cannot keep every member busy (fewer pieces than members, or shares of unequal
// size) says so with shares(), called by member 0 after arrive(): the policy then judges the team by
// the threads' worth the work could use, not by the members that had nothing to do.
class Region {
 public:
  Region();
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  int team() const { return team_; }
  void arrive();
  void leave();
  // The region's work in all and its largest member's share of it, in the same units (items, or
  // pieces of equal cost): the work keeps total / largest threads' worth busy, at most the members.
  void shares(int64_t total, int64_t largest) {
    if (total > 0 && largest > 0) usable_ = std::min(double(given_), double(total) / double(largest));
  }

 private:
  int team_;
  int given_ = 1;          // the members the runtime gave
  double usable_ = 0;      // the threads' worth the work keeps busy (0: every member's)
  bool measured_ = false;  // whether the members read their CPU clocks
  int64_t start_ = 0;
  std::atomic<int64_t> cpu_{0};  // the members' CPU time on their shares, summed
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
        if (tid == 0) {
          int64_t largest = 0;
          for (int64_t t = 0; t < T; ++t) largest = std::max(largest, cut(t + 1) - cut(t));
          region.shares(n, largest);
        }
        if (tid < T && b < e) f(b, e);
        region.leave();
      }
    } else {
      f(int64_t(0), n);
    }
    return;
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
  parallel_for(pieces, 1, run);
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
